'use strict';
// readSqlserver and sqlserverConfigOk. The reads run against the scripted TDS
// peer of tests/peers/tds (a child process: the read blocks this thread).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { sv, tempDir, throwsWith } = require('./helpers');

const PEER = path.join(__dirname, '..', '..', 'tests', 'peers', 'tds', 'peer.mjs');

// Starts a peer with this script; resolves to { port, log(), stop() }.
function startPeer(t, script) {
  const dir = tempDir(t);
  const scriptPath = path.join(dir, 'script.json');
  const logPath = path.join(dir, 'log.jsonl');
  fs.writeFileSync(scriptPath, JSON.stringify(script));
  const child = spawn(process.execPath, [PEER, '--script', scriptPath, '--log', logPath], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => child.kill());
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /PORT (\d+)\n/.exec(out);
      if (m) {
        resolve({
          port: Number(m[1]),
          log: () => fs.readFileSync(logPath, 'utf8').trim().split('\n').map((l) => JSON.parse(l)),
        });
      }
    });
    child.on('exit', (code) => reject(new Error(`the TDS peer exited with ${code}`)));
  });
}

test('sqlserverConfigOk returns 1 or -1 and never throws for the text', () => {
  assert.equal(sv.sqlserverConfigOk('Server=db1;Database=sales'), 1);
  assert.equal(sv.sqlserverConfigOk('Database=x'), -1);
  assert.equal(sv.sqlserverConfigOk('server=db1,abc'), -1);
  assert.equal(sv.sqlserverConfigOk(''), -1);
  throwsWith(() => sv.sqlserverConfigOk(), 'StringExpected');
  throwsWith(() => sv.sqlserverConfigOk(7), 'StringExpected');
});

test('readSqlserver returns the first result set with NULLs', async (t) => {
  const peer = await startPeer(t, {
    responses: [{
      tokens: [
        { t: 'result', columns: [{ name: 'id', type: 'int' }, { name: 'name', type: 'nvarchar' }, { name: 'ok', type: 'bit' }],
          rows: [[1, 'a', true], [null, null, null]] },
        { t: 'doneinproc', status: 16, count: 2 },
      ],
    }],
  });
  const df = sv.readSqlserver(`Server=127.0.0.1,${peer.port};Encrypt=false;uid=u;pwd=p`, 'SELECT id, name, ok FROM t');
  t.after(() => df.free());
  assert.ok(df instanceof sv.DataFrame);
  assert.deepEqual(df.shape(), [2, 3]);
  const schema = JSON.parse(df.schemaJson());
  assert.deepEqual(schema.columns.map((c) => c.type), ['Int64', 'Utf8', 'Boolean']);
  const rows = JSON.parse(df.toJson(-1));
  assert.deepEqual(rows, [{ id: 1, name: 'a', ok: true }, { id: null, name: null, ok: null }]);
  const rpc = peer.log().filter((e) => e.ev === 'rpc');
  assert.equal(rpc.length, 1);
  assert.equal(rpc[0].params[0].value, 'SELECT id, name, ok FROM t');
});

test('readSqlserver failures throw one message', async (t) => {
  const peer = await startPeer(t, { responses: [{ tokens: [{ t: 'error', number: 208, message: "Invalid object name 't'." }] }] });
  throwsWith(() => sv.readSqlserver(`Server=127.0.0.1,${peer.port};Encrypt=false`, 'SELECT * FROM t'),
    'GenericFailure', 'Failed to read from SQL Server');
  throwsWith(() => sv.readSqlserver('Database=x', 'SELECT 1'), 'GenericFailure', 'Failed to read from SQL Server');
  throwsWith(() => sv.readSqlserver('Server=127.0.0.1,1;Encrypt=false', 'SELECT 1'), 'GenericFailure',
    'Failed to read from SQL Server');
  throwsWith(() => sv.readSqlserver('Server=x'), 'StringExpected');
  throwsWith(() => sv.readSqlserver(1, 'SELECT 1'), 'StringExpected');
});

test('readSqlserver ends by Command Timeout against a server that trickles its answer', async (t) => {
  // 200 rows sent one byte every 30 ms would take minutes; the command's
  // deadline ends the call after about a second.
  const rows = Array.from({ length: 200 }, (_, i) => [`row ${i}`]);
  const peer = await startPeer(t, {
    responses: [{ trickle: 30, tokens: [{ t: 'result', columns: [{ name: 's', type: 'nvarchar' }], rows }] }],
  });
  const t0 = Date.now();
  throwsWith(() => sv.readSqlserver(`Server=127.0.0.1,${peer.port};Encrypt=false;Command Timeout=1`, 'SELECT s FROM t'),
    'GenericFailure', 'Failed to read from SQL Server');
  const seconds = (Date.now() - t0) / 1000;
  assert.ok(seconds >= 0.9 && seconds < 6, `took ${seconds} s`);
});
