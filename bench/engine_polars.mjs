// Polars workloads (nodejs-polars, eager DataFrame API, default thread pool).
// Run by run.mjs: node engine_polars.mjs <workload> <dataDir> <reps> <tmpDir>
import pl from 'nodejs-polars';
import fs from 'node:fs';
import path from 'node:path';
import { CONTAINS_TEXT, DATE_PATTERN, FILTER_CUT, main, num, REPLACE_FROM, REPLACE_TO, roundtripWorkload, samplePositions, SQL_TEXT } from './harness.mjs';
import { COPY_COLUMNS, COPY_TYPES, copyInputs } from './harness.mjs';
import { PIVOT_KEYS, ROLLING_WINDOW } from './harness.mjs';
import { LAZY_COLUMNS, LAZY_CUT, LAZY_LIMIT } from './harness.mjs';

const CSV_SCHEMA = { id: pl.Int64, x: pl.Float64, s: pl.Utf8, b: pl.Bool, ts: pl.Datetime('us') };

function sample(df, cols) {
  const idx = cols.map((c) => df.columns.indexOf(c));
  return samplePositions(df.height).map((p) => {
    const r = df.row(p);
    return idx.map((i, j) => (cols[j] === 'ts' ? r[i].getTime() / 1000 : num(r[i])));
  });
}
const colSum = (df, c) => num(df.getColumn(c).sum());
const nTrue = (df, c) => df.filter(pl.col(c)).height;
const loadT = (ctx) => pl.readParquet(path.join(ctx.dataDir, 't.parquet'));

const workloads = {
  csv_load: (ctx) => ({
    run: () => pl.readCSV(path.join(ctx.dataDir, 't.csv'), { schema: CSV_SCHEMA }),
    check: (df) => ({ rows: df.height, sum_id: colSum(df, 'id'), sum_x: colSum(df, 'x'), n_true: nTrue(df, 'b'),
                      sample: sample(df, ['id', 'x', 's', 'b', 'ts']) }),
  }),
  filter: (ctx) => {
    let t;
    return {
      prepare: () => { t = loadT(ctx); },
      run: () => {
        const f = t.filter(pl.col('x').gt(FILTER_CUT));
        return { f, rows: f.height };
      },
      check: ({ f, rows }) => ({ rows, sum_id: colSum(f, 'id') }),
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
        l = pl.readParquet(path.join(ctx.dataDir, 'join_left.parquet'));
        r = pl.readParquet(path.join(ctx.dataDir, 'join_right.parquet'));
      },
      run: () => l.join(r, { leftOn: 'fk', rightOn: 'dk', how: 'inner' }),
      check: (j) => ({ rows: j.height, sum_id: colSum(j, 'id'), sum_w: colSum(j, 'w'), sum_x: colSum(j, 'x') }),
    };
  },
  sql: (ctx) => {
    let ctxSql;
    return {
      prepare: () => { ctxSql = pl.SQLContext({ t: loadT(ctx) }); },
      run: () => ctxSql.execute(SQL_TEXT).collect(),
      check: (q) => ({ rows: q.height, values: q.rows().map((r) => r.map(num)) }),
    };
  },
  roundtrip: (ctx) => {
    const file = path.join(ctx.tmpDir, 'polars_roundtrip.parquet');
    return roundtripWorkload(file, 'Parquet (Polars default: zstd)', {
      load: () => loadT(ctx),
      run: (t) => {
        t.writeParquet(file);
        return pl.readParquet(file);
      },
      summary: (df) => ({ rows: df.height, sum_id: colSum(df, 'id'), sum_v: colSum(df, 'v'), sample: sample(df, ['id', 'r', 'x', 's', 'b', 'ts']) }),
    });
  },
  parquet_load: (ctx) => ({
    run: () => pl.readParquet(path.join(ctx.dataDir, 'p8.parquet')),
    check: (df) => ({ rows: df.height, sum_id: colSum(df, 'id'), sum_x: colSum(df, 'x'), sum_k: colSum(df, 'k'), n_true: nTrue(df, 'b'),
                      sample: sample(df, ['id', 'x', 'c', 'b', 'ts', 'k']) }),
  }),
  str_len: (ctx) => fnWorkload(ctx, () => pl.col('s').str.lengths().cast(pl.Int64), (r) => ({ total: colSum(r, 's') })),
  str_upper: (ctx) => fnWorkload(ctx, () => pl.col('s').str.toUpperCase(), (r) => fnSample(r, 's')),
  str_lower_utf8: (ctx) => fnWorkload(ctx, () => pl.col('u').str.toLowerCase(), (r) => fnSample(r, 'u')),
  str_trim: (ctx) => fnWorkload(ctx, () => pl.col('p').str.strip(), (r) => fnSample(r, 'p')),
  str_contains: (ctx) => fnWorkload(ctx, () => pl.col('s').str.contains(CONTAINS_TEXT, true), (r) => ({ n_true: nTrue(r, 's') })),
  str_replace: (ctx) => fnWorkload(ctx, () => pl.col('s').str.replaceAll(REPLACE_FROM, REPLACE_TO, true), (r) => fnSample(r, 's')),
  date_add: (ctx) => fnWorkload(ctx, () => pl.col('d').cast(pl.Int32).add(1).cast(pl.Date),
                                (r) => fnSample(r, 'd', (x) => x.toISOString().slice(0, 10))),
  date_extract: (ctx) => fnWorkload(ctx, () => pl.col('ts').dt.year().cast(pl.Float64), (r) => ({ total: colSum(r, 'ts') })),
  date_format: (ctx) => fnWorkload(ctx, () => pl.col('ts').dt.strftime(DATE_PATTERN), (r) => fnSample(r, 'ts')),
  decimal_sum: (ctx) => {
    let t;
    return {
      prepare: () => { t = pl.readParquet(path.join(ctx.dataDir, 'fn.parquet')); },
      run: () => num(t.select(pl.col('v').mul(100).round(0).sum()).getColumn('v').get(0)) / 100,
      check: (total) => ({ total }),
    };
  },
  // linear algebra, nested JSON, distinct values
  value_counts: (ctx) => {
    let t;
    return {
      prepare: () => { t = loadT(ctx); },
      run: () => {
        const vc = t.getColumn('s').valueCounts();
        const n = vc.columns[1];
        return vc.sort([n, 's'], [true, false]);
      },
      check: (vc) => {
        const all = vc.rows().map(([k, n]) => [k, num(n)]);
        return { distinct: all.length, total: all.reduce((s, [, n]) => s + n, 0), top: all.slice(0, 20) };
      },
    };
  },
  // window functions, fills and pivot
  rank: (ctx) => winWorkload(ctx, () => pl.col('x').rank('min').cast(pl.Int64)),
  lag: (ctx) => winWorkload(ctx, () => pl.col('x').shiftAndFill(1, 0)),
  rolling_mean: (ctx) => winWorkload(ctx, () => pl.col('x').rollingMean({ windowSize: ROLLING_WINDOW, minPeriods: 1 })),
  ffill: (ctx) => winWorkload(ctx, () => pl.col('g').forwardFill()),
  pivot: (ctx) => {
    let w;
    return {
      prepare: () => { w = pl.readParquet(path.join(ctx.dataDir, 'win.parquet')); },
      run: () => w.pivot('v', { index: 'pi', on: 'pc', aggregateFunc: 'sum' }),
      check: (p) => {
        const small = p.filter(pl.col('pi').lt(10)).sort('pi');
        const cols = ['pi', ...PIVOT_KEYS].map((c) => small.getColumn(c).toArray());
        const cells = cols[0].map((_, i) => cols.map((c) => num(c[i] ?? 0)));
        return { rows: p.height, cols: p.width, cells };
      },
    };
  },
  // lazy scans
  lazy_srvn: (ctx) => ({
    run: () => pl.scanParquet(path.join(ctx.dataDir, 't.parquet')).filter(pl.col('x').gt(LAZY_CUT)).select(...LAZY_COLUMNS)
      .collectSync(),
    check: (df) => ({ rows: df.height, sum_id: colSum(df, 'id'), sum_v: colSum(df, 'v') }),
  }),
  lazy_csv_limit: (ctx) => ({
    run: () => pl.scanCSV(path.join(ctx.dataDir, 't.csv')).filter(pl.col('x').gt(LAZY_CUT)).head(LAZY_LIMIT).collectSync(),
    check: (df) => ({ rows: df.height, ids: df.getColumn('id').toArray().map(num) }),
  }),
};

// ---------------------------------------------------------------- spill family
Object.assign(workloads, {
  external_sort: (ctx) => sortWorkload(ctx, 'r', ['r', 'id', 'x']),
  spill_roundtrip: (ctx) => {
    const file = path.join(ctx.tmpDir, 'polars_spill.arrow');
    return roundtripWorkload(file, 'Arrow IPC (uncompressed)', {
      load: () => loadT(ctx),
      run: (t) => {
        t.writeIPC(file);
        // readIPC takes a string as the file's text: hand it the bytes.
        return pl.readIPC(fs.readFileSync(file));
      },
      summary: (df) => ({ rows: df.height, sum_id: colSum(df, 'id'), sum_v: colSum(df, 'v'), sample: sample(df, ['id', 'r', 'x', 's', 'b', 'ts']) }),
    });
  },
  groupby_file: (ctx) => ({
    run: () => pl.scanParquet(path.join(ctx.dataDir, 't.parquet')).groupBy('k')
      .agg(pl.col('v').sum().alias('sv'), pl.col('x').mean().alias('mx')).collect(),
    check: (g) => {
      const ks = g.getColumn('k').toArray(), ss = g.getColumn('sv').toArray(), ms = g.getColumn('mx').toArray();
      const out = {};
      for (let i = 0; i < ks.length; ++i) out[num(ks[i])] = [ss[i], ms[i]];
      return { groups: g.height, sums: out };
    },
  }),
});


// A window function over win.parquet: one expression, selected as a new frame.
function winWorkload(ctx, expr) {
  let w;
  return {
    prepare: () => { w = pl.readParquet(path.join(ctx.dataDir, 'win.parquet')); },
    run: () => w.select(expr().alias('r')),
    check: (r) => ({ rows: r.height, total: colSum(r, 'r'), sample: fnSample(r, 'r').sample }),
  };
}

// A column function on fn.parquet: one expression, selected as a new frame.
function fnWorkload(ctx, expr, check) {
  let t;
  return {
    prepare: () => { t = pl.readParquet(path.join(ctx.dataDir, 'fn.parquet')); },
    run: () => t.select(expr()),
    check,
  };
}
function fnSample(df, col, conv = (x) => num(x)) {
  const i = df.columns.indexOf(col);
  return { rows: df.height, sample: samplePositions(df.height).map((p) => [conv(df.row(p)[i])]) };
}

function sortWorkload(ctx, key, cols) {
  let t;
  return {
    prepare: () => { t = loadT(ctx); },
    run: () => t.sort(key),
    check: (s) => ({ rows: s.height, sum_id: colSum(s, 'id'), sample: sample(s, cols) }),
  };
}

function groupWorkload(ctx, key) {
  let t;
  return {
    prepare: () => { t = loadT(ctx); },
    run: () => t.groupBy(key).agg(pl.col('v').sum().alias('sv'), pl.col('v').mean().alias('mv')),
    check: (g) => {
      const ks = g.getColumn(key).toArray(), ss = g.getColumn('sv').toArray(), ms = g.getColumn('mv').toArray();
      const out = {};
      for (let i = 0; i < ks.length; ++i) out[num(ks[i])] = [ss[i], ms[i]];
      return { groups: g.height, sums: out };
    },
  };
}

// Ingest family: the matched CSV files streamed into one Parquet file.
workloads.vasta_copy = (ctx) => {
  const out = path.join(ctx.tmpDir, 'polars_copy.parquet');
  const types = { Int64: pl.Int64, Float64: pl.Float64, Utf8: pl.Utf8, Boolean: pl.Bool, Timestamp: pl.Datetime('us') };
  const schema = Object.fromEntries(COPY_COLUMNS.map((c, i) => [c, types[COPY_TYPES[i]]]));
  let pattern;
  let bytes = 0;
  return {
    prepare: () => { pattern = copyInputs(ctx.dataDir); },
    before: () => fs.rmSync(out, { force: true }),
    run: () => pl.scanCSV(pattern, { hasHeader: true, schema }).sinkParquet(out).collect(),
    check: () => {
      bytes = fs.statSync(out).size;
      const df = pl.readParquet(out);
      return { rows: df.height, sum_id: colSum(df, 'id'), sum_k: colSum(df, 'k') };
    },
    extra: () => { fs.rmSync(out, { force: true }); return { file_bytes: bytes, format: 'Parquet (Polars default)' }; },
  };
};

await main(workloads);
