// Prints a Parquet file's rows as a JSON array of objects, read with one of
// the peers. Usage: node read_parquet.mjs <hyparquet|duckdb> <file>
// BigInts are printed as strings, timestamps as microseconds since the epoch
// (a string), dates as YYYY-MM-DD, JSON columns as their text.
import { asyncBufferFromFile, parquetReadObjects, parquetMetadataAsync } from 'hyparquet'
import { compressors } from 'hyparquet-compressors'
import { DuckDBInstance } from '@duckdb/node-api'

const [peer, file] = process.argv.slice(2)
if (!peer || !file) {
  console.error('usage: node read_parquet.mjs <hyparquet|duckdb> <file>')
  process.exit(2)
}

function norm(v) {
  if (typeof v === 'bigint') return v.toString()
  if (v instanceof Date) return v.toISOString()
  if (v instanceof Uint8Array) return Buffer.from(v).toString('hex')
  return v
}

let rows
if (peer === 'hyparquet') {
  const buf = await asyncBufferFromFile(file)
  const parsers = {
    timestampFromMilliseconds: (v) => (BigInt(v) * 1000n).toString(),
    timestampFromMicroseconds: (v) => BigInt(v).toString(),
    timestampFromNanoseconds: (v) => {
      const n = BigInt(v)
      return (n >= 0n ? n / 1000n : -((-n + 999n) / 1000n)).toString()
    },
    dateFromDays: (d) => new Date(Number(d) * 86400000).toISOString().slice(0, 10),
    jsonFromBytes: (b) => new TextDecoder().decode(b),
  }
  rows = await parquetReadObjects({ file: buf, compressors, utf8: true, parsers })
  rows = rows.map((r) => Object.fromEntries(Object.entries(r).map(([k, v]) => [k, norm(v)])))
} else if (peer === 'duckdb') {
  const instance = await DuckDBInstance.create(':memory:', {
    autoinstall_known_extensions: 'false',
    autoload_known_extensions: 'false',
  })
  const con = await instance.connect()
  // Timestamps as microsecond counts so nothing is lost in text forms.
  const desc = await con.runAndReadAll(`DESCRIBE SELECT * FROM read_parquet('${file.replaceAll("'", "''")}')`)
  const cols = desc.getRowObjectsJson().map((r) => {
    const q = '"' + String(r.column_name).replaceAll('"', '""') + '"'
    return String(r.column_type).startsWith('TIMESTAMP') ? `epoch_us(${q})::VARCHAR AS ${q}` : q
  })
  const reader = await con.runAndReadAll(`SELECT ${cols.join(', ')} FROM read_parquet('${file.replaceAll("'", "''")}')`)
  rows = reader.getRowObjectsJson()
  con.closeSync()
} else {
  console.error(`unknown peer ${peer}`)
  process.exit(2)
}
process.stdout.write(JSON.stringify(rows))
