'use strict';
// The addon's whole surface: every module function and class member is there
// (and nothing else), a freed handle never reaches the engine from any of
// them, the declarations type-check against a file that calls everything,
// and the fixed answers of the argument and lookup failures.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { sv, tempDir, throwsWith } = require('./helpers');

const FUNCTIONS = `
  bfill chunkedGroupby clearQuarantine cloudReadCsv cloudReadSrvn cloudWriteSrvn clusterWorkerRegister
  clusterWorkerStart clusterWorkerStop columnSum contractViolationCount cosineSim dateAdd dateDiff
  dateExtract dateFormat decimalFromFloat decimalGetScale decimalSum explode externalSort ffill
  flightRead flightRegister flightStart flightStop fromJson getQuarantineLogs getSystemReport gpuAbs
  gpuAdd gpuDiv gpuExp gpuLog gpuMul gpuSort gpuSqrt gpuSub groupbyAgg hashJoin init interpolate
  jsonExtract l1Normalize l2Normalize lag lead matmul melt memoryUsage pca pivot querySrvn rank
  readCsv readHeadJson readMongodb readMysql readParquet readRest readSql readSqlserver readSrvn
  readSrvnEncrypted rollingMean rowNumber spillFromDisk spillToDisk sqlQuery sqlserverConfigOk
  srvnCount srvnMax srvnMean srvnMin strContains strLen strLower strReplace strTrim strUpper
  toJsonArrays toJsonRecords unique unnest validateContract valueCounts vastaCopyV3 versionDelete
  versionList versionRead versionWrite writeSrvnEncrypted
`.trim().split(/\s+/);

const CLASSES = {
  DataFrame: {
    statics: ['readCsv', 'readParquet', 'readSrvn'],
    members: `addColumn cast colAdd colDiv colEq colGt colLt colMul colSub columnNames count eq fillna
      filter free gt head iloc join lt max mean min round rowCount schemaJson shape sortValues std sum
      tail toAscii toCsv toJson toJsonRange toSrvn`.trim().split(/\s+/),
  },
  LazyFrameWrapper: { statics: ['scanCsv', 'scanSrvn'], members: ['collect', 'filter', 'free', 'limit', 'select'] },
  ClusterHandle: { statics: ['connect'], members: ['free', 'ping', 'scatter', 'sql'] },
  LiveQueryHandle: { statics: ['start'], members: ['free', 'take', 'version'] },
};

const OWN_FUNCTION_PROPS = new Set(['length', 'name', 'prototype', 'arguments', 'caller']);

test('the module object holds exactly the 92 functions and the four classes', () => {
  assert.equal(FUNCTIONS.length, 92);
  const expected = [...FUNCTIONS, ...Object.keys(CLASSES)].sort();
  assert.deepEqual(Object.keys(sv).sort(), expected);
  for (const name of FUNCTIONS) assert.equal(typeof sv[name], 'function', name);
});

test('the ES module entry exports every class and function by name, the same objects, and the module as default', async () => {
  const esm = await import(path.join(__dirname, '..', 'index.mjs'));
  const named = Object.keys(esm).filter((k) => k !== 'default').sort();
  assert.deepEqual(named, Object.keys(sv).sort());
  for (const name of named) assert.equal(esm[name], sv[name], name);
  assert.equal(esm.default, sv);
});

test('each class has exactly its members and statics', () => {
  for (const [name, shape] of Object.entries(CLASSES)) {
    const cls = sv[name];
    const members = Object.getOwnPropertyNames(cls.prototype).filter((p) => p !== 'constructor').sort();
    assert.deepEqual(members, [...shape.members].sort(), `${name} members`);
    const statics = Object.getOwnPropertyNames(cls).filter((p) => !OWN_FUNCTION_PROPS.has(p)).sort();
    assert.deepEqual(statics, [...shape.statics].sort(), `${name} statics`);
  }
  // 40 + 7 + 5 + 4 properties in all; DataFrame's 40th is its constructor.
  const count = (n) => CLASSES[n].members.length + CLASSES[n].statics.length + (n === 'DataFrame' ? 1 : 0);
  assert.deepEqual(Object.keys(CLASSES).map(count), [40, 7, 5, 4]);
});

// ------------------------------------------------ freed handles

// Parameter lists of every declared function and DataFrame member, read from
// index.d.ts, so a new function is covered as soon as it is declared.
function declarations() {
  const text = fs.readFileSync(path.join(__dirname, '..', 'index.d.ts'), 'utf8').replace(/\/\*\*[\s\S]*?\*\//g, '');
  const fns = [...text.matchAll(/export function (\w+)\(([^)]*)\)/g)].map((m) => ({ name: m[1], params: m[2] }));
  const dfBlock = text.slice(text.indexOf('export class DataFrame'), text.indexOf('\n}', text.indexOf('export class DataFrame')));
  const members = [...dfBlock.matchAll(/^ {2}(\w+)\(([^)]*)\)/gm)].map((m) => ({ name: m[1], params: m[2] }));
  return { fns, members };
}

function paramTypes(params) {
  return params
    .split(',')
    .map((p) => p.trim())
    .filter(Boolean)
    .map((p) => p.slice(p.indexOf(':') + 1).trim());
}

// A value of each declared parameter type; every DataFrame is `freed`.
function sampleArgs(types, freed) {
  return types.map((t) => {
    if (t.startsWith('DataFrame')) return freed;
    if (t.startsWith('string[]')) return ['a'];
    if (t.startsWith('number')) return 1;
    if (t.startsWith('boolean')) return true;
    return 'a';
  });
}

function freedFrame() {
  const df = sv.fromJson('{"a":1,"s":"x"}\n{"a":2,"s":"y"}');
  df.free();
  return df;
}

test('a freed DataFrame never reaches the engine: every function throws its message or gives its fixed answer', () => {
  const { fns, members } = declarations();
  let checked = 0;
  for (const { name, params } of fns) {
    const types = paramTypes(params);
    if (!types.some((t) => t.startsWith('DataFrame'))) continue;
    const args = sampleArgs(types, freedFrame());
    try {
      const r = sv[name](...args);
      // A fixed answer: a number or a text, never a new frame.
      assert.notEqual(typeof r, 'object', `${name} returned an object for a freed frame`);
    } catch (e) {
      assert.equal(e.code, 'GenericFailure', `${name}: ${e.message}`);
    }
    checked++;
  }
  assert.ok(checked > 50);
  for (const { name, params } of members) {
    if (name === 'free' || name === 'constructor') continue;
    const df = freedFrame();
    const args = sampleArgs(paramTypes(params), freedFrame());
    try {
      const r = df[name](...args);
      assert.ok(r === undefined || typeof r !== 'object' || Array.isArray(r), `DataFrame.${name}`);
    } catch (e) {
      assert.equal(e.code, 'GenericFailure', `DataFrame.${name}: ${e.message}`);
    }
  }
  // Freed frames as the second operand too.
  const live = sv.fromJson('{"a":1}');
  throwsWith(() => live.join(freedFrame(), 'a', 'a'), 'GenericFailure');
  throwsWith(() => sv.hashJoin(live, freedFrame(), 'a', 'a'), 'GenericFailure');
  assert.equal(live.rowCount, 1);
});

test('fixed answers and messages of argument and lookup failures', (t) => {
  const df = sv.fromJson('{"x":1,"y":2.5,"s":"a"}\n{"x":2,"y":3.5,"s":"b"}');
  throwsWith(() => sv.lag(df, 'x', -1, 0), 'GenericFailure', 'lag failed');
  throwsWith(() => sv.rank(df, 'x', 1), 'BooleanExpected');
  throwsWith(() => sv.decimalFromFloat(df, 'y', 256), 'GenericFailure', 'Failed to convert u32 to u8');
  throwsWith(() => sv.decimalFromFloat(df, 'y', 19), 'GenericFailure', 'decimal_from_float failed');
  throwsWith(() => sv.groupbyAgg(df, [], 'y', 'sum'), 'GenericFailure', 'GroupBy failed');
  assert.equal(sv.unique(df, 'nope'), '[]');
  assert.match(JSON.parse(sv.valueCounts(df, 'nope')).error, /nope/);
  assert.equal(sv.srvnCount('/nope.srvn'), -1);
  assert.equal(sv.readHeadJson('/nope.srvn', 5), '[]');
  assert.equal(sv.versionList(tempDir(t)), '[]');
  const freed = sv.fromJson('{"a":"x"}');
  freed.free();
  throwsWith(() => sv.strLen(freed, 'a'), 'GenericFailure', 'str_len failed');
  throwsWith(() => sv.readSql('password=pa\0ss', 'SELECT 1'), 'InvalidArg');
});

test('groupbyAgg sends one aggregation whatever the column name holds', () => {
  const name = 'v":"sum","w';
  const df = sv.fromJson(`{"g":"a",${JSON.stringify(name)}:1}\n{"g":"a",${JSON.stringify(name)}:2}\n{"g":"b",${JSON.stringify(name)}:5}`);
  const out = JSON.parse(sv.toJsonRecords(sv.sqlQuery(sv.groupbyAgg(df, ['g'], name, 'sum'), 'SELECT * FROM t ORDER BY g')));
  assert.equal(out.length, 2);
  const values = out.map((r) => Object.entries(r).find(([k]) => k !== 'g')[1]);
  assert.deepEqual(values, [3, 5]);
});

test('a worker thread uses every class, is terminated, and the main thread keeps working', async () => {
  const addon = process.env.SORVAN_NAPI_PATH || path.join(__dirname, '..', '..', 'build', 'sorvan_napi.node');
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'sorvan-worker-'));
  const csv = path.join(dir, 't.csv');
  fs.writeFileSync(csv, 'a,b\n1,2\n3,4\n5,6\n');
  const code = `
    const { parentPort, workerData } = require('node:worker_threads');
    const path = require('node:path');
    const m = require(workerData.addon);
    const df = m.readCsv(workerData.csv);
    const lazy = m.LazyFrameWrapper.scanCsv(workerData.csv, 44, true).filter('a', '>', 1).collect();
    const srvn = path.join(workerData.dir, 't.srvn');
    df.toSrvn(srvn);
    const live = m.LiveQueryHandle.start(srvn, 'SELECT COUNT(*) AS n FROM t', 0);
    const cluster = m.ClusterHandle ? m.ClusterHandle.connect ? m.ClusterHandle.connect([]) : null : null;
    parentPort.postMessage({ rows: df.rowCount, lazy: lazy.rowCount, version: live.version(),
                             ping: cluster ? cluster.ping() : 0 });
    // Left alive on purpose: termination releases them.
    setInterval(() => df.head(1), 5);
  `;
  const w = new Worker(code, { eval: true, workerData: { addon, csv, dir } });
  const msg = await new Promise((resolve, reject) => {
    w.once('message', resolve);
    w.once('error', reject);
  });
  assert.deepEqual([msg.rows, msg.lazy, msg.ping], [3, 2, 0]);
  await w.terminate();
  const df = sv.readCsv(csv);
  assert.equal(df.rowCount, 3);
  assert.equal(sv.sqlQuery(df, 'SELECT SUM(a) AS s FROM t').rowCount, 1);
  fs.rmSync(dir, { recursive: true, force: true });
});

test('index.d.ts type-checks against a file that calls every function and member', (t) => {
  const tsc = path.join(__dirname, '..', '..', 'tests', 'peers', 'typescript', 'node_modules', 'typescript', 'bin', 'tsc');
  if (!fs.existsSync(tsc)) {
    t.skip('TypeScript is not installed (scripts/setup.sh installs it)');
    return;
  }
  const project = path.join(__dirname, 'types');
  const r = spawnSync(process.execPath, [tsc, '--noEmit', '-p', project], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
});
