'use strict';
// Shared test helpers: the loaded package, a temp directory per test file and
// small data files written at run time.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');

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

module.exports = { sv, tempDir, writeFile, throwsWith, SAMPLE_CSV };
