'use strict';
// Spill files, the external sort and the chunked group-by from JavaScript:
// results, argument shaping and the thrown messages.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sv, tempDir, writeFile, throwsWith, SAMPLE_CSV } = require('./helpers');

function frame(t, dir) {
  const df = sv.DataFrame.readCsv(writeFile(dir, 'f.csv', SAMPLE_CSV));
  t.after(() => df.free());
  return df;
}
const records = (df) => JSON.parse(sv.toJsonRecords(df));

test('spillToDisk and spillFromDisk round trip', (t) => {
  const dir = tempDir(t);
  const df = frame(t, dir);
  const file = path.join(dir, 'f.sns');
  const size = sv.spillToDisk(df, file);
  assert.equal(size, fs.statSync(file).size);
  const back = sv.spillFromDisk(file);
  t.after(() => back.free());
  assert.deepEqual(records(back), records(df));
  assert.equal(back.schemaJson(), df.schemaJson());
  throwsWith(() => sv.spillFromDisk(path.join(dir, 'missing.sns')), 'GenericFailure', 'spill_from_disk failed');
  throwsWith(() => sv.spillToDisk(df, path.join(dir, 'f.csv', 'x.sns')), 'GenericFailure', 'spill_to_disk failed');
  const freed = frame(t, dir);
  freed.free();
  throwsWith(() => sv.spillToDisk(freed, file), 'GenericFailure', 'spill_to_disk failed');
});

test('externalSort matches sortValues for any chunk size', (t) => {
  const dir = tempDir(t);
  const df = frame(t, dir);
  for (const [column, ascending] of [['price', true], ['qty', false]]) {
    const want = df.sortValues(column, !ascending);
    t.after(() => want.free());
    for (const chunk of [1, 3, 0, 100]) {
      const got = sv.externalSort(df, column, ascending, chunk);
      assert.deepEqual(records(got), records(want), `${column} chunk ${chunk}`);
      got.free();
    }
  }
  throwsWith(() => sv.externalSort(df, 'name', true, 3), 'GenericFailure', 'external_sort failed');
});

test('chunkedGroupby sends the group columns as a JSON array', (t) => {
  const dir = tempDir(t);
  const df = frame(t, dir);
  const want = sv.groupbyAgg(df, ['qty'], 'price', 'sum');
  t.after(() => want.free());
  for (const chunk of [1, 4, 0]) {
    const got = sv.chunkedGroupby(df, ['qty'], '{"price":"SUM","id":"count"}', chunk);
    const rows = records(got);
    assert.deepEqual(rows.map((r) => [r.qty, r.price]), records(want).map((r) => [r.qty, r.price]));
    assert.deepEqual(rows.map((r) => r.id), [3, 1, 1, 1, 1, 1, 1, 1]);
    got.free();
  }
  throwsWith(() => sv.chunkedGroupby(df, [], '{"price":"sum"}', 2), 'GenericFailure', 'chunked_groupby failed');
  throwsWith(() => sv.chunkedGroupby(df, ['qty'], '{"price":" sum"}', 2), 'GenericFailure', 'chunked_groupby failed');
  throwsWith(() => sv.chunkedGroupby(df, ['qty'], '{}', 2), 'GenericFailure', 'chunked_groupby failed');
});

test('a damaged spill file never reads as other values', (t) => {
  const dir = tempDir(t);
  const df = frame(t, dir);
  const file = path.join(dir, 'f.sns');
  sv.spillToDisk(df, file);
  const good = fs.readFileSync(file);
  assert.equal(good.subarray(0, 4).toString(), 'SNS1');
  for (let i = 0; i < good.length; i++) {
    const bad = Buffer.from(good);
    bad[i] ^= 0x04;
    fs.writeFileSync(file, bad);
    throwsWith(() => sv.spillFromDisk(file), 'GenericFailure', 'spill_from_disk failed');
  }
});

// One group [-1, -2^63, 2^63 - 1, 1, 1]: its exact sum is 0, which adding
// the values as doubles misses (2, or 1, by how the rows are cut).
const INT64_EXTREMES = 'g,c,v\na,x,-1\na,x,-9223372036854775808\na,x,9223372036854775807\na,x,1\na,x,1\n';

test('an Int64 sum is exact on every path and for every chunkRows', (t) => {
  const dir = tempDir(t);
  const df = sv.DataFrame.readCsv(writeFile(dir, 'i.csv', INT64_EXTREMES));
  t.after(() => df.free());
  assert.equal(df.sum('v'), 0);
  const sums = {
    groupbyAgg: () => sv.groupbyAgg(df, ['g'], 'v', 'sum'),
    sqlQuery: () => sv.sqlQuery(df, 'SELECT g, SUM(v) AS v FROM t GROUP BY g'),
    pivot: () => sv.pivot(df, 'g', 'c', 'v', 'sum'),
  };
  for (const chunk of [1, 2, 3, 0])
    sums[`chunkedGroupby ${chunk}`] = () => sv.chunkedGroupby(df, ['g'], '{"v":"sum"}', chunk);
  for (const [path, call] of Object.entries(sums)) {
    const got = call();
    const rows = records(got);
    got.free();
    assert.equal(rows.length, 1, path);
    assert.equal(path === 'pivot' ? rows[0].x : rows[0].v, 0, path);
  }
});

test('chunkedGroupby of a frame without rows gives a frame without rows', (t) => {
  const dir = tempDir(t);
  const df = frame(t, dir);
  const none = df.head(0);
  t.after(() => none.free());
  const want = sv.groupbyAgg(none, ['qty'], 'price', 'sum');
  t.after(() => want.free());
  const got = sv.chunkedGroupby(none, ['qty'], '{"price":"sum"}', 2);
  t.after(() => got.free());
  assert.deepEqual(records(got), []);
  assert.equal(got.schemaJson(), want.schemaJson());
});
