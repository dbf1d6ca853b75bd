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

test('index.js finds the addon: SORVAN_NAPI_PATH, then the packed prebuild, then the source tree build', (t) => {
  const fs = require('node:fs');
  const os = require('node:os');
  const { spawnSync } = require('node:child_process');
  const addon = process.env.SORVAN_NAPI_PATH || path.join(__dirname, '..', '..', 'build', 'sorvan_napi.node');
  const platform = `${process.platform}-${process.arch}`;
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvan-loader-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  // Each case lays out a folder around a copy of index.js: 'real' is the built
  // addon, 'junk' a file that is no addon (loading it would fail).
  const cases = [
    { name: 'source tree', files: { 'sorvan_cpu/include/sorvan.h': '', 'build/sorvan_napi.node': 'real' }, loads: true },
    { name: 'packed prebuild first', files: { [`pkg/prebuilds/${platform}/sorvan_napi.node`]: 'real', 'sorvan_cpu/include/sorvan.h': '', 'build/sorvan_napi.node': 'junk' }, loads: true },
    { name: 'no build outside a source tree', files: { 'build/sorvan_napi.node': 'real' }, error: `no native addon for ${platform}` },
    { name: 'source tree not built', files: { 'sorvan_cpu/include/sorvan.h': '' }, error: 'is not built either' },
    { name: 'prebuild of another platform', files: { 'pkg/prebuilds/os9-m68k/sorvan_napi.node': 'real' }, error: 'this package holds os9-m68k' },
    { name: 'the variable wins', files: { [`pkg/prebuilds/${platform}/sorvan_napi.node`]: 'real' }, env: 'missing.node', error: 'missing.node' },
  ];
  cases.forEach((c, i) => {
    const dir = path.join(root, String(i));
    const pkg = path.join(dir, 'pkg');
    fs.mkdirSync(pkg, { recursive: true });
    fs.copyFileSync(path.join(__dirname, '..', 'index.js'), path.join(pkg, 'index.js'));
    for (const [rel, what] of Object.entries(c.files)) {
      const file = path.join(dir, rel);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      if (what === 'real') fs.symlinkSync(addon, file);
      else fs.writeFileSync(file, what);
    }
    const env = { ...process.env };
    delete env.SORVAN_NAPI_PATH;
    if (c.env) env.SORVAN_NAPI_PATH = path.join(dir, c.env);
    const r = spawnSync(process.execPath, ['-e', `console.log(Object.keys(require(${JSON.stringify(pkg)})).length)`], { env, encoding: 'utf8' });
    if (c.loads) {
      assert.equal(r.status, 0, `${c.name}: ${r.stderr}`);
      assert.match(r.stdout, /^96$/m, c.name);
    } else {
      assert.notEqual(r.status, 0, c.name);
      assert.ok(r.stderr.includes(c.error), `${c.name}: ${r.stderr}`);
    }
  });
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
