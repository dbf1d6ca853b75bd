'use strict';
// readMysql against the MariaDB server that tests/servers/mariadb.sh starts
// (scripts/test.sh always does); skipped when SORVAN_TEST_MYSQL_URL is not
// set. The failure cases need no server.
const test = require('node:test');
const assert = require('node:assert/strict');
const { sv, throwsWith } = require('./helpers');

const URL = process.env.SORVAN_TEST_MYSQL_URL;
const needsServer = URL ? {} : { skip: 'SORVAN_TEST_MYSQL_URL is not set (run under tests/servers/mariadb.sh run ...)' };

test('readMysql returns a DataFrame with the mapped types and NULLs', needsServer, (t) => {
  const df = sv.readMysql(
    URL,
    "SELECT 1 AS id, 'a' AS name, CAST(12.50 AS DECIMAL(5,2)) AS price, DATE '2024-02-29' AS day, NULL AS x " +
      "UNION ALL SELECT 2, NULL, NULL, NULL, NULL",
  );
  t.after(() => df.free());
  assert.ok(df instanceof sv.DataFrame);
  assert.deepEqual(df.shape(), [2, 5]);
  const schema = JSON.parse(df.schemaJson());
  assert.deepEqual(schema.columns.map((c) => c.type), ['Int64', 'Utf8', 'Float64', 'Date', 'Utf8']);
  const rows = JSON.parse(df.toJson(-1));
  assert.deepEqual(rows.map((r) => r.name), ['a', null]);
  assert.deepEqual(rows.map((r) => r.price), [12.5, null]);
  assert.deepEqual(rows.map((r) => r.x), [null, null]);
});

test('readMysql gives a frame without columns for no rows', needsServer, (t) => {
  const df = sv.readMysql(URL, 'SELECT 1 AS a FROM DUAL WHERE 1 = 0');
  t.after(() => df.free());
  assert.deepEqual(df.shape(), [0, 0]);
});

test('readMysql failures throw one message', () => {
  const closed = 'mysql://sorvan:pw@127.0.0.1:1/sorvan?connect_timeout=5';
  throwsWith(() => sv.readMysql(closed, 'SELECT 1'), 'GenericFailure', 'Failed to read from MySQL');
  throwsWith(() => sv.readMysql('not a url', 'SELECT 1'), 'GenericFailure', 'Failed to read from MySQL');
  throwsWith(() => sv.readMysql(closed), 'StringExpected');
  throwsWith(() => sv.readMysql(1, 'SELECT 1'), 'StringExpected');
});

test('readMysql reports query errors the same way', needsServer, () => {
  throwsWith(() => sv.readMysql(URL, 'SELEC 1'), 'GenericFailure', 'Failed to read from MySQL');
  throwsWith(() => sv.readMysql(URL, 'SELECT 1; SELEC 2'), 'GenericFailure', 'Failed to read from MySQL');
});

test('readMysql refuses what it cannot read truthfully', needsServer, () => {
  // The test server has no TLS; BIGINT UNSIGNED above the Int64 range is
  // no NULL.
  throwsWith(() => sv.readMysql(URL + '?ssl-mode=REQUIRED', 'SELECT 1'), 'GenericFailure', 'Failed to read from MySQL');
  throwsWith(() => sv.readMysql(URL, 'SELECT CAST(18446744073709551615 AS UNSIGNED) AS u'), 'GenericFailure',
    'Failed to read from MySQL');
  const df = sv.readMysql(URL, 'SELECT CAST(9223372036854775807 AS UNSIGNED) AS u');
  try {
    assert.deepEqual(JSON.parse(df.schemaJson()).columns.map((c) => c.type), ['Int64']);
  } finally {
    df.free();
  }
});
