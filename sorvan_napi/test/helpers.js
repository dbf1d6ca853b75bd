'use strict';
// Shared test helpers: the loaded package, a temp directory per test file and
// small data files written at run time.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');

const sv = require('..');

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvan-napi-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function writeFile(dir, name, text) {
  const p = path.join(dir, name);
  fs.writeFileSync(p, text);
  return p;
}

// Asserts that fn throws an Error with this code and message (a string or a
// RegExp).
function throwsWith(fn, code, message) {
  assert.throws(fn, (e) => {
    assert.ok(e instanceof Error, 'an Error');
    assert.equal(e.code, code);
    if (message instanceof RegExp) assert.match(e.message, message);
    else if (message !== undefined) assert.equal(e.message, message);
    return true;
  });
}

// A small CSV: id (Int64), price (Float64), name (Utf8), qty (Int64).
const SAMPLE_CSV =
  'id,price,name,qty\n' +
  '1,10.5,apple,3\n' +
  '2,20.25,banana,7\n' +
  '3,5.0,cherry,3\n' +
  '4,42.0,date,1\n' +
  '5,7.75,elder,9\n' +
  '6,1.5,fig,3\n' +
  '7,99.0,grape,2\n' +
  '8,3.25,honeydew,8\n' +
  '9,12.0,kiwi,5\n' +
  '10,8.5,lemon,4\n';

// Runs a failing call in a child Node.js process with `env` added to its
// environment: `setup` runs first, then `call` is timed (both JavaScript text
// with `sv` in scope). Resolves to the call's error message, its milliseconds
// and the child's stderr.
async function failingCallInChild(setup, call, env) {
  const script = `
    const sv = require(${JSON.stringify(require.resolve('..'))});
    ${setup}
    const t0 = Date.now();
    let message = '';
    try { ${call}; } catch (e) { message = e.message; }
    process.stdout.write('\\n' + JSON.stringify({ message, ms: Date.now() - t0 }));
  `;
  const { stdout, stderr } = await new Promise((resolve, reject) => {
    execFile(process.execPath, ['-e', script], { env: { ...process.env, ...env } },
      (err, out, errText) => (err ? reject(err) : resolve({ stdout: out, stderr: errText })));
  });
  return { ...JSON.parse(stdout.trim().split('\n').pop()), stderr };
}

module.exports = { sv, tempDir, writeFile, throwsWith, SAMPLE_CSV, failingCallInChild };
