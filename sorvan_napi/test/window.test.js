'use strict';
// Window, fill and reshaping module functions: results, argument conversion,
// the thrown messages and freed frames.
const test = require('node:test');
const assert = require('node:assert/strict');
const { sv, throwsWith } = require('./helpers');

function frame(t, lines) {
  const df = sv.fromJson(lines.map((r) => JSON.stringify(r)).join('\n') + '\n');
  t.after(() => df.free());
  return df;
}
const rows = (df) => JSON.parse(sv.toJsonArrays(df));
const column = (df) => rows(df).map((r) => r[0]);

test('rank and rowNumber', (t) => {
  const df = frame(t, [{ x: 10 }, { x: 20 }, { x: 10 }, { x: 30 }]);
  assert.deepEqual(column(sv.rank(df, 'x', true)), [1, 3, 1, 4]);
  assert.deepEqual(column(sv.rank(df, 'x', false)), [3, 2, 3, 1]);
  assert.deepEqual(column(sv.rowNumber(df, 'x', true)), [1, 3, 2, 4]);
  assert.deepEqual(sv.rank(df, 'x', true).columnNames(), ['rank']);
  assert.deepEqual(sv.rowNumber(df, 'x', true).columnNames(), ['row_number']);
  throwsWith(() => sv.rank(df, 'nope', true), 'GenericFailure', 'rank failed');
  throwsWith(() => sv.rowNumber(df, 'nope', true), 'GenericFailure', 'row_number failed');
  // The order flag is a boolean: a number or a string is refused before the engine.
  throwsWith(() => sv.rank(df, 'x', 1), 'BooleanExpected');
  throwsWith(() => sv.rowNumber(df, 'x', 'yes'), 'BooleanExpected');
});

test('lag, lead and rollingMean', (t) => {
  const df = frame(t, [{ x: 1 }, { x: 2 }, { x: 3 }]);
  assert.deepEqual(column(sv.lag(df, 'x', 1, 0)), [0, 1, 2]);
  assert.deepEqual(column(sv.lead(df, 'x', 1, 0)), [2, 3, 0]);
  assert.deepEqual(column(sv.lag(df, 'x', 0, 9)), [1, 2, 3]);
  assert.deepEqual(column(sv.lag(df, 'x', 1.9, 9)), [9, 1, 2]);
  assert.deepEqual(column(sv.lead(df, 'x', Number.MAX_SAFE_INTEGER, 7)), [7, 7, 7]);
  assert.deepEqual(column(sv.rollingMean(df, 'x', 2)), [1, 1.5, 2.5]);
  assert.deepEqual(sv.lag(df, 'x', 0, 0).columnNames(), ['lag']);
  throwsWith(() => sv.lag(df, 'x', -1, 0), 'GenericFailure', 'lag failed');
  throwsWith(() => sv.lead(df, 'x', -1, 0), 'GenericFailure', 'lead failed');
  throwsWith(() => sv.rollingMean(df, 'x', 0), 'GenericFailure', 'rolling_mean failed');
  throwsWith(() => sv.rollingMean(df, 'x', NaN), 'GenericFailure', 'rolling_mean failed');
  throwsWith(() => sv.lag(df, 'x', '1', 0), 'NumberExpected');
});

test('ffill, bfill and interpolate', (t) => {
  const df = frame(t, [{ x: null, n: null }, { x: 1.5, n: 1 }, { x: null, n: null }, { x: null, n: 5 },
    { x: 4.5, n: null }, { x: null, n: 6 }]);
  assert.deepEqual(column(sv.ffill(df, 'x')), [null, 1.5, 1.5, 1.5, 4.5, 4.5]);
  assert.deepEqual(column(sv.bfill(df, 'x')), [1.5, 1.5, 4.5, 4.5, 4.5, null]);
  assert.deepEqual(column(sv.interpolate(df, 'x')), [null, 1.5, 2.5, 3.5, 4.5, null]);
  assert.deepEqual(column(sv.ffill(df, 'n')), [null, 1, 1, 5, 5, 6]);
  assert.deepEqual(sv.ffill(df, 'x').columnNames(), ['x']);
  throwsWith(() => sv.ffill(df, 'nope'), 'GenericFailure', 'ffill failed');
  throwsWith(() => sv.bfill(df, 'nope'), 'GenericFailure', 'bfill failed');
  throwsWith(() => sv.interpolate(df, 'n'), 'GenericFailure', 'interpolate failed');
});

test('pivot and melt', (t) => {
  const df = frame(t, [{ k: 'a', c: 'x', v: 1 }, { k: 'a', c: 'x', v: 3 }, { k: 'b', c: 'y', v: 5 }]);
  const p = sv.pivot(df, 'k', 'c', 'v', 'sum');
  assert.deepEqual(p.columnNames(), ['k', 'x', 'y']);
  assert.deepEqual(rows(p), [['a', 4, null], ['b', null, 5]]);
  throwsWith(() => sv.pivot(df, 'k', 'c', 'v', 'median'), 'GenericFailure', 'pivot failed');
  throwsWith(() => sv.pivot(df, 'k', 'zz', 'v', 'sum'), 'GenericFailure', 'pivot failed');

  const m = sv.melt(df, ['k'], ['c', 'v'], 'variable', 'value');
  assert.deepEqual(m.columnNames(), ['k', 'variable', 'value']);
  assert.deepEqual(rows(m).slice(0, 2), [['a', 'c', 'x'], ['a', 'v', '1']]);
  assert.deepEqual(sv.melt(df, [], [], 'a', 'b').columnNames(), []);
  // A name holding a quotation mark travels escaped and names no column.
  throwsWith(() => sv.melt(df, ['k"'], ['v'], 'a', 'b'), 'GenericFailure', 'melt failed');
  throwsWith(() => sv.melt(df, 'k', ['v'], 'a', 'b'), 'InvalidArg');
  // A result whose column names would repeat is refused, never returned with
  // one name shadowing another.
  throwsWith(() => sv.melt(df, ['k'], ['v'], 'k', 'k'), 'GenericFailure', 'melt failed');
  const named = frame(t, [{ x: 'a', c: 'x', v: 1 }, { x: 'b', c: null, v: 2 }, { x: 'b', c: 'null', v: 3 }]);
  throwsWith(() => sv.pivot(named, 'x', 'c', 'v', 'sum'), 'GenericFailure', 'pivot failed');
});

test('freed frames and foreign objects never reach the engine', (t) => {
  const df = sv.fromJson('{"x":1}\n');
  df.free();
  const calls = [
    ['lag failed', () => sv.lag(df, 'x', 0, 0)],
    ['lead failed', () => sv.lead(df, 'x', 0, 0)],
    ['rank failed', () => sv.rank(df, 'x', true)],
    ['row_number failed', () => sv.rowNumber(df, 'x', false)],
    ['rolling_mean failed', () => sv.rollingMean(df, 'x', 1)],
    ['ffill failed', () => sv.ffill(df, 'x')],
    ['bfill failed', () => sv.bfill(df, 'x')],
    ['interpolate failed', () => sv.interpolate(df, 'x')],
    ['pivot failed', () => sv.pivot(df, 'x', 'x', 'x', 'sum')],
    ['melt failed', () => sv.melt(df, [], ['x'], 'a', 'b')],
  ];
  for (const [message, call] of calls) throwsWith(call, 'GenericFailure', message);
  assert.throws(() => sv.rank({}, 'x', true));
  assert.throws(() => sv.ffill('df', 'x'));
});
