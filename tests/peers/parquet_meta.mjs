// Prints a Parquet file's layout as JSON (read with hyparquet): schema root
// name, the fields with their repetition, physical and logical types, the row
// count of each row group, the codecs and encodings used.
// Usage: node parquet_meta.mjs <file>
import { readFileSync } from 'node:fs'
import { parquetMetadata } from 'hyparquet'

const file = process.argv[2]
if (!file) {
  console.error('usage: node parquet_meta.mjs <file>')
  process.exit(2)
}
const b = readFileSync(file)
const m = parquetMetadata(b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength))
const big = (k, v) => (typeof v === 'bigint' ? Number(v) : v)
process.stdout.write(JSON.stringify({
  root: m.schema[0].name,
  fields: m.schema.slice(1).map((s) => ({
    name: s.name, repetition: s.repetition_type, type: s.type, logical: s.logical_type ?? null,
  })),
  groups: m.row_groups.map((g) => Number(g.num_rows)),
  codecs: [...new Set(m.row_groups.flatMap((g) => g.columns.map((c) => c.meta_data.codec)))],
  encodings: [...new Set(m.row_groups.flatMap((g) => g.columns.flatMap((c) => c.meta_data.encodings)))],
}, big))
