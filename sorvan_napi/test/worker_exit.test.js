'use strict';
// A process in which only worker threads load the addon: whatever the
// workers do, and however they end, the process exits cleanly. Node.js closes
// an addon when the last environment that loaded it goes, and the thread
// that ran that environment still has its own clean-up to run afterwards.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFile } = require('node:child_process');

const ADDON = process.env.SORVAN_NAPI_PATH || path.join(__dirname, '..', '..', 'build', 'sorvan_napi.node');

// The child's main thread never loads the addon. Each step of SORVAN_PLAN
// starts Workers with these modes ("frame": makes a frame and ends; "none":
// loads the addon only; "terminate": makes a frame, then keeps making them
// until the main thread terminates it; "+" joins workers that run side by
// side); a step starts once every worker of the one before has ended, so each
// step loads the addon afresh into a process where no environment holds it.
// The child prints each step it has seen end.
const CHILD = `
const { Worker } = require('node:worker_threads');
const body = \`
  const { parentPort, workerData } = require('node:worker_threads');
  const sv = require(workerData.addon);
  if (workerData.mode === 'none') {
    parentPort.postMessage('loaded');
  } else {
    const f = sv.fromJson('{"a":1}');
    parentPort.postMessage(f.rowCount === 1 ? 'made' : 'wrong');
    if (workerData.mode === 'terminate') {
      const again = () => { sv.fromJson('{"a":2}'); setImmediate(again); };
      again();
    }
  }
\`;
const run = (mode) => new Promise((resolve, reject) => {
  const w = new Worker(body, { eval: true, workerData: { addon: process.env.SORVAN_ADDON, mode } });
  let said = '';
  w.on('message', (m) => {
    said = m;
    if (mode === 'terminate') w.terminate();
  });
  w.on('error', reject);
  w.on('exit', () => (said === (mode === 'none' ? 'loaded' : 'made') ? resolve() : reject(new Error(mode + ': ' + said))));
});
(async () => {
  for (const step of process.env.SORVAN_PLAN.split(' ')) {
    await Promise.all(step.split('+').map(run));
    console.log('ended ' + step);
  }
})().catch((e) => { console.error(e); process.exit(3); });
`;

function runChild(plan) {
  return new Promise((resolve) => {
    execFile(process.execPath, ['-e', CHILD], { env: { ...process.env, SORVAN_ADDON: ADDON, SORVAN_PLAN: plan } },
      (err, stdout, stderr) => resolve({ code: err ? err.code : 0, signal: err ? err.signal : null, stdout, stderr }));
  });
}

// Each mode is the first load of the addon into the process in one run, and
// every run ends with workers side by side. Under the sanitizers a load takes
// seconds: one run there.
const MODES = ['frame', 'none', 'terminate'];
const RUNS = process.env.SORVAN_TEST_SANITIZED ? 1 : MODES.length;

test('only worker threads load the addon: the process exits cleanly', async () => {
  const plans = Array.from({ length: RUNS }, (_, r) => [...MODES.slice(r), ...MODES.slice(0, r), 'frame+terminate'].join(' '));
  const results = await Promise.all(plans.map(async (plan) => ({ plan, ...(await runChild(plan)) })));
  for (const r of results) {
    const ended = r.stdout.trim().split('\n').filter(Boolean);
    assert.deepEqual({ plan: r.plan, code: r.code, signal: r.signal, ended },
      { plan: r.plan, code: 0, signal: null, ended: r.plan.split(' ').map((s) => 'ended ' + s) }, r.stderr);
  }
});
