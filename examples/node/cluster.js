'use strict';
// Cluster: a worker (here in this process, on 127.0.0.1) holds a partition;
// a ClusterHandle scatters a frame over the workers and runs SQL on all of
// them, merging the partial results exactly. Workers have no authentication:
// keep them on a trusted network (SORVAN_CLUSTER_BIND chooses the address).
const { sv, scratch, salesCsv, freePort, path, fs } = require('./common');

process.env.SORVAN_CLUSTER_BIND = '127.0.0.1';
const dir = scratch('cluster');
const csv = path.join(dir, 'sales.csv');
fs.writeFileSync(csv, salesCsv());
const sales = sv.readCsv(csv);

const port = freePort();
console.log('worker started:', sv.clusterWorkerStart(port));
const cluster = sv.ClusterHandle.connect([`127.0.0.1:${port}`]);
console.log('workers alive:', cluster.ping());
console.log('scattered:', cluster.scatter('sales', sales));
const top = cluster.sql('sales', 'SELECT region, AVG(price) AS avg_price FROM sales GROUP BY region ORDER BY avg_price DESC');
console.log(top.toAscii());
cluster.free();
console.log('worker stopped:', sv.clusterWorkerStop());
