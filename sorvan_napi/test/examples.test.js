'use strict';
// Every Node example runs to the end (with the test servers' variables when
// scripts/test.sh provides them), so the examples never rot.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const dir = path.join(__dirname, '..', '..', 'examples', 'node');
const examples = fs.readdirSync(dir).filter((f) => f.endsWith('.js') && f !== 'common.js').sort();

for (const file of examples) {
  test(`examples/node/${file} runs`, () => {
    const r = spawnSync(process.execPath, [path.join(dir, file)], { encoding: 'utf8', timeout: 120000 });
    assert.equal(r.status, 0, `${file} failed:\n${r.stdout}\n${r.stderr}`);
    assert.ok(r.stdout.length > 0);
  });
}
