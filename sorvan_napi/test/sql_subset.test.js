'use strict';
// The table of SQL that docs/node.md gives for `sqlQuery` is run row by row:
// a row whose result says "N rows" must succeed with that many rows, a row
// that says "refused: `line`" must throw "SQL query failed" after printing
// exactly that reason. The frame is the page's own: its first block writes
// sales.csv, the block just above the table reads it into `sales`.
//
// The queries run in one child process, since the engine prints its reason on
// the process's stderr; a marker line written before each query ties the
// reasons to their rows.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const PAGE = path.join(__dirname, '..', '..', 'docs', 'node.md');
const TABLE_MARK = '<!-- sql table: every row is run by sorvan_napi/test/sql_subset.test.js -->';
const REASON = '[SorvaN SQL] query error: ';

// The page's JavaScript blocks, in order, with the line each starts on.
function jsBlocks(lines) {
  const blocks = [];
  for (let i = 0; i < lines.length; i++) {
    if (!/^```js\s*$/.test(lines[i])) continue;
    const end = lines.findIndex((l, j) => j > i && /^```\s*$/.test(l));
    assert.ok(end > i, `node.md:${i + 1}: a code block is never closed`);
    blocks.push({ line: i + 1, code: lines.slice(i + 1, end).join('\n') });
    i = end;
  }
  return blocks;
}

// One row per table line: { line, query, rows } or { line, query, reason }.
function readTable(lines, from) {
  const cells = (l) => l.trim().replace(/^\|/, '').replace(/\|$/, '').split('|').map((c) => c.trim());
  let i = from;
  while (i < lines.length && !lines[i].startsWith('|')) i++;
  const header = cells(lines[i]).map((h) => h.toLowerCase());
  const q = header.indexOf('query');
  const r = header.findIndex((h) => h.startsWith('result'));
  assert.ok(q >= 0 && r >= 0, `node.md:${i + 1}: the table has a "query" and a "result" column`);
  const rows = [];
  for (i += 2; i < lines.length && lines[i].startsWith('|'); i++) {
    const c = cells(lines[i]);
    const query = /^`([^`]+)`$/.exec(c[q]);
    assert.ok(query, `node.md:${i + 1}: the query is one code span`);
    const count = /^(\d+) rows?\b/.exec(c[r]);
    const refused = /^refused: `([^`]+)`/.exec(c[r]);
    assert.ok(count || refused, `node.md:${i + 1}: the result is "N rows" or "refused: \`line\`"`);
    rows.push({ line: i + 1, query: query[1], rows: count ? Number(count[1]) : undefined,
                reason: refused ? refused[1] : undefined });
  }
  return rows;
}

test('every row of the SQL table in docs/node.md does what it says', (t) => {
  const lines = fs.readFileSync(PAGE, 'utf8').split('\n');
  const mark = lines.indexOf(TABLE_MARK);
  assert.ok(mark > 0, 'the page marks its SQL table');
  const rows = readTable(lines, mark + 1);
  assert.ok(rows.length > 0);
  assert.ok(rows.some((r) => r.reason) && rows.some((r) => r.rows !== undefined));

  const blocks = jsBlocks(lines);
  const setup = blocks[0];
  const reader = blocks.filter((b) => b.line < mark).pop();
  assert.match(setup.code, /writeFileSync\('sales\.csv'/, 'the first block writes sales.csv');
  assert.match(reader.code, /const sales = /, 'the block above the table makes `sales`');

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvan-sql-table-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(path.join(__dirname, '..'), path.join(dir, 'node_modules', 'sorvan'), 'dir');
  const script = `
    const fs = require('node:fs');
    (() => { ${setup.code}\n })();
    const sales = (() => { ${reader.code}\n return sales; })();
    const sv = require('sorvan');
    const queries = ${JSON.stringify(rows.map((r) => r.query))};
    queries.forEach((q, i) => {
      fs.writeSync(2, '@@ ' + i + '\\n');
      let out;
      try { out = { rows: sv.sqlQuery(sales, q).rowCount }; }
      catch (e) { out = { code: e.code, message: e.message }; }
      fs.writeSync(1, '@@ ' + JSON.stringify(out) + '\\n');
    });
  `;
  fs.writeFileSync(path.join(dir, 'run.js'), script);
  const child = spawnSync(process.execPath, ['run.js'], { cwd: dir, encoding: 'utf8', timeout: 60000 });
  assert.equal(child.status, 0, `the queries ran:\n${child.stdout}\n${child.stderr}`);

  const results = child.stdout.split('\n').filter((l) => l.startsWith('@@ ')).map((l) => JSON.parse(l.slice(3)));
  const printed = [];
  for (const l of child.stderr.split('\n')) {
    const m = /^@@ (\d+)$/.exec(l);
    if (m) printed[Number(m[1])] = [];
    else if (printed.length > 0) printed[printed.length - 1].push(l);
  }
  assert.equal(results.length, rows.length);

  const wrong = [];
  rows.forEach((row, i) => {
    const got = results[i];
    const reasons = (printed[i] || []).filter((l) => l.startsWith(REASON)).map((l) => l.slice(REASON.length));
    if (row.rows !== undefined) {
      if (got.rows !== row.rows) wrong.push(`node.md:${row.line} ${row.query}: ${JSON.stringify(got)} ${reasons}`);
    } else if (got.code !== 'GenericFailure' || got.message !== 'SQL query failed' ||
               reasons.length !== 1 || reasons[0] !== row.reason) {
      wrong.push(`node.md:${row.line} ${row.query}: ${JSON.stringify(got)}, printed ${JSON.stringify(reasons)}`);
    }
  });
  assert.deepEqual(wrong, [], 'rows whose result differs from the page');
});
