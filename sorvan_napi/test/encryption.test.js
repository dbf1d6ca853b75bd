'use strict';
// writeSrvnEncrypted / readSrvnEncrypted: round trips, the sealed-column list,
// wrong passwords, NUL characters and freed frames.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sv, tempDir, writeFile, throwsWith } = require('./helpers');

const CSV = 'a,b,c\n1,x,1.5\n,yy,2.5\n3,,3.5\n';
const SCHEMA = JSON.stringify({ column_names: ['a', 'b', 'c'], column_types: ['Int64', 'Utf8', 'Float64'] });

function frame(t, dir) {
  const df = sv.DataFrame.readCsv(writeFile(dir, 'f.csv', CSV), SCHEMA);
  t.after(() => df.free());
  return df;
}

test('a sealed column round-trips under its password only', (t) => {
  const dir = tempDir(t);
  const df = frame(t, dir);
  const file = path.join(dir, 'f.enc');
  assert.equal(sv.writeSrvnEncrypted(df, file, ['b'], 'pässwörd'), 1);
  const back = sv.readSrvnEncrypted(file, 'pässwörd');
  t.after(() => back.free());
  assert.equal(sv.toJsonRecords(back), sv.toJsonRecords(df));
  assert.deepEqual(JSON.parse(sv.toJsonRecords(back))[1].a, null);
  throwsWith(() => sv.readSrvnEncrypted(file, 'password'), 'GenericFailure', 'read_srvn_encrypted failed');
  // Two writes differ (fresh salt and nonces) yet read back alike.
  const again = path.join(dir, 'g.enc');
  sv.writeSrvnEncrypted(df, again, ['b'], 'pässwörd');
  assert.notDeepEqual(fs.readFileSync(file), fs.readFileSync(again));
});

test('an empty column list seals nothing; any password reads it', (t) => {
  const dir = tempDir(t);
  const df = frame(t, dir);
  const file = path.join(dir, 'f.enc');
  assert.equal(sv.writeSrvnEncrypted(df, file, [], 'one'), 1);
  const back = sv.readSrvnEncrypted(file, 'two');
  t.after(() => back.free());
  assert.deepEqual(back.columnNames(), ['a', 'b', 'c']);
});

test('refusals', (t) => {
  const dir = tempDir(t);
  const df = frame(t, dir);
  const file = path.join(dir, 'f.enc');
  // A typo never writes the column in clear.
  throwsWith(() => sv.writeSrvnEncrypted(df, file, ['zz'], 'pw'), 'GenericFailure', 'write_srvn_encrypted failed');
  assert.equal(fs.existsSync(file), false);
  throwsWith(() => sv.writeSrvnEncrypted(df, file, 'b', 'pw'), 'InvalidArg');
  throwsWith(() => sv.writeSrvnEncrypted(df, file, ['b', 1], 'pw'), 'InvalidArg');
  // NUL characters are refused, never cut short to another password or path.
  throwsWith(() => sv.writeSrvnEncrypted(df, file, ['b'], 'pw\0tail'), 'InvalidArg', /NUL character/);
  throwsWith(() => sv.writeSrvnEncrypted(df, file + '\0x', ['b'], 'pw'), 'InvalidArg', /NUL character/);
  assert.equal(fs.existsSync(file), false);
  sv.writeSrvnEncrypted(df, file, ['a'], 'pw');
  throwsWith(() => sv.readSrvnEncrypted(file, 'pw\0'), 'InvalidArg', /NUL character/);
  throwsWith(() => sv.readSrvnEncrypted(path.join(dir, 'missing.enc'), 'pw'), 'GenericFailure', 'read_srvn_encrypted failed');
  throwsWith(() => sv.readSrvnEncrypted(file), 'StringExpected');
  // A freed frame.
  const other = sv.DataFrame.readCsv(writeFile(dir, 'g.csv', CSV), SCHEMA);
  other.free();
  throwsWith(() => sv.writeSrvnEncrypted(other, file, [], 'pw'), 'GenericFailure', 'write_srvn_encrypted failed');
});

test('a damaged file never reads as other values', (t) => {
  const dir = tempDir(t);
  const df = frame(t, dir);
  // Every byte of a file without sealed columns; five bytes spread over the
  // sealed ones (a read of those that gets past the head check derives the
  // key: Argon2id, ~0.1 s).
  for (const sealed of [[], ['b'], ['a', 'b', 'c']]) {
    const file = path.join(dir, 'f.enc');
    sv.writeSrvnEncrypted(df, file, sealed, 'pw');
    const good = fs.readFileSync(file);
    assert.equal(good.subarray(0, 8).toString(), 'SRVNENC2');
    const at = sealed.length === 0 ? [...good.keys()] : [0.2, 0.4, 0.6, 0.8, 1].map((f) => Math.floor(f * (good.length - 1)));
    for (const i of at) {
      const bad = Buffer.from(good);
      bad[i] ^= 0x01;
      fs.writeFileSync(file, bad);
      throwsWith(() => sv.readSrvnEncrypted(file, 'pw'), 'GenericFailure', 'read_srvn_encrypted failed');
    }
  }
});
