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
