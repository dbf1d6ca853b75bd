// Shared pieces of the per-engine workload scripts: the workload list, the
// sample positions, the SQL text and the timing loop.
import fs from 'node:fs';

export const WORKLOADS = [
  'csv_load', 'filter', 'sort_f64', 'sort_i64', 'groupby_i64', 'groupby_utf8',
  'join', 'sql', 'roundtrip', 'parquet_load',
  'str_len', 'str_upper', 'str_lower_utf8', 'str_trim', 'str_contains', 'str_replace',
  'date_add', 'date_extract', 'date_format', 'decimal_sum',
  // lazy scans
  'lazy_srvn', 'lazy_csv_limit',
];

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
// result and `w.release(out)` frees; only run() is timed.
export async function measure(w, reps) {
  if (w.prepare) await w.prepare();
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
