'use strict';
// Text, date and decimal module functions: results, the thrown messages and
// freed frames.
const test = require('node:test');
const assert = require('node:assert/strict');
const { sv, tempDir, writeFile, throwsWith } = require('./helpers');

const CSV =
  'd,ts,s,x\n' +
  '2024-03-01,1970-01-01 00:00:00,  Straße ,1.25\n' +
  '2024-02-28,1969-12-31 23:59:59,ΟΔΟΣ,-1.25\n' +
  '1970-01-04,2024-01-02 00:00:01,abc,150.5\n';
const SCHEMA = JSON.stringify({ column_names: ['d', 'ts', 's', 'x'], column_types: ['Date', 'Timestamp', 'Utf8', 'Float64'] });

function frame(t) {
  const df = sv.DataFrame.readCsv(writeFile(tempDir(t), 'f.csv', CSV), SCHEMA);
  t.after(() => df.free());
  return df;
}
const column = (df) => JSON.parse(sv.toJsonArrays(df)).map((r) => r[0]);

test('text functions', (t) => {
  const df = frame(t);
  assert.deepEqual(column(sv.strLen(df, 's')), [9, 4, 3]);
  assert.deepEqual(column(sv.strUpper(df, 's')), ['  STRASSE ', 'ΟΔΟΣ', 'ABC']);
  assert.deepEqual(column(sv.strLower(df, 's')), ['  straße ', 'οδος', 'abc']);
  assert.deepEqual(column(sv.strTrim(df, 's')), ['Straße', 'ΟΔΟΣ', 'abc']);
  assert.deepEqual(column(sv.strContains(df, 's', 'bc')), [false, false, true]);
  assert.deepEqual(column(sv.strReplace(df, 's', '', '-')).slice(2), ['-a-b-c-']);
  throwsWith(() => sv.strLen(df, 'x'), 'GenericFailure', 'str_len failed');
  throwsWith(() => sv.strTrim(df, 'nope'), 'GenericFailure', 'str_trim failed');
  throwsWith(() => sv.strLower(df, 'x'), 'GenericFailure', 'str_lower failed');
  throwsWith(() => sv.strUpper(df, 'x'), 'GenericFailure', 'str_upper failed');
  throwsWith(() => sv.strContains(df, 'x', 'a'), 'GenericFailure', 'str_contains failed');
  throwsWith(() => sv.strReplace(df, 'x', 'a', 'b'), 'GenericFailure', 'str_replace failed');
  throwsWith(() => sv.strReplace(df, 's', 'a'), 'StringExpected');
});

test('date functions', (t) => {
  const df = frame(t);
  assert.deepEqual(column(sv.dateExtract(df, 'd', 'weekday')), [5, 3, 7]);
  assert.deepEqual(column(sv.dateExtract(df, 'ts', 'YEAR')), [1970, 1969, 2024]);
  assert.deepEqual(column(sv.dateFormat(df, 'ts', '%d/%m/%Y')), ['01/01/1970', '31/12/1969', '02/01/2024']);
  assert.deepEqual(column(sv.dateFormat(sv.dateAdd(df, 'd', 1), 'd', '%F')), ['2024-03-02', '2024-02-29', '1970-01-05']);
  assert.deepEqual(column(sv.dateDiff(df, 'd', 'ts', 'days')), [19783, 19782, -19721]);
  assert.deepEqual(column(sv.dateDiff(df, 'd', 'ts', 'Years')), [54, 55, -54]);
  throwsWith(() => sv.dateDiff(df, 'd', 'ts', 'weeks'), 'GenericFailure', 'date_diff failed');
  throwsWith(() => sv.dateExtract(df, 'd', 'quarter'), 'GenericFailure', 'date_extract failed');
  throwsWith(() => sv.dateFormat(df, 'd', '%H:%M'), 'GenericFailure', 'date_format failed');
  throwsWith(() => sv.dateAdd(df, 's', 1), 'GenericFailure', 'date_add failed');
  throwsWith(() => sv.dateAdd(df, 'd', 'one'), 'NumberExpected');
});

test('decimal functions', (t) => {
  const df = frame(t);
  const dec = sv.decimalFromFloat(df, 'x', 1);
  t.after(() => dec.free());
  assert.equal(sv.decimalGetScale(dec, 'x'), 1);
  assert.equal(sv.decimalGetScale(df, 'x'), -1);
  assert.equal(sv.decimalSum(dec, 'x'), 1.3 - 1.3 + 150.5);
  // The frame aggregates read a Decimal by value, as decimalSum adds it.
  assert.equal(dec.sum('x'), sv.decimalSum(dec, 'x'));
  assert.equal(dec.max('x'), 150.5);
  assert.equal(dec.min('x'), -1.3);
  assert.equal(dec.mean('x'), sv.decimalSum(dec, 'x') / 3);
  assert.ok(Number.isNaN(sv.decimalSum(df, 'missing')));
  assert.equal(sv.decimalGetScale(df, 'missing'), -1);
  throwsWith(() => sv.decimalFromFloat(df, 'x', 19), 'GenericFailure', 'decimal_from_float failed');
  throwsWith(() => sv.decimalFromFloat(df, 'x', 256), 'GenericFailure', 'Failed to convert u32 to u8');
  throwsWith(() => sv.decimalFromFloat(df, 's', 2), 'GenericFailure', 'decimal_from_float failed');
  assert.equal(sv.decimalGetScale(sv.decimalFromFloat(df, 'x', 2.9), 'x'), 2);
});

test('a freed frame throws each message or gives the failure number', (t) => {
  const df = sv.DataFrame.readCsv(writeFile(tempDir(t), 'f.csv', CSV), SCHEMA);
  df.free();
  const cases = [
    ['strLen', ['s'], 'str_len failed'], ['strTrim', ['s'], 'str_trim failed'],
    ['strLower', ['s'], 'str_lower failed'], ['strUpper', ['s'], 'str_upper failed'],
    ['strReplace', ['s', 'a', 'b'], 'str_replace failed'], ['strContains', ['s', 'a'], 'str_contains failed'],
    ['dateAdd', ['d', 1], 'date_add failed'], ['dateDiff', ['d', 'ts', 'days'], 'date_diff failed'],
    ['dateFormat', ['d', '%F'], 'date_format failed'], ['dateExtract', ['d', 'day'], 'date_extract failed'],
    ['decimalFromFloat', ['x', 2], 'decimal_from_float failed'],
  ];
  for (const [name, args, message] of cases) throwsWith(() => sv[name](df, ...args), 'GenericFailure', message);
  assert.ok(Number.isNaN(sv.decimalSum(df, 'x')));
  assert.equal(sv.decimalGetScale(df, 'x'), -1);
});
