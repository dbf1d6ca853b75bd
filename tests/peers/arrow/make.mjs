// Writes Arrow IPC streams made by apache-arrow for the decoder tests.
//   node make.mjs CASE FILE
// Every vector is built explicitly from typed arrays (makeData), so the types
// are exactly the ones named; Utf8 columns are plain Utf8, never dictionaries,
// except the dictionary fields that are there on purpose.
import { writeFileSync } from 'node:fs';
import {
  makeData, makeVector, vectorFromArray, Table, tableToIPC, RecordBatch, Schema, Field, Struct,
  Int8, Int16, Int32, Int64, Uint8, Uint16, Uint32, Uint64, Float16, Float32, Float64, Bool, Utf8, LargeUtf8,
  DateDay, DateMillisecond, TimestampSecond, TimestampMillisecond, TimestampMicrosecond, TimestampNanosecond,
  Dictionary, Null, Binary,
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
function largeUtf8(strings, valid) {
  const enc = new TextEncoder();
  const parts = strings.map((s) => enc.encode(s));
  const offsets = new BigInt64Array(parts.length + 1);
  parts.forEach((p, i) => { offsets[i + 1] = offsets[i] + BigInt(p.length); });
  const data = new Uint8Array(Number(offsets[parts.length]));
  parts.forEach((p, i) => data.set(p, Number(offsets[i])));
  return makeVector(makeData({ type: new LargeUtf8(), length: strings.length, nullCount: nulls(valid),
    nullBitmap: bits(valid), valueOffsets: offsets, data }));
}
// Dictionary-encoded text: Int8 indices (NULL where valid is false) into the
// given dictionary vector.
function dictionaryOf(dictionary, indices, valid) {
  const type = new Dictionary(dictionary.type, new Int8(), 0);
  return makeVector(makeData({ type, length: indices.length, nullCount: nulls(valid), nullBitmap: bits(valid),
    data: new Int8Array(indices), dictionary }));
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

// Every other type a column type holds, with a NULL in the middle row.
cases.types = () => {
  const v = [true, false, true];
  return new Table({
    i8: fixed(new Int8(), new Int8Array([-5, 0, 7]), v),
    i16: fixed(new Int16(), new Int16Array([-300, 0, 300]), v),
    i32: fixed(new Int32(), new Int32Array([5, 0, 7]), v),
    u8: fixed(new Uint8(), new Uint8Array([255, 0, 0]), v),
    u16: fixed(new Uint16(), new Uint16Array([65535, 0, 1]), v),
    u32: fixed(new Uint32(), new Uint32Array([4294967295, 0, 2]), v),
    u64: fixed(new Uint64(), new BigUint64Array([9223372036854775807n, 0n, 3n]), v),
    f16: fixed(new Float16(), new Uint16Array([0x3E00, 0, 0xC000]), v),  // 1.5, -2
    f32: fixed(new Float32(), new Float32Array([0.25, 0, -1e10]), v),
    d64: fixed(new DateMillisecond(), new BigInt64Array([86400000n, 0n, -86400000n]), v),
    ts_s: fixed(new TimestampSecond(), new BigInt64Array([1n, 0n, -1n]), v),
    ts_ms: fixed(new TimestampMillisecond(), new BigInt64Array([1000n, 0n, 2000n]), v),
    ts_ns: fixed(new TimestampNanosecond('UTC'), new BigInt64Array([1500n, 0n, -1500n]), v),
    large: largeUtf8(['x', '', 'yz'], v),
    dict: vectorFromArray(['a', null, 'a'], new Dictionary(new Utf8(), new Int32())),
  });
};
// One dictionary over three batches: its first values, a delta that adds
// one, then a replacement; a NULL value inside the dictionary.
cases.dictionaries = () => {
  const first = utf8(['a', 'b', ''], [true, true, false]);
  const more = utf8(['c'], [true]);
  const grown = first.concat(more);  // shares the first chunk: written as a delta
  const other = utf8(['z'], [true]);
  const batch = (vec) => new RecordBatch({ s: vec.data[0] });
  return new Table([
    batch(dictionaryOf(first, [0, 1, 2, 0], [true, true, true, false])),
    batch(dictionaryOf(grown, [3, 0], [true, true])),
    batch(dictionaryOf(other, [0], [true])),
  ]);
};
// Columns no column type holds, and values that do not fit: each case fails.
cases.null_column = () => new Table({
  n: makeVector(makeData({ type: new Null(), length: 3, nullCount: 3 })),
});
cases.binary_column = () => new Table({
  b: makeVector(makeData({ type: new Binary(), length: 1, nullCount: 0, valueOffsets: new Int32Array([0, 2]),
    data: new Uint8Array([1, 2]) })),
});
cases.struct_column = () => new Table({
  st: makeVector(makeData({ type: new Struct([new Field('x', new Int64())]), length: 1, nullCount: 0,
    children: [makeData({ type: new Int64(), length: 1, nullCount: 0, data: new BigInt64Array([1n]) })] })),
});
cases.uint64_too_big = () => new Table({
  u: fixed(new Uint64(), new BigUint64Array([1n, 9223372036854775808n]), [true, true]),
});
cases.date64_part_day = () => new Table({
  d: fixed(new DateMillisecond(), new BigInt64Array([86400000n, 86400001n]), [true, true]),
});

const make = cases[process.argv[2]];
if (!make) {
  process.stderr.write(`unknown case ${process.argv[2]}\n`);
  process.exit(2);
}
writeFileSync(process.argv[3], tableToIPC(make(), 'stream'));
