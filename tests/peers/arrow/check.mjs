// Reads one Arrow IPC stream with apache-arrow's tableFromIPC and prints what
// it found: a line "rows=N batches=B fields=F", then one line per field with its name,
// type, nullability, null count and raw values as JSON (64-bit integers as
// decimal text, NaN as "NaN", NULL as null).
//   node check.mjs FILE
import { readFileSync } from 'node:fs';
import { tableFromIPC, Type } from 'apache-arrow';

const bytes = readFileSync(process.argv[2]);
const table = tableFromIPC(bytes);

function raw(vec, i) {
  if (!vec.isValid(i)) return null;
  const t = vec.type.typeId;
  // Walk to the chunk holding row i and read its value buffer directly.
  let k = i;
  for (const d of vec.data) {
    if (k >= d.length) { k -= d.length; continue; }
    if (t === Type.Int || t === Type.Timestamp || t === Type.Date || t === Type.Float) {
      const v = d.values[k];
      if (typeof v === 'bigint') return v.toString();
      if (typeof v === 'number' && Number.isNaN(v)) return 'NaN';
      return v;
    }
    if (t === Type.Bool) return vec.get(i);
    if (t === Type.Utf8) return vec.get(i);
    return String(vec.get(i));
  }
  return undefined;
}

const lines = [`rows=${table.numRows} batches=${table.batches.length} fields=${table.schema.fields.length}`];
for (const f of table.schema.fields) {
  const vec = table.getChild(f.name);
  const values = [];
  for (let i = 0; i < table.numRows; i++) values.push(raw(vec, i));
  lines.push(`${f.name}: ${String(f.type)} nullable=${f.nullable} nulls=${vec.nullCount} ${JSON.stringify(values)}`);
}
process.stdout.write(lines.join('\n') + '\n');
