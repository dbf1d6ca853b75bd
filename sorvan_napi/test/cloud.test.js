'use strict';
// cloudReadCsv / cloudReadSrvn / cloudWriteSrvn: file:// round trips, argument
// conversion, the fixed errors, and (with tests/servers/cloud.sh running)
// round trips through s3rver and azurite.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sv, tempDir, writeFile, throwsWith } = require('./helpers');

const CSV = 'a,b,c\n1,x,1.5\n,yy,2.5\n3,,3.5\n';
const SCHEMA = JSON.stringify({ column_names: ['a', 'b', 'c'], column_types: ['Int64', 'Utf8', 'Float64'] });
const AZURE_KEY = 'Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==';

function frame(t, dir) {
  const df = sv.DataFrame.readCsv(writeFile(dir, 'f.csv', CSV), SCHEMA);
  t.after(() => df.free());
  return df;
}

function roundTrip(t, df, url, options) {
  assert.equal(sv.cloudWriteSrvn(df, url, options), 1);
  const back = sv.cloudReadSrvn(url, options);
  t.after(() => back.free());
  assert.equal(sv.toJsonRecords(back), sv.toJsonRecords(df));
}

test('file:// write then read round-trips, NULLs kept; file://tmp/... is /tmp/...', (t) => {
  const dir = tempDir(t);
  const df = frame(t, dir);
  const target = path.join(dir, 'c.srvn');
  roundTrip(t, df, `file://${target}`, '');
  const again = sv.cloudReadSrvn(`file://${target.slice(1)}`, '{}');
  t.after(() => again.free());
  assert.equal(sv.toJsonRecords(again), sv.toJsonRecords(df));
  assert.equal(JSON.parse(sv.toJsonRecords(again))[1].a, null);
});

test('cloudReadCsv: blank-padded {} infers, empty texts take the defaults', (t) => {
  const dir = tempDir(t);
  const url = `file://${writeFile(dir, 't.csv', 'x,y\n1,a\n2,b\n')}`;
  const df = sv.cloudReadCsv(url, '  {}  ', '', '');
  t.after(() => df.free());
  assert.deepEqual(JSON.parse(sv.toJsonRecords(df)), [{ x: 1, y: 'a' }, { x: 2, y: 'b' }]);
  const typed = sv.cloudReadCsv(url, JSON.stringify({ column_names: ['x', 'y'], column_types: ['Float64', 'Utf8'] }), '', '{}');
  t.after(() => typed.free());
  assert.deepEqual(JSON.parse(sv.toJsonRecords(typed))[0], { x: 1.0, y: 'a' });
  throwsWith(() => sv.cloudReadCsv(url, '{ }', '', ''), 'GenericFailure', 'cloud_read_csv failed');
  throwsWith(() => sv.cloudReadCsv(url, '', '', '{not json'), 'GenericFailure', 'cloud_read_csv failed');
});

test('argument conversion comes first; wrong frames and URLs throw the fixed errors', (t) => {
  const dir = tempDir(t);
  const df = frame(t, dir);
  throwsWith(() => sv.cloudReadCsv('file:///x.csv', '', ''), 'StringExpected');
  throwsWith(() => sv.cloudReadSrvn('file:///x.srvn'), 'StringExpected');
  throwsWith(() => sv.cloudWriteSrvn({}, 'file:///x.srvn', ''), 'InvalidArg',
    'Failed to recover `DataFrame` type from napi value');
  throwsWith(() => sv.cloudWriteSrvn(df, 'S3://b/k', ''), 'GenericFailure', 'cloud_write_srvn failed');
  throwsWith(() => sv.cloudReadSrvn(`file://${path.join(dir, 'missing.srvn')}`, ''), 'GenericFailure',
    'cloud_read_srvn failed');
  const freed = frame(t, dir);
  freed.free();
  throwsWith(() => sv.cloudWriteSrvn(freed, `file://${path.join(dir, 'z.srvn')}`, ''), 'GenericFailure',
    'cloud_write_srvn failed');
  assert.equal(fs.existsSync(path.join(dir, 'z.srvn')), false);
});

test('S3 and Azure round trips through the emulators', (t) => {
  const s3 = process.env.SORVAN_TEST_S3_ENDPOINT;
  const azure = process.env.SORVAN_TEST_AZURE_ENDPOINT;
  if (!s3 || !azure) {
    t.skip('SORVAN_TEST_S3_ENDPOINT / SORVAN_TEST_AZURE_ENDPOINT not set: run under tests/servers/cloud.sh');
    return;
  }
  const dir = tempDir(t);
  const df = frame(t, dir);
  const s3Options = JSON.stringify({ endpoint: s3, allow_http: true, access_key_id: 'S3RVER', secret_access_key: 'S3RVER' });
  roundTrip(t, df, 's3://b/napi/c.srvn', s3Options);
  throwsWith(() => sv.cloudWriteSrvn(df, 's3://b/napi/c.srvn', JSON.stringify({ endpoint: s3 })), 'GenericFailure',
    'cloud_write_srvn failed');
  process.env.AZURE_STORAGE_ENDPOINT = azure;
  process.env.AZURE_ALLOW_HTTP = 'true';
  t.after(() => {
    delete process.env.AZURE_STORAGE_ENDPOINT;
    delete process.env.AZURE_ALLOW_HTTP;
  });
  roundTrip(t, df, 'az://cont/napi/c.srvn', JSON.stringify({ account_name: 'devstoreaccount1', access_key: AZURE_KEY }));
});

test('a caller killed during a download leaves no staged file behind', async (t) => {
  // The server streams an endless object; the child reads it with TMPDIR set
  // to an empty directory and is killed once megabytes have gone to its
  // staged file. The file never has a name, so the directory stays empty.
  const http = require('node:http');
  const { spawn } = require('node:child_process');
  const dir = tempDir(t);
  let sent = 0;
  let streaming;
  const started = new Promise((resolve) => { streaming = resolve; });
  const chunk = Buffer.alloc(256 * 1024, 0x61);
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
    const pump = () => {
      for (;;) {
        if (res.destroyed) return;
        const more = res.write(chunk);
        sent += chunk.length;
        if (sent >= 8 * 1024 * 1024) streaming();
        if (!more) return;
      }
    };
    res.on('drain', pump);
    res.on('error', () => {});
    pump();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => { server.closeAllConnections(); server.close(); });
  const options = JSON.stringify({
    endpoint: `http://127.0.0.1:${server.address().port}`, allow_http: true, access_key_id: 'AK', secret_access_key: 'SK',
  });
  const child = spawn(process.execPath, ['-e', `require(${JSON.stringify(path.join(__dirname, '..'))}).cloudReadSrvn('s3://b/endless', ${JSON.stringify(options)})`], {
    env: { ...process.env, TMPDIR: dir }, stdio: 'ignore',
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(signal)));
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error('the download never started')), 20000);
  });
  t.after(() => { clearTimeout(timer); child.kill('SIGKILL'); });
  await Promise.race([started, late, exited.then(() => { throw new Error('the child ended before the download'); })]);
  assert.deepEqual(fs.readdirSync(dir), []);
  child.kill('SIGKILL');
  assert.equal(await exited, 'SIGKILL');
  assert.deepEqual(fs.readdirSync(dir), []);
});
