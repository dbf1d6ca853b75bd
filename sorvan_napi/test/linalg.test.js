'use strict';
// Linear algebra, nested JSON columns and distinct values from JavaScript:
// results, thrown messages, freed frames and argument conversions.
const test = require('node:test');
const assert = require('node:assert/strict');
const { sv, throwsWith } = require('./helpers');

const ndjson = (rows) => rows.map((r) => JSON.stringify(r)).join('\n') + '\n';
function frame(t, rows) {
  const df = sv.fromJson(ndjson(rows));
  t.after(() => df.free());
  return df;
}
const records = (df) => JSON.parse(sv.toJsonRecords(df));

test('matmul, norms, cosine and pca', (t) => {
  const m = frame(t, [{ a: 1.0, b: 2.0 }, { a: 3.0, b: 4.0 }]);
  assert.deepEqual(records(sv.matmul(m, m)), [{ a: 7, b: 10 }, { a: 15, b: 22 }]);
  const v = frame(t, [{ x: 3.0, y: 4.0 }]);
  assert.deepEqual(records(sv.l2Normalize(v)), [{ x: 0.6, y: 0.8 }]);
  assert.deepEqual(records(sv.l1Normalize(v)), [{ x: 3 / 7, y: 4 / 7 }]);
  assert.equal(sv.cosineSim(frame(t, [{ p: 1.0, q: 0.0 }]), frame(t, [{ p: 2.0, q: 0.0 }])), 1);
  // Int64 columns are read by value.
  const ints = frame(t, [{ a: 1, b: 2 }, { a: 3, b: 4 }]);
  assert.deepEqual(records(sv.matmul(ints, ints)), [{ a: 7, b: 10 }, { a: 15, b: 22 }]);
  const p = records(sv.pca(frame(t, [{ u: 1.0, w: 2.0 }, { u: 2.0, w: 4.0 }, { u: 3.0, w: 6.0 }]), 2.5));
  assert.deepEqual(Object.keys(p[0]), ['pc1', 'pc2']);
  assert.ok(Math.abs(Math.abs(p[0].pc1) - Math.sqrt(5)) < 1e-12);
  assert.ok(Math.abs(p[1].pc1) < 1e-12);

  throwsWith(() => sv.matmul(frame(t, [{ a: 1.0, b: 2.0, c: 3.0 }]), frame(t, [{ z: 1.0 }, { z: 2.0 }])),
    'GenericFailure', 'matmul failed');
  throwsWith(() => sv.pca(m, 0), 'GenericFailure', 'pca failed');
  throwsWith(() => sv.l2Normalize(frame(t, [{ s: 'x' }])), 'GenericFailure', 'l2_normalize failed');
  throwsWith(() => sv.pca(m, 'two'), 'NumberExpected');
  throwsWith(() => sv.matmul(m, {}), 'InvalidArg');
});

test('explode, unnest and jsonExtract', (t) => {
  const df = frame(t, [{ id: 1, j: '[1, "a", null, {"k": 2}]' }, { id: 2, j: '[]' }]);
  assert.deepEqual(records(sv.explode(df, 'j')), [
    { id: 1, j: '1' }, { id: 1, j: 'a' }, { id: 1, j: null }, { id: 1, j: '{"k":2}' }, { id: 2, j: null },
  ]);
  const objs = frame(t, [{ col: '{"a":1,"b":"x"}' }, { col: '{"b":null,"c":[1,2]}' }]);
  assert.deepEqual(records(sv.unnest(objs, 'col')), [
    { col_a: '1', col_b: 'x', col_c: null }, { col_a: null, col_b: null, col_c: '[1,2]' },
  ]);
  const nested = frame(t, [{ data: '{"user":{"id":7}}' }, { data: '{"user":[]}' }]);
  assert.deepEqual(records(sv.jsonExtract(nested, 'data', 'user.id')), [{ data_user_id: '7' }, { data_user_id: null }]);
  throwsWith(() => sv.explode(df, 'id'), 'GenericFailure', 'explode failed');
  throwsWith(() => sv.unnest(df, 'j'), 'GenericFailure', 'unnest failed');
  throwsWith(() => sv.jsonExtract(df, 'nope', 'a'), 'GenericFailure', 'json_extract failed');
  throwsWith(() => sv.jsonExtract(df, 'j'), 'StringExpected');
});

test('unique and valueCounts', (t) => {
  const df = frame(t, [{ n: 3, s: 'b' }, { n: 1, s: 'a' }, { n: 3, s: 'b' }, { n: 2, s: 'c' }, { n: 3, s: 'b' }]);
  assert.equal(sv.unique(df, 'n'), '[3,1,2]');
  assert.equal(sv.valueCounts(df, 's'), '{"b":3,"a":1,"c":1}');
  assert.equal(sv.unique(df, 'nope'), '[]');
  assert.deepEqual(JSON.parse(sv.valueCounts(df, 'x"y')), { error: 'Column \'x"y\' not found' });
});

test('freed frames never reach the engine', () => {
  const df = sv.fromJson('{"a":1.0,"j":"[1]"}\n');
  df.free();
  for (const [fn, msg] of [
    [() => sv.l1Normalize(df), 'l1_normalize failed'], [() => sv.l2Normalize(df), 'l2_normalize failed'],
    [() => sv.matmul(df, df), 'matmul failed'], [() => sv.pca(df, 1), 'pca failed'],
    [() => sv.explode(df, 'j'), 'explode failed'], [() => sv.unnest(df, 'j'), 'unnest failed'],
    [() => sv.jsonExtract(df, 'j', 'a'), 'json_extract failed'], [() => sv.unique(df, 'a'), 'unique failed'],
    [() => sv.valueCounts(df, 'a'), 'value_counts failed'],
  ]) throwsWith(fn, 'GenericFailure', msg);
  assert.equal(sv.cosineSim(df, df), 0);
});
