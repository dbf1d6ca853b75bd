'use strict';
// Frame exchange through the addon: flightRegister / flightStart / flightStop /
// flightRead against the in-process server on 127.0.0.1.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { execFileSync } = require('node:child_process');
const { sv, tempDir, writeFile, throwsWith, failingCallInChild } = require('./helpers');

// A port that was free a moment ago.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const CSV = 'id,name,price,day\n1,a,1.5,2024-01-02\n,b,,1969-12-31\n3,,2.5,\n';

test('a registered frame comes back with the same rows and names, independent of the original', async (t) => {
  const dir = tempDir(t);
  const df = sv.readCsv(writeFile(dir, 'x.csv', CSV));
  const port = await freePort();
  t.after(() => sv.flightStop());
  assert.equal(sv.flightRegister(df, 'sales'), 1);
  assert.equal(sv.flightStart(port), 1);
  const back = sv.flightRead('127.0.0.1', port, 'sales');
  assert.ok(back instanceof sv.DataFrame);
  assert.deepEqual(back.schemaJson(), df.schemaJson());
  assert.equal(back.toJson(-1), df.toJson(-1));
  // Freeing either leaves the other usable.
  const expected = df.toJson(-1);
  df.free();
  assert.equal(back.toJson(-1), expected);
  const again = sv.flightRead('127.0.0.1', port, 'sales');
  back.free();
  assert.equal(again.toJson(-1), expected);
  again.free();
});

test('start twice, stop twice, unknown names and bad arguments', async (t) => {
  const port = await freePort();
  t.after(() => sv.flightStop());
  assert.equal(sv.flightStart(port), 1);
  assert.equal(sv.flightStart(port), -1);
  throwsWith(() => sv.flightRead('127.0.0.1', port, 'never registered'), 'GenericFailure', 'flight_read failed');
  assert.equal(sv.flightStop(), 1);
  assert.equal(sv.flightStop(), 1);
  throwsWith(() => sv.flightStart(70000), 'GenericFailure', 'Failed to convert u32 to u16');
  throwsWith(() => sv.flightRegister({}, 'x'), 'InvalidArg', 'Failed to recover `DataFrame` type from napi value');
  const df = sv.readCsv(writeFile(tempDir(t), 'y.csv', CSV));
  df.free();
  assert.equal(sv.flightRegister(df, 'freed'), -1);
});

// The stderr lines come from the engine; a child process shows them.
test('failures print their line on stderr', async () => {
  const port = await freePort();
  const script = `
    const sv = require(${JSON.stringify(require.resolve('..'))});
    sv.flightStart(${port});
    process.stdout.write(String(sv.flightStart(${port})));
    try { sv.flightRead('127.0.0.1', ${port}, 'nope'); } catch (e) { process.stdout.write(' ' + e.message); }
    sv.flightStop();
  `;
  const out = execFileSync(process.execPath, ['-e', script], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  // (the hardware profile lines may come first, on stdout)
  assert.equal(out.replace(/\[sorvaN\][^\n]*\n/g, ''), '-1 flight_read failed');
  let err = '';
  try {
    execFileSync(process.execPath, ['-e', script + 'process.exit(3)'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (e) {
    err = e.stderr;
  }
  assert.match(err, /^\[SorvaN Flight\] start error: Arrow Flight server is already running\n/m);
  assert.match(err, /^\[SorvaN Flight\] read error: Flight: dataset 'nope' not found on server\n/m);
});

// A server that takes the request and never answers: with the time-out
// shortened through SORVAN_FLIGHT_TIMEOUT_MS (read once, so in a child
// process), the read fails after one window with its line. The fake server
// lives in this process, whose event loop stays free while the child waits.
test('a silent server fails the read after the time-out set by SORVAN_FLIGHT_TIMEOUT_MS', async (t) => {
  const held = [];
  const server = net.createServer((sock) => held.push(sock));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    held.forEach((s) => s.destroy());
    server.close();
  });
  const { port } = server.address();
  const { message, ms, stderr } = await failingCallInChild(
    '', `sv.flightRead('127.0.0.1', ${port}, 'x')`, { SORVAN_FLIGHT_TIMEOUT_MS: '300' });
  assert.equal(message, 'flight_read failed');
  assert.ok(Number(ms) >= 250 && Number(ms) < 3000, `took ${ms} ms`);
  assert.match(stderr, /^\[SorvaN Flight\] read error: Flight read payload_len: receive timed out\n/m);
});
