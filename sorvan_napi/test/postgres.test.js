'use strict';
// readSql against the PostgreSQL server that tests/servers/postgres.sh
// starts (scripts/test.sh always does); skipped when SORVAN_TEST_PG_CONN is
// not set. The failure cases need no server.
const test = require('node:test');
const assert = require('node:assert/strict');
const { sv, throwsWith } = require('./helpers');

const CONN = process.env.SORVAN_TEST_PG_CONN;
const needsServer = CONN ? {} : { skip: 'SORVAN_TEST_PG_CONN is not set (run under tests/servers/postgres.sh run ...)' };

test('readSql returns a DataFrame with the mapped types and NULLs', needsServer, (t) => {
  const df = sv.readSql(
    CONN,
    "SELECT g AS id, 'n' || g AS name, g * 0.5 AS half, CASE WHEN g = 2 THEN NULL ELSE g % 2 = 0 END AS even, " +
      "DATE '2024-01-01' + g AS day FROM generate_series(1, 3) g ORDER BY g",
  );
  t.after(() => df.free());
  assert.ok(df instanceof sv.DataFrame);
  assert.deepEqual(df.shape(), [3, 5]);
  const schema = JSON.parse(df.schemaJson());
  assert.deepEqual(schema.columns.map((c) => c.type), ['Int64', 'Utf8', 'Float64', 'Boolean', 'Date']);
  const rows = JSON.parse(df.toJson(-1));
  assert.deepEqual(rows.map((r) => r.name), ['n1', 'n2', 'n3']);
  assert.deepEqual(rows.map((r) => r.half), [0.5, 1, 1.5]);
  assert.deepEqual(rows.map((r) => r.even), [false, null, false]);
});

test('readSql failures throw one message', () => {
  const closed = 'host=127.0.0.1 port=1 user=sorvan dbname=sorvan connect_timeout=5';
  throwsWith(() => sv.readSql(closed, 'SELECT 1'), 'GenericFailure', 'Failed to read from PostgreSQL');
  throwsWith(() => sv.readSql(closed), 'StringExpected');
  throwsWith(() => sv.readSql(1, 'SELECT 1'), 'StringExpected');
});

test('readSql reports query errors the same way', needsServer, () => {
  throwsWith(() => sv.readSql(CONN, 'SELECT $1'), 'GenericFailure', 'Failed to read from PostgreSQL');
  throwsWith(() => sv.readSql(CONN, 'SELEC 1'), 'GenericFailure', 'Failed to read from PostgreSQL');
});
