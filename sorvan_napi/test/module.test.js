'use strict';
// Registration: what the module object offers, class shapes, the plain
// constructors, argument errors and the runtime across worker threads.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { sv, throwsWith } = require('./helpers');

const CLASSES = ['DataFrame', 'LazyFrameWrapper', 'ClusterHandle', 'LiveQueryHandle'];

test('exports hold the registered functions and the four classes', () => {
  const keys = Object.keys(sv);
  for (const name of CLASSES) {
    assert.ok(keys.includes(name), name);
    assert.equal(typeof sv[name], 'function');
  }
  for (const name of ['getSystemReport', 'memoryUsage']) {
    assert.equal(typeof sv[name], 'function', name);
    assert.equal(sv[name].name, name);
  }
  // Nothing but functions and classes: the 92 module functions and the four classes. The
  // streamed group-by of an SRVN file is a C function only.
  for (const key of keys) assert.equal(typeof sv[key], 'function', key);
  assert.equal(keys.length, 96);
  assert.equal('groupbyAggSrvn' in sv, false);
});

test('classes without a constructor cannot be made with new', () => {
  for (const name of ['LazyFrameWrapper', 'ClusterHandle', 'LiveQueryHandle']) {
    assert.throws(
      () => new sv[name](),
      (e) => {
        assert.equal(e.message, 'Class contains no `constructor`, can not new it!');
        assert.equal(e.code, undefined);
        return true;
      },
      name,
    );
  }
});

test('DataFrame members are prototype methods; statics are fixed', () => {
  const { DataFrame } = sv;
  for (const name of ['free', 'head', 'tail', 'iloc', 'shape', 'columnNames', 'schemaJson']) {
    const d = Object.getOwnPropertyDescriptor(DataFrame.prototype, name);
    assert.ok(d, name);
    assert.equal(typeof d.value, 'function');
    assert.equal(d.writable, true);
    assert.equal(d.enumerable, true);
    assert.equal(d.configurable, true);
  }
  const rc = Object.getOwnPropertyDescriptor(DataFrame.prototype, 'rowCount');
  assert.equal(typeof rc.get, 'function');
  assert.equal(rc.enumerable, true);
  // Static members are neither writable, enumerable nor configurable.
  assert.deepEqual(Object.keys(DataFrame), []);
  if (DataFrame.readCsv) {
    const d = Object.getOwnPropertyDescriptor(DataFrame, 'readCsv');
    assert.equal(d.writable, false);
    assert.equal(d.enumerable, false);
    assert.equal(d.configurable, false);
    assert.notEqual(DataFrame.readCsv, sv.readCsv);
  }
});

test('members with a foreign this throw the unwrap error', () => {
  const { DataFrame } = sv;
  for (const self of [{}, 5, 'x', null]) {
    throwsWith(
      () => DataFrame.prototype.head.call(self),
      'InvalidArg',
      'Failed to unwrap exclusive reference of `DataFrame` type from napi value',
    );
  }
  throwsWith(
    () => Object.getOwnPropertyDescriptor(DataFrame.prototype, 'rowCount').get.call({}),
    'InvalidArg',
    /`DataFrame`/,
  );
  throwsWith(() => DataFrame.prototype.free.call({}), 'InvalidArg', /`DataFrame`/);
});

test('the DataFrame constructor checks its argument', () => {
  const { DataFrame } = sv;
  throwsWith(() => new DataFrame(''), 'GenericFailure', 'Cannot create DataFrame from empty string');
  throwsWith(() => new DataFrame(), 'StringExpected', /string/);
  throwsWith(() => new DataFrame(42), 'StringExpected', /number/);
  throwsWith(() => new DataFrame({}), 'StringExpected', /object/);
});

test('the DataFrame constructor called without new throws a TypeError and touches nothing', () => {
  const { DataFrame } = sv;
  const json = '{"a":1}\n{"a":2}\n';
  const target = {};
  const calls = [
    () => DataFrame(json),
    () => DataFrame.call(target, json),
    () => DataFrame.apply(globalThis, [json]),
    () => Reflect.apply(DataFrame, target, [json]),
  ];
  for (const call of calls) {
    assert.throws(call, (e) => {
      assert.ok(e instanceof TypeError, `a TypeError, got ${e && e.constructor.name}`);
      assert.equal(e.message, "Class constructor DataFrame cannot be invoked without 'new'");
      return true;
    });
  }
  // Neither globalThis nor the given object became a frame.
  assert.throws(() => DataFrame.prototype.head.call(globalThis), /`DataFrame`/);
  assert.throws(() => DataFrame.prototype.head.call(target), /`DataFrame`/);
  assert.deepEqual(Object.keys(target), []);
  // Construction proper still works, also through a subclass.
  assert.equal(new DataFrame(json).rowCount, 2);
  class Sub extends DataFrame {}
  const sub = new Sub(json);
  assert.equal(sub.rowCount, 2);
  assert.ok(sub instanceof DataFrame);
  assert.equal(Reflect.construct(DataFrame, [json]).rowCount, 2);
});

test('system report and memory usage', () => {
  const report = JSON.parse(sv.getSystemReport('ignored', 1));
  for (const key of ['profile', 'ram_budget_gb', 'threads', 'gpu_detected', 'io_chunk_mb', 'mode_turbo']) {
    assert.ok(key in report, key);
  }
  const rss = sv.memoryUsage(1, 2, 3);
  assert.equal(typeof rss, 'number');
  assert.ok(rss > 0);
});

test('a worker thread loads the addon next to the main thread', async () => {
  const addon = process.env.SORVAN_NAPI_PATH || path.join(__dirname, '..', '..', 'build', 'sorvan_napi.node');
  const code = `
    const { parentPort, workerData } = require('node:worker_threads');
    const m = require(workerData);
    parentPort.postMessage({ keys: Object.keys(m).length, rss: m.memoryUsage() });
  `;
  for (let round = 0; round < 2; round++) {
    const w = new Worker(code, { eval: true, workerData: addon });
    const msg = await new Promise((resolve, reject) => {
      w.once('message', resolve);
      w.once('error', reject);
    });
    assert.equal(msg.keys, Object.keys(sv).length);
    assert.ok(msg.rss > 0);
    await w.terminate();
    // The main thread's environment keeps working after the worker is gone.
    assert.ok(sv.memoryUsage() > 0);
    assert.ok(JSON.parse(sv.getSystemReport()).profile);
  }
});
