// Writes Parquet fixture files with two independent writers (DuckDB and
// hyparquet-writer) into <outdir>, covering the codecs, both data page
// versions, the value encodings and NULLs. Usage:
//   node make_parquet_fixtures.mjs <outdir>
// Every file is described in <outdir>/manifest.json.
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { DuckDBInstance } from '@duckdb/node-api'
import { parquetWriteBuffer } from 'hyparquet-writer'

const out = process.argv[2]
if (!out) {
  console.error('usage: node make_parquet_fixtures.mjs <outdir>')
  process.exit(2)
}
mkdirSync(out, { recursive: true })
const manifest = []

const instance = await DuckDBInstance.create(':memory:', {
  autoinstall_known_extensions: 'false',
  autoload_known_extensions: 'false',
})
const con = await instance.connect()

// The standard table: row i of N holds these values (the tests recompute them).
const N = 3000
const standard = `
  SELECT i::BIGINT AS id,
         (i * 7 - 5000)::INTEGER AS i32,
         (i * 0.5)::FLOAT AS f32,
         (i * 1.25)::DOUBLE AS f64,
         (i % 3 = 0) AS flag,
         'v' || (i % 17)::VARCHAR AS s,
         'row' || i::VARCHAR AS u,
         (DATE '2020-01-01' + i::INTEGER) AS d,
         (TIMESTAMP '2021-01-01 00:00:00' + to_microseconds(i * 1000001)) AS ts,
         ((i * 101)::DECIMAL(18,0) / 100)::DECIMAL(10,2) AS dec10,
         (((i % 900) * 11)::DECIMAL(9,0) / 100)::DECIMAL(5,2) AS dec5,
         CASE WHEN i % 4 = 0 THEN NULL ELSE i END::BIGINT AS n,
         CASE WHEN i % 5 = 0 THEN NULL ELSE 's' || i::VARCHAR END AS ns
  FROM range(${N}) t(i)`

async function duck(name, sql, options, note) {
  const path = join(out, name)
  await con.run(`COPY (${sql}) TO '${path}' (FORMAT parquet${options ? ', ' + options : ''})`)
  manifest.push({ file: name, writer: 'duckdb', note })
}

for (const codec of ['uncompressed', 'snappy', 'gzip', 'zstd', 'brotli', 'lz4', 'lz4_raw']) {
  for (const version of ['V1', 'V2']) {
    await duck(`duck_${codec}_${version}.parquet`, standard,
      `COMPRESSION ${codec}, PARQUET_VERSION ${version}, ROW_GROUP_SIZE 1000`, 'standard')
  }
}
await duck('duck_rows2500.parquet', 'SELECT i::BIGINT AS id FROM range(2500) t(i)', '', 'ids')
await duck('duck_rows10.parquet', 'SELECT i::INTEGER AS v FROM range(10) t(i)', '', 'ids')
await duck('duck_empty.parquet', 'SELECT i::BIGINT AS id FROM range(0) t(i)', '', 'empty')
await duck('duck_smallints.parquet', `
  SELECT (-5)::TINYINT AS i8, (-300)::SMALLINT AS i16, (-5)::INTEGER AS i32,
         250::UTINYINT AS u8, 65000::USMALLINT AS u16, 4000000000::UINTEGER AS u32,
         9000000000000000000::UBIGINT AS u64,
         TIMESTAMP_MS '2021-01-01 00:00:01.234' AS ts_ms,
         TIMESTAMP_NS '2021-01-01 00:00:01.234567891' AS ts_ns,
         TIMESTAMP_S '2021-01-01 00:00:01' AS ts_s,
         (-1.5)::FLOAT AS f32`, '', 'small integers and time units')
await duck('duck_decimal30.parquet', 'SELECT 1.5::DECIMAL(30,2) AS big', '', 'decimal too wide')
await duck('duck_u64_big.parquet', 'SELECT 18446744073709551615::UBIGINT AS big', '', 'u64 above i64')
await duck('duck_list.parquet', 'SELECT [1, 2, 3] AS xs', '', 'nested list')

// hyparquet-writer: the value encodings, one column each, and NULLs.
const M = 1500
const ints = Array.from({ length: M }, (_, i) => i * 3 - 1000)
const bigs = Array.from({ length: M }, (_, i) => BigInt(i) * 1000000007n - 5n)
const floats = Array.from({ length: M }, (_, i) => i * 0.25)
const doubles = Array.from({ length: M }, (_, i) => i * 1.5 - 7)
const strs = Array.from({ length: M }, (_, i) => `key${Math.floor(i / 3)}_${i % 7}`)
const bools = Array.from({ length: M }, (_, i) => i % 2 === 0)
const nullable = Array.from({ length: M }, (_, i) => (i % 3 === 0 ? null : `n${i}`))
const nullableInts = Array.from({ length: M }, (_, i) => (i % 4 === 1 ? null : i))

function hy(name, columnData, note, extra = {}) {
  const buf = parquetWriteBuffer({ columnData, statistics: false, ...extra })
  writeFileSync(join(out, name), Buffer.from(buf))
  manifest.push({ file: name, writer: 'hyparquet-writer', note })
}

// The six value columns, each written with its encoding (null: the writer's
// own choice).
function valueColumns([i32, i64, f32, f64, s, b]) {
  const column = (name, data, type, encoding) =>
    ({ name, data, type, ...(encoding ? { encoding } : {}), nullable: false })
  return [
    column('i32', ints, 'INT32', i32),
    column('i64', bigs, 'INT64', i64),
    column('f32', floats, 'FLOAT', f32),
    column('f64', doubles, 'DOUBLE', f64),
    column('s', strs, 'STRING', s),
    column('b', bools, 'BOOLEAN', b),
  ]
}

hy('hy_plain.parquet', valueColumns(['PLAIN', 'PLAIN', 'PLAIN', 'PLAIN', 'PLAIN', 'PLAIN']), 'encodings')
hy('hy_delta.parquet', valueColumns(['DELTA_BINARY_PACKED', 'DELTA_BINARY_PACKED', 'BYTE_STREAM_SPLIT',
  'BYTE_STREAM_SPLIT', 'DELTA_LENGTH_BYTE_ARRAY', 'RLE']), 'encodings')
hy('hy_delta_strings.parquet', valueColumns(['BYTE_STREAM_SPLIT', 'BYTE_STREAM_SPLIT', null, null,
  'DELTA_BYTE_ARRAY', null]), 'encodings')
hy('hy_dict.parquet', valueColumns([null, null, null, null, 'RLE_DICTIONARY', null]), 'encodings')
hy('hy_nulls.parquet', [
  { name: 'ns', data: nullable, type: 'STRING' },
  { name: 'ni', data: nullableInts, type: 'INT32' },
], 'nullable', { rowGroupSize: 700, pageSize: 1000 })

writeFileSync(join(out, 'manifest.json'), JSON.stringify(manifest, null, 1))
con.closeSync()
instance.closeSync?.()
