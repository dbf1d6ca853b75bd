'use strict';
// DataFrame compute members: masks, filter, aggregates, column arithmetic,
// join and sort; and the grouping, join and GPU module functions.
const test = require('node:test');
const assert = require('node:assert/strict');
const { sv, tempDir, writeFile, throwsWith, SAMPLE_CSV, failingCallInChild } = require('./helpers');

const { DataFrame } = sv;

const ROWS = SAMPLE_CSV.trim().split('\n').slice(1).map((line) => {
  const [id, price, name, qty] = line.split(',');
  return { id: Number(id), price: Number(price), name, qty: Number(qty) };
});

function sample(t) {
  return DataFrame.readCsv(writeFile(tempDir(t), 'sample.csv', SAMPLE_CSV));
}
function records(df) {
  return JSON.parse(df.toJson(-1));
}
function maskOf(df) {
  assert.deepEqual(df.columnNames(), ['filter_mask']);
  return records(df).map((r) => r.filter_mask);
}

test('scalar comparisons give masks', (t) => {
  const df = sample(t);
  assert.deepEqual(maskOf(df.eq('qty', 3)), ROWS.map((r) => r.qty === 3));
  // An Int64 column compares with a fraction by value, never truncated.
  assert.deepEqual(maskOf(df.eq('qty', 3.7)), ROWS.map(() => false));
  assert.deepEqual(maskOf(df.gt('qty', 2.5)), ROWS.map((r) => r.qty > 2.5));
  assert.deepEqual(maskOf(df.lt('qty', 2.5)), ROWS.map((r) => r.qty < 2.5));
  assert.deepEqual(maskOf(df.gt('price', 10)), ROWS.map((r) => r.price > 10));
  assert.deepEqual(maskOf(df.lt('price', 10)), ROWS.map((r) => r.price < 10));
  assert.deepEqual(maskOf(df.gt('qty', 3)), ROWS.map((r) => r.qty > 3));
  assert.deepEqual(maskOf(df.lt('qty', 3)), ROWS.map((r) => r.qty < 3));
  throwsWith(() => df.eq('name', 1), 'GenericFailure', 'Comparison failed');
  throwsWith(() => df.eq('missing', 1), 'GenericFailure', 'Comparison failed');
  throwsWith(() => df.gt('qty', '3'), 'NumberExpected');
  throwsWith(() => df.gt(3, 3), 'StringExpected');
});

test('column comparisons give masks', (t) => {
  const df = sample(t);
  assert.deepEqual(maskOf(df.colEq('qty', 'qty')), ROWS.map(() => true));
  assert.deepEqual(maskOf(df.colGt('qty', 'id')), ROWS.map((r) => r.qty > r.id));
  assert.deepEqual(maskOf(df.colLt('qty', 'id')), ROWS.map((r) => r.qty < r.id));
  // Int64 against Float64 is refused by the engine.
  throwsWith(() => df.colGt('qty', 'price'), 'GenericFailure', 'Comparison failed');
});

test('filter keeps the rows of a mask', (t) => {
  const df = sample(t);
  const kept = df.filter(df.gt('price', 10), 'filter_mask');
  assert.deepEqual(records(kept), ROWS.filter((r) => r.price > 10));
  throwsWith(() => df.filter(df.head(3).eq('qty', 3), 'filter_mask'), 'GenericFailure', 'Filter failed');
  throwsWith(() => df.filter(df, 'qty'), 'GenericFailure', 'Filter failed');
  throwsWith(() => df.filter({}, 'filter_mask'), 'InvalidArg', 'Failed to recover `DataFrame` type from napi value');
  const mask = df.eq('qty', 3);
  mask.free();
  throwsWith(() => df.filter(mask, 'filter_mask'), 'GenericFailure', 'Filter failed');
});

test('aggregates', (t) => {
  const df = sample(t);
  const prices = ROWS.map((r) => r.price);
  const sum = prices.reduce((a, b) => a + b, 0);
  assert.equal(df.sum('price'), sum);
  assert.ok(Math.abs(df.mean('price') - sum / 10) < 1e-12);
  assert.equal(df.max('price'), 99);
  assert.equal(df.min('price'), 1.5);
  assert.equal(df.count('name'), 10);
  assert.equal(df.sum('qty'), 45);
  const mean = sum / 10;
  const sd = Math.sqrt(prices.reduce((a, p) => a + (p - mean) ** 2, 0) / 9);
  assert.ok(Math.abs(df.std('price') - sd) < 1e-9);
  // Engine failure values come back unchanged, they are not thrown.
  assert.equal(df.max('missing'), 0);
  assert.equal(df.sum('name'), 0);
  assert.equal(df.std('name'), 0);
  const empty = df.head(0);
  assert.ok(Number.isNaN(empty.max('price')));
  assert.ok(Number.isNaN(empty.min('price')));
  assert.ok(empty.sum('price') === 0);
  df.free();
  for (const agg of ['max', 'min', 'mean', 'sum', 'std', 'count']) assert.equal(df[agg]('price'), 0, agg);
});

test('column arithmetic', (t) => {
  const df = sample(t);
  df.cast('qty', 'Float64');
  const add = df.colAdd('price', 'qty');
  assert.deepEqual(add.columnNames(), ['result_add']);
  assert.deepEqual(records(add).map((r) => r.result_add), ROWS.map((r) => r.price + r.qty));
  assert.deepEqual(records(df.colSub('price', 'qty')).map((r) => r.result_sub), ROWS.map((r) => r.price - r.qty));
  assert.deepEqual(records(df.colMul('price', 'qty')).map((r) => r.result_mul), ROWS.map((r) => r.price * r.qty));
  assert.deepEqual(records(df.colDiv('price', 'qty')).map((r) => r.result_div), ROWS.map((r) => r.price / r.qty));
  throwsWith(() => df.colDiv('id', 'price'), 'GenericFailure', 'Division failed');
  throwsWith(() => df.colAdd('price', 'missing'), 'GenericFailure', 'Addition failed');
  df.free();
  throwsWith(() => df.colSub('price', 'qty'), 'GenericFailure', 'Subtraction failed');
  throwsWith(() => df.colMul('price', 'qty'), 'GenericFailure', 'Multiplication failed');
});

test('fillna and round edit in place', () => {
  const df = sv.fromJson('{"x":1.26,"y":1}\n{"x":null,"y":2}\n{"x":3.14159,"y":3}\n');
  assert.equal(df.round('x', 1), 1);
  assert.equal(df.fillna('x', 0.5), 1);
  assert.deepEqual(records(df).map((r) => r.x), [1.3, 0.5, 3.1]);
  throwsWith(() => df.round('nope', 1), 'GenericFailure', "Failed to round column 'nope'");
  throwsWith(() => df.fillna('nope', 1), 'GenericFailure', "Failed to fillna column 'nope'");
  throwsWith(() => df.round('x', 'one'), 'NumberExpected');
  // Text cannot be filled with a number or rounded: a type error, thrown.
  const text = sv.fromJson('{"s":"a"}\n{"s":null}\n');
  throwsWith(() => text.round('s', 1), 'GenericFailure', "Failed to round column 's'");
  throwsWith(() => text.fillna('s', 1), 'GenericFailure', "Failed to fillna column 's'");
});

test('sortValues', (t) => {
  const df = sample(t);
  const asc = [...ROWS].sort((a, b) => a.price - b.price).map((r) => r.id);
  assert.deepEqual(records(df.sortValues('price')).map((r) => r.id), asc);
  assert.deepEqual(records(df.sortValues('price', false)).map((r) => r.id), asc);
  assert.deepEqual(records(df.sortValues('price', null)).map((r) => r.id), asc);
  assert.deepEqual(records(df.sortValues('price', true)).map((r) => r.id), [...asc].reverse());
  throwsWith(() => df.sortValues('price', 1), 'BooleanExpected');
  throwsWith(() => df.sortValues('missing'), 'GenericFailure', 'Sort failed');
});

test('every sort puts NULL rows last, in their order', (t) => {
  // Empty CSV fields are NULL: x at ids 2 and 5, s at ids 2 and 4.
  const df = DataFrame.readCsv(writeFile(tempDir(t), 'nulls.csv', 'id,x,s\n1,5,b\n2,,\n3,-3,a\n4,1.5,\n5,,c\n6,2,a\n'));
  const ids = (frame) => records(frame).map((r) => r.id);
  assert.deepEqual(ids(df.sortValues('x')), [3, 4, 6, 1, 2, 5]);
  assert.deepEqual(ids(df.sortValues('x', true)), [1, 6, 4, 3, 2, 5]);
  assert.deepEqual(ids(df.sortValues('s')), [3, 6, 1, 5, 2, 4]);
  assert.deepEqual(ids(df.sortValues('s', true)), [5, 1, 3, 6, 2, 4]);
  assert.deepEqual(records(df.sortValues('x')).map((r) => r.x), [-3, 1.5, 2, 5, null, null]);
  assert.deepEqual(ids(sv.sqlQuery(df, 'SELECT id FROM t ORDER BY x LIMIT 4')), [3, 4, 6, 1]);
  assert.deepEqual(ids(sv.sqlQuery(df, 'SELECT id FROM t ORDER BY x DESC LIMIT 5')), [1, 6, 4, 3, 2]);
  assert.deepEqual(ids(sv.sqlQuery(df, 'SELECT id FROM t ORDER BY s DESC')), [5, 1, 3, 6, 2, 4]);
  assert.deepEqual(ids(sv.gpuSort(df, 'x')), [3, 4, 6, 1, 2, 5]);
  assert.deepEqual(ids(sv.externalSort(df, 'x', true, 2)), [3, 4, 6, 1, 2, 5]);
  assert.deepEqual(ids(sv.externalSort(df, 'x', false, 2)), [1, 6, 4, 3, 2, 5]);
});

test('join and hashJoin', (t) => {
  const df = sample(t);
  const right = DataFrame.readCsv(writeFile(tempDir(t), 'r.csv', 'key,label\n2,two\n4,four\n11,eleven\n'));
  const joined = df.join(right, 'id', 'key');
  assert.equal(joined.rowCount, 2);
  assert.deepEqual(records(joined).map((r) => r.label).sort(), ['four', 'two']);
  assert.equal(sv.hashJoin(df, right, 'id', 'key').rowCount, 2);
  const self = df.join(df, 'id', 'id');
  assert.equal(self.rowCount, 10);
  // Both sides' columns survive in the records: the right side's repeated
  // names take made keys.
  assert.deepEqual(records(self.head(1)),
    [{ id: 1, price: 10.5, name: 'apple', qty: 3, id_2: 1, price_2: 10.5, name_2: 'apple', qty_2: 3 }]);
  throwsWith(() => df.join(right, 'missing', 'key'), 'GenericFailure', 'Join failed');
  throwsWith(() => sv.hashJoin(df, right, 'missing', 'key'), 'GenericFailure', 'hash_join failed');
  right.free();
  throwsWith(() => df.join(right, 'id', 'key'), 'GenericFailure', 'Join failed');
});

test('groupbyAgg', (t) => {
  const df = sample(t);
  const g = sv.groupbyAgg(df, ['qty'], 'price', 'SUM');
  assert.equal(g.rowCount, new Set(ROWS.map((r) => r.qty)).size);
  throwsWith(() => sv.groupbyAgg(df, [], 'price', 'sum'), 'GenericFailure', 'GroupBy failed');
  throwsWith(() => sv.groupbyAgg(df, ['qty'], 'price', 'median'), 'GenericFailure', 'GroupBy failed');
  throwsWith(() => sv.groupbyAgg(df, ['qty'], 'pr"ice', 'sum'), 'GenericFailure', 'GroupBy failed');
  throwsWith(() => sv.groupbyAgg(df, ['qty', 3], 'price', 'sum'), 'InvalidArg', /inconsistent/);
  throwsWith(() => sv.groupbyAgg(df, 'qty', 'price', 'sum'), 'InvalidArg', 'Given napi value is not an array');
});

// Group "a" (columns key "x") of two rows: words, numbers as text, the empty
// text, a NULL word beside a number.
const TEXT_VALUES =
  '{"g":"a","c":"x","w":"apple","n":"3.5","e":"","z":null}\n' +
  '{"g":"a","c":"x","w":"kiwi","n":"10","e":"2","z":"10"}\n';

test('text values aggregate as numbers, and a text that is no number throws', (t) => {
  const df = sv.fromJson(TEXT_VALUES);
  t.after(() => df.free());
  const calls = {
    groupbyAgg: [(col, agg) => sv.groupbyAgg(df, ['g'], col, agg), 'GroupBy failed'],
    chunkedGroupby: [(col, agg) => sv.chunkedGroupby(df, ['g'], JSON.stringify({ [col]: agg }), 1), 'chunked_groupby failed'],
    pivot: [(col, agg) => sv.pivot(df, 'g', 'c', col, agg), 'pivot failed'],
  };
  const cases = [
    ...['sum', 'mean', 'min', 'max', 'std'].map((agg) => ['w', agg, undefined]),
    ['w', 'count', 2],
    ['n', 'sum', 13.5],
    ['n', 'max', 10],
    ['e', 'mean', 1],
    ['z', 'sum', 10],
    ['z', 'count', 1],
  ];
  for (const [name, [call, message]] of Object.entries(calls)) {
    for (const [col, agg, want] of cases) {
      if (want === undefined) {
        throwsWith(() => call(col, agg), 'GenericFailure', message);
        continue;
      }
      const out = call(col, agg);
      assert.deepEqual(JSON.parse(sv.toJsonArrays(out)), [['a', want]], `${name} ${col} ${agg}`);
      out.free();
    }
  }
});

test('the engine names the column and the text it refused on stderr', async () => {
  const setup = `const df = sv.fromJson(${JSON.stringify(TEXT_VALUES)});`;
  const { message, stderr } = await failingCallInChild(setup, "sv.groupbyAgg(df, ['g'], 'w', 'sum')");
  assert.equal(message, 'GroupBy failed');
  assert.match(stderr, /^\[SorvaN GroupBy\] Error: GroupBy: agg column 'w' holds text that is not a number at row 0: 'apple'\n$/m);
});

test('GPU functions run on the CPU without a GPU library', (t) => {
  const df = sample(t);
  assert.equal(sv.init('ignored'), undefined);
  assert.deepEqual(sv.gpuAbs(df, 'price').columnNames(), ['gpu_abs']);
  assert.deepEqual(records(sv.gpuAdd(df, 'price', 'price')).map((r) => r.gpu_add), ROWS.map((r) => 2 * r.price));
  assert.equal(sv.gpuSort(df, 'price').rowCount, 10);
  throwsWith(() => sv.gpuSqrt(df, 'missing'), 'GenericFailure', 'gpu_sqrt failed');
  df.free();
  throwsWith(() => sv.gpuExp(df, 'price'), 'GenericFailure', 'gpu_exp failed');
});

const SALES_CSV = 'units,price,paid,start,end\n' +
  '3,19.99,true,2024-01-02 10:00:00,2024-01-02 11:00:00\n' +
  '1,2.50,false,2024-01-03 10:00:00,2024-01-03 10:30:00\n';
const SALES_SCHEMA = JSON.stringify({
  column_names: ['units', 'price', 'paid', 'start', 'end'],
  column_types: ['Int64', { Decimal: 2 }, 'Boolean', 'Timestamp', 'Timestamp'],
});

test('arithmetic reads a Decimal as its value and refuses other types', (t) => {
  const dir = tempDir(t);
  const sales = sv.readCsv(writeFile(dir, 'sales.csv', SALES_CSV), SALES_SCHEMA);
  t.after(() => sales.free());
  const mul = records(sv.gpuMul(sales, 'units', 'price')).map((r) => r.gpu_mul);
  assert.ok(Math.abs(mul[0] - 59.97) < 1e-9, String(mul[0]));
  assert.equal(mul[1], 2.5);
  assert.deepEqual(records(sv.gpuAbs(sales, 'price')).map((r) => r.gpu_abs), [19.99, 2.5]);
  throwsWith(() => sv.gpuSub(sales, 'end', 'start'), 'GenericFailure', 'gpu_sub failed');
  throwsWith(() => sv.gpuAdd(sales, 'paid', 'units'), 'GenericFailure', 'gpu_add failed');
});

test('refusals name the column and its type on stderr', async (t) => {
  const dir = tempDir(t);
  const file = writeFile(dir, 'sales.csv', SALES_CSV);
  const setup = `const sales = sv.readCsv(${JSON.stringify(file)}, ${JSON.stringify(SALES_SCHEMA)});`;
  const cases = [
    ["sv.gpuSub(sales, 'end', 'start')",
      "[SorvaN GPU] sorvan_gpu_sub error: Column 'end' is Timestamp; a numeric column is required"],
    ["sales.gt('nope', 1)", "[SorvaN Filter] Error: Column 'nope' not found"],
    ["sales.colLt('units', 'nope')", "[SorvaN Filter] Error: Column 'nope' not found"],
    ["sales.colEq('units', 'price')", '[SorvaN Filter] Error: Unsupported comparison types: Int64 vs Decimal(2)'],
  ];
  for (const [call, line] of cases) {
    const { stderr } = await failingCallInChild(setup, call);
    assert.ok(stderr.split('\n').includes(line), `${call}: ${stderr}`);
  }
});
