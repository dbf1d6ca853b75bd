'use strict';
// DataFrame construction, loading, inspection, slicing, rendering, output,
// in-place edits and release.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sv, tempDir, writeFile, throwsWith, SAMPLE_CSV } = require('./helpers');

const { DataFrame } = sv;

function sample(t) {
  const dir = tempDir(t);
  const csv = writeFile(dir, 'sample.csv', SAMPLE_CSV);
  return { dir, csv, df: DataFrame.readCsv(csv) };
}

// The id column of a frame, read through its JSON records.
function ids(df) {
  return JSON.parse(df.toJson(-1)).map((r) => r.id);
}

test('readCsv: row count, shape, names, schema', (t) => {
  const { csv, df } = sample(t);
  assert.equal(df.rowCount, 10);
  assert.deepEqual(df.shape(), [10, 4]);
  assert.deepEqual(df.columnNames(), ['id', 'price', 'name', 'qty']);
  const schema = JSON.parse(df.schemaJson());
  assert.deepEqual(
    schema.columns.map((c) => [c.name, c.type]),
    [['id', 'Int64'], ['price', 'Float64'], ['name', 'Utf8'], ['qty', 'Int64']],
  );
  // The module function is the same loader; empty, null or "{}" schema infers.
  for (const schemaArg of [undefined, null, '', '{}']) {
    assert.equal(sv.readCsv(csv, schemaArg).rowCount, 10);
    assert.equal(DataFrame.readCsv(csv, schemaArg).rowCount, 10);
  }
});

test('readCsv failures', (t) => {
  const dir = tempDir(t);
  const missing = path.join(dir, 'nope.csv');
  throwsWith(() => DataFrame.readCsv(missing), 'GenericFailure', `Failed to load CSV: ${missing}`);
  throwsWith(() => sv.readCsv(missing), 'GenericFailure', `Failed to load CSV: ${missing}`);
  throwsWith(() => DataFrame.readCsv(5), 'StringExpected');
  throwsWith(() => DataFrame.readCsv(missing, 5), 'StringExpected');
  throwsWith(() => DataFrame.readCsv(), 'StringExpected');
});

test('head, tail and iloc', (t) => {
  const { df } = sample(t);
  assert.deepEqual(ids(df.head()), [1, 2, 3, 4, 5]);
  assert.deepEqual(ids(df.head(null)), [1, 2, 3, 4, 5]);
  assert.deepEqual(ids(df.head(2)), [1, 2]);
  assert.equal(df.head(-1).rowCount, 10);
  assert.equal(df.head(1e18).rowCount, 10);
  const none = df.head(0);
  assert.equal(none.rowCount, 0);
  assert.deepEqual(none.columnNames(), df.columnNames());

  assert.deepEqual(ids(df.tail()), [6, 7, 8, 9, 10]);
  assert.deepEqual(ids(df.tail(2)), [9, 10]);
  assert.equal(df.tail(10).rowCount, 10);
  assert.equal(df.tail(50).rowCount, 10);
  assert.equal(df.tail(-1).rowCount, 10);

  assert.deepEqual(ids(df.iloc(3, 2)), [4, 5]);
  assert.deepEqual(ids(df.iloc(8, 5)), [9, 10]);
  assert.equal(df.iloc(10, 1).rowCount, 0);
  assert.equal(df.iloc(-1, 3).rowCount, 0);
  // A negative count runs to the last row.
  assert.deepEqual(ids(df.iloc(7, -1)), [8, 9, 10]);
  // The source is unchanged.
  assert.equal(df.rowCount, 10);

  throwsWith(() => df.head('3'), 'NumberExpected');
  throwsWith(() => df.iloc(1), 'NumberExpected');
  throwsWith(() => df.tail({}), 'NumberExpected');
});

test('Infinity counts mean every row; -Infinity acts as a negative number', (t) => {
  const { df } = sample(t);
  const all = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10];
  // Each case: the call with an infinity, and the same call with a finite
  // number that the infinity must match.
  const cases = [
    ['head(Infinity)', () => df.head(Infinity), () => df.head(1e18)],
    ['head(-Infinity)', () => df.head(-Infinity), () => df.head(-1)],
    ['tail(Infinity)', () => df.tail(Infinity), () => df.tail(1e18)],
    ['tail(-Infinity)', () => df.tail(-Infinity), () => df.tail(-1)],
    ['iloc(2, Infinity)', () => df.iloc(2, Infinity), () => df.iloc(2, 1e18)],
    ['iloc(2, -Infinity)', () => df.iloc(2, -Infinity), () => df.iloc(2, -1)],
    ['iloc(Infinity, 2)', () => df.iloc(Infinity, 2), () => df.iloc(1e18, 2)],
    ['iloc(-Infinity, 2)', () => df.iloc(-Infinity, 2), () => df.iloc(-1, 2)],
  ];
  for (const [what, inf, finite] of cases) assert.deepEqual(ids(inf()), ids(finite()), what);
  assert.deepEqual(ids(df.head(Infinity)), all);
  assert.deepEqual(ids(df.tail(Infinity)), all);
  assert.deepEqual(ids(df.iloc(2, Infinity)), all.slice(2));
  assert.equal(df.iloc(Infinity, 2).rowCount, 0);

  assert.equal(df.toJson(Infinity), df.toJson(-1));
  assert.equal(JSON.parse(df.toJson(Infinity)).length, 10);
  assert.equal(JSON.parse(df.toJson(-Infinity)).length, 10);
  assert.equal(df.toAscii(Infinity), df.toAscii(1e18));
  assert.deepEqual(JSON.parse(df.toJsonRange(8, Infinity)).map((r) => r.id), [9, 10]);
  // NaN stays what Node-API makes of it: 0.
  assert.equal(df.head(NaN).rowCount, 0);
});

test('toAscii, toJson and toJsonRange', (t) => {
  const { df } = sample(t);
  const ascii = df.toAscii();
  assert.match(ascii, /apple/);
  assert.match(ascii, /lemon/);
  assert.doesNotMatch(df.toAscii(2), /cherry/);
  assert.equal(JSON.parse(df.toJson()).length, 10);
  assert.deepEqual(JSON.parse(df.toJson(1)), [{ id: 1, price: 10.5, name: 'apple', qty: 3 }]);
  // Negative and huge limits are cut to the rows the frame holds.
  assert.equal(JSON.parse(df.toJson(-1)).length, 10);
  assert.equal(JSON.parse(df.toJson(Number.MAX_SAFE_INTEGER)).length, 10);
  assert.equal(JSON.parse(df.toJson(0)).length, 0);
  assert.deepEqual(JSON.parse(df.toJsonRange(2, 2)).map((r) => r.id), [3, 4]);
  assert.deepEqual(JSON.parse(df.toJsonRange(8, 100)).map((r) => r.id), [9, 10]);
  assert.deepEqual(JSON.parse(df.toJsonRange(8, -1)).map((r) => r.id), [9, 10]);
  assert.equal(df.toJsonRange(50, 2), '[]');
  assert.equal(df.head(0).toAscii(), '\n[Empty SorvaN DataFrame]\n');
});

test('toCsv writes and reads back; an empty frame writes nothing', (t) => {
  const { dir, df } = sample(t);
  const out = path.join(dir, 'out.csv');
  assert.equal(df.toCsv(out), 1);
  const back = DataFrame.readCsv(out);
  assert.equal(back.toJson(-1), df.toJson(-1));
  const empty = path.join(dir, 'empty.csv');
  assert.equal(df.head(0).toCsv(empty), 0);
  assert.equal(fs.existsSync(empty), false);
  throwsWith(() => df.toCsv(path.join(dir, 'no', 'such', 'dir.csv')), 'GenericFailure', 'Failed to write CSV');
});

test('toSrvn and readSrvn with limits', (t) => {
  const { dir, df } = sample(t);
  const file = path.join(dir, 'out.srvn');
  assert.equal(df.toSrvn(file), 1);
  for (const limit of [undefined, null, 0, -5]) {
    assert.equal(DataFrame.readSrvn(file, limit).toJson(-1), df.toJson(-1));
  }
  assert.equal(DataFrame.readSrvn(file, 3).rowCount, 3);
  assert.equal(sv.readSrvn(file, 4).rowCount, 4);
  const empty = path.join(dir, 'empty.srvn');
  assert.equal(df.head(0).toSrvn(empty), 0);
  assert.equal(fs.existsSync(empty), false);
  const missing = path.join(dir, 'missing.srvn');
  throwsWith(() => DataFrame.readSrvn(missing), 'GenericFailure', `Failed to load SRVN: ${missing}`);
  throwsWith(() => DataFrame.readSrvn(file, 'all'), 'NumberExpected');
  // File statistics without loading.
  assert.equal(sv.srvnCount(file), 10);
  assert.equal(sv.srvnMax(file, 'price'), 99);
  assert.equal(sv.srvnMin(file, 'price'), 1.5);
  assert.equal(sv.columnSum(file, 'qty'), 45);
  assert.equal(sv.srvnMean(file, 'qty'), 4.5);
  // A text column has no statistics: 0 (and a line on stderr), as documented.
  assert.equal(sv.srvnMax(file, 'name'), 0);
  assert.equal(sv.columnSum(file, 'name'), 0);
  assert.equal(sv.srvnCount(missing), -1);
  assert.equal(sv.srvnMax(missing, 'price'), -1);
  assert.deepEqual(JSON.parse(sv.readHeadJson(file, 2)).map((r) => r.id), [1, 2]);
  assert.equal(sv.readHeadJson(missing, 2), '[]');
});

test('new DataFrame(json) and fromJson', () => {
  const json = '{"a":1,"b":"x"}\n{"a":2,"b":"y"}\n';
  const df = new DataFrame(json);
  assert.ok(df instanceof DataFrame);
  assert.equal(df.rowCount, 2);
  assert.deepEqual(df.columnNames(), ['a', 'b']);
  assert.deepEqual(JSON.parse(df.toJson()), [{ a: 1, b: 'x' }, { a: 2, b: 'y' }]);
  assert.equal(sv.fromJson(json).rowCount, 2);
  throwsWith(() => sv.fromJson(''), 'GenericFailure', 'Cannot create DataFrame from empty string');
  throwsWith(() => new DataFrame('not json at all'), 'GenericFailure', 'Failed to create DataFrame from data');
  throwsWith(() => sv.fromJson('{"a":1}\u0000'), 'GenericFailure', 'Failed to create DataFrame from data');
});

test('readParquet loads a file and names the path on failure', (t) => {
  const dir = tempDir(t);
  // A small plain-encoded file from the Parquet reader's seed corpus.
  const seed = path.join(__dirname, '..', '..', 'fuzz', 'corpus', 'parquet_reader', 'hy_plain.parquet');
  const file = path.join(dir, 'plain.parquet');
  fs.copyFileSync(seed, file);
  for (const df of [DataFrame.readParquet(file), sv.readParquet(file)]) {
    assert.deepEqual(df.shape(), [4, 5]);
    assert.deepEqual(JSON.parse(df.toJson(1)), [{ i: 1, b: 10, f: 0.5, s: 'x', t: true }]);
  }
  const missing = path.join(dir, 'missing.parquet');
  throwsWith(() => DataFrame.readParquet(missing), 'GenericFailure', `Failed to load Parquet: ${missing}`);
  const junk = writeFile(dir, 'junk.parquet', 'PAR1 not really parquet');
  throwsWith(() => sv.readParquet(junk), 'GenericFailure', `Failed to load Parquet: ${junk}`);
});

test('in-place edits: cast and addColumn', (t) => {
  const { df } = sample(t);
  assert.equal(df.cast('qty', 'Float64'), 1);
  assert.equal(JSON.parse(df.schemaJson()).columns[3].type, 'Float64');
  const before = df.schemaJson();
  throwsWith(() => df.cast('nope', 'Int64'), 'GenericFailure', "Failed to cast column 'nope'");
  throwsWith(() => df.cast('id', 'Decimal'), 'GenericFailure', "Failed to cast column 'id'");
  assert.equal(df.schemaJson(), before);

  const extra = df.iloc(0, 10);
  const names = DataFrame.readCsv(writeFile(tempDir(t), 'one.csv', 'v\n' + '1\n'.repeat(10)));
  assert.equal(extra.addColumn(names, 'v'), 1);
  assert.deepEqual(extra.shape(), [10, 5]);
  throwsWith(() => extra.addColumn(names, 'v'), 'GenericFailure', 'Failed to add column');
  throwsWith(() => extra.addColumn(df.head(2), 'w'), 'GenericFailure', 'Failed to add column');
  throwsWith(() => extra.addColumn({}, 'w'), 'InvalidArg', 'Failed to recover `DataFrame` type from napi value');
});

test('a freed DataFrame answers with its fallbacks', (t) => {
  const { dir, df } = sample(t);
  assert.equal(df.free(), undefined);
  assert.equal(df.free(), undefined);
  assert.equal(df.rowCount, -1);
  assert.deepEqual(df.shape(), [-1, 0]);
  assert.deepEqual(df.columnNames(), []);
  assert.equal(df.schemaJson(), '{}');
  throwsWith(() => df.head(), 'GenericFailure', 'Failed to slice DataFrame');
  throwsWith(() => df.iloc(0, 1), 'GenericFailure', 'Failed to slice DataFrame');
  throwsWith(() => df.tail(), 'GenericFailure', 'Failed to get tail');
  assert.equal(df.toJson(), '[]');
  assert.equal(df.toJsonRange(0, 3), '[]');
  assert.equal(df.toAscii(), '');
  throwsWith(() => sv.toJsonRecords(df), 'GenericFailure', 'to_json_records failed');
  throwsWith(() => sv.toJsonArrays(df), 'GenericFailure', 'to_json_arrays failed');
  const out = path.join(dir, 'freed.csv');
  throwsWith(() => df.toCsv(out), 'GenericFailure', 'Failed to write CSV');
  assert.equal(fs.existsSync(out), false);
  throwsWith(() => df.toSrvn(out), 'GenericFailure', 'Failed to write SRVN');
  throwsWith(() => df.cast('id', 'Float64'), 'GenericFailure', "Failed to cast column 'id'");
  throwsWith(() => df.addColumn(df, 'x'), 'GenericFailure', 'Failed to add column');
  // Still an ordinary object.
  assert.ok(df instanceof DataFrame);
});

test('whole-frame JSON texts', (t) => {
  const { df } = sample(t);
  const records = JSON.parse(sv.toJsonRecords(df));
  assert.equal(records.length, 10);
  assert.deepEqual(records[9], { id: 10, price: 8.5, name: 'lemon', qty: 4 });
  const arrays = JSON.parse(sv.toJsonArrays(df));
  assert.deepEqual(arrays[0], [1, 10.5, 'apple', 3]);
  throwsWith(() => sv.toJsonRecords('df'), 'InvalidArg', 'Failed to recover `DataFrame` type from napi value');
});

test('text arguments holding NUL are refused, never cut short', (t) => {
  const { df } = sample(t);
  const nul = 'String argument must not contain a NUL character';
  throwsWith(() => df.eq('qty\u0000', 3), 'InvalidArg', nul);
  throwsWith(() => df.sortValues('price\u0000x'), 'InvalidArg', nul);
  throwsWith(() => df.max('price\u0000'), 'InvalidArg', nul);
  throwsWith(() => DataFrame.readCsv('sample\u0000.csv'), 'InvalidArg', nul);
  throwsWith(() => sv.sqlQuery(df, 'SELECT 1\u0000; DROP'), 'InvalidArg', nul);
  throwsWith(() => sv.groupbyAgg(df, ['id', 'x\u0000y'], 'qty', 'sum'), 'InvalidArg', nul);
  throwsWith(() => sv.readSql('host=x\u0000', 'SELECT 1'), 'InvalidArg', nul);
  // Whole JSON texts go to the engine with their length (not refused, not
  // cut at the NUL): the engine sees the bytes after it and rejects them.
  throwsWith(() => sv.fromJson('{"a":1}\n\u0000junk'), 'GenericFailure', 'Failed to create DataFrame from data');
  throwsWith(() => new DataFrame('{"a":1}\n\u0000junk'), 'GenericFailure', 'Failed to create DataFrame from data');
});

test('passing the same DataFrame twice releases nothing', (t) => {
  const { df } = sample(t);
  for (let i = 0; i < 3; i++) assert.equal(df.join(df, 'id', 'id').rowCount, 10);
  assert.equal(df.filter(df.colEq('id', 'id'), 'filter_mask').rowCount, 10);
  assert.equal(df.rowCount, 10);
});

test('sqlQuery and querySrvn', (t) => {
  const { dir, df } = sample(t);
  const out = sv.sqlQuery(df, 'SELECT name, price FROM t WHERE qty = 3 ORDER BY price DESC');
  assert.deepEqual(JSON.parse(out.toJson(-1)), [
    { name: 'apple', price: 10.5 },
    { name: 'cherry', price: 5.0 },
    { name: 'fig', price: 1.5 },
  ]);
  throwsWith(() => sv.sqlQuery(df, 'DELETE FROM t'), 'GenericFailure', 'SQL query failed');
  throwsWith(() => sv.sqlQuery({}, 'SELECT * FROM t'), 'InvalidArg', 'Failed to recover `DataFrame` type from napi value');
  const file = path.join(dir, 'q.srvn');
  df.toSrvn(file);
  assert.equal(JSON.parse(sv.querySrvn(file, 'SELECT COUNT(*) FROM t'))[0].count, 10);
  const gone = df.head(1);
  gone.free();
  throwsWith(() => sv.sqlQuery(gone, 'SELECT * FROM t'), 'GenericFailure', 'SQL query failed');
});
