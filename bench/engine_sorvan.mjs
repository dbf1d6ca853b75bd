// SorvaN workloads through the Node.js addon (every call below is one export
// of the C interface). Run by run.mjs: node engine_sorvan.mjs <workload> <dataDir> <reps> <tmpDir>
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { CONTAINS_TEXT, CSV_COLUMNS, JSON_PATH, MATRIX_SIDE, matrixCell, DATE_PATTERN, FILTER_CUT, GROUP_SQL, main, REPLACE_FROM, REPLACE_TO, roundtripWorkload, samplePositions, SQL_TEXT, tsText } from './harness.mjs';
import { COPY_COLUMNS, COPY_TYPES, copyInputs } from './harness.mjs';
import { PIVOT_KEYS, ROLLING_WINDOW } from './harness.mjs';
import { externalSortChunk } from './harness.mjs';
import { CONTRACT_JSON } from './harness.mjs';
import { LAZY_COLUMNS, LAZY_CUT, LAZY_LIMIT } from './harness.mjs';

const require = createRequire(import.meta.url);
const sv = require(process.env.SORVAN_ADDON_DIR || path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'sorvan_napi'));

const CSV_SCHEMA = JSON.stringify({
  column_names: CSV_COLUMNS,
  column_types: ['Int64', 'Float64', 'Utf8', 'Boolean', 'Timestamp'],
});

function rowAt(df, pos) {
  return JSON.parse(df.toJsonRange(pos, 1))[0];
}
function sample(df, cols) {
  return samplePositions(df.rowCount).map((p) => {
    const r = rowAt(df, p);
    return cols.map((c) => (c === 'ts' ? tsText(r[c]) : r[c]));
  });
}
// The cells of one column at the sample positions, as the JSON rows give them.
function rawSample(df, col) {
  return samplePositions(df.rowCount).map((p) => [rowAt(df, p)[col]]);
}
function nTrue(df, col) {
  return df.sum(col);  // Boolean sum counts the true rows
}
// key -> [sum, mean] of a group-by result (key, sum, mean columns). Read in
// pieces of rows: one JSON text of every group, parsed whole, would sit in
// the heap beside the object built from it (the peers' checks read columns),
// and the process's peak RSS would measure the check instead of the workload.
const GROUP_PIECE_ROWS = 16384;
function groups(frame) {
  const [key, sum, mean] = frame.columnNames();
  const out = {};
  for (let at = 0; at < frame.rowCount; at += GROUP_PIECE_ROWS) {
    const rows = JSON.parse(frame.toJsonRange(at, Math.min(GROUP_PIECE_ROWS, frame.rowCount - at)));
    for (const r of rows) out[r[key]] = [r[sum], r[mean]];
  }
  return out;
}
const free = (df) => df && df.free();

function loadT(ctx) {
  return sv.readParquet(path.join(ctx.dataDir, 't.parquet'));
}

const workloads = {
  csv_load: (ctx) => ({
    run: () => sv.readCsv(path.join(ctx.dataDir, 't.csv'), CSV_SCHEMA),
    check: (df) => ({ rows: df.rowCount, sum_id: df.sum('id'), sum_x: df.sum('x'), n_true: nTrue(df, 'b'),
                      sample: sample(df, CSV_COLUMNS) }),
    release: free,
  }),
  filter: (ctx) => {
    let t;
    return {
      prepare: () => { t = loadT(ctx); },
      run: () => {
        const mask = t.gt('x', FILTER_CUT);
        const f = t.filter(mask, 'filter_mask');
        mask.free();
        return { f, rows: f.rowCount };
      },
      check: ({ f, rows }) => ({ rows, sum_id: f.sum('id') }),
      release: ({ f }) => free(f),
    };
  },
  sort_f64: (ctx) => sortWorkload(ctx, 'x', ['x']),
  sort_i64: (ctx) => sortWorkload(ctx, 'r', ['r', 'id', 'x']),
  groupby_i64: (ctx) => groupWorkload(ctx, 'k'),
  groupby_utf8: (ctx) => groupWorkload(ctx, 's'),
  join: (ctx) => {
    let l, r;
    return {
      prepare: () => {
        l = sv.readParquet(path.join(ctx.dataDir, 'join_left.parquet'));
        r = sv.readParquet(path.join(ctx.dataDir, 'join_right.parquet'));
      },
      run: () => l.join(r, 'fk', 'dk'),
      check: (j) => ({ rows: j.rowCount, sum_id: j.sum('id'), sum_w: j.sum('w'), sum_x: j.sum('x') }),
      release: free,
    };
  },
  sql: (ctx) => {
    let t;
    return {
      prepare: () => { t = loadT(ctx); },
      run: () => sv.sqlQuery(t, SQL_TEXT),
      check: (q) => ({ rows: q.rowCount, values: JSON.parse(sv.toJsonArrays(q)) }),
      release: free,
    };
  },
  roundtrip: (ctx) => {
    const file = path.join(ctx.tmpDir, 'sorvan_roundtrip.srvn');
    return roundtripWorkload(file, 'SRVN', {
      load: () => loadT(ctx),
      run: (t) => {
        t.toSrvn(file);
        return sv.readSrvn(file);
      },
      summary: (df) => ({ rows: df.rowCount, sum_id: df.sum('id'), sum_v: df.sum('v'), sample: sample(df, ['id', 'r', 'x', 's', 'b', 'ts']) }),
      release: free,
    });
  },
  parquet_load: (ctx) => ({
    run: () => sv.readParquet(path.join(ctx.dataDir, 'p8.parquet')),
    check: (df) => ({ rows: df.rowCount, sum_id: df.sum('id'), sum_x: df.sum('x'), sum_k: df.sum('k'), n_true: nTrue(df, 'b'),
                      sample: sample(df, ['id', 'x', 'c', 'b', 'ts', 'k']) }),
    release: free,
  }),
  str_len: (ctx) => fnWorkload(ctx, (t) => sv.strLen(t, 's'), (r) => ({ total: r.sum('s') })),
  str_upper: (ctx) => fnWorkload(ctx, (t) => sv.strUpper(t, 's'), (r) => ({ rows: r.rowCount, sample: rawSample(r, 's') })),
  str_lower_utf8: (ctx) => fnWorkload(ctx, (t) => sv.strLower(t, 'u'), (r) => ({ rows: r.rowCount, sample: rawSample(r, 'u') })),
  str_trim: (ctx) => fnWorkload(ctx, (t) => sv.strTrim(t, 'p'), (r) => ({ rows: r.rowCount, sample: rawSample(r, 'p') })),
  str_contains: (ctx) => fnWorkload(ctx, (t) => sv.strContains(t, 's', CONTAINS_TEXT), (r) => ({ n_true: nTrue(r, 's') })),
  str_replace: (ctx) => fnWorkload(ctx, (t) => sv.strReplace(t, 's', REPLACE_FROM, REPLACE_TO),
                                   (r) => ({ rows: r.rowCount, sample: rawSample(r, 's') })),
  date_add: (ctx) => fnWorkload(ctx, (t) => sv.dateAdd(t, 'd', 1), (r) => ({ rows: r.rowCount, sample: rawSample(r, 'd') })),
  date_extract: (ctx) => fnWorkload(ctx, (t) => sv.dateExtract(t, 'ts', 'year'), (r) => ({ total: r.sum('ts') })),
  date_format: (ctx) => fnWorkload(ctx, (t) => sv.dateFormat(t, 'ts', DATE_PATTERN),
                                   (r) => ({ rows: r.rowCount, sample: rawSample(r, 'ts') })),
  decimal_sum: (ctx) => {
    let t;
    return {
      prepare: () => { t = loadFn(ctx); },
      run: () => {
        const d = sv.decimalFromFloat(t, 'v', 2);
        const total = sv.decimalSum(d, 'v');
        d.free();
        return total;
      },
      check: (total) => ({ total }),
    };
  },
  // linear algebra, nested JSON, distinct values
  matmul: () => {
    let a;
    return {
      prepare: () => {
        const lines = [];
        for (let i = 0; i < MATRIX_SIDE; ++i) {
          const row = {};
          for (let j = 0; j < MATRIX_SIDE; ++j) row[`c${j}`] = matrixCell(i, j);
          lines.push(JSON.stringify(row).replace(/:(-?\d+)([,}])/g, ':$1.0$2'));
        }
        a = sv.fromJson(lines.join('\n') + '\n');
      },
      run: () => sv.matmul(a, a),
      check: (m) => {
        let total = 0;
        for (let j = 0; j < MATRIX_SIDE; ++j) total += m.sum(`c${j}`);
        return { rows: m.rowCount, total, first: rowAt(m, 0).c0, last: rowAt(m, MATRIX_SIDE - 1)[`c${MATRIX_SIDE - 1}`] };
      },
      release: free,
    };
  },
  // Only the exploded column, as the peer's query returns it (carrying the
  // other columns would measure their copy, not the JSON).
  explode: (ctx) => nestedWorkload(ctx, 'tags', (t) => sv.explode(t, 'tags'), (r) => ({ rows: r.rowCount, sample: rawSample(r, 'tags') }), true),
  unnest: (ctx) => nestedWorkload(ctx, 'j', (t) => sv.unnest(t, 'j'),
                                  (r) => ({ rows: r.rowCount, columns: r.columnNames(), sample: rawSample(r, 'j_user') })),
  json_extract: (ctx) => nestedWorkload(ctx, 'j', (t) => sv.jsonExtract(t, 'j', JSON_PATH),
                                        (r) => ({ rows: r.rowCount, sample: rawSample(r, 'j_' + JSON_PATH.replaceAll('.', '_')) })),
  value_counts: (ctx) => {
    let t;
    return {
      prepare: () => { t = loadT(ctx); },
      run: () => sv.valueCounts(t, 's'),
      check: (text) => {
        const pairs = Object.entries(JSON.parse(text));
        return { distinct: pairs.length, total: pairs.reduce((s, [, n]) => s + n, 0), top: pairs.slice(0, 20) };
      },
    };
  },
  // window functions, fills and pivot
  rank: (ctx) => winWorkload(ctx, (w) => sv.rank(w, 'x', true), (r) => winCheck(r, 'rank')),
  lag: (ctx) => winWorkload(ctx, (w) => sv.lag(w, 'x', 1, 0), (r) => winCheck(r, 'lag')),
  rolling_mean: (ctx) => winWorkload(ctx, (w) => sv.rollingMean(w, 'x', ROLLING_WINDOW), (r) => winCheck(r, 'rolling_mean')),
  ffill: (ctx) => winWorkload(ctx, (w) => sv.ffill(w, 'g'), (r) => winCheck(r, 'g')),
  pivot: (ctx) => winWorkload(ctx, (w) => sv.pivot(w, 'pi', 'pc', 'v', 'sum'), (p) => {
    const recs = JSON.parse(sv.toJsonRecords(p)).filter((o) => o.pi < 10).sort((a, b) => a.pi - b.pi);
    return { rows: p.rowCount, cols: p.columnNames().length, cells: recs.map((o) => [o.pi, ...PIVOT_KEYS.map((k) => o[k] ?? 0)]) };
  }),
  // lazy scans
  lazy_srvn: (ctx) => {
    const file = path.join(ctx.dataDir, 't.srvn');
    let eager = null;
    return {
      prepare: () => writeSrvnOnce(ctx, file),
      run: () => sv.LazyFrameWrapper.scanSrvn(file).filter('x', 'gt', LAZY_CUT).select(LAZY_COLUMNS).collect(),
      check: (df) => {
        const got = { rows: df.rowCount, sum_id: df.sum('id'), sum_v: df.sum('v') };
        // The eager road for comparison (load every column, then filter and
        // select), in a process of its own so that this one's peak RSS is the
        // lazy scan's; both roads must give the same rows.
        eager = cBench('bench_lazy_srvn', ['eager', file, '3', String(LAZY_CUT)]);
        if (eager.rows !== got.rows || eager.sum_id !== got.sum_id || Math.abs(eager.sum_v - got.sum_v) > 1e-9 * Math.abs(got.sum_v))
          throw new Error(`lazy and eager SRVN reads disagree: ${JSON.stringify(got)} vs ${JSON.stringify(eager)}`);
        return got;
      },
      release: free,
      extra: () => ({ full_load_filter_select_ms: eager ? +eager.median_ms.toFixed(2) : null,
                      full_load_filter_select_peak_rss_mb: eager ? +(eager.peak_rss_kb / 1024).toFixed(1) : null }),
    };
  },
  lazy_csv_limit: (ctx) => ({
    run: () => sv.LazyFrameWrapper.scanCsv(path.join(ctx.dataDir, 't.csv'), 44, true)
      .filter('x', 'gt', LAZY_CUT).limit(LAZY_LIMIT).collect(),
    check: (df) => ({ rows: df.rowCount, ids: JSON.parse(df.toJson(LAZY_LIMIT)).map((r) => r.id) }),
    release: free,
  }),
};


// t.parquet as an SRVN file next to it, written once per data set (in a
// process of its own: loading the Parquet file would count in this one's peak RSS).
function writeSrvnOnce(ctx, file) {
  const src = path.join(ctx.dataDir, 't.parquet');
  if (fs.existsSync(file) && fs.statSync(file).mtimeMs >= fs.statSync(src).mtimeMs) return;
  cBench('bench_groupby_srvn', ['prepare', src, file + '.tmp']);
  fs.renameSync(file + '.tmp', file);
}

// Runs one of the C++ bench programs next to the addon; its last output line
// as JSON (null when it prints none).
function cBench(name, args) {
  const exe = path.join(path.dirname(BENCH_EXE), name);
  const r = spawnSync(exe, args, { encoding: 'utf8', maxBuffer: 1 << 26 });
  if (r.status !== 0) throw new Error(`${name} ${args[0]} failed: ${r.stderr}`);
  const line = r.stdout.trim().split('\n').pop() || '';
  return line.startsWith('{') ? JSON.parse(line) : null;
}

// Versions and contracts.
workloads.version_roundtrip = (ctx) => {
  const store = path.join(ctx.tmpDir, 'sorvan_versions');
  let t;
  return {
    prepare: () => { t = loadT(ctx); },
    before: () => fs.rmSync(store, { recursive: true, force: true }),
    run: () => {
      sv.versionWrite(t, store, 'bench', 2);
      return sv.versionRead(store, 'latest');
    },
    check: (df) => ({ rows: df.rowCount, sum_id: df.sum('id'), sum_v: df.sum('v'), sample: sample(df, ['id', 'r', 'x', 's', 'b', 'ts']) }),
    release: free,
    extra: () => { fs.rmSync(store, { recursive: true, force: true }); return {}; },
  };
};
workloads.validate_contract = (ctx) => {
  let t;
  return {
    prepare: () => { t = loadT(ctx); },
    before: () => sv.clearQuarantine(),
    run: () => sv.validateContract(t, CONTRACT_JSON),
    check: (df) => ({ rows: df.rowCount, rejected: sv.contractViolationCount(), sum_id: df.sum('id') }),
    release: free,
  };
};

// ---------------------------------------------------------------- spill family
const BENCH_EXE = process.env.SORVAN_NAPI_PATH
  ? path.join(path.dirname(process.env.SORVAN_NAPI_PATH), 'bench', 'bench_groupby_srvn')
  : path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'build', 'bench', 'bench_groupby_srvn');

// The C driver of the streamed group-by runs GROUP BY k: SUM(v), MEAN(x), as
// FILE_GROUP_SQL asks the peers.
function groupBench(args) {
  const r = spawnSync(BENCH_EXE, args, { encoding: 'utf8', maxBuffer: 1 << 26 });
  if (r.status !== 0) throw new Error(`bench_groupby_srvn ${args[0]} failed: ${r.stderr}`);
  const line = r.stdout.trim().split('\n').pop() || '';
  return line.startsWith('{') ? JSON.parse(line) : null;
}

Object.assign(workloads, {
  external_sort: (ctx) => {
    let t;
    let inMemory = [];
    return {
      prepare: () => { t = loadT(ctx); },
      run: () => sv.externalSort(t, 'r', true, externalSortChunk(t.rowCount)),
      check: (o) => ({ rows: o.rowCount, sum_id: o.sum('id'), sample: sample(o, ['r', 'id', 'x']) }),
      release: free,
      // The in-memory sort of the same frame, for the ratio.
      extra: () => {
        for (let i = 0; i < 3; ++i) {
          const t0 = process.hrtime.bigint();
          const o = t.sortValues('r');
          inMemory.push(Number(process.hrtime.bigint() - t0) / 1e6);
          o.free();
        }
        inMemory.sort((a, b) => a - b);
        return { chunk_rows: externalSortChunk(t.rowCount), in_memory_sort_ms: +inMemory[1].toFixed(2) };
      },
    };
  },
  spill_roundtrip: (ctx) => {
    const file = path.join(ctx.tmpDir, 'sorvan_spill.sns');
    return roundtripWorkload(file, 'SorvaN spill file (uncompressed)', {
      load: () => loadT(ctx),
      run: (t) => {
        sv.spillToDisk(t, file);
        return sv.spillFromDisk(file);
      },
      summary: (df) => ({ rows: df.rowCount, sum_id: df.sum('id'), sum_v: df.sum('v'), sample: sample(df, ['id', 'r', 'x', 's', 'b', 'ts']) }),
      release: free,
    });
  },
  groupby_file: (ctx) => {
    const srvn = path.join(ctx.tmpDir, 'groupby_file.srvn');
    const out = path.join(ctx.tmpDir, 'groupby_file.json');
    return {
      prepare: () => { groupBench(['prepare', path.join(ctx.dataDir, 't.parquet'), srvn]); },
      // The streamed group-by of the file has no call in the Node module: the
      // C driver runs it in its own process (a warm-up, then the timed runs),
      // and its peak RSS is the workload's.
      timed: (reps) => {
        const stream = groupBench(['stream', srvn, out, String(reps + 1)]);
        const sums = JSON.parse(fs.readFileSync(out, 'utf8'));
        return { times_ms: stream.times_ms.slice(1), result: { groups: Object.keys(sums).length, sums },
                 peak_rss_kb: stream.peak_rss_kb };
      },
      // The whole-file load followed by the in-memory group-by, in a process
      // of its own, with its peak RSS.
      extra: () => {
        const stream = groupBench(['stream', srvn, out, '3']);
        const memory = groupBench(['memory', srvn, '3']);
        // The same file grouped by two keys (k, b) and by a text key (s).
        const twoKeys = groupBench(['stream', srvn, out, '3', '0', 'kb']);
        const textKey = groupBench(['stream', srvn, out, '3', '0', 's']);
        fs.rmSync(srvn, { force: true });
        fs.rmSync(out, { force: true });
        return {
          stream_ms: stream.median_ms, stream_rows_per_s: stream.rows_per_s, stream_peak_rss_mb: +(stream.peak_rss_kb / 1024).toFixed(1),
          load_and_groupby_ms: memory.median_ms, load_and_groupby_peak_rss_mb: +(memory.peak_rss_kb / 1024).toFixed(1),
          stream_two_keys_ms: twoKeys.median_ms, stream_two_keys_rows_per_s: twoKeys.rows_per_s,
          stream_text_key_ms: textKey.median_ms, stream_text_key_rows_per_s: textKey.rows_per_s,
        };
      },
    };
  },
});


// A window function on win.parquet: run(w) -> result frame, check(result).
function winWorkload(ctx, run, check) {
  let w;
  return {
    prepare: () => { w = sv.readParquet(path.join(ctx.dataDir, 'win.parquet')); },
    run: () => run(w),
    check,
    release: free,
  };
}
function winCheck(r, col) {
  return { rows: r.rowCount, total: r.sum(col), sample: rawSample(r, col) };
}

// A JSON column of nested.parquet: run(t) -> result frame, check(result);
// the extras give the bytes of JSON text read.
function nestedWorkload(ctx, column, run, check, onlyColumn = false) {
  let t;
  let bytes = 0;
  return {
    prepare: () => {
      t = sv.readParquet(path.join(ctx.dataDir, 'nested.parquet'));
      if (onlyColumn) {
        const all = t;
        t = sv.sqlQuery(all, `SELECT ${column} FROM t`);
        all.free();
      }
      const lens = sv.strLen(t, column);  // ASCII text: characters = bytes
      bytes = lens.sum(column);
      lens.free();
    },
    run: () => run(t),
    check,
    release: free,
    extra: () => ({ json_bytes: bytes }),
  };
}

// A column function on fn.parquet: run(t) -> result frame, check(result).
function fnWorkload(ctx, run, check) {
  let t;
  return {
    prepare: () => { t = sv.readParquet(path.join(ctx.dataDir, 'fn.parquet')); },
    run: () => run(t),
    check,
    release: free,
  };
}
const loadFn = (ctx) => sv.readParquet(path.join(ctx.dataDir, 'fn.parquet'));

function sortWorkload(ctx, key, cols) {
  let t;
  return {
    prepare: () => { t = loadT(ctx); },
    run: () => t.sortValues(key),
    check: (s) => ({ rows: s.rowCount, sum_id: s.sum('id'), sample: sample(s, cols) }),
    release: free,
  };
}

function groupWorkload(ctx, key) {
  let t;
  return {
    prepare: () => { t = loadT(ctx); },
    run: () => sv.sqlQuery(t, GROUP_SQL(key)),
    check: (g) => ({ groups: g.rowCount, sums: groups(g) }),
    release: free,
  };
}

// Ingest family: the matched CSV files copied into one SRVN file.
workloads.vasta_copy = (ctx) => {
  const out = path.join(ctx.tmpDir, 'sorvan_copy.srvn');
  const schema = JSON.stringify({ column_names: COPY_COLUMNS, column_types: COPY_TYPES });
  const options = JSON.stringify({ delimiter: 44, quote_char: 34, has_header: true, chunk_size: 16 << 20 });
  let pattern;
  let bytes = 0;
  return {
    prepare: () => { pattern = copyInputs(ctx.dataDir); },
    before: () => fs.rmSync(out, { force: true }),
    run: () => sv.vastaCopyV3(pattern, out, schema, options),
    check: (rows) => {
      bytes = fs.statSync(out).size;
      return { rows, sum_id: sv.columnSum(out, 'id'), sum_k: sv.columnSum(out, 'k') };
    },
    extra: () => { fs.rmSync(out, { force: true }); return { file_bytes: bytes, format: 'SRVN' }; },
  };
};

await main(workloads);
