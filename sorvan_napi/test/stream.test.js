'use strict';
// The streaming group-by of an SRVN file from JavaScript: the groups and
// aggregates of the in-memory group-by of the same rows, argument shaping,
// and the thrown messages.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { sv, tempDir, writeFile, throwsWith, SAMPLE_CSV } = require('./helpers');

const records = (df) => JSON.parse(sv.toJsonRecords(df));

function srvnOf(dir, df, name) {
  const file = path.join(dir, name);
  assert.ok(df.toSrvn(file) > 0);
  return file;
}

test('groupbyAggSrvn gives the groups and aggregates of the in-memory group-by', (t) => {
  const dir = tempDir(t);
  const df = sv.readCsv(writeFile(dir, 'f.csv', SAMPLE_CSV));
  t.after(() => df.free());
  const file = srvnOf(dir, df, 'f.srvn');
  // One integer key (the partitioned road), a text key and a key pair.
  for (const groups of [['qty'], ['name'], ['qty', 'name']]) {
    for (const agg of ['sum', 'mean', 'min', 'max', 'count', 'std']) {
      const want = sv.groupbyAgg(df, groups, 'price', agg);
      const got = sv.groupbyAggSrvn(file, groups, JSON.stringify({ price: agg }));
      const w = records(want);
      const g = records(got);
      want.free();
      got.free();
      assert.equal(g.length, w.length, `${groups} ${agg}`);
      for (let i = 0; i < w.length; i++) {
        for (const k of groups) assert.equal(g[i][k], String(w[i][k]), `${groups} ${agg} row ${i} key ${k}`);
        assert.ok(Math.abs(g[i].price - w[i].price) <= 1e-9 * Math.max(1, Math.abs(w[i].price)), `${groups} ${agg} row ${i}`);
      }
    }
  }
  // Several aggregations in one call, in the object's order.
  const both = sv.groupbyAggSrvn(file, ['qty'], '{"price":"SUM","id":"count"}');
  t.after(() => both.free());
  assert.deepEqual(both.columnNames(), ['qty', 'price', 'id']);
  const rows = records(both);
  assert.deepEqual(rows.map((r) => r.qty), ['3', '7', '1', '9', '2', '8', '5', '4']);
  assert.deepEqual(rows.map((r) => r.id), [3, 1, 1, 1, 1, 1, 1, 1]);
  assert.deepEqual(rows.map((r) => r.price), [17, 20.25, 42, 7.75, 99, 3.25, 12, 8.5]);
});

test('groupbyAggSrvn: NULL keys form one group and a group without values gets NULL', (t) => {
  const dir = tempDir(t);
  const df = sv.fromJson(
    ['{"k":1,"v":2.5}', '{"k":null,"v":1}', '{"k":2,"v":null}', '{"k":1,"v":4}', '{"k":null,"v":3}'].join('\n'),
  );
  t.after(() => df.free());
  const file = srvnOf(dir, df, 'n.srvn');
  const got = sv.groupbyAggSrvn(file, ['k'], '{"v":"sum"}');
  t.after(() => got.free());
  assert.deepEqual(records(got), [
    { k: '1', v: 6.5 },
    { k: null, v: 4 },
    { k: '2', v: null },
  ]);
});

test('groupbyAggSrvn throws its message for every refusal and checks argument types', (t) => {
  const dir = tempDir(t);
  const df = sv.readCsv(writeFile(dir, 'f.csv', SAMPLE_CSV));
  t.after(() => df.free());
  const file = srvnOf(dir, df, 'f.srvn');
  const refused = [
    [path.join(dir, 'missing.srvn'), ['qty'], '{"price":"sum"}'],
    [writeFile(dir, 'junk.srvn', 'not a columnar file'), ['qty'], '{"price":"sum"}'],
    [file, [], '{"price":"sum"}'],
    [file, ['nope'], '{"price":"sum"}'],
    [file, ['qty'], '{"nope":"sum"}'],
    [file, ['qty'], '{}'],
    [file, ['qty'], '{"price":"median"}'],
    [file, ['qty'], '{"price":1}'],
    [file, ['qty'], '["price"]'],
    [file, ['qty'], '{"price":'],
  ];
  for (const args of refused) throwsWith(() => sv.groupbyAggSrvn(...args), 'GenericFailure', 'groupby_agg_srvn failed');
  throwsWith(() => sv.groupbyAggSrvn(file, 'qty', '{"price":"sum"}'), 'InvalidArg', 'Given napi value is not an array');
  throwsWith(() => sv.groupbyAggSrvn(file, ['qty'], { price: 'sum' }), 'StringExpected', 'Expected a string, received object');
  throwsWith(() => sv.groupbyAggSrvn(1, ['qty'], '{"price":"sum"}'), 'StringExpected', 'Expected a string, received number');
});
