'use strict';
// readMongodb against the test servers that tests/servers/mongodb.sh starts
// (scripts/test.sh always does): SORVAN_TEST_MONGO_URI is the in-memory
// CongoDB server, SORVAN_TEST_MONGO_PEER_URI the scripted peer with fixed
// BSON types. Skipped when they are not set; the failure cases need no server.
const test = require('node:test');
const assert = require('node:assert/strict');
const { sv, throwsWith } = require('./helpers');

const PEER = process.env.SORVAN_TEST_MONGO_PEER_URI;
const needsPeer = PEER ? {} : { skip: 'SORVAN_TEST_MONGO_PEER_URI is not set (run under tests/servers/mongodb.sh run ...)' };

test('readMongodb joins database.collection and returns a DataFrame', needsPeer, (t) => {
  const df = sv.readMongodb(PEER, 'db', 'mixed');
  t.after(() => df.free());
  assert.ok(df instanceof sv.DataFrame);
  assert.deepEqual(df.shape(), [2, 2]);
  const schema = JSON.parse(df.schemaJson());
  assert.deepEqual(schema.columns.map((c) => [c.name, c.type]), [['a', 'Int64'], ['b', 'Utf8']]);
  const rows = JSON.parse(df.toJson(-1));
  assert.deepEqual(rows.map((r) => r.a), [5, null]);
  assert.deepEqual(rows.map((r) => r.b), ['x', '7']);
});

test('readMongodb splits the joined name at its first dot', needsPeer, (t) => {
  // Database "sales.eu" + collection "orders" -> "sales.eu.orders": database
  // "sales", collection "eu.orders", which the peer holds.
  const df = sv.readMongodb(PEER, 'sales.eu', 'orders');
  t.after(() => df.free());
  assert.deepEqual(df.shape(), [1, 1]);
  assert.deepEqual(JSON.parse(df.toJson(-1)), [{ item: 'x' }]);
  // A collection that does not exist is empty, not a failure.
  const empty = sv.readMongodb(PEER, 'db', 'nothing_here');
  t.after(() => empty.free());
  assert.deepEqual(empty.shape(), [0, 0]);
});

test('readMongodb failures throw one message', () => {
  throwsWith(() => sv.readMongodb('mongodb://127.0.0.1:1', '', 'c'), 'GenericFailure', 'Failed to read from MongoDB');
  throwsWith(() => sv.readMongodb('mongodb://127.0.0.1:1', 'db', ''), 'GenericFailure', 'Failed to read from MongoDB');
  throwsWith(
    () => sv.readMongodb('mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300', 'db', 'c'),
    'GenericFailure',
    'Failed to read from MongoDB',
  );
  throwsWith(() => sv.readMongodb('not a uri', 'db', 'c'), 'GenericFailure', 'Failed to read from MongoDB');
  throwsWith(() => sv.readMongodb(PEER ?? 'mongodb://h', 'db'), 'StringExpected');
  throwsWith(() => sv.readMongodb(1, 'db', 'c'), 'StringExpected');
});

test('readMongodb refuses a malformed reply instead of crashing the process', async () => {
  // A server (on a worker thread: the read blocks this one) answering every
  // request with an OP_MSG whose body section claims 0x7fffffff bytes.
  const { Worker } = require('node:worker_threads');
  const worker = new Worker(`
    const net = require('node:net');
    const { parentPort } = require('node:worker_threads');
    const server = net.createServer((sock) => {
      sock.on('error', () => {});
      sock.once('data', (req) => {
        const body = Buffer.alloc(4 + 1 + 4 + 8);
        body.writeInt32LE(0x7fffffff, 5);
        const head = Buffer.alloc(16);
        head.writeInt32LE(16 + body.length, 0);
        head.writeInt32LE(1, 4);
        head.writeInt32LE(req.readInt32LE(4), 8);
        head.writeInt32LE(2013, 12);
        sock.write(Buffer.concat([head, body]));
      });
    });
    server.listen(0, '127.0.0.1', () => parentPort.postMessage(server.address().port));
    parentPort.on('message', () => server.close(() => process.exit(0)));
  `, { eval: true });
  const port = await new Promise((resolve) => worker.once('message', resolve));
  try {
    throwsWith(() => sv.readMongodb(`mongodb://127.0.0.1:${port}/?serverSelectionTimeoutMS=2000`, 'db', 'c'),
      'GenericFailure', 'Failed to read from MongoDB');
  } finally {
    worker.postMessage('stop');
    await worker.terminate();
  }
});
