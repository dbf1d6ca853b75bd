'use strict';
// readRest against node:http and node:net servers on 127.0.0.1. readRest
// blocks the calling thread, so every server runs in a worker thread with its
// own event loop.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { spawnSync } = require('node:child_process');
const { sv, throwsWith } = require('./helpers');

const SERVER = String.raw`
const { parentPort, workerData } = require('node:worker_threads');
const http = require('node:http');
const net = require('node:net');
let server;
if (workerData.raw !== undefined) {
  // Records the request head and answers with the raw bytes given (null: never answers).
  server = net.createServer((sock) => {
    let got = Buffer.alloc(0);
    let answered = false;
    sock.on('error', () => {});
    sock.on('data', (d) => {
      got = Buffer.concat([got, d]);
      if (answered || !got.includes('\r\n\r\n')) return;
      answered = true;
      parentPort.postMessage({ request: got.toString('latin1') });
      if (workerData.raw !== null) sock.end(Buffer.from(workerData.raw, 'latin1'));
    });
  });
} else {
  const csv = 'x,y\n1,\n2,z';
  const routes = {
    '/records': (req, res) => res.writeHead(200, { 'Content-Type': 'application/json' }).end('[{"a":1,"b":"x"},{"a":2.5}]'),
    '/single': (req, res) => res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"a":1,"b":"x"}'),
    '/unicode': (req, res) => res.end('[{"s":"caf\u00e9 \ud83d\ude00"}]'),
    '/d.csv': (req, res) => res.writeHead(200, { 'Content-Type': 'application/json' }).end(csv),
    '/table': (req, res) => res.writeHead(200, { 'Content-Type': 'text/csv' }).end(csv),
    '/lines': (req, res) => res.writeHead(200, { 'Content-Type': 'application/x-ndjson' }).end('{"n":1}\n{"n":2}\n'),
    '/chunked': (req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.write('[{"a":1},');
      setTimeout(() => { res.write('{"a":2},'); setTimeout(() => res.end('{"a":3}]'), 20); }, 20);
    },
    '/missing': (req, res) => res.writeHead(404).end('no'),
    '/silent': () => {},
    '/huge': (req, res) => { res.writeHead(200, { 'Content-Length': '1000000000000' }); res.write('[{"a":1}'); },
    '/headers': (req, res) => res.end(JSON.stringify([{ token: req.headers['x-token'] || null, n: 1 }])),
    '/trickle': (req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      const timer = setInterval(() => res.write(' '), 40);
      res.on('close', () => clearInterval(timer));
    },
  };
  server = http.createServer((req, res) => (routes[req.url.split('?')[0]] || routes['/missing'])(req, res));
}
server.listen(0, '127.0.0.1', () => parentPort.postMessage({ port: server.address().port }));
`;

// A server in a worker; messages from it (the port, raw request heads) queue up.
async function startServer(t, data = {}) {
  const worker = new Worker(SERVER, { eval: true, workerData: data });
  const queue = [];
  const waiters = [];
  worker.on('message', (m) => (waiters.length ? waiters.shift()(m) : queue.push(m)));
  const next = (ms = 2000) =>
    queue.length
      ? Promise.resolve(queue.shift())
      : new Promise((resolve) => {
          const timer = setTimeout(() => resolve(null), ms);
          waiters.push((m) => { clearTimeout(timer); resolve(m); });
        });
  const { port } = await next(10000);
  t.after(() => worker.terminate());
  return { port, next, url: (p) => `http://127.0.0.1:${port}${p}` };
}

function rows(df) {
  return JSON.parse(df.toJson(-1));
}
function types(df) {
  return JSON.parse(df.schemaJson()).columns.map((c) => [c.name, c.type]);
}

test('a JSON array of objects gives Float64 and Utf8 columns with NULLs', async (t) => {
  const s = await startServer(t);
  const df = sv.readRest(s.url('/records'), '{}');
  t.after(() => df.free());
  assert.ok(df instanceof sv.DataFrame);
  assert.deepEqual(types(df), [['a', 'Float64'], ['b', 'Utf8']]);
  assert.deepEqual(rows(df), [{ a: 1, b: 'x' }, { a: 2.5, b: null }]);
});

test('JSON escapes are decoded, surrogate pairs included', async (t) => {
  const s = await startServer(t);
  const df = sv.readRest(s.url('/unicode'), '{}');
  t.after(() => df.free());
  assert.deepEqual(rows(df), [{ s: 'café 😀' }]);
});

test('CSV: an unquoted empty field is NULL; the path picks CSV over a JSON content type', async (t) => {
  const s = await startServer(t);
  for (const p of ['/table', '/d.csv']) {
    const df = sv.readRest(s.url(p), '{}');
    assert.deepEqual(types(df), [['x', 'Float64'], ['y', 'Utf8']]);
    assert.deepEqual(rows(df), [{ x: 1, y: null }, { x: 2, y: 'z' }]);
    df.free();
  }
  // Forcing JSON makes the CSV text a body without records.
  throwsWith(() => sv.readRest(s.url('/d.csv'), '{"format":"JSON"}'), 'GenericFailure', 'read_rest failed');
  const lines = sv.readRest(s.url('/lines'), '{}');
  t.after(() => lines.free());
  assert.deepEqual(rows(lines), [{ n: 1 }, { n: 2 }]);
});

test('a chunked response is read whole', async (t) => {
  const s = await startServer(t);
  const df = sv.readRest(s.url('/chunked'), '{}');
  t.after(() => df.free());
  assert.deepEqual(rows(df), [{ a: 1 }, { a: 2 }, { a: 3 }]);
});

test('a close-delimited HTTP/1.1 body is taken as it is', async (t) => {
  const s = await startServer(t, { raw: 'HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\n\r\na\r\n1\r\n2\r\n' });
  const df = sv.readRest(s.url('/x'), '{}');
  t.after(() => df.free());
  assert.deepEqual(rows(df), [{ a: 1 }, { a: 2 }]);
});

test('the request bytes are exact, the Host header carries the port', async (t) => {
  const s = await startServer(t, { raw: 'HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n[{"a":1}]' });
  const df = sv.readRest(s.url('/api/v1?q=1'), '{"headers":{"X-Token":"abc"},"timeout_ms":5000}');
  t.after(() => df.free());
  const { request } = await s.next();
  assert.equal(
    request,
    `GET /api/v1?q=1 HTTP/1.1\r\nHost: 127.0.0.1:${s.port}\r\nConnection: close\r\n` +
      'Accept: application/json,text/csv\r\nX-Token: abc\r\n\r\n',
  );
});

test('extra headers reach the server; injected lines never do', async (t) => {
  const s = await startServer(t);
  const df = sv.readRest(s.url('/headers'), '{"headers":{"X-Token":"t1","X-Skip":5}}');
  t.after(() => df.free());
  assert.deepEqual(rows(df), [{ token: 't1', n: 1 }]);
  const raw = await startServer(t, { raw: 'HTTP/1.1 200 OK\r\n\r\n[{"a":1}]' });
  for (const headers of [{ 'X-A': 'v\r\nX-Injected: 1' }, { 'X-A\r\nX-Injected': 'v' }, { Host: 'evil' }]) {
    throwsWith(() => sv.readRest(raw.url('/'), JSON.stringify({ headers })), 'GenericFailure', 'read_rest failed');
  }
  assert.equal(await raw.next(300), null, 'the server saw no request');
});

test('failures throw "read_rest failed"', async (t) => {
  const s = await startServer(t);
  const cases = [
    [s.url('/single'), '{}'],
    [s.url('/missing'), '{}'],
    [s.url('/records'), '{"timeout_ms":0}'],
    [s.url('/huge'), '{}'],
    [`https://127.0.0.1:${s.port}/records`, '{}'],
    ['ftp://127.0.0.1/x', '{}'],
    [s.url('/records'), '{bad json'],
  ];
  for (const [url, options] of cases) {
    const start = Date.now();
    throwsWith(() => sv.readRest(url, options), 'GenericFailure', 'read_rest failed');
    assert.ok(Date.now() - start < 3000, `${url} failed at once`);
  }
  throwsWith(() => sv.readRest(s.url('/records')), 'StringExpected');
  throwsWith(() => sv.readRest(1, '{}'), 'StringExpected');
});

test('a server that sends nothing fails after timeout_ms', async (t) => {
  const s = await startServer(t);
  const start = Date.now();
  throwsWith(() => sv.readRest(s.url('/silent'), '{"timeout_ms":300}'), 'GenericFailure', 'read_rest failed');
  const took = Date.now() - start;
  assert.ok(took >= 250 && took < 3000, `took ${took} ms`);
});

test('a trickling server fails within a window of timeout_ms; max_body_bytes caps the body', async (t) => {
  const s = await startServer(t);
  const start = Date.now();
  throwsWith(() => sv.readRest(s.url('/trickle'), '{"timeout_ms":300}'), 'GenericFailure', 'read_rest failed');
  const took = Date.now() - start;
  assert.ok(took >= 250 && took < 3000, `took ${took} ms`);
  throwsWith(() => sv.readRest(s.url('/records'), '{"max_body_bytes":5}'), 'GenericFailure', 'read_rest failed');
  const df = sv.readRest(s.url('/records'), '{"max_body_bytes":27}');
  t.after(() => df.free());
  assert.equal(rows(df).length, 2);
});

test('the reason of a failure is one stderr line', async (t) => {
  const s = await startServer(t);
  const script = `
    const sv = require(${JSON.stringify(path.join(__dirname, '..'))});
    for (const [url, options] of JSON.parse(process.argv[1])) {
      try { sv.readRest(url, options); } catch (e) { process.stdout.write(e.message + '\\n'); }
    }`;
  const cases = [
    [s.url('/missing'), '{}'],
    [s.url('/single?token=s3cret'), '{}'],
    [s.url('/records'), '{"timeout_ms":0}'],
    [`https://127.0.0.1:${s.port}/records`, '{}'],
    [s.url('/huge'), '{}'],
    [s.url('/trickle'), '{"timeout_ms":300}'],
    [s.url('/records'), '{"max_body_bytes":5}'],
  ];
  const r = spawnSync(process.execPath, ['-e', script, JSON.stringify(cases)], { encoding: 'utf8', env: process.env });
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(r.stdout.split('\n').filter((l) => l === 'read_rest failed').length, cases.length);
  const lines = r.stderr.split('\n').filter((l) => l.startsWith('[SorvaN REST] '));
  assert.deepEqual(lines.slice(0, 4), [
    '[SorvaN REST] HTTP error status: HTTP/1.1 404 Not Found',
    `[SorvaN REST] rest_reader: no records parsed from http://127.0.0.1:${s.port}/single (format=Json, body_len=15)`,
    '[SorvaN REST] set_read_timeout: a time-out of 0 ms cannot be set',
    '[SorvaN REST] HTTPS requires TLS support. Use an HTTP endpoint or add a TLS dependency.',
  ]);
  assert.equal(lines[4], '[SorvaN REST] HTTP read body: Content-Length 1000000000000 exceeds the limit of 1073741824 bytes');
  assert.deepEqual(lines.slice(5), [
    '[SorvaN REST] HTTP read body (chunked/unknown): receive timed out',
    '[SorvaN REST] HTTP read body (chunked/unknown): the body exceeds the limit of 5 bytes',
  ]);
});
