// ES module use of the installed package: named imports and the default
// import are the same objects as the CommonJS entry's.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import sv, { DataFrame, LazyFrameWrapper, ClusterHandle, LiveQueryHandle, readCsv, sqlQuery } from 'sorvan';
import * as namespace from 'sorvan';

const df = readCsv('sales.csv');
assert.ok(df instanceof DataFrame);
const out = JSON.parse(sqlQuery(df, 'SELECT MAX(price) AS p, COUNT(*) AS n FROM t WHERE units > 2').toJson());
assert.deepEqual(out, [{ p: 4, n: 3 }]);

// Every name of the module is a named export, and nothing else is.
const cjs = createRequire(import.meta.url)('sorvan');
assert.equal(sv, cjs);
const named = Object.keys(namespace).filter((k) => k !== 'default').sort();
assert.deepEqual(named, Object.keys(cjs).sort());
for (const k of named) assert.equal(namespace[k], cjs[k], k);
assert.equal(typeof LazyFrameWrapper.scanCsv, 'function');
assert.equal(typeof ClusterHandle.connect, 'function');
assert.equal(typeof LiveQueryHandle.start, 'function');
console.log('esm ok');
