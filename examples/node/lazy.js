'use strict';
// Lazy scans and live queries: nothing is read until collect(); a live query
// re-runs its SQL when the file changes.
const { sv, scratch, salesCsv, path, fs } = require('./common');
const { LazyFrameWrapper, LiveQueryHandle } = sv;

const dir = scratch('lazy');
const csv = path.join(dir, 'sales.csv');
fs.writeFileSync(csv, salesCsv());

const plan = LazyFrameWrapper.scanCsv(csv, 44, true).filter('units', '>', 10).select(['id', 'units']).limit(5);
const first = plan.collect();
console.log(first.toAscii());
plan.free();

const srvn = path.join(dir, 'sales.srvn');
sv.readCsv(csv).toSrvn(srvn);
const live = LiveQueryHandle.start(srvn, 'SELECT COUNT(*) AS n FROM t', 50);
// The first result arrives from a background thread: wait for version 1.
const pause = new Int32Array(new SharedArrayBuffer(4));
for (let i = 0; i < 200 && live.version() < 1; i++) Atomics.wait(pause, 0, 0, 25);
console.log('live query version', live.version(), live.take().toJson());
live.free();
