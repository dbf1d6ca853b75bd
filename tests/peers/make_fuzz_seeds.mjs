// Writes the tiny seed files of the Parquet reader fuzz target (committed
// in fuzz/corpus/parquet_reader) with both peers. Usage:
//   node make_fuzz_seeds.mjs ../../fuzz/corpus/parquet_reader
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { parquetWriteBuffer } from 'hyparquet-writer'
import { DuckDBInstance } from '@duckdb/node-api'

const here = process.argv[2]
if (!here) {
  console.error('usage: node make_fuzz_seeds.mjs <outdir>')
  process.exit(2)
}

const cols = (enc) => [
  { name: 'i', data: [1, -2, 3, 4], type: 'INT32', encoding: enc.i, nullable: false },
  { name: 'b', data: [10n, 20n, -30n, 40n], type: 'INT64', encoding: enc.i, nullable: false },
  { name: 'f', data: [0.5, 1.5, 2.5, 3.5], type: 'DOUBLE', encoding: enc.f, nullable: false },
  { name: 's', data: ['x', 'yy', 'x', null], type: 'STRING', encoding: enc.s },
  { name: 't', data: [true, false, true, true], type: 'BOOLEAN', nullable: false },
]
const variants = {
  plain: { i: 'PLAIN', f: 'PLAIN', s: 'PLAIN' },
  delta: { i: 'DELTA_BINARY_PACKED', f: 'BYTE_STREAM_SPLIT', s: 'DELTA_LENGTH_BYTE_ARRAY' },
  front: { i: 'BYTE_STREAM_SPLIT', f: 'PLAIN', s: 'DELTA_BYTE_ARRAY' },
  dict: { i: 'PLAIN', f: 'PLAIN', s: 'RLE_DICTIONARY' },
}
for (const [name, enc] of Object.entries(variants)) {
  writeFileSync(join(here, `hy_${name}.parquet`), Buffer.from(parquetWriteBuffer({ columnData: cols(enc), statistics: false })))
}
const db = await DuckDBInstance.create(':memory:', { autoinstall_known_extensions: 'false', autoload_known_extensions: 'false' })
const con = await db.connect()
for (const [codec, version] of [['zstd', 'V1'], ['gzip', 'V2'], ['snappy', 'V2'], ['uncompressed', 'V1']]) {
  await con.run(`COPY (SELECT i::INT AS i, 'k' || (i % 3) AS s, CASE WHEN i % 2 = 0 THEN NULL ELSE i * 0.5 END AS d,
                 DATE '2020-01-01' + i::INT AS day FROM range(6) t(i))
                 TO '${join(here, `duck_${codec}_${version}.parquet`)}' (FORMAT parquet, COMPRESSION ${codec}, PARQUET_VERSION ${version})`)
}
con.closeSync()
