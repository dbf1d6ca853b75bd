// apache-arrow on the stream bench_ipc wrote: tableFromIPC of the bytes, then
// tableToIPC of the table, best of three, GB/s of stream bytes per second.
// Uses the pinned package of tests/peers/arrow.
//   node bench/ipc_peer.mjs FILE
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/peers/arrow/package.json'));
const { tableFromIPC, tableToIPC } = require('apache-arrow');

const bytes = readFileSync(process.argv[2]);
const gb = bytes.length / 1e9;
let from = Infinity, to = Infinity, table;
for (let run = 0; run < 3; run++) {
  let t0 = process.hrtime.bigint();
  table = tableFromIPC(bytes);
  from = Math.min(from, Number(process.hrtime.bigint() - t0) / 1e9);
  t0 = process.hrtime.bigint();
  const out = tableToIPC(table, 'stream');
  to = Math.min(to, Number(process.hrtime.bigint() - t0) / 1e9);
  if (out.length === 0) throw new Error('empty stream');
}
console.log(`apache-arrow tableFromIPC  ${from.toFixed(3)} s  ${(gb / from).toFixed(2)} GB/s  (${table.numRows} rows)`);
console.log(`apache-arrow tableToIPC    ${to.toFixed(3)} s  ${(gb / to).toFixed(2)} GB/s`);
