'use strict';
// LazyFrameWrapper and LiveQueryHandle: plans moving between wrappers, failed
// steps keeping the plan, both scan roads, and live queries polled from
// JavaScript.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sv, tempDir, writeFile, throwsWith, SAMPLE_CSV } = require('./helpers');

const { DataFrame, LazyFrameWrapper, LiveQueryHandle } = sv;

const rowsOf = (df) => JSON.parse(df.toJson(1000));

function srvnFile(dir, name, csv) {
  const df = DataFrame.readCsv(writeFile(dir, name + '.csv', csv));
  const p = path.join(dir, name + '.srvn');
  assert.equal(df.toSrvn(p), 1);
  df.free();
  return p;
}

async function until(cond, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (cond()) return true;
    await new Promise((r) => setTimeout(r, 5));
  }
  return cond();
}

test('a step moves the plan into the wrapper it returns', (t) => {
  const csv = writeFile(tempDir(t), 's.csv', SAMPLE_CSV);
  const scan = LazyFrameWrapper.scanCsv(csv, 44, true);
  const filtered = scan.filter('qty', 'gt', 3);
  assert.ok(filtered instanceof LazyFrameWrapper);
  assert.notEqual(filtered, scan);
  throwsWith(() => scan.collect(), 'GenericFailure', 'Lazy collect failed');
  throwsWith(() => scan.limit(5), 'GenericFailure', 'Lazy limit failed');
  throwsWith(() => scan.filter('qty', 'gt', 1), 'GenericFailure', 'Lazy filter failed');
  throwsWith(() => scan.select(['id']), 'GenericFailure', 'Lazy select failed');
  scan.free();
  scan.free();
  const df = filtered.select(['name', 'qty']).limit(10).limit(3).collect();
  assert.deepEqual(rowsOf(df), [
    { name: 'banana', qty: 7 },
    { name: 'elder', qty: 9 },
    { name: 'honeydew', qty: 8 },
  ]);
  throwsWith(() => filtered.collect(), 'GenericFailure', 'Lazy collect failed');
});

test('a failed step leaves the plan usable', (t) => {
  const csv = writeFile(tempDir(t), 's.csv', SAMPLE_CSV);
  const scan = LazyFrameWrapper.scanCsv(csv, 44, true);
  throwsWith(() => scan.filter('qty', 'like', 1), 'GenericFailure', 'Lazy filter failed');
  throwsWith(() => scan.filter('qty', 'EQ', 1), 'GenericFailure', 'Lazy filter failed');
  throwsWith(() => scan.limit(0), 'GenericFailure', 'Lazy limit failed');
  throwsWith(() => scan.limit(-3), 'GenericFailure', 'Lazy limit failed');
  // An empty selection keeps the earlier one.
  const df = scan.filter('qty', '==', 3).select(['name']).select([]).collect();
  assert.deepEqual(rowsOf(df), [{ name: 'apple' }, { name: 'cherry' }, { name: 'fig' }]);
});

test('both roads compare integers exactly and keep file order', (t) => {
  const dir = tempDir(t);
  const csv = writeFile(dir, 'n.csv', 'a,b,c\n1,x,0.5\n2,y,1.5\n3,z,2.5\n4,w,3.5\n2,v,4.5\n');
  const srvn = srvnFile(dir, 'n', 'a,b,c\n1,x,0.5\n2,y,1.5\n3,z,2.5\n4,w,3.5\n2,v,4.5\n');
  for (const scan of [() => LazyFrameWrapper.scanCsv(csv, 44, true), () => LazyFrameWrapper.scanSrvn(srvn)]) {
    assert.deepEqual(rowsOf(scan().filter('a', 'gte', 2.5).select(['c', 'a']).collect()), [
      { c: 2.5, a: 3 },
      { c: 3.5, a: 4 },
    ]);
    assert.deepEqual(rowsOf(scan().filter('a', 'eq', 2).limit(1).collect()), [{ a: 2, b: 'y', c: 1.5 }]);
    assert.deepEqual(rowsOf(scan().filter('c', 'neq', NaN).limit(2).collect()).length, 2);
    throwsWith(() => scan().filter('b', 'eq', 1).collect(), 'GenericFailure', 'Lazy collect failed');
    throwsWith(() => scan().select(['zz']).collect(), 'GenericFailure', 'Lazy collect failed');
  }
});

test('names with blanks and quotes filter on the SRVN road', (t) => {
  const dir = tempDir(t);
  const p = path.join(dir, 'q.srvn');
  const df = new DataFrame(
    [{ 'a b': 1, 'x"y': 5 }, { 'a b': 2, 'x"y': 6 }, { 'a b': 3, 'x"y': 7 }].map((r) => JSON.stringify(r)).join('\n'),
  );
  assert.equal(df.toSrvn(p), 1);
  assert.deepEqual(rowsOf(LazyFrameWrapper.scanSrvn(p).filter('a b', '>', 1).filter('x"y', '<', 7).collect()), [
    { 'a b': 2, 'x"y': 6 },
  ]);
});

test('a missing file fails only at collect', (t) => {
  const dir = tempDir(t);
  const lazy = LazyFrameWrapper.scanSrvn(path.join(dir, 'none.srvn'));
  throwsWith(() => lazy.collect(), 'GenericFailure', 'Lazy collect failed');
  const csv = LazyFrameWrapper.scanCsv(path.join(dir, 'none.csv'), 0, true);
  throwsWith(() => csv.collect(), 'GenericFailure', 'Lazy collect failed');
});

test('members refuse a foreign this', () => {
  const df = new DataFrame('{"a":1}\n');
  assert.throws(
    () => LazyFrameWrapper.prototype.collect.call(df),
    (e) => e.code === 'InvalidArg' && e.message === 'Failed to unwrap exclusive reference of `LazyFrameWrapper` type from napi value',
  );
  assert.throws(
    () => LiveQueryHandle.prototype.version.call(df),
    (e) => e.code === 'InvalidArg' && e.message === 'Failed to unwrap exclusive reference of `LiveQueryHandle` type from napi value',
  );
  assert.throws(() => new LazyFrameWrapper(), /constructor/);
});

test('a live query on a file that appears later', async (t) => {
  const dir = tempDir(t);
  const target = path.join(dir, 'live.srvn');
  const q = LiveQueryHandle.start(target, '', 10);
  await new Promise((r) => setTimeout(r, 120));
  assert.equal(q.version(), 0);
  throwsWith(() => q.take(), 'GenericFailure', 'No new data available');
  const made = srvnFile(dir, 'made', 'id\n1\n2\n');
  fs.renameSync(made, target);
  assert.ok(await until(() => q.version() === 1));
  assert.equal(q.take().rowCount, 2);
  throwsWith(() => q.take(), 'GenericFailure', 'No new data available');
  q.free();
  assert.equal(q.version(), -1);
  throwsWith(() => q.take(), 'GenericFailure', 'No new data available');
  q.free();
});

test('a live query runs its SQL and follows rewrites', async (t) => {
  const dir = tempDir(t);
  const target = srvnFile(dir, 'live', 'id\n1\n2\n3\n');
  const q = LiveQueryHandle.start(target, 'SELECT id FROM t WHERE id > 1', 10);
  assert.ok(await until(() => q.version() === 1));
  assert.deepEqual(rowsOf(q.take()), [{ id: 2 }, { id: 3 }]);
  const next = srvnFile(dir, 'next', 'id\n5\n6\n7\n8\n');
  fs.utimesSync(next, new Date(5000000), new Date(5000000));
  fs.renameSync(next, target);
  assert.ok(await until(() => q.version() === 2));
  assert.equal(q.take().rowCount, 4);
  q.free();
});

test('many live queries started and freed', (t) => {
  const target = srvnFile(tempDir(t), 'many', 'id\n1\n');
  for (let i = 0; i < 30; i++) LiveQueryHandle.start(target, '', i % 3 === 0 ? 0 : 10).free();
  throwsWith(() => LiveQueryHandle.start('\u0000x', '', 10), 'InvalidArg', 'String argument must not contain a NUL character');
});
