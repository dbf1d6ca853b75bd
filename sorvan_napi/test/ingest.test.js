'use strict';
// vastaCopyV3: CSV files matched by a pattern copied into one SRVN file; its
// failures arrive as negative numbers, argument errors as throws.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sv, tempDir, writeFile, throwsWith } = require('./helpers');

const SCHEMA = JSON.stringify({ column_names: ['id', 'name'], column_types: ['Int64', 'Utf8'] });
const OPTIONS = { delimiter: 44, quote_char: 34, has_header: true, chunk_size: 1 << 20 };

test('vastaCopyV3 copies the matched files in name order', (t) => {
  const dir = tempDir(t);
  fs.mkdirSync(path.join(dir, 'data'));
  writeFile(dir, 'data/b.csv', 'id,name\n3,c\n4,d\n');
  writeFile(dir, 'data/a.csv', 'id,name\n1,a\n2,b\n');
  const target = path.join(dir, 'out.srvn');
  const rows = sv.vastaCopyV3(path.join(dir, 'data/*.csv'), target, SCHEMA, JSON.stringify(OPTIONS));
  assert.equal(rows, 4);
  assert.equal(sv.srvnCount(target), 4);
  assert.deepEqual(JSON.parse(sv.readHeadJson(target, 4)).map((r) => r.id), [1, 2, 3, 4]);
});

test('vastaCopyV3 failures are numbers and leave no file', (t) => {
  const dir = tempDir(t);
  writeFile(dir, 'a.csv', 'id,name\n1,a\n');
  writeFile(dir, 'b.csv', 'id,name\n2,b,extra\n');
  const target = path.join(dir, 'out.srvn');
  const cases = [
    ['unparsable schema', path.join(dir, 'a.csv'), 'not a schema', JSON.stringify(OPTIONS), -3],
    ['only the ratio', path.join(dir, '*.csv'), SCHEMA, JSON.stringify({ target_ram_ratio: 0.3 }), -4],
    ['a ratio it cannot use', path.join(dir, 'a.csv'), SCHEMA, JSON.stringify({ ...OPTIONS, target_ram_ratio: 7 }), -4],
    ['a two-character delimiter', path.join(dir, 'a.csv'), SCHEMA, JSON.stringify({ ...OPTIONS, delimiter: ';;' }), -4],
    ['no match', path.join(dir, '*.tsv'), SCHEMA, JSON.stringify(OPTIONS), 0],
    ['one unreadable file', path.join(dir, '*.csv'), SCHEMA, JSON.stringify({ ...OPTIONS, target_ram_ratio: 0.3 }), -6],
    ['missing directory', path.join(dir, 'nowhere/*.csv'), SCHEMA, JSON.stringify(OPTIONS), -5],
  ];
  for (const [what, pattern, schema, options, code] of cases) {
    assert.equal(sv.vastaCopyV3(pattern, target, schema, options), code, what);
    assert.equal(fs.existsSync(target), false, what);
  }
  assert.deepEqual(fs.readdirSync(dir).sort(), ['a.csv', 'b.csv']);
});

test('vastaCopyV3 takes the characters themselves and sets the memory budget only when it runs', (t) => {
  const dir = tempDir(t);
  writeFile(dir, 'a.csv', "id;name\n1;'x;y'\n");
  const target = path.join(dir, 'out.srvn');
  const profile = () => JSON.parse(sv.getSystemReport()).profile;
  const chars = { delimiter: ';', quote_char: "'", has_header: true, chunk_size: 1 << 20 };
  assert.equal(sv.vastaCopyV3(path.join(dir, 'a.csv'), target, SCHEMA, JSON.stringify({ ...chars, target_ram_ratio: 0.2 })), 1);
  assert.deepEqual(JSON.parse(sv.readHeadJson(target, 1)), [{ id: 1, name: 'x;y' }]);
  assert.equal(profile(), 'Manual Override (20.0%)');
  // A failing call, before or after it began to copy, leaves the budget as it was.
  writeFile(dir, 'b.csv', 'id;name\n1;a;extra\n');
  for (const [pattern, options] of [['a.csv', { ...chars, delimiter: 'ab', target_ram_ratio: 0.3 }],
    ['*.csv', { ...chars, target_ram_ratio: 0.3 }]]) {
    assert.ok(sv.vastaCopyV3(path.join(dir, pattern), path.join(dir, 'o2.srvn'), SCHEMA, JSON.stringify(options)) < 0);
    assert.equal(profile(), 'Manual Override (20.0%)');
  }
});

test('vastaCopyV3 takes four strings', () => {
  assert.equal(sv.vastaCopyV3.name, 'vastaCopyV3');
  throwsWith(() => sv.vastaCopyV3('a', 'b', 'c'), 'StringExpected');
  throwsWith(() => sv.vastaCopyV3('a', 'b', 'c', 4), 'StringExpected');
});
