// Benchmark driver: generates the data, runs every workload with every engine
// (each measurement in its own child process), checks that the engines agree,
// and writes results/latest.md and results/latest.json.
//
//   node run.mjs [--size N] [--rows R] [--runs K] [--only w1,w2] [--engines e1,e2] [--out DIR]
//   node run.mjs --sizes 1,10,30 [...]   # one run per size (millions of rows), then
//                                        # results/scaling.json, scaling.md and scaling.svg:
//                                        # every workload (--only picks some), the C-interface
//                                        # Parquet load (8c) and the encrypted round trip (21)
//                                        # included
//
// The run fails when engines disagree or an engine fails. With --strict it
// also fails when a workload misses its ratio goal (SorvaN / best peer,
// RATIO_GOAL) or SorvaN's peak RSS is above the lowest peer's.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ENGINES_OF, RATIO_GOAL, WORKLOADS } from './harness.mjs';
import { writeScaling } from './scaling.mjs';

const HERE = path.dirname(new URL(import.meta.url).pathname);
const ROOT = path.resolve(HERE, '..');

function parseArgs(argv) {
  const o = { size: 1, rows: 0, sizes: null, runs: 5, only: null, strict: false, engines: ['sorvan', 'duckdb', 'polars'], out: path.join(HERE, 'results') };
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    const val = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--size') o.size = Number(String(val()).replace(/x$/i, ''));
    else if (a === '--rows') o.rows = Number(val());
    else if (a === '--sizes') o.sizes = val().split(',').map((x) => Number(x.replace(/m$/i, '')));
    else if (a === '--strict') o.strict = true;
    else if (a === '--runs') o.runs = Number(val());
    else if (a === '--only') o.only = val().split(',');
    else if (a === '--engines') o.engines = val().split(',');
    else if (a === '--out') o.out = path.resolve(val());
    else throw new Error(`unknown argument: ${a}`);
  }
  if (!(o.size > 0) || !(o.runs >= 1) || o.rows < 0) throw new Error('bad --size, --rows or --runs');
  if (o.sizes && (!o.sizes.length || o.sizes.some((x) => !(x > 0)))) throw new Error('bad --sizes (millions of rows, e.g. 1,10,30)');
  return o;
}

const opt = parseArgs(process.argv.slice(2));
const SIZES = opt.sizes ? opt.sizes.map((m) => Math.round(m * 1_000_000)) : [opt.rows || Math.round(10_000_000 * opt.size)];

const TITLES = {
  csv_load: ['1', 'CSV load (Int64, Float64, Utf8, Boolean, Timestamp)'],
  filter: ['2', `Filter x > 90 (~10% kept), then row count`],
  sort_f64: ['3a', 'Sort frame by Float64 column'],
  sort_i64: ['3b', 'Sort frame by Int64 column'],
  groupby_i64: ['4a', 'Group-by 100,000 Int64 keys, SUM + MEAN'],
  groupby_utf8: ['4b', 'Group-by 100,000 Utf8 keys, SUM + MEAN'],
  join: ['5', 'Hash join N x N/10 on Int64 key'],
  sql: ['6', 'SQL filter + group-by + order + limit 100'],
  roundtrip: ['7', 'Columnar file write + read (SRVN vs Parquet)'],
  parquet_load: ['8', 'Parquet load (DuckDB-written, 6 cols, snappy, dict strings)'],
  str_len: ['9a', 'String length (ASCII), then total'],
  str_upper: ['9b', 'Upper case (ASCII)'],
  str_lower_utf8: ['9c', 'Lower case (non-ASCII text)'],
  str_trim: ['9d', 'Trim white space (ASCII)'],
  str_contains: ['9e', 'Contains a substring (ASCII), then count'],
  str_replace: ['9f', 'Replace a substring (ASCII)'],
  date_add: ['10a', 'Date + 1 day'],
  date_extract: ['10b', 'Year of a Timestamp, then total'],
  date_format: ['10c', 'Format a Timestamp as %Y/%m/%d'],
  decimal_sum: ['11', 'Float64 to Decimal(2), then exact sum'],
  // linear algebra, nested JSON, distinct values
  matmul: ['14', 'Matrix product of two 1,000 x 1,000 frames'],
  explode: ['15a', 'Explode a JSON array column (at most 1,000,000 rows)'],
  unnest: ['15b', 'Unnest a JSON object column (at most 1,000,000 objects of ~100 bytes)'],
  json_extract: ['15c', 'Extract user.name from JSON objects (at most 1,000,000)'],
  value_counts: ['16', 'Value counts of a Utf8 column (100,000 distinct)'],
  rank: ['12a', 'Rank of a Float64 column (ties share the lowest rank)'],
  lag: ['12b', 'Lag by 1 row with fill value'],
  rolling_mean: ['12c', 'Rolling mean over 10 rows'],
  ffill: ['12d', 'Forward fill of a Float64 column with NULL runs'],
  pivot: ['13', 'Pivot 1,000 index x 100 column keys, SUM'],
  // spill family
  external_sort: ['17a', 'External sort by Int64, ten runs (1,000,000 rows at 10 M; peers: in-memory sort)'],
  spill_roundtrip: ['17b', 'Uncompressed spill write + read (SorvaN spill file, Arrow IPC, Parquet)'],
  groupby_file: ['17c', 'Group-by 100,000 Int64 keys straight from a file (SorvaN: streamed SRVN)'],
  // lazy scans
  lazy_srvn: ['18a', 'Lazy scan, x > 99 (~1%), 2 of 8 columns (SRVN; peers: Parquet)'],
  lazy_csv_limit: ['18b', 'Lazy CSV scan, x > 99, limit 100'],
};
// Ingest family.
TITLES.vasta_copy = ['19', 'Copy 8 CSV files (about 100 bytes a row) into one columnar file (SRVN vs Parquet)'];
// Versions and contracts (SorvaN only: the peers are not run).
TITLES.version_roundtrip = ['20a', 'Version write + read of the frame (SorvaN only)'];
TITLES.validate_contract = ['20b', 'Data contract, five rules, no row fails (SorvaN only)'];

const name = { sorvan: 'SorvaN', duckdb: 'DuckDB', polars: 'Polars' };

// Deep comparison: numbers within 1e-9 relative (exact for small integers in
// practice), everything else exactly. Returns the first difference or null.
function differ(a, b, where = '') {
  if (typeof a === 'number' && typeof b === 'number') {
    const tol = 1e-9 * Math.max(Math.abs(a), Math.abs(b));
    return Math.abs(a - b) <= tol || (Number.isNaN(a) && Number.isNaN(b)) ? null : `${where}: ${a} vs ${b}`;
  }
  if (Array.isArray(a) && Array.isArray(b)) {
    if (a.length !== b.length) return `${where}: length ${a.length} vs ${b.length}`;
    for (let i = 0; i < a.length; ++i) {
      const d = differ(a[i], b[i], `${where}[${i}]`);
      if (d) return d;
    }
    return null;
  }
  if (a && b && typeof a === 'object' && typeof b === 'object') {
    const ka = Object.keys(a), kb = Object.keys(b);
    if (ka.length !== kb.length) return `${where}: ${ka.length} keys vs ${kb.length}`;
    for (const k of ka) {
      if (!(k in b)) return `${where}.${k}: missing`;
      const d = differ(a[k], b[k], `${where}.${k}`);
      if (d) return d;
    }
    return null;
  }
  return a === b ? null : `${where}: ${JSON.stringify(a)} vs ${JSON.stringify(b)}`;
}

// A peer whose peak RSS at the previous (smaller) size, grown in proportion
// to the rows, would not fit in 85% of this machine's memory is not run at
// this size: the reason, or null.
function wouldNotFit(prev, workload, engine, rows) {
  const before = prev?.results.find((r) => r.workload === workload)?.engines[engine];
  if (!before || before.error || before.skipped || !before.peak_rss_kb) return null;
  const needGb = (before.peak_rss_kb / 2 ** 20) * (rows / prev.rows);
  const haveGb = os.totalmem() / 2 ** 30;
  return needGb > 0.85 * haveGb ? `not run: would need about ${needGb.toFixed(0)} GB of ${haveGb.toFixed(0)} GB` : null;
}

// Runs one of the C benchmark programs, with its peak RSS when /usr/bin/time
// can tell it (spawnSync's result plus peak_rss_kb, null otherwise).
const TIME = fs.existsSync('/usr/bin/time') ? '/usr/bin/time' : null;
function spawnMeasured(exe, args) {
  if (!TIME) return { ...spawnSync(exe, args, { encoding: 'utf8' }), peak_rss_kb: null };
  const r = spawnSync(TIME, ['-f', '@@PEAK_RSS_KB %M', exe, ...args], { encoding: 'utf8' });
  const m = /@@PEAK_RSS_KB (\d+)\s*$/.exec(r.stderr || '');
  return { ...r, stderr: m ? r.stderr.slice(0, m.index) : r.stderr, peak_rss_kb: m ? Number(m[1]) : null };
}

// ---------------------------------------------------------------- one size
// Generates the data of one size, runs every chosen workload with every
// engine and returns the measurements (nothing is written here).
function runSize(ROWS, prev) {
  const dataDir = path.join(HERE, 'data', String(ROWS));
  const tmpDir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvan-bench-'));
  console.log(`SorvaN benchmark: ${ROWS.toLocaleString('en-US')} rows, median of ${opt.runs} runs after a warm-up`);
  const gen = spawnSync(process.execPath, [path.join(HERE, 'gen.mjs'), dataDir, String(ROWS)], { stdio: 'inherit' });
  if (gen.status !== 0) {
    console.error('data generation failed');
    process.exit(1);
  }

  function runOne(engine, workload) {
    const r = spawnSync(process.execPath, ['--max-old-space-size=8192', path.join(HERE, `engine_${engine}.mjs`), workload, dataDir, String(opt.runs), tmpDir], {
      encoding: 'utf8',
      maxBuffer: 1 << 28,
      env: process.env,
    });
    const m = /\n@@RESULT (.*)\n/.exec(r.stdout || '');
    if (r.status !== 0 || !m) {
      return { error: `exit ${r.status ?? r.signal}: ${(r.stderr || '').trim().split('\n').slice(-5).join(' | ')}` };
    }
    return JSON.parse(m[1]);
  }

  const load0 = os.loadavg();
  const started = Date.now();
  const results = [];
  let failures = 0;
  for (const w of WORKLOADS) {
    if (opt.only && !opt.only.includes(w)) continue;
    const entry = { workload: w, id: TITLES[w][0], title: TITLES[w][1], rows: ROWS, engines: {}, agree: true, problems: [] };
    const engines = opt.engines.filter((e) => !ENGINES_OF[w] || ENGINES_OF[w].includes(e));
    for (const e of engines) {
      process.stdout.write(`  ${TITLES[w][0].padEnd(3)} ${w.padEnd(13)} ${e.padEnd(7)} `);
      const skip = e === 'sorvan' ? null : wouldNotFit(prev, w, e, ROWS);
      if (skip) {
        entry.engines[e] = { skipped: skip };
        console.log(skip);
        continue;
      }
      const t0 = Date.now();
      const r = runOne(e, w);
      entry.engines[e] = r;
      if (r.error) {
        entry.problems.push(`${e} failed: ${r.error}`);
        console.log(`FAILED ${r.error}`);
      } else {
        console.log(`${r.median_ms.toFixed(1).padStart(10)} ms   peak RSS ${(r.peak_rss_kb / 1024).toFixed(0)} MB   (${((Date.now() - t0) / 1000).toFixed(0)} s)`);
      }
    }
    const ref = entry.engines.sorvan;
    for (const e of engines) {
      if (e === 'sorvan' || !ref || ref.error || entry.engines[e].error || entry.engines[e].skipped) continue;
      const d = differ(ref.result, entry.engines[e].result, 'result');
      if (d) entry.problems.push(`sorvan and ${e} disagree: ${d}`);
    }
    if (entry.problems.length) {
      entry.agree = false;
      ++failures;
      for (const p of entry.problems) console.error(`  !! ${w}: ${p}`);
    }
    const peers = engines.filter((e) => e !== 'sorvan' && !entry.engines[e].error && !entry.engines[e].skipped);
    const best = peers.reduce((b, e) => (!b || entry.engines[e].median_ms < entry.engines[b].median_ms ? e : b), null);
    entry.best_peer = best;
    entry.ratio = ref && !ref.error && best ? ref.median_ms / entry.engines[best].median_ms : null;
    // Memory: SorvaN's peak RSS against the lowest peer's.
    const lean = peers.reduce((b, e) => (!b || entry.engines[e].peak_rss_kb < entry.engines[b].peak_rss_kb ? e : b), null);
    entry.leanest_peer = lean;
    entry.rss_ratio = ref && !ref.error && lean ? ref.peak_rss_kb / entry.engines[lean].peak_rss_kb : null;
    if (opt.strict && entry.ratio !== null && entry.ratio > RATIO_GOAL) {
      entry.problems.push(`ratio ${entry.ratio.toFixed(2)} above the goal ${RATIO_GOAL}`);
      ++failures;
    }
    if (opt.strict && entry.rss_ratio !== null && entry.rss_ratio > 1) {
      entry.problems.push(`peak RSS ${entry.rss_ratio.toFixed(2)} x the lowest peer's`);
      ++failures;
    }
    results.push(entry);
  }
  // The same Parquet file straight through the C interface (bench_parquet_load:
  // best of 3 loads, then the SRVN-to-Parquet export of the loaded frame).
  let cInterface = null;
  if ((!opt.only || opt.only.includes('parquet_load')) && opt.engines.includes('sorvan') && process.env.SORVAN_NAPI_PATH) {
    const exe = path.join(path.dirname(process.env.SORVAN_NAPI_PATH), 'bench', 'bench_parquet_load');
    if (fs.existsSync(exe)) {
      const r = spawnMeasured(exe, [String(ROWS), path.join(dataDir, 'p8.parquet')]);
      const load = /parquet load: .*best of 3 ([\d.]+) s: ([\d.]+) MB\/s/.exec(r.stdout || '');
      const exp = /srvn export: .*best of 3 ([\d.]+) s: ([\d.]+) MB\/s/.exec(r.stdout || '');
      if (r.status === 0 && load) {
        cInterface = { parquet_load_best_ms: +(load[1] * 1000).toFixed(1), parquet_load_mb_s: +load[2],
                       srvn_to_parquet_export_best_ms: exp ? +(exp[1] * 1000).toFixed(1) : null, srvn_to_parquet_export_mb_s: exp ? +exp[2] : null,
                       peak_rss_kb: r.peak_rss_kb };
        console.log(`  8   parquet_load  C interface (bench_parquet_load) best of 3: ${cInterface.parquet_load_best_ms} ms`);
      } else {
        console.error(`  bench_parquet_load failed: ${(r.stderr || '').trim()}`);
      }
    }
  }
  // Encrypted SRVN write + read (SorvaN only: no peer writes this format), all
  // columns sealed, through the engine directly (bench_encrypted_roundtrip).
  let encrypted = null;
  if ((!opt.only || opt.only.includes('encrypted_roundtrip')) && opt.engines.includes('sorvan') && process.env.SORVAN_NAPI_PATH) {
    const exe = path.join(path.dirname(process.env.SORVAN_NAPI_PATH), 'bench', 'bench_encrypted_roundtrip');
    if (fs.existsSync(exe)) {
      const r = spawnMeasured(exe, [String(ROWS), tmpDir]);
      const m = /@@ENCRYPTED (.*)\n/.exec(r.stdout || '');
      if (r.status === 0 && m) {
        encrypted = { ...JSON.parse(m[1]), peak_rss_kb: r.peak_rss_kb };
        // Sealing and opening in memory under a fixed key: the rate beyond the key derivation.
        encrypted.seal_mb_s = +(encrypted.frame_mb / encrypted.seal_in_memory_s).toFixed(0);
        encrypted.open_mb_s = +(encrypted.frame_mb / encrypted.open_in_memory_s).toFixed(0);
        console.log(`  12  encrypted_roundtrip sorvan write ${encrypted.write_best_s} s, read ${encrypted.read_best_s} s (Argon2id ${encrypted.argon2id_s} s each)`);
      } else {
        console.error(`  bench_encrypted_roundtrip failed: ${(r.stderr || '').trim()}`);
        ++failures;
      }
    }
  }
  const load1 = os.loadavg();
  const elapsed = (Date.now() - started) / 1000;
  fs.rmSync(tmpDir, { recursive: true, force: true });
  return { rows: ROWS, dataDir, results, cInterface, encrypted, failures, load0, load1, elapsed };
}

// ---------------------------------------------------------------- report
const versions = (() => {
  const v = {};
  for (const [name, pkg] of [['duckdb', '@duckdb/node-api'], ['polars', 'nodejs-polars']]) {
    try { v[name] = JSON.parse(fs.readFileSync(path.join(HERE, 'node_modules', pkg, 'package.json'), 'utf8')).version; } catch { v[name] = '?'; }
  }
  const g = spawnSync('git', ['-C', ROOT, 'rev-parse', '--short', 'HEAD'], { encoding: 'utf8' });
  v.sorvan = `git ${(g.stdout || '?').trim()}`;
  v.node = process.version;
  return v;
})();

// The JSON record of one size's run.
function runJson(run) {
  const { results, cInterface, encrypted, failures, load0, load1, elapsed } = run;
  const machine = {
    cpu: os.cpus()[0]?.model ?? '?',
    cores: os.cpus().length,
    memory_gb: Math.round(os.totalmem() / 2 ** 30),
    load_average_start: load0.map((x) => +x.toFixed(2)),
    load_average_end: load1.map((x) => +x.toFixed(2)),
  };
  return {
    date: new Date().toISOString(), rows: run.rows, runs: opt.runs, elapsed_s: +elapsed.toFixed(1), versions, machine,
    all_agree: results.every((r) => r.agree),
    failures,
    ratio_goal: RATIO_GOAL,
    c_interface: cInterface,
    encrypted_roundtrip: encrypted,
    workloads: results.map((r) => ({
      id: r.id, workload: r.workload, title: r.title, rows: r.rows, agree: r.agree, problems: r.problems,
      best_peer: r.best_peer, ratio_sorvan_to_best_peer: r.ratio && +r.ratio.toFixed(3),
      meets_ratio_goal: r.ratio === null ? null : r.ratio <= RATIO_GOAL,
      leanest_peer: r.leanest_peer, peak_rss_sorvan_to_lowest_peer: r.rss_ratio && +r.rss_ratio.toFixed(3),
      engines: Object.fromEntries(Object.entries(r.engines).map(([e, x]) => [e, x.error ? { error: x.error } : x.skipped ? { skipped: x.skipped } : {
        median_ms: +x.median_ms.toFixed(2), times_ms: x.times_ms.map((t) => +t.toFixed(2)), peak_rss_mb: +(x.peak_rss_kb / 1024).toFixed(1),
        ...(x.extra || {}),
      }])),
    })),
  };
}

// A size's record for the growth tables: its workloads plus, as SorvaN-only
// rows, the Parquet load through the C interface (8c, best of 3) and the
// encrypted SRVN write + read (21, best of 3 each), when they ran.
function withProgramRows(json) {
  const one = (id, workload, title, ms, rssKb) => ({
    id, workload, title, rows: json.rows, agree: true, problems: [], best_peer: null, ratio_sorvan_to_best_peer: null,
    meets_ratio_goal: null, leanest_peer: null, peak_rss_sorvan_to_lowest_peer: null,
    engines: { sorvan: { median_ms: +ms.toFixed(2), times_ms: [+ms.toFixed(2)], peak_rss_mb: rssKb ? +(rssKb / 1024).toFixed(1) : 0 } },
  });
  const extra = [];
  const c = json.c_interface;
  if (c && typeof c.parquet_load_best_ms === 'number')
    extra.push(one('8c', 'parquet_load_c', 'Parquet load through the C interface (bench_parquet_load, best of 3)', c.parquet_load_best_ms, c.peak_rss_kb));
  const e = json.encrypted_roundtrip;
  if (e && typeof e.write_best_s === 'number' && typeof e.read_best_s === 'number')
    extra.push(one('21', 'encrypted_roundtrip', 'Encrypted SRVN write + read, every column sealed (best of 3 each, SorvaN only)',
      (e.write_best_s + e.read_best_s) * 1000, e.peak_rss_kb));
  return { ...json, workloads: [...json.workloads, ...extra] };
}

// results/latest.json and latest.md of a one-size run; returns the lines.
function writeLatest(run, json) {
  const { rows: ROWS, dataDir, results, cInterface, encrypted } = run;
  const { machine, elapsed_s: elapsed } = json;
  fs.mkdirSync(opt.out, { recursive: true });
  fs.writeFileSync(path.join(opt.out, 'latest.json'), JSON.stringify(json, null, 2) + '\n');

  const ms = (x) => (x === undefined ? '-' : x.skipped ? 'not run' : x && !x.error ? (x.median_ms >= 1000 ? `${(x.median_ms / 1000).toFixed(2)} s` : `${x.median_ms.toFixed(1)} ms`) : 'failed');
  const mb = (x) => (x && !x.error && !x.skipped ? `${(x.peak_rss_kb / 1024).toFixed(0)}` : '-');
  const E = opt.engines;
  const lines = [];
  lines.push('# Benchmark results', '');
  lines.push(`${json.date} · ${ROWS.toLocaleString('en-US')} rows · median of ${opt.runs} runs after one warm-up · ${machine.cores} cores (${machine.cpu}), ${machine.memory_gb} GB`);
  lines.push(`Load average (1/5/15 min) at start ${machine.load_average_start.join(' / ')}, at end ${machine.load_average_end.join(' / ')}; the machine is shared, so absolute times carry noise.`);
  lines.push(`Versions: SorvaN ${versions.sorvan} (Node addon), DuckDB ${versions.duckdb} (@duckdb/node-api), Polars ${versions.polars} (nodejs-polars), Node ${versions.node}. Total run ${elapsed.toFixed(0)} s.`);
  lines.push('');
  lines.push(`| # | workload | rows | ${E.map((e) => name[e] ?? e).join(' | ')} | SorvaN / best peer | peak RSS MB (${E.map((e) => name[e] ?? e).join(' / ')}) | RSS SorvaN / lowest peer | agree |`);
  lines.push(`|---|---|---:|${E.map(() => '---:').join('|')}|---:|---:|---:|:---:|`);
  for (const r of results) {
    const ratio = r.ratio ? `${r.ratio.toFixed(2)} (vs ${name[r.best_peer]})` : '-';
    const rss = r.rss_ratio ? `${r.rss_ratio.toFixed(2)} (vs ${name[r.leanest_peer]})` : '-';
    lines.push(`| ${r.id} | ${r.title} | ${r.rows.toLocaleString('en-US')} | ${E.map((e) => ms(r.engines[e])).join(' | ')} | ${ratio} | ${E.map((e) => mb(r.engines[e])).join(' / ')} | ${rss} | ${r.agree ? 'yes' : '**NO**'} |`);
  }
  const withPeer = results.filter((r) => r.ratio !== null);
  const slow = withPeer.filter((r) => r.ratio > RATIO_GOAL);
  const heavy = results.filter((r) => r.rss_ratio !== null && r.rss_ratio > 1);
  lines.push('', `Goal SorvaN / best peer ≤ ${RATIO_GOAL}: met by ${withPeer.length - slow.length} of ${withPeer.length} workloads with a peer` +
    (slow.length ? `; missed by ${slow.map((r) => `${r.id} (${r.ratio.toFixed(2)})`).join(', ')}.` : '.') +
    ` Peak RSS at or below the lowest peer's: ${results.filter((r) => r.rss_ratio !== null).length - heavy.length} of ${results.filter((r) => r.rss_ratio !== null).length}` +
    (heavy.length ? `; above on ${heavy.map((r) => `${r.id} (${r.rss_ratio.toFixed(2)})`).join(', ')}.` : '.'));
  for (const r of results)
    for (const e of E)
      if (r.engines[e]?.skipped) lines.push('', `${name[e]} ${r.id} ${r.engines[e].skipped}.`);
  const rt = results.find((r) => r.workload === 'roundtrip');
  if (rt) {
    lines.push('', 'File sizes of workload 7: ' + E.filter((e) => rt.engines[e]?.extra).map((e) => `${name[e]} ${rt.engines[e].extra.format} ${(rt.engines[e].extra.file_bytes / 2 ** 20).toFixed(1)} MB`).join(', ') + '.');
  }
  const pq = results.find((r) => r.workload === 'parquet_load');
  if (pq && pq.engines.sorvan && !pq.engines.sorvan.error) {
    const bytes = fs.statSync(path.join(dataDir, 'p8.parquet')).size;
    lines.push('', 'Workload 8 throughput (file bytes): ' + E.filter((e) => pq.engines[e] && !pq.engines[e].error && !pq.engines[e].skipped).map((e) => `${name[e]} ${(bytes / 2 ** 20 / (pq.engines[e].median_ms / 1000)).toFixed(0)} MB/s`).join(', ') + ` (file ${(bytes / 2 ** 20).toFixed(0)} MB).`);
  }
  if (cInterface) {
    lines.push('', `Workload 8 through the C interface directly (bench_parquet_load, best of 3): ${ms({ median_ms: cInterface.parquet_load_best_ms })}` +
      ` (${cInterface.parquet_load_mb_s} MB/s); export of the loaded frame as SRVN to Parquet: ${ms({ median_ms: cInterface.srvn_to_parquet_export_best_ms })}` +
      ` (${cInterface.srvn_to_parquet_export_mb_s} MB/s of SRVN bytes).`);
  }
  if (encrypted) {
    lines.push('', `Workload 21, encrypted SRVN write + read of ${encrypted.rows.toLocaleString('en-US')} rows (${encrypted.frame_mb} MB, every column sealed, best of 3, SorvaN only):` +
      ` write ${encrypted.write_best_s} s, read ${encrypted.read_best_s} s, each including one Argon2id key derivation of ${encrypted.argon2id_s} s;` +
      ` beyond the key (in memory, fixed key) ${encrypted.seal_mb_s} MB/s sealed, ${encrypted.open_mb_s} MB/s opened; AES-256-GCM on one thread ${encrypted.aes_gcm_one_thread_mb_s} MB/s.`);
  }
  const gf = results.find((r) => r.workload === 'groupby_file')?.engines.sorvan?.extra;
  if (gf?.stream_rows_per_s) {
    const mrows = (x) => `${(x / 1e6).toFixed(1)} M rows/s`;
    lines.push('', `Workload 17c, the streamed group-by of the SRVN file (SorvaN, median of 3): by k ${mrows(gf.stream_rows_per_s)}` +
      (gf.stream_two_keys_rows_per_s ? `, by (k, b) ${mrows(gf.stream_two_keys_rows_per_s)}, by the text key s ${mrows(gf.stream_text_key_rows_per_s)}` : '') +
      `; the whole-file load followed by the in-memory group-by ${ms({ median_ms: gf.load_and_groupby_ms })}.`);
  }
  // linear algebra, nested JSON, distinct values: JSON text throughput.
  for (const r of results.filter((x) => ['explode', 'unnest', 'json_extract'].includes(x.workload))) {
    const bytes = r.engines.sorvan?.extra?.json_bytes;
    if (!bytes) continue;
    lines.push('', `Workload ${r.id} throughput (JSON text bytes): ` + E.filter((e) => r.engines[e] && !r.engines[e].error && !r.engines[e].skipped)
      .map((e) => `${name[e]} ${(bytes / 2 ** 20 / (r.engines[e].median_ms / 1000)).toFixed(0)} MB/s`).join(', ') +
      ` (${(bytes / 2 ** 20).toFixed(0)} MB).`);
  }
  const bad = results.filter((r) => r.problems.length);
  if (bad.length) {
    lines.push('', '## Disagreements / failures', '');
    for (const r of bad) for (const p of r.problems) lines.push(`- ${r.id} ${r.workload}: ${p}`);
  }
  fs.writeFileSync(path.join(opt.out, 'latest.md'), lines.join('\n') + '\n');
  return lines;
}

// ---------------------------------------------------------------- main
const runs = [];
let failures = 0;
for (const rows of SIZES) {
  const run = runSize(rows, runs.at(-1));
  runs.push(run);
  failures += run.failures;
}
if (runs.length === 1) {
  const lines = writeLatest(runs[0], runJson(runs[0]));
  console.log('\n' + lines.join('\n'));
} else {
  const lines = writeScaling(opt.out, runs.map((r) => withProgramRows(runJson(r))));
  console.log('\n' + lines.join('\n'));
  // The standing size of a one-size run, when the growth run measured it,
  // also gives results/latest.md and latest.json: one run, one set of figures.
  const standing = runs.find((r) => r.rows === 10_000_000);
  if (standing) writeLatest(standing, runJson(standing));
}
if (failures) {
  console.error(`\nFAILED: ${failures} workload(s) disagree, failed${opt.strict ? ' or missed a goal' : ''} (see above)`);
  process.exit(1);
}
