'use strict';
// Runs every JavaScript block of docs/node.md as written, each in its own
// Node.js process, in page order, all in one scratch folder where `sorvan`
// resolves to the package of this source tree (so a block may read the files
// an earlier block wrote). A block with an import statement runs as an ES
// module.
//
// A block that reads a SORVAN_TEST_* variable (a test server's address) is
// skipped with a message when the variable is unset. A block preceded by the
// line `<!-- not run: <reason> -->` is not run, and the reason is printed.
// The page's function count and the names it mentions are checked against the
// loaded module as well.
//
//   node tests/docs/node_md.js [--addon build/sorvan_napi.node] [--doc docs/node.md] [--verbose]
// (--verbose prints what each block printed, to compare with the page.)
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ROOT = path.join(__dirname, '..', '..');
const BLOCK_TIMEOUT_MS = 60000;

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

// The page's JavaScript blocks: { line, code, notRun } in page order.
function extractBlocks(text) {
  const lines = text.split('\n');
  const blocks = [];
  for (let i = 0; i < lines.length; i++) {
    const open = /^```(js|javascript|mjs)\s*$/.exec(lines[i]);
    if (!open) {
      if (/^```/.test(lines[i])) {
        // Skip over a block of another language, so its lines are not read as fences.
        const end = lines.findIndex((l, j) => j > i && /^```\s*$/.test(l));
        if (end < 0) throw new Error(`line ${i + 1}: a code block is never closed`);
        i = end;
      }
      continue;
    }
    const end = lines.findIndex((l, j) => j > i && /^```\s*$/.test(l));
    if (end < 0) throw new Error(`line ${i + 1}: a code block is never closed`);
    const marker = i > 0 ? /^<!--\s*not run:\s*(.*?)\s*-->\s*$/.exec(lines[i - 1]) : null;
    if (marker && !marker[1]) throw new Error(`line ${i}: a "not run" marker must say why`);
    blocks.push({ line: i + 1, code: lines.slice(i + 1, end).join('\n') + '\n', notRun: marker ? marker[1] : null });
    i = end;
  }
  return blocks;
}

// What the page says about the module must match the module.
function checkPageAgainstModule(text, sv) {
  const names = Object.keys(sv);
  const classes = names.filter((n) => /^[A-Z]/.test(n));
  const functions = names.filter((n) => !/^[A-Z]/.test(n));
  const stated = /exposes (\d+) module\s+functions/.exec(text);
  assert.ok(stated, 'the page states how many module functions there are');
  assert.equal(Number(stated[1]), functions.length, 'the number of module functions on the page');
  // Every function and class is named on the page (a family heading names
  // `srvnCount/Max/Min/Mean` and `gpu*` as groups).
  const mentioned = new Set();
  for (const m of text.matchAll(/`([^`\n]+)`/g)) {
    for (const part of m[1].split(/[^A-Za-z0-9_*/]+/)) {
      const [head, ...rest] = part.split('/');
      mentioned.add(head);
      const stem = head.replace(/[A-Z][a-z0-9]*$/, '');
      for (const r of rest) mentioned.add(stem + r);
    }
  }
  const missing = [...classes, ...functions].filter((n) => !mentioned.has(n) && !(n.startsWith('gpu') && mentioned.has('gpu*')));
  assert.deepEqual(missing, [], 'module names the page does not mention');
}

function main() {
  const docPath = path.resolve(option('--doc', path.join(ROOT, 'docs', 'node.md')));
  const addon = path.resolve(option('--addon', process.env.SORVAN_NAPI_PATH || path.join(ROOT, 'build', 'sorvan_napi.node')));
  const text = fs.readFileSync(docPath, 'utf8');
  const blocks = extractBlocks(text);
  assert.ok(blocks.length > 0, 'the page has JavaScript blocks');

  const env = { ...process.env, SORVAN_NAPI_PATH: addon };
  process.env.SORVAN_NAPI_PATH = addon;
  checkPageAgainstModule(text, require(path.join(ROOT, 'sorvan_napi')));

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvan-docs-'));
  let failed = 0;
  let skipped = 0;
  try {
    fs.mkdirSync(path.join(dir, 'node_modules'));
    fs.symlinkSync(path.join(ROOT, 'sorvan_napi'), path.join(dir, 'node_modules', 'sorvan'), 'dir');
    blocks.forEach((block, index) => {
      const label = `block ${index + 1} (${path.basename(docPath)}:${block.line})`;
      if (block.notRun) {
        console.log(`-- ${label}: not run: ${block.notRun}`);
        skipped++;
        return;
      }
      const needs = [...new Set([...block.code.matchAll(/process\.env\.(SORVAN_TEST_[A-Z0-9_]+)/g)].map((m) => m[1]))];
      const unset = needs.filter((v) => !process.env[v]);
      if (unset.length > 0) {
        console.log(`-- ${label}: skipped: ${unset.join(', ')} not set (scripts/with_servers.sh sets it)`);
        skipped++;
        return;
      }
      const esm = /^\s*(import|export)\s/m.test(block.code);
      const file = path.join(dir, `block${index + 1}.${esm ? 'mjs' : 'js'}`);
      fs.writeFileSync(file, block.code);
      const r = spawnSync(process.execPath, [file], { cwd: dir, env, encoding: 'utf8', timeout: BLOCK_TIMEOUT_MS });
      if (r.status === 0) {
        console.log(`ok ${label}`);
        if (process.argv.includes('--verbose')) console.log(r.stdout.replace(/^/gm, '   | '));
        return;
      }
      failed++;
      const why = r.error ? r.error.message : r.signal ? `signal ${r.signal}` : `exit status ${r.status}`;
      console.log(`FAILED ${label}: ${why}\n${block.code}--- stdout\n${r.stdout}--- stderr\n${r.stderr}`);
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log(`${blocks.length} blocks: ${blocks.length - failed - skipped} ran, ${skipped} not run, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

main();
