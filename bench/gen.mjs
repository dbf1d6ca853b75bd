// Generates the benchmark data sets into a directory (default bench/data/<rows>).
// Every value is a fixed arithmetic function of the row number, so the files
// are the same on every machine and every run. DuckDB only does the writing.
//
//   node gen.mjs <dir> <rows>
import { DuckDBInstance } from '@duckdb/node-api';
import fs from 'node:fs';
import path from 'node:path';

const [dir, rowsArg] = process.argv.slice(2);
const N = Number(rowsArg);
if (!dir || !(N > 0)) {
  console.error('usage: node gen.mjs <dir> <rows>');
  process.exit(2);
}
const RIGHT = Math.max(1, Math.floor(N / 10));  // join build side
const FORMAT = 6;  // bump when a formula changes, so old data is regenerated
const stamp = path.join(dir, 'STAMP.json');
const want = JSON.stringify({ format: FORMAT, rows: N, right: RIGHT });
if (fs.existsSync(stamp) && fs.readFileSync(stamp, 'utf8') === want) {
  console.log(`data: ${dir} is current (${N} rows)`);
  process.exit(0);
}
fs.mkdirSync(dir, { recursive: true });

// h(i, a, c) = (a*i + c) mod p with p = 2^63 - 25 (prime): distinct for
// distinct i < p, scattered over [0, p).
const P = '9223372036854775783';
const h = (a, c) => `((i::HUGEINT * ${a} + ${c}) % ${P})::BIGINT`;

const inst = await DuckDBInstance.create(':memory:', {
  autoinstall_known_extensions: 'false',
  autoload_known_extensions: 'false',
});
const con = await inst.connect();
const q = async (sql) => con.run(sql);
const file = (name) => `'${path.resolve(dir, name).replaceAll("'", "''")}'`;

const t0 = Date.now();
await q(`CREATE TABLE base AS SELECT
    i::BIGINT AS id,
    ${h('6364136223846793005', '1442695040888963407')} AS r,
    (${h('2862933555777941757', '3037000493')} % 1000000) / 10000.0 AS x,
    (${h('3202034522624059733', '4354685564936845319')} % 100000) / 100.0 AS v,
    ${h('7046029254386353131', '7')} % 100000 AS k,
    'cust_' || (${h('5851662637124611173', '11')} % 100000)::VARCHAR AS s,
    'city_' || (${h('1181783497276652981', '13')} % 1000)::VARCHAR AS c,
    ${h('2685821657736338717', '17')} % 2 = 1 AS b,
    TIMESTAMP '2020-01-01 00:00:00' + to_seconds(${h('6679298078359183753', '19')} % 157680000) AS ts,
    ${h('4865540595714422341', '23')} % ${Math.floor(RIGHT * 1.1)} AS fk
  FROM range(${N}) AS g(i)
  ORDER BY i`);
await q(`CREATE TABLE dim AS SELECT
    i::BIGINT AS dk,
    ${h('2270555981412307817', '31')} % 1000 AS w
  FROM range(${RIGHT}) AS g(i)
  ORDER BY ${h('3935559000370003845', '29')}`);  // build side in scattered key order

// 1: CSV, five columns (Int64, Float64, Utf8, Boolean, Timestamp).
await q(`COPY (SELECT id, x, s, b, ts FROM base ORDER BY id) TO ${file('t.csv')} (FORMAT csv, HEADER true)`);
// 2, 3, 4, 6, 7: the main frame.
await q(`COPY (SELECT id, r, x, v, k, s, b, ts FROM base ORDER BY id) TO ${file('t.parquet')} (FORMAT parquet, COMPRESSION snappy)`);
// 5: join sides.
await q(`COPY (SELECT id, fk, x FROM base ORDER BY id) TO ${file('join_left.parquet')} (FORMAT parquet, COMPRESSION snappy)`);
await q(`COPY (SELECT dk, w FROM dim) TO ${file('join_right.parquet')} (FORMAT parquet, COMPRESSION snappy)`);
// 8: six mixed columns, SNAPPY, dictionary strings.
await q(`COPY (SELECT id, x, c, b, ts, k FROM base ORDER BY id) TO ${file('p8.parquet')} (FORMAT parquet, COMPRESSION snappy)`);
// 9-11: column functions (text, dates, decimals).
await q(`COPY (SELECT id, s,
    'Ünïcödé_Ωμέγα_' || (k % 1000)::VARCHAR || '_日本' AS u,
    '  ' || s || ' ' AS p,
    CAST(ts AS DATE) AS d, ts, v
  FROM base ORDER BY id) TO ${file('fn.parquet')} (FORMAT parquet, COMPRESSION snappy)`);
// 13: nested JSON (linear algebra, nested JSON, distinct values): at most
// 1,000,000 objects of ~100 bytes and arrays of two strings.
await q(`COPY (SELECT id,
    '{"id":' || id::VARCHAR || ',"user":{"name":"u' || (k % 1000)::VARCHAR || '","score":' || (k % 100)::VARCHAR ||
      '},"tags":["t' || (k % 7)::VARCHAR || '","x"],"ok":' || b::VARCHAR || ',"city":"' || c || '"}' AS j,
    '["t' || (k % 7)::VARCHAR || '","x' || (id % 3)::VARCHAR || '"]' AS tags
  FROM base WHERE id < ${Math.min(N, 1000000)} ORDER BY id) TO ${file('nested.parquet')} (FORMAT parquet, COMPRESSION snappy)`);
// 12-13: window functions, fills and pivot: g is x with runs of 7 NULLs every
// 21 rows; pi holds 1,000 index keys and pc 100 column keys.
await q(`COPY (SELECT id, x, CASE WHEN (id // 7) % 3 = 0 THEN NULL ELSE x END AS g,
    k % 1000 AS pi, 'c_' || (r % 100)::VARCHAR AS pc, v
  FROM base ORDER BY id) TO ${file('win.parquet')} (FORMAT parquet, COMPRESSION snappy)`);
fs.writeFileSync(stamp, want);
console.log(`data: wrote ${N} rows into ${dir} in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
