// Writes Arrow IPC streams made by apache-arrow for the decoder tests.
//   node make.mjs CASE FILE
// Every vector is built explicitly from typed arrays (makeData), so the types
// are exactly the ones named; Utf8 columns are plain Utf8, never dictionaries,
// except the one dictionary field that is there on purpose.
import { writeFileSync } from 'node:fs';
import {
  makeData, makeVector, vectorFromArray, Table, tableToIPC,
  Int32, Int64, Float64, Bool, Utf8, DateDay, TimestampMillisecond, TimestampMicrosecond, Dictionary,
} from 'apache-arrow';

const bits = (valid) => {
  const out = new Uint8Array(Math.ceil(valid.length / 8) || 1);
  valid.forEach((v, i) => { if (v) out[i >> 3] |= 1 << (i & 7); });
  return out;
};
const nulls = (valid) => valid.filter((v) => !v).length;

function fixed(type, values, valid) {
  return makeVector(makeData({ type, length: values.length, nullCount: nulls(valid), nullBitmap: bits(valid), data: values }));
}
function utf8(strings, valid) {
  const enc = new TextEncoder();
  const parts = strings.map((s) => enc.encode(s));
  const offsets = new Int32Array(parts.length + 1);
  parts.forEach((p, i) => { offsets[i + 1] = offsets[i] + p.length; });
  const data = new Uint8Array(offsets[parts.length]);
  parts.forEach((p, i) => data.set(p, offsets[i]));
  return makeVector(makeData({ type: new Utf8(), length: strings.length, nullCount: nulls(valid),
    nullBitmap: bits(valid), valueOffsets: offsets, data }));
}
function boolean(values, valid) {
  return makeVector(makeData({ type: new Bool(), length: values.length, nullCount: nulls(valid),
    nullBitmap: bits(valid), data: bits(values) }));
}

const cases = {
  // Our six types with NULLs, plus types we read as empty text.
  mixed() {
    const v = [true, false, true];
    return new Table({
      i64: fixed(new Int64(), new BigInt64Array([1n, 0n, -3n]), v),
      f64: fixed(new Float64(), new Float64Array([NaN, 0, 2.5]), v),
      flag: boolean([1, 0, 0], [false, true, true]),
      text: utf8(['a', '', 'ü€'], [true, true, false]),
      day: fixed(new DateDay(), new Int32Array([-1, 0, 19000]), v),
      us: fixed(new TimestampMicrosecond('UTC'), new BigInt64Array([5n, 0n, 1700000000000001n]), [false, true, true]),
      i32: fixed(new Int32(), new Int32Array([1, 2, 3]), v),
      ms: fixed(new TimestampMillisecond(), new BigInt64Array([1n, 2n, 3n]), v),
      dict: vectorFromArray(['x', 'y', 'x'], new Dictionary(new Utf8(), new Int32())),
    });
  },
  // Two batches, the second one empty, then a third.
  batches() {
    const t1 = new Table({ n: fixed(new Int64(), new BigInt64Array([1n, 2n]), [true, true]), s: utf8(['a', 'b'], [true, false]) });
    const t2 = new Table({ n: fixed(new Int64(), new BigInt64Array([]), []), s: utf8([], []) });
    const t3 = new Table({ n: fixed(new Int64(), new BigInt64Array([3n]), [true]), s: utf8(['c'], [true]) });
    return new Table([...t1.batches, ...t2.batches, ...t3.batches]);
  },
};

const make = cases[process.argv[2]];
if (!make) {
  process.stderr.write(`unknown case ${process.argv[2]}\n`);
  process.exit(2);
}
writeFileSync(process.argv[3], tableToIPC(make(), 'stream'));
