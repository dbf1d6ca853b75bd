'use strict';
// Frames dropped without free() are released by garbage collection.
const test = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const vm = require('node:vm');
const { sv, tempDir, writeFile, SAMPLE_CSV } = require('./helpers');

const { DataFrame } = sv;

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
  assert.ok(growth < 50 * 1024 * 1024, `RSS grew by ${(growth / 1048576).toFixed(1)} MB`);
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
