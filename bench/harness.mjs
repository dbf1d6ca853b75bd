// Shared pieces of the per-engine workload scripts: the workload list, the
// sample positions, the SQL text and the timing loop.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export const WORKLOADS = [
  'csv_load', 'filter', 'sort_f64', 'sort_i64', 'groupby_i64', 'groupby_utf8',
  'join', 'sql', 'roundtrip', 'parquet_load',
  'str_len', 'str_upper', 'str_lower_utf8', 'str_trim', 'str_contains', 'str_replace',
  'date_add', 'date_extract', 'date_format', 'decimal_sum',
  // linear algebra, nested JSON, distinct values
  'matmul', 'explode', 'unnest', 'json_extract', 'value_counts',
  // window functions, fills and pivot (win.parquet)
  'rank', 'lag', 'rolling_mean', 'ffill', 'pivot',
  // spill family
  'external_sort', 'spill_roundtrip', 'groupby_file',
  // lazy scans
  'lazy_srvn', 'lazy_csv_limit',
];

// linear algebra, nested JSON, distinct values: the engines that offer each
// workload (others are not run for it), the matrix side and the JSON path.
export const ENGINES_OF = {
  matmul: ['sorvan'],
  unnest: ['sorvan'],
  explode: ['sorvan', 'duckdb'],
  json_extract: ['sorvan', 'duckdb'],
  value_counts: ['sorvan', 'duckdb', 'polars'],
};
export const MATRIX_SIDE = 1000;
export const JSON_PATH = 'user.name';
// Cell (i, j) of the benchmark matrices: exact binary fractions.
export const matrixCell = (i, j) => ((i * 31 + j * 17) % 101) / 8;

// Window workloads on win.parquet: x Float64, g Float64 with NULL runs, pi
// index keys, pc column keys, v values.
export const ROLLING_WINDOW = 10;
// Pivot cells without source rows are compared as 0 (Polars fills them with 0,
// SorvaN and DuckDB leave them NULL).
export const PIVOT_KEYS = Array.from({ length: 10 }, (_, j) => `c_${j}`);

// spill family: the external sort's chunk (ten runs: 1,000,000 rows of a
// 10,000,000-row frame), and the group-by over a file (GROUP BY k: SUM(v),
// MEAN(x)).
export const externalSortChunk = (rows) => Math.max(1, Math.ceil(rows / 10));
export const FILE_GROUP_SQL = (file) => `SELECT k, SUM(v) AS sv, AVG(x) AS mx FROM read_parquet(${file}) GROUP BY k`;

// Lazy scans: a ~1% filter on x (uniform over [0, 100)); the SRVN scan keeps
// 2 of the 8 columns of t.srvn / t.parquet, the CSV scan the first 100 rows.
export const LAZY_CUT = 99;
export const LAZY_COLUMNS = ['id', 'v'];
export const LAZY_LIMIT = 100;

// Column functions on fn.parquet: s ASCII ("cust_N"), u non-ASCII, p padded
// ASCII, d Date, ts Timestamp, v Float64 with two decimals.
export const CONTAINS_TEXT = '77';
export const REPLACE_FROM = 'cust_';
export const REPLACE_TO = 'c-';
export const DATE_PATTERN = '%Y/%m/%d';

// The goal for every workload with a peer: SorvaN's median time at most this
// share of the best peer's (run.mjs --strict fails above it).
export const RATIO_GOAL = 0.8;

export const CSV_COLUMNS = ['id', 'x', 's', 'b', 'ts'];
export const FILTER_CUT = 90;  // x is uniform over [0, 100): keeps ~10%
export const SQL_TEXT = 'SELECT k, SUM(v) AS sv, AVG(v) AS mv FROM t WHERE x > 50 GROUP BY k ORDER BY k LIMIT 100';
export const GROUP_SQL = (key) => `SELECT ${key}, SUM(v) AS sv, AVG(v) AS mv FROM t GROUP BY ${key}`;

// 101 row positions spread evenly over the output, first and last included.
export function samplePositions(rows) {
  if (rows <= 0) return [];
  const out = [];
  for (let j = 0; j <= 100; ++j) out.push(Math.floor((j * (rows - 1)) / 100));
  return [...new Set(out)];
}

// "YYYY-MM-DD HH:MM:SS[.ffffff]" (UTC) -> seconds since 1970.
export function tsText(s) {
  return Date.parse(String(s).replace(' ', 'T') + 'Z') / 1000;
}

export function num(v) {
  return typeof v === 'bigint' ? Number(v) : v;
}

function peakRssKb() {
  const m = fs.readFileSync('/proc/self/status', 'utf8').match(/VmHWM:\s+(\d+)\s+kB/);
  return m ? Number(m[1]) : null;
}

// The write-then-read round trip through `file` of every engine: load()
// gives the table once (untimed), run(t) writes it and reads it back,
// summary(out) gives the checked values; the extras report the file's size
// and `format`, and the file is removed at the end.
export function roundtripWorkload(file, format, { load, run, summary, release }) {
  let t;
  let bytes = 0;
  return {
    prepare: async () => { t = await load(); },
    before: () => fs.rmSync(file, { force: true }),
    run: () => run(t),
    check: (out) => {
      bytes = fs.statSync(file).size;
      return summary(out);
    },
    release,
    extra: () => { fs.rmSync(file, { force: true }); return { file_bytes: bytes, format }; },
  };
}

// Runs one workload of one engine: prepare (untimed), a warm-up, then `reps`
// timed runs. `w.run()` returns what `w.check(out)` turns into the comparable
// result and `w.release(out)` frees; only run() is timed. A workload that has
// no call in this process times itself instead: `w.timed(reps)` runs the
// warm-up and the timed runs and gives { times_ms, result, peak_rss_kb }.
export async function measure(w, reps) {
  if (w.prepare) await w.prepare();
  if (w.timed) {
    const r = await w.timed(reps);
    const extra = w.extra ? await w.extra() : undefined;
    const sorted = [...r.times_ms].sort((a, b) => a - b);
    return { times_ms: r.times_ms, median_ms: sorted[Math.floor(sorted.length / 2)], result: r.result, extra,
             peak_rss_kb: Math.max(r.peak_rss_kb || 0, peakRssKb()) };
  }
  const times = [];
  let result = null;
  for (let i = 0; i <= reps; ++i) {
    if (w.before) await w.before();
    const t0 = process.hrtime.bigint();
    const out = await w.run();
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    if (i > 0) times.push(ms);
    if (i === reps) result = await w.check(out);
    if (w.release) await w.release(out);
  }
  const extra = w.extra ? await w.extra() : undefined;
  const sorted = [...times].sort((a, b) => a - b);
  return { times_ms: times, median_ms: sorted[Math.floor(sorted.length / 2)], result, extra, peak_rss_kb: peakRssKb() };
}

// Child-process entry: node engine_<name>.mjs <workload> <dataDir> <reps> <tmpDir>
export async function main(workloads) {
  const [workload, dataDir, repsArg, tmpDir] = process.argv.slice(2);
  const make = workloads[workload];
  if (!make) {
    console.error(`unknown workload: ${workload}`);
    process.exit(2);
  }
  const res = await measure(await make({ dataDir, tmpDir }), Number(repsArg) || 5);
  process.stdout.write('\n@@RESULT ' + JSON.stringify(res) + '\n');
}

// ---------------------------------------------------------------- ingest family
// vasta_copy: COPY_PARTS CSV files (the rows of t.parquet, split by id) copied
// into one columnar file. The inputs are made once per data set by
// gen_copy.mjs, on the first engine's untimed prepare.
WORKLOADS.push('vasta_copy');
export const COPY_PARTS = 8;
export const COPY_COLUMNS = ['id', 'r', 'x', 'v', 'k', 's', 'b', 'ts'];
export const COPY_TYPES = ['Int64', 'Int64', 'Float64', 'Float64', 'Int64', 'Utf8', 'Boolean', 'Timestamp'];
export const copyDir = (dataDir) => path.join(dataDir, 'copy');
export function copyInputs(dataDir) {
  const here = path.dirname(new URL(import.meta.url).pathname);
  const r = spawnSync(process.execPath, [path.join(here, 'gen_copy.mjs'), dataDir], { stdio: 'inherit' });
  if (r.status !== 0) throw new Error('gen_copy.mjs failed');
  return path.join(copyDir(dataDir), 'part_*.csv');
}

// ---------------------------------------------------------------- versions and contracts
// SorvaN only (no peer has a version store or data contracts): the frame of
// t.parquet written as a version and read back, and validated against five
// rules that every row passes.
WORKLOADS.push('version_roundtrip', 'validate_contract');
export const CONTRACT_JSON = JSON.stringify({
  source: 'bench',
  columns: {
    id: { nullable: false, min: 0 },
    x: { min: 0, max: 100 },
    v: { min: 0, max: 1000 },
    k: { min: 0, max: 99999 },
    s: { nullable: false, max_length: 12 },
  },
});
ENGINES_OF.version_roundtrip = ['sorvan'];
ENGINES_OF.validate_contract = ['sorvan'];
