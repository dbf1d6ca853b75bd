'use strict';
// Version store, data contract and quarantine module functions: results,
// thrown messages, freed frames and argument errors.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sv, tempDir, writeFile, throwsWith } = require('./helpers');

const CSV = 'id,price,name\n1,10.5,apple\n2,,banana\n3,5.0,\n4,42.0,date\n';
const SCHEMA = JSON.stringify({ column_names: ['id', 'price', 'name'], column_types: ['Int64', 'Float64', 'Utf8'] });

function frame(t, csv = CSV) {
  const df = sv.DataFrame.readCsv(writeFile(tempDir(t), 'f.csv', csv), SCHEMA);
  t.after(() => df.free());
  return df;
}
const rows = (df) => JSON.parse(sv.toJsonArrays(df));

test('versionWrite, versionList, versionRead, versionDelete', (t) => {
  const df = frame(t);
  const store = path.join(tempDir(t), 'store');
  assert.equal(sv.versionList(store), '[]');
  assert.equal(fs.existsSync(store), false);
  assert.equal(sv.versionWrite(df, store, 'q3 close/final', 0), 1);
  const listed = JSON.parse(sv.versionList(store));
  assert.equal(listed.length, 1);
  assert.equal(listed[0].tag, 'q3 close/final');
  assert.equal(listed[0].file, 'v0001_q3_close_final.bin');
  assert.equal(listed[0].rows, 4);
  assert.ok(fs.existsSync(path.join(store, 'data', 'v0001_q3_close_final.bin')));

  // NULLs survive the round trip.
  const back = sv.versionRead(store, 'latest');
  t.after(() => back.free());
  assert.deepEqual(rows(back), rows(df));
  assert.deepEqual(rows(back)[1], [2, null, 'banana']);

  throwsWith(() => sv.versionRead(store, 'nope'), 'GenericFailure', 'version_read failed');
  throwsWith(() => sv.versionDelete(store, 'nope'), 'GenericFailure', 'version_delete failed');
  assert.equal(sv.versionDelete(store, 'q3 close/final'), 1);
  assert.equal(sv.versionList(store), '[]');
  throwsWith(() => sv.versionRead(store, 'latest'), 'GenericFailure', 'version_read failed');
});

test('versionWrite keeps at most 10 versions for a limit of 0', (t) => {
  const df = frame(t);
  const store = path.join(tempDir(t), 's');
  for (let i = 0; i < 12; i++) assert.equal(sv.versionWrite(df, store, `t${i}`, 0), 1);
  const listed = JSON.parse(sv.versionList(store));
  assert.deepEqual(listed.map((e) => e.seq), [3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
  assert.equal(fs.readdirSync(path.join(store, 'data')).length, 10);
});

test('a damaged version file throws; a leftover of an unfinished write is swept, a stray version file kept', (t) => {
  const df = frame(t);
  const store = path.join(tempDir(t), 's');
  assert.equal(sv.versionWrite(df, store, 'a', 0), 1);
  const file = path.join(store, 'data', 'v0001_a.bin');
  const good = fs.readFileSync(file);
  assert.equal(good.subarray(0, 8).toString(), 'SRVNVER2');
  for (let i = 0; i < good.length; i += 7) {
    const bad = Buffer.from(good);
    bad[i] ^= 0x10;
    fs.writeFileSync(file, bad);
    throwsWith(() => sv.versionRead(store, 'a'), 'GenericFailure', 'version_read failed');
  }
  fs.writeFileSync(file, good);
  const back = sv.versionRead(store, 'a');
  t.after(() => back.free());
  assert.deepEqual(rows(back), rows(df));

  // The temporary file of a write that never finished goes with the next
  // write; a version file no index lists may be the user's, and stays.
  const stray = path.join(store, 'data', 'v0000_old.bin');
  fs.writeFileSync(stray, good);
  fs.writeFileSync(path.join(store, 'data', 'v0002_b.bin.tmp'), good.subarray(0, 10));
  assert.equal(sv.versionWrite(df, store, 'b', 0), 1);
  assert.deepEqual(fs.readdirSync(path.join(store, 'data')).sort(), ['v0000_old.bin', 'v0001_a.bin', 'v0002_b.bin']);
});

test('a store whose VERSIONS.json is gone keeps its versions: the write throws', (t) => {
  const df = frame(t);
  const store = path.join(tempDir(t), 's');
  assert.equal(sv.versionWrite(df, store, 't1', 0), 1);
  assert.equal(sv.versionWrite(df, store, 't2', 0), 1);
  fs.rmSync(path.join(store, 'VERSIONS.json'));
  throwsWith(() => sv.versionWrite(df, store, 't3', 0), 'GenericFailure', 'version_write failed');
  assert.deepEqual(fs.readdirSync(path.join(store, 'data')).sort(), ['v0001_t1.bin', 'v0002_t2.bin']);
  assert.equal(fs.existsSync(path.join(store, 'VERSIONS.json')), false);
});

test('version functions: freed frames and argument errors', (t) => {
  const df = sv.DataFrame.readCsv(writeFile(tempDir(t), 'f.csv', CSV), SCHEMA);
  df.free();
  const store = path.join(tempDir(t), 's');
  throwsWith(() => sv.versionWrite(df, store, 'a', 1), 'GenericFailure', 'version_write failed');
  assert.equal(fs.existsSync(store), false);
  throwsWith(() => sv.versionWrite(frame(t), store, 'a'), 'NumberExpected');
  throwsWith(() => sv.versionRead(store), 'StringExpected');
  throwsWith(() => sv.versionList(1), 'StringExpected');
  assert.equal(fs.existsSync(store), false);
});

test('validateContract and the quarantine', (t) => {
  const df = frame(t);
  sv.clearQuarantine();
  assert.equal(sv.getQuarantineLogs(), '[]');
  assert.equal(sv.contractViolationCount(), 0);
  const contract = JSON.stringify({
    source: 'orders',
    columns: { id: { min: 1.5 }, price: { nullable: false }, name: { min_length: 5 } },
  });
  const out = sv.validateContract(df, contract);
  t.after(() => out.free());
  const logs = JSON.parse(sv.getQuarantineLogs());
  assert.deepEqual(logs, [
    { source_id: 'orders', row_index: 0, raw_content: '1', reason: "Column 'id': 1 < min(1)", severity: 'Warning' },
    { source_id: 'orders', row_index: 1, raw_content: 'null', reason: "Column 'price': null value violates nullable=false", severity: 'Warning' },
    { source_id: 'orders', row_index: 3, raw_content: '"date"', reason: "Column 'name': length 4 < min_length(5)", severity: 'Warning' },
  ]);
  // The NULL name (an empty CSV field) passes min_length and stays NULL.
  assert.deepEqual(rows(out), [[3, 5, null]]);
  assert.equal(sv.contractViolationCount(), 3);
  assert.equal(sv.clearQuarantine(), undefined);
  assert.equal(sv.getQuarantineLogs(), '[]');
  assert.equal(sv.contractViolationCount(), 0);

  throwsWith(() => sv.validateContract(df, 'not json'), 'GenericFailure', 'validate_contract failed');
  throwsWith(() => sv.validateContract(df, '{}'), 'GenericFailure', 'validate_contract failed');
  throwsWith(() => sv.validateContract(df), 'StringExpected');
  const freed = sv.DataFrame.readCsv(writeFile(tempDir(t), 'g.csv', CSV), SCHEMA);
  freed.free();
  throwsWith(() => sv.validateContract(freed, contract), 'GenericFailure', 'validate_contract failed');
  assert.equal(sv.contractViolationCount(), 0);
});
