// Writes the Parquet file of the load benchmark with DuckDB: six mixed
// columns, SNAPPY pages, dictionary-encoded strings.
// Usage: node make_bench_parquet.mjs <file> <rows>
import { DuckDBInstance } from '@duckdb/node-api'

const [file, rowsText] = process.argv.slice(2)
const rows = Number(rowsText ?? 1000000)
if (!file || !(rows >= 0)) {
  console.error('usage: node make_bench_parquet.mjs <file> <rows>')
  process.exit(2)
}
const db = await DuckDBInstance.create(':memory:', { autoinstall_known_extensions: 'false', autoload_known_extensions: 'false' })
const con = await db.connect()
await con.run(`COPY (
  SELECT i::BIGINT AS id,
         (i * 0.37)::DOUBLE AS amount,
         (i % 100000)::INTEGER AS qty,
         (i % 7 = 0) AS flag,
         'category_' || (hash(i) % 1000)::VARCHAR AS category,
         TIMESTAMP '2020-01-01' + to_microseconds(i * 1000) AS ts
  FROM range(${rows}) t(i)
) TO '${file.replaceAll("'", "''")}' (FORMAT parquet, COMPRESSION snappy)`)
con.closeSync()
