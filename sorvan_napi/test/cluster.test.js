'use strict';
// ClusterHandle and the cluster worker functions, against this process's own
// worker on 127.0.0.1.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { sv, tempDir, writeFile, throwsWith, SAMPLE_CSV, failingCallInChild } = require('./helpers');

process.env.SORVAN_CLUSTER_BIND = '127.0.0.1';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function sample(t) {
  return sv.DataFrame.readCsv(writeFile(tempDir(t), 'sample.csv', SAMPLE_CSV));
}

test('handles without workers, unreachable ones and after free', (t) => {
  const empty = sv.ClusterHandle.connect([]);
  assert.equal(empty.ping(), 0);
  const dead = sv.ClusterHandle.connect(['127.0.0.1:1', 'a"b\\c:2']);
  assert.equal(dead.ping(), 0);
  dead.free();
  assert.equal(dead.ping(), -1);
  assert.equal(dead.scatter('t', sample(t)), -1);
  throwsWith(() => dead.sql('t', 'SELECT COUNT(*) AS n FROM t'), 'GenericFailure', 'Cluster SQL failed');
  dead.free();
  empty.free();
  assert.throws(() => sv.ClusterHandle.connect('x'));
  assert.throws(() => sv.ClusterHandle.connect([1]));
});

test('worker start, stop, register; scatter and SQL through a handle', async (t) => {
  throwsWith(() => sv.clusterWorkerStart(70000), 'GenericFailure', 'Failed to convert u32 to u16');
  const port = await freePort();
  assert.equal(sv.clusterWorkerStart(port), 1);
  t.after(() => sv.clusterWorkerStop());
  assert.equal(sv.clusterWorkerStart(port), -1);

  const df = sample(t);
  assert.equal(sv.clusterWorkerRegister('fruit', df), 1);
  const h = sv.ClusterHandle.connect([`127.0.0.1:${port}`]);
  assert.equal(h.ping(), 1);

  const n = h.sql('fruit', 'SELECT COUNT(*) AS n, SUM(qty) AS q FROM t');
  assert.deepEqual(JSON.parse(n.toJson()), [{ n: 10, q: 45 }]);
  const top = h.sql('fruit', 'SELECT name, price FROM t ORDER BY price DESC LIMIT 2');
  assert.deepEqual(JSON.parse(top.toJson()).map((r) => r.name), ['grape', 'date']);
  throwsWith(() => h.sql('fruit', 'DELETE FROM t'), 'GenericFailure', 'Cluster SQL failed');
  throwsWith(() => h.sql('nothing', 'SELECT COUNT(*) AS n FROM t'), 'GenericFailure', 'Cluster SQL failed');

  assert.equal(h.scatter('copy', df.head(3)), 1);
  const copy = h.sql('copy', 'SELECT id FROM t ORDER BY id');
  assert.deepEqual(JSON.parse(copy.toJson()).map((r) => r.id), [1, 2, 3]);

  const freed = df.head(2);
  freed.free();
  assert.equal(h.scatter('x', freed), -1);
  assert.equal(sv.clusterWorkerRegister('x', freed), -1);
  throwsWith(() => sv.clusterWorkerRegister('x', {}), 'InvalidArg', /`DataFrame`/);

  assert.equal(sv.clusterWorkerStop(), 1);
  assert.equal(sv.clusterWorkerStop(), 1);
  assert.equal(h.ping(), 0);
  h.free();
  assert.equal(h.scatter('copy', df), -1);
});

// A worker that takes the query and never answers: with the time-out
// shortened through SORVAN_CLUSTER_TIMEOUT_MS (read once, so in a child
// process), the query fails after one window with a line naming the worker.
// The fake worker lives in this process, whose event loop stays free.
test('a silent worker fails SQL after the time-out set by SORVAN_CLUSTER_TIMEOUT_MS, naming it', async (t) => {
  const held = [];
  const server = net.createServer((sock) => held.push(sock));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    held.forEach((s) => s.destroy());
    server.close();
  });
  const address = `127.0.0.1:${server.address().port}`;
  const { message, ms, stderr } = await failingCallInChild(
    `const h = sv.ClusterHandle.connect([${JSON.stringify(address)}]);`,
    "h.sql('t', 'SELECT COUNT(*) AS n FROM t')", { SORVAN_CLUSTER_TIMEOUT_MS: '300' });
  assert.equal(message, 'Cluster SQL failed');
  assert.ok(ms >= 250 && ms < 3000, `took ${ms} ms`);
  assert.equal(stderr, `[SorvaN Cluster] sql error: Worker ${address}: receive timed out\n`);
});
