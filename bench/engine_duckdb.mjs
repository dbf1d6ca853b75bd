// DuckDB workloads (@duckdb/node-api, in-memory database, default threads).
// Results that other engines return as frames are materialized here as
// tables (CREATE TABLE ... AS), so every engine produces the full output.
// Run by run.mjs: node engine_duckdb.mjs <workload> <dataDir> <reps> <tmpDir>
import { DuckDBInstance } from '@duckdb/node-api';
import fs from 'node:fs';
import path from 'node:path';
import { CONTAINS_TEXT, DATE_PATTERN, JSON_PATH, FILTER_CUT, GROUP_SQL, main, num, REPLACE_FROM, REPLACE_TO, roundtripWorkload, samplePositions, SQL_TEXT } from './harness.mjs';
import { COPY_COLUMNS, COPY_TYPES, copyInputs } from './harness.mjs';
import { PIVOT_KEYS, ROLLING_WINDOW } from './harness.mjs';
import { FILE_GROUP_SQL } from './harness.mjs';
import { LAZY_COLUMNS, LAZY_CUT, LAZY_LIMIT } from './harness.mjs';

const inst = await DuckDBInstance.create(':memory:', {
  autoinstall_known_extensions: 'false',
  autoload_known_extensions: 'false',
});
const con = await inst.connect();
const run = (sql) => con.run(sql);
const rows = async (sql) => (await con.runAndReadAll(sql)).getRows().map((r) => r.map(num));
const lit = (p) => `'${p.replaceAll("'", "''")}'`;
const tsCols = (cols) => cols.map((c) => (c === 'ts' ? 'epoch(ts)::BIGINT' : c)).join(', ');

async function sample(table, cols) {
  const [[n]] = await rows(`SELECT count(*) FROM ${table}`);
  const pos = samplePositions(n);
  if (!pos.length) return [];
  return rows(`SELECT ${tsCols(cols)} FROM ${table} WHERE rowid IN (${pos.join(',')}) ORDER BY rowid`);
}
const drop = (t) => () => run(`DROP TABLE IF EXISTS ${t}`);
const loadT = (ctx) => run(`CREATE TABLE t AS SELECT * FROM read_parquet(${lit(path.join(ctx.dataDir, 't.parquet'))})`);

const workloads = {
  csv_load: (ctx) => ({
    run: () => run(`CREATE TABLE c AS SELECT * FROM read_csv(${lit(path.join(ctx.dataDir, 't.csv'))}, header = true,
                    columns = {'id': 'BIGINT', 'x': 'DOUBLE', 's': 'VARCHAR', 'b': 'BOOLEAN', 'ts': 'TIMESTAMP'})`),
    check: async () => {
      const [[n, sid, sx, nt]] = await rows('SELECT count(*), sum(id), sum(x), count(*) FILTER (WHERE b) FROM c');
      return { rows: n, sum_id: sid, sum_x: sx, n_true: nt, sample: await sample('c', ['id', 'x', 's', 'b', 'ts']) };
    },
    release: drop('c'),
  }),
  filter: (ctx) => ({
    prepare: () => loadT(ctx),
    run: async () => {
      await run(`CREATE TABLE f AS SELECT * FROM t WHERE x > ${FILTER_CUT}`);
      return (await rows('SELECT count(*) FROM f'))[0][0];
    },
    check: async (n) => ({ rows: n, sum_id: (await rows('SELECT sum(id) FROM f'))[0][0] }),
    release: drop('f'),
  }),
  sort_f64: (ctx) => sortWorkload(ctx, 'x', ['x']),
  sort_i64: (ctx) => sortWorkload(ctx, 'r', ['r', 'id', 'x']),
  groupby_i64: (ctx) => groupWorkload(ctx, 'k'),
  groupby_utf8: (ctx) => groupWorkload(ctx, 's'),
  join: (ctx) => ({
    prepare: async () => {
      await run(`CREATE TABLE l AS SELECT * FROM read_parquet(${lit(path.join(ctx.dataDir, 'join_left.parquet'))})`);
      await run(`CREATE TABLE r AS SELECT * FROM read_parquet(${lit(path.join(ctx.dataDir, 'join_right.parquet'))})`);
    },
    run: () => run('CREATE TABLE j AS SELECT * FROM l JOIN r ON l.fk = r.dk'),
    check: async () => {
      const [[n, sid, sw, sx]] = await rows('SELECT count(*), sum(id), sum(w), sum(x) FROM j');
      return { rows: n, sum_id: sid, sum_w: sw, sum_x: sx };
    },
    release: drop('j'),
  }),
  sql: (ctx) => ({
    prepare: () => loadT(ctx),
    run: () => rows(SQL_TEXT),
    check: (v) => ({ rows: v.length, values: v }),
  }),
  roundtrip: (ctx) => {
    const file = path.join(ctx.tmpDir, 'duckdb_roundtrip.parquet');
    return roundtripWorkload(file, 'Parquet (DuckDB default: snappy)', {
      load: () => loadT(ctx),
      run: async () => {
        await run(`COPY t TO ${lit(file)} (FORMAT parquet)`);
        await run(`CREATE TABLE t2 AS SELECT * FROM read_parquet(${lit(file)})`);
      },
      summary: async () => {
        const [[n, sid, sv]] = await rows('SELECT count(*), sum(id), sum(v) FROM t2');
        return { rows: n, sum_id: sid, sum_v: sv, sample: await sample('t2', ['id', 'r', 'x', 's', 'b', 'ts']) };
      },
      release: drop('t2'),
    });
  },
  parquet_load: (ctx) => ({
    run: () => run(`CREATE TABLE p AS SELECT * FROM read_parquet(${lit(path.join(ctx.dataDir, 'p8.parquet'))})`),
    check: async () => {
      const [[n, sid, sx, sk, nt]] = await rows('SELECT count(*), sum(id), sum(x), sum(k), count(*) FILTER (WHERE b) FROM p');
      return { rows: n, sum_id: sid, sum_x: sx, sum_k: sk, n_true: nt, sample: await sample('p', ['id', 'x', 'c', 'b', 'ts', 'k']) };
    },
    release: drop('p'),
  }),
  str_len: (ctx) => fnWorkload(ctx, 'length(s) AS s', async () => ({ total: (await rows('SELECT sum(s) FROM o'))[0][0] })),
  str_upper: (ctx) => fnWorkload(ctx, 'upper(s) AS s', () => fnSample('s')),
  str_lower_utf8: (ctx) => fnWorkload(ctx, 'lower(u) AS u', () => fnSample('u')),
  str_trim: (ctx) => fnWorkload(ctx, 'trim(p) AS p', () => fnSample('p')),
  str_contains: (ctx) => fnWorkload(ctx, `contains(s, ${lit(CONTAINS_TEXT)}) AS s`,
                                    async () => ({ n_true: (await rows('SELECT count(*) FILTER (WHERE s) FROM o'))[0][0] })),
  str_replace: (ctx) => fnWorkload(ctx, `replace(s, ${lit(REPLACE_FROM)}, ${lit(REPLACE_TO)}) AS s`, () => fnSample('s')),
  date_add: (ctx) => fnWorkload(ctx, 'd + 1 AS d', () => fnSample('d::VARCHAR')),
  date_extract: (ctx) => fnWorkload(ctx, 'year(ts) AS ts', async () => ({ total: (await rows('SELECT sum(ts)::DOUBLE FROM o'))[0][0] })),
  date_format: (ctx) => fnWorkload(ctx, `strftime(ts, ${lit(DATE_PATTERN)}) AS ts`, () => fnSample('ts')),
  decimal_sum: (ctx) => ({
    prepare: () => run(`CREATE TABLE t AS SELECT * FROM read_parquet(${lit(path.join(ctx.dataDir, 'fn.parquet'))})`),
    run: async () => (await rows('SELECT sum(CAST(v AS DECIMAL(18, 2)))::DOUBLE FROM t'))[0][0],
    check: (total) => ({ total }),
  }),
  // linear algebra, nested JSON, distinct values
  explode: (ctx) => nestedWorkload(ctx, `unnest(from_json(tags, '["VARCHAR"]')) AS tags`, () => fnSample('tags')),
  json_extract: (ctx) => nestedWorkload(ctx, `json_extract_string(j, ${lit('$.' + JSON_PATH)}) AS x`, () => fnSample('x')),
  value_counts: (ctx) => ({
    prepare: () => loadT(ctx),
    run: () => rows('SELECT s, count(*) AS n FROM t GROUP BY s ORDER BY n DESC, s'),
    check: (all) => ({ distinct: all.length, total: all.reduce((s, [, n]) => s + n, 0), top: all.slice(0, 20) }),
  }),
  // window functions, fills and pivot
  rank: (ctx) => winWorkload(ctx, 'rank() OVER (ORDER BY x)'),
  lag: (ctx) => winWorkload(ctx, 'lag(x, 1, 0) OVER (ORDER BY id)'),
  rolling_mean: (ctx) => winWorkload(ctx, `avg(x) OVER (ORDER BY id ROWS BETWEEN ${ROLLING_WINDOW - 1} PRECEDING AND CURRENT ROW)`),
  ffill: (ctx) => winWorkload(ctx, 'last_value(g IGNORE NULLS) OVER (ORDER BY id ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)'),
  pivot: (ctx) => ({
    prepare: () => loadWin(ctx),
    run: () => run('CREATE TABLE o AS PIVOT w ON pc USING sum(v) GROUP BY pi'),
    check: async () => {
      const [[n]] = await rows('SELECT count(*) FROM o');
      const [[cols]] = await rows("SELECT count(*) FROM information_schema.columns WHERE table_name = 'o'");
      const cells = await rows(`SELECT pi, ${PIVOT_KEYS.map((k) => `coalesce("${k}", 0)`).join(', ')} FROM o WHERE pi < 10 ORDER BY pi`);
      return { rows: n, cols, cells };
    },
    release: drop('o'),
  }),
  // lazy scans
  lazy_srvn: (ctx) => ({
    run: () => run(`CREATE TABLE lz AS SELECT ${LAZY_COLUMNS.join(', ')} FROM read_parquet(${lit(path.join(ctx.dataDir, 't.parquet'))})
                    WHERE x > ${LAZY_CUT}`),
    check: async () => {
      const [[n, sid, sv]] = await rows('SELECT count(*), sum(id), sum(v) FROM lz');
      return { rows: n, sum_id: sid, sum_v: sv };
    },
    release: drop('lz'),
  }),
  lazy_csv_limit: (ctx) => ({
    run: () => rows(`SELECT id FROM read_csv(${lit(path.join(ctx.dataDir, 't.csv'))}, header = true) WHERE x > ${LAZY_CUT}
                     LIMIT ${LAZY_LIMIT}`),
    check: (ids) => ({ rows: ids.length, ids: ids.map((r) => r[0]) }),
  }),
};

// ---------------------------------------------------------------- spill family
Object.assign(workloads, {
  external_sort: (ctx) => sortWorkload(ctx, 'r', ['r', 'id', 'x']),
  spill_roundtrip: (ctx) => {
    const file = path.join(ctx.tmpDir, 'duckdb_spill.parquet');
    return roundtripWorkload(file, 'Parquet (uncompressed)', {
      load: () => loadT(ctx),
      run: async () => {
        await run(`COPY t TO ${lit(file)} (FORMAT parquet, COMPRESSION uncompressed)`);
        await run(`CREATE TABLE t2 AS SELECT * FROM read_parquet(${lit(file)})`);
      },
      summary: async () => {
        const [[n, sid, sv]] = await rows('SELECT count(*), sum(id), sum(v) FROM t2');
        return { rows: n, sum_id: sid, sum_v: sv, sample: await sample('t2', ['id', 'r', 'x', 's', 'b', 'ts']) };
      },
      release: drop('t2'),
    });
  },
  groupby_file: (ctx) => ({
    run: () => run(`CREATE TABLE g AS ${FILE_GROUP_SQL(lit(path.join(ctx.dataDir, 't.parquet')))}`),
    check: async () => {
      const out = {};
      const all = await rows('SELECT * FROM g');
      for (const [k, s, m] of all) out[k] = [s, m];
      return { groups: all.length, sums: out };
    },
    release: drop('g'),
  }),
});


// A window function over win.parquet in row (id) order, materialized as table o.
const loadWin = (ctx) => run(`CREATE TABLE w AS SELECT * FROM read_parquet(${lit(path.join(ctx.dataDir, 'win.parquet'))})`);
function winWorkload(ctx, expr) {
  return {
    prepare: () => loadWin(ctx),
    run: () => run(`CREATE TABLE o AS SELECT id, ${expr} AS r FROM w`),
    check: async () => {
      const [[n, total]] = await rows('SELECT count(*), sum(r)::DOUBLE FROM o');
      const pos = samplePositions(n);
      const sample = await rows(`SELECT r FROM o WHERE id IN (${pos.join(',')}) ORDER BY id`);
      return { rows: n, total, sample };
    },
    release: drop('o'),
  };
}

// A JSON column of nested.parquet, materialized as table o.
function nestedWorkload(ctx, expr, check) {
  return {
    prepare: () => run(`CREATE TABLE t AS SELECT * FROM read_parquet(${lit(path.join(ctx.dataDir, 'nested.parquet'))})`),
    run: () => run(`CREATE TABLE o AS SELECT ${expr} FROM t`),
    check,
    release: drop('o'),
  };
}

// A column function on fn.parquet, materialized as table o.
function fnWorkload(ctx, expr, check) {
  return {
    prepare: () => run(`CREATE TABLE t AS SELECT * FROM read_parquet(${lit(path.join(ctx.dataDir, 'fn.parquet'))})`),
    run: () => run(`CREATE TABLE o AS SELECT ${expr} FROM t`),
    check,
    release: drop('o'),
  };
}
async function fnSample(expr) {
  const [[n]] = await rows('SELECT count(*) FROM o');
  const out = await rows(`SELECT ${expr} FROM o WHERE rowid IN (${samplePositions(n).join(',')}) ORDER BY rowid`);
  return { rows: n, sample: out };
}

function sortWorkload(ctx, key, cols) {
  return {
    prepare: () => loadT(ctx),
    run: () => run(`CREATE TABLE o AS SELECT * FROM t ORDER BY ${key}`),
    check: async () => {
      const [[n, sid]] = await rows('SELECT count(*), sum(id) FROM o');
      return { rows: n, sum_id: sid, sample: await sample('o', cols) };
    },
    release: drop('o'),
  };
}

function groupWorkload(ctx, key) {
  return {
    prepare: () => loadT(ctx),
    run: () => run(`CREATE TABLE g AS ${GROUP_SQL(key)}`),
    check: async () => {
      const out = {};
      const all = await rows('SELECT * FROM g');
      for (const [k, s, m] of all) out[k] = [s, m];
      return { groups: all.length, sums: out };
    },
    release: drop('g'),
  };
}

// Ingest family: the matched CSV files copied into one Parquet file.
workloads.vasta_copy = (ctx) => {
  const out = path.join(ctx.tmpDir, 'duckdb_copy.parquet');
  const columns = COPY_COLUMNS.map((c, i) => `'${c}': '${{ Int64: 'BIGINT', Float64: 'DOUBLE', Utf8: 'VARCHAR', Boolean: 'BOOLEAN', Timestamp: 'TIMESTAMP' }[COPY_TYPES[i]]}'`);
  let pattern;
  let bytes = 0;
  return {
    prepare: () => { pattern = copyInputs(ctx.dataDir); },
    before: () => fs.rmSync(out, { force: true }),
    run: () => run(`COPY (SELECT * FROM read_csv(${lit(pattern)}, header = true, columns = {${columns.join(', ')}}))
                    TO ${lit(out)} (FORMAT parquet)`),
    check: async () => {
      bytes = fs.statSync(out).size;
      const [[n, sid, sk]] = await rows(`SELECT count(*), sum(id), sum(k) FROM read_parquet(${lit(out)})`);
      return { rows: n, sum_id: sid, sum_k: sk };
    },
    extra: () => { fs.rmSync(out, { force: true }); return { file_bytes: bytes, format: 'Parquet (DuckDB default: snappy)' }; },
  };
};

await main(workloads);
