'use strict';
// Frames dropped without free() are released by garbage collection.
const test = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const vm = require('node:vm');
const { sv, tempDir, writeFile, SAMPLE_CSV } = require('./helpers');

const { DataFrame } = sv;

// Under the sanitizers (scripts/test.sh runs the suite once against the
// instrumented addon) freed memory waits in the sanitizer's quarantine and its
// allocator keeps what it mapped, so resident sizes say nothing about frames
// being released: the calls still run, the resident-size checks are skipped.
const SANITIZED = !!process.env.SORVAN_TEST_SANITIZED;

function gcFunction() {
  if (typeof global.gc === 'function') return global.gc;
  v8.setFlagsFromString('--expose-gc');
  return vm.runInNewContext('gc');
}

async function settle(gc) {
  // Finalizers of collected objects run after the collection; give them turns.
  for (let i = 0; i < 4; i++) {
    gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

test('creating and dropping 10,000 frames keeps memory flat', async (t) => {
  const gc = gcFunction();
  const wide = 'a,b,c,d\n' + Array.from({ length: 2000 }, (_, i) => `${i},${i * 0.5},text${i},${i % 7}`).join('\n') + '\n';
  const base = DataFrame.readCsv(writeFile(tempDir(t), 'wide.csv', wide));
  const json = sv.fromJson ? '{"a":1,"b":"x"}\n'.repeat(50) : null;
  const churn = (n) => {
    for (let i = 0; i < n; i++) {
      base.head(1500);
      base.iloc(i % 2000, 700);
      if (json) new DataFrame(json);
    }
  };
  churn(1000);
  await settle(gc);
  const before = process.memoryUsage().rss;
  for (let round = 0; round < 10; round++) {
    churn(1000);
    await settle(gc);
  }
  const growth = process.memoryUsage().rss - before;
  if (!SANITIZED) assert.ok(growth < 50 * 1024 * 1024, `RSS grew by ${(growth / 1048576).toFixed(1)} MB`);
  assert.equal(base.rowCount, 2000);
});

test('free() before collection leaves the finalizer nothing to release', async (t) => {
  const gc = gcFunction();
  const base = DataFrame.readCsv(writeFile(tempDir(t), 's.csv', SAMPLE_CSV));
  for (let i = 0; i < 2000; i++) {
    const h = base.head(3);
    h.free();
    h.free();
  }
  await settle(gc);
  assert.equal(base.rowCount, 10);
});

// The child process: 100,000 slices dropped without free() in one synchronous
// loop, then collection. Prints the resident sizes in MiB as JSON.
const UNFREED_SLICES_CHILD = `
const { DataFrame } = require(process.env.SORVAN_PACKAGE);
const base = DataFrame.readCsv(process.env.SORVAN_CSV);
const mib = () => process.memoryUsage().rss / 1048576;
(async () => {
  // Finalizers run on later turns of the event loop; on a busy machine they
  // can lag the collections, so keep collecting until the memory is back (or
  // a few seconds have passed) instead of for a fixed number of rounds.
  const settle = async (done = () => false) => {
    for (let i = 0; i < 200 && (i < 6 || !done()); i++) {
      gc();
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  };
  await settle();
  const start = mib();
  for (let i = 0; i < 100000; i++) base.head(500);
  const peak = mib();
  await settle(() => mib() - start < (peak - start) / 4);
  console.log(JSON.stringify({ start, peak, end: mib(), rows: base.rowCount }));
})();
`;

test('100,000 unfreed head(500) frames are reclaimed after garbage collection', { skip: SANITIZED && 'resident sizes under the sanitizers' }, (t) => {
  const { execFileSync } = require('node:child_process');
  const path = require('node:path');
  const wide = 'a,b,c,d\n' + Array.from({ length: 2000 }, (_, i) => `${i},${i * 0.5},text${i},${i % 7}`).join('\n') + '\n';
  const csv = writeFile(tempDir(t), 'wide.csv', wide);
  const out = execFileSync(process.execPath, ['--expose-gc', '-e', UNFREED_SLICES_CHILD], {
    env: { ...process.env, SORVAN_PACKAGE: path.join(__dirname, '..'), SORVAN_CSV: csv },
    encoding: 'utf8',
    maxBuffer: 1 << 20,
  });
  const { start, peak, end, rows } = JSON.parse(out.trim().split('\n').pop());
  assert.equal(rows, 2000);
  const report = `start ${start.toFixed(0)} MiB, peak ${peak.toFixed(0)} MiB, after gc ${end.toFixed(0)} MiB`;
  // The slices hold about 18 KB each (1.8 GB in all); a frame that is never
  // released keeps all of it. The collections that the reported sizes start
  // during the loop already release most slices, so the peak stays far below
  // that. After collection the process keeps what the allocators hold on to
  // around the few pages still in use (between 100 and 450 MiB, depending on
  // where the last live objects sit).
  assert.ok(peak - start < 900, report);
  assert.ok(end - start < 450, report);
});

// Native memory is reported to the JavaScript engine once control is back in
// the event loop. Frames dropped one a turn without free() (8 MB each, 800 MB
// in all, no explicit collection) must still make the engine collect them:
// the reports have to arrive.
test('frames dropped one a turn are collected without an explicit gc', async (t) => {
  const rows = 1000000;
  const csv = writeFile(tempDir(t), 'n.csv', 'a,b\n' + Array.from({ length: rows }, (_, i) => `${i},${i * 0.5}`).join('\n') + '\n');
  const base = DataFrame.readCsv(csv);
  const turn = () => new Promise((resolve) => setImmediate(resolve));
  const start = process.memoryUsage().rss;
  let peak = start;
  for (let i = 0; i < 100; i++) {
    base.head(rows / 2);
    await turn();
    peak = Math.max(peak, process.memoryUsage().rss);
  }
  const grew = (peak - start) / 1048576;
  if (!SANITIZED) assert.ok(grew < 400, `RSS grew by ${grew.toFixed(0)} MiB`);
  assert.equal(base.rowCount, rows);
});

// The child process: frames made in one synchronous loop, then one explicit
// collection. V8 prints what addons have reported
// as external memory after every collection (--trace-gc-verbose); on this
// Node.js process.memoryUsage().external counts only array buffers. STEP:
// "held" keeps twelve frames, "freed" frees them again, "dropped" drops a
// hundred without free().
const REPORTED_CHILD = `
const { DataFrame } = require(process.env.SORVAN_PACKAGE);
const base = DataFrame.readCsv(process.env.SORVAN_CSV);
const step = process.env.SORVAN_STEP;
const kept = [];
for (let i = 0; i < (step === 'dropped' ? 100 : 12); i++) {
  const f = base.head(500000);
  if (step !== 'dropped') kept.push(f);
}
if (step === 'freed') for (const f of kept) f.free();
gc();
`;

// The external memory (MiB) V8 counted at each collection, and whether the
// collection was asked for by gc() ("testing"; a gc() during incremental
// marking finishes that marking first, so it may print two).
function reportedByCollection(trace) {
  const out = [];
  let explicit = false;
  for (const line of trace.split('\n')) {
    if (/: (Mark-Compact|Mark-Sweep|Scavenge|Minor Mark-Compact)\b/.test(line)) explicit = /\btesting\b/.test(line);
    const m = /External memory reported:\s*(-?\d+) KB/.exec(line);
    if (m) out.push({ explicit, mib: Number(m[1]) / 1024 });
  }
  return out;
}

// Each frame here holds 8 MB (two 8-byte columns of 500,000 rows).
test('native memory is reported within a synchronous loop and released after free() or collection', (t) => {
  const { execFileSync } = require('node:child_process');
  const path = require('node:path');
  const rows = 1000000;
  const csv = writeFile(tempDir(t), 'n.csv', 'a,b\n' + Array.from({ length: rows }, (_, i) => `${i},${i * 0.5}`).join('\n') + '\n');
  const run = (step) => {
    const trace = execFileSync(process.execPath, ['--expose-gc', '--trace-gc', '--trace-gc-verbose', '-e', REPORTED_CHILD], {
      env: { ...process.env, SORVAN_PACKAGE: path.join(__dirname, '..'), SORVAN_CSV: csv, SORVAN_STEP: step },
      encoding: 'utf8',
      maxBuffer: 64 << 20,
    });
    // The growth still waiting for the event loop may start one more
    // collection once the script has ended.
    const all = reportedByCollection(trace);
    const at = all.findLastIndex((c) => c.explicit);
    assert.ok(at >= 0, `${step}: no explicit collection in the trace`);
    return { mib: all[at].mib, collections: all.slice(0, at).filter((c) => !c.explicit).length };
  };
  const held = run('held');
  const freed = run('freed');
  const dropped = run('dropped');
  const report = `MiB at the end: held ${held.mib.toFixed(0)}, freed ${freed.mib.toFixed(0)}, ` +
    `dropped ${dropped.mib.toFixed(0)} (${dropped.collections} collections during the loop)`;
  // Twelve frames held (96 MB) beside the 16 MB base: all but what may wait
  // for the event loop (one frame and 32 MB at most).
  assert.ok(held.mib >= 64, report);
  // free() reports every decrease at once: only the base is left.
  assert.ok(held.mib - freed.mib >= 40 && freed.mib < 40, report);
  // A hundred frames dropped in the loop (800 MB): the reports make the
  // collector run, and the frames it finds unreachable are released before
  // the loop ends, although Node.js runs no finalizer until then.
  assert.ok(dropped.collections > 0, report);
  assert.ok(dropped.mib < 300, report);
});
