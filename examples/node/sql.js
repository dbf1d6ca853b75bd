'use strict';
// SQL: a SELECT over a frame, and over an SRVN file without loading it.
const { sv, scratch, salesCsv, path, fs } = require('./common');

const dir = scratch('sql');
const csv = path.join(dir, 'sales.csv');
fs.writeFileSync(csv, salesCsv());
const sales = sv.readCsv(csv);

const top = sv.sqlQuery(sales,
  'SELECT region, SUM(units) AS units FROM t WHERE price > 20 GROUP BY region ORDER BY units DESC LIMIT 3');
console.log(top.toAscii());

const srvn = path.join(dir, 'sales.srvn');
sales.toSrvn(srvn);
console.log(sv.querySrvn(srvn, 'SELECT COUNT(*) FROM t'));
