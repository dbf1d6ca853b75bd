// SorvaN workloads through the Node.js addon (every call below is one export
// of the C interface). Run by run.mjs: node engine_sorvan.mjs <workload> <dataDir> <reps> <tmpDir>
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { CONTAINS_TEXT, CSV_COLUMNS, LAZY_COLUMNS, LAZY_CUT, LAZY_LIMIT, DATE_PATTERN, FILTER_CUT, GROUP_SQL, main, REPLACE_FROM, REPLACE_TO, roundtripWorkload, samplePositions, SQL_TEXT, tsText } from './harness.mjs';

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
function groups(frame) {
  const out = {};
  for (const [key, s, m] of JSON.parse(sv.toJsonArrays(frame))) out[key] = [s, m];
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
  // lazy scans
  lazy_srvn: (ctx) => {
    const file = path.join(ctx.dataDir, 't.srvn');
    const full = [];
    return {
      prepare: () => writeSrvnOnce(ctx, file),
      run: () => sv.LazyFrameWrapper.scanSrvn(file).filter('x', 'gt', LAZY_CUT).select(LAZY_COLUMNS).collect(),
      check: (df) => {
        // The eager road for comparison: load every column, then filter and select.
        for (let i = 0; i < 3; ++i) {
          const t0 = process.hrtime.bigint();
          const all = sv.readSrvn(file);
          const q = sv.sqlQuery(all, `SELECT ${LAZY_COLUMNS.join(', ')} FROM t WHERE x > ${LAZY_CUT}`);
          full.push(Number(process.hrtime.bigint() - t0) / 1e6);
          all.free();
          q.free();
        }
        return { rows: df.rowCount, sum_id: df.sum('id'), sum_v: df.sum('v') };
      },
      release: free,
      extra: () => ({ full_load_filter_select_ms: +[...full].sort((a, b) => a - b)[1].toFixed(2) }),
    };
  },
  lazy_csv_limit: (ctx) => ({
    run: () => sv.LazyFrameWrapper.scanCsv(path.join(ctx.dataDir, 't.csv'), 44, true)
      .filter('x', 'gt', LAZY_CUT).limit(LAZY_LIMIT).collect(),
    check: (df) => ({ rows: df.rowCount, ids: JSON.parse(df.toJson(LAZY_LIMIT)).map((r) => r.id) }),
    release: free,
  }),
};

// t.parquet as an SRVN file next to it, written once per data set.
function writeSrvnOnce(ctx, file) {
  const src = path.join(ctx.dataDir, 't.parquet');
  if (fs.existsSync(file) && fs.statSync(file).mtimeMs >= fs.statSync(src).mtimeMs) return;
  const t = sv.readParquet(src);
  t.toSrvn(file + '.tmp');
  t.free();
  fs.renameSync(file + '.tmp', file);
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

await main(workloads);
