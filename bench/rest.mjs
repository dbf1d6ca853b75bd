// REST reader benchmark: a JSON array body and a CSV body of the same records
// served by a local node:http server (in a worker thread, since readRest
// blocks the calling thread), read end to end with readRest; MB/s of body
// bytes. When bench/node_modules holds DuckDB, the same bytes are read from
// a local file with read_json / read_csv for comparison, and the row count
// and sums must agree.
//
//   SORVAN_NAPI_PATH=$PWD/build/sorvan_napi.node node bench/rest.mjs [--mb 100] [--runs 3]
//
// Targets: JSON >= 300 MB/s, CSV >= 500 MB/s for 100 MB bodies.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { Worker } from 'node:worker_threads';

const require = createRequire(import.meta.url);
const here = path.dirname(new URL(import.meta.url).pathname);
const sv = require(path.join(here, '..', 'sorvan_napi'));

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? Number(args[i + 1]) : dflt;
};
const MB = opt('mb', 100);
const RUNS = opt('runs', 3);

// Records: id, price (two decimals), name (text), qty, ratio (float), as a
// JSON array or CSV body of about targetBytes bytes.
function body(fmt, targetBytes) {
  const parts = [fmt === 'json' ? '[' : 'id,price,name,qty,ratio\n'];
  let size = 0;
  let n = 0;
  let sumId = 0;
  let sumPrice = 0;
  while (size < targetBytes) {
    const price = ((n * 7919) % 100000) / 100;
    const name = `item_${(n * 31) % 9973}`;
    const qty = n % 97;
    const ratio = ((n % 1000) + 0.5) / 1024;
    const rec =
      fmt === 'json'
        ? `${n ? ',' : ''}{"id":${n},"price":${price},"name":"${name}","qty":${qty},"ratio":${ratio}}`
        : `${n},${price},${name},${qty},${ratio}\n`;
    parts.push(rec);
    size += rec.length;
    sumId += n;
    sumPrice += price;
    n += 1;
  }
  if (fmt === 'json') parts.push(']');
  return { bytes: Buffer.from(parts.join('')), rows: n, sumId, sumPrice };
}

const SERVER = `
const { parentPort, workerData } = require('node:worker_threads');
const http = require('node:http');
const bodies = { '/data.json': [Buffer.from(workerData.json), 'application/json'], '/data.csv': [Buffer.from(workerData.csv), 'text/csv'] };
const server = http.createServer((req, res) => {
  const [body, type] = bodies[req.url];
  res.writeHead(200, { 'Content-Type': type, 'Content-Length': body.length });
  res.end(body);
});
server.listen(0, '127.0.0.1', () => parentPort.postMessage(server.address().port));
`;

function shared(buf) {
  const sab = new SharedArrayBuffer(buf.length);
  Buffer.from(sab).set(buf);
  return sab;
}

const data = { json: body('json', MB * 1e6), csv: body('csv', MB * 1e6) };
const worker = new Worker(SERVER, { eval: true, workerData: { json: shared(data.json.bytes), csv: shared(data.csv.bytes) } });
const port = await new Promise((resolve) => worker.once('message', resolve));

function best(fn) {
  let bestMs = Infinity;
  let out;
  for (let r = 0; r < RUNS; r++) {
    const t = process.hrtime.bigint();
    out = fn(r === RUNS - 1);
    bestMs = Math.min(bestMs, Number(process.hrtime.bigint() - t) / 1e6);
  }
  return { ms: bestMs, out };
}

function check(what, want, got) {
  const ok = got.rows === want.rows && got.sumId === want.sumId && Math.abs(got.sumPrice - want.sumPrice) < 1e-6 * want.sumPrice;
  if (!ok) {
    console.error(`${what}: results disagree`, got, { rows: want.rows, sumId: want.sumId, sumPrice: want.sumPrice });
    process.exitCode = 1;
  }
}

const results = [];
for (const fmt of ['json', 'csv']) {
  const body = data[fmt].bytes;
  const url = `http://127.0.0.1:${port}/data.${fmt}`;
  const { ms, out } = best((last) => {
    const df = sv.readRest(url, '{"timeout_ms":60000}');
    const r = last ? { rows: df.shape()[0], sumId: df.sum('id'), sumPrice: df.sum('price') } : null;
    df.free();
    return r;
  });
  check(`sorvan ${fmt}`, data[fmt], out);
  results.push({ engine: 'sorvan readRest', format: fmt, mb: body.length / 1e6, ms, mbps: body.length / 1e6 / (ms / 1000) });
}
worker.terminate();

let duck = null;
try {
  duck = await import('@duckdb/node-api');
} catch {
  console.log('(DuckDB not installed in bench/node_modules: no peer numbers; run npm ci in bench/)');
}
if (duck) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvan-rest-bench-'));
  try {
    const inst = await duck.DuckDBInstance.create(':memory:', { autoinstall_known_extensions: 'false', autoload_known_extensions: 'false' });
    const con = await inst.connect();
    for (const fmt of ['json', 'csv']) {
      const body = data[fmt].bytes;
      const file = path.join(dir, `data.${fmt}`);
      fs.writeFileSync(file, body);
      const read = fmt === 'json' ? `read_json('${file}', format = 'array')` : `read_csv('${file}', header = true)`;
      let bestMs = Infinity;
      let out;
      for (let r = 0; r < RUNS; r++) {
        await con.run('DROP TABLE IF EXISTS t');
        const t = process.hrtime.bigint();
        await con.run(`CREATE TABLE t AS SELECT * FROM ${read}`);
        bestMs = Math.min(bestMs, Number(process.hrtime.bigint() - t) / 1e6);
      }
      const [[n, sid, sp]] = (await con.runAndReadAll('SELECT count(*), sum(id), sum(price) FROM t')).getRows();
      out = { rows: Number(n), sumId: Number(sid), sumPrice: Number(sp) };
      check(`duckdb ${fmt}`, data[fmt], out);
      results.push({ engine: 'duckdb (local file)', format: fmt, mb: body.length / 1e6, ms: bestMs, mbps: body.length / 1e6 / (bestMs / 1000) });
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

console.log(`REST reader, ${data.json.rows} JSON / ${data.csv.rows} CSV records, best of ${RUNS}`);
for (const r of results)
  console.log(`${r.engine.padEnd(22)} ${r.format.padEnd(5)} ${r.mb.toFixed(1).padStart(7)} MB ${r.ms.toFixed(1).padStart(9)} ms ${r.mbps.toFixed(0).padStart(6)} MB/s`);
