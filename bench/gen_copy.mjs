// Generates the inputs of the vasta_copy workload: the rows of t.parquet
// (written by gen.mjs) split into COPY_PARTS CSV files of consecutive ids,
// eight columns each (about 100 bytes a row). DuckDB only does the writing.
//
//   node gen_copy.mjs <dataDir>
import { DuckDBInstance } from '@duckdb/node-api';
import fs from 'node:fs';
import path from 'node:path';
import { COPY_COLUMNS, COPY_PARTS, copyDir } from './harness.mjs';

const [dataDir] = process.argv.slice(2);
const dir = copyDir(dataDir);
const stamp = path.join(dir, 'STAMP.json');
const source = path.join(dataDir, 't.parquet');
const want = JSON.stringify({ parts: COPY_PARTS, columns: COPY_COLUMNS, source: fs.statSync(source).mtimeMs });
if (fs.existsSync(stamp) && fs.readFileSync(stamp, 'utf8') === want) process.exit(0);
fs.mkdirSync(dir, { recursive: true });
const inst = await DuckDBInstance.create(':memory:', {
  autoinstall_known_extensions: 'false',
  autoload_known_extensions: 'false',
});
const con = await inst.connect();
const lit = (p) => `'${p.replaceAll("'", "''")}'`;
const [[n]] = (await con.runAndReadAll(`SELECT count(*) FROM read_parquet(${lit(source)})`)).getRows();
const rows = Number(n);
for (let k = 0; k < COPY_PARTS; ++k) {
  const lo = Math.floor((k * rows) / COPY_PARTS), hi = Math.floor(((k + 1) * rows) / COPY_PARTS);
  await con.run(`COPY (SELECT ${COPY_COLUMNS.join(', ')} FROM read_parquet(${lit(source)})
                 WHERE id >= ${lo} AND id < ${hi} ORDER BY id)
                 TO ${lit(path.join(dir, `part_${k}.csv`))} (FORMAT csv, HEADER true)`);
}
fs.writeFileSync(stamp, want);
