// TypeScript, ES module: named imports and the default import, with the types
// of the declarations (compiled with tsc --strict, module nodenext).
import sv, { DataFrame, readCsv, sqlQuery } from 'sorvan';

const df: DataFrame = readCsv('sales.csv');
const rows: number = sv.sqlQuery(df, "SELECT * FROM t WHERE region = 'north'").rowCount;
const total: { u: number }[] = JSON.parse(sqlQuery(df, 'SELECT SUM(units) AS u FROM t').toJson());
if (rows !== 2 || total[0].u !== 15) throw new Error(`typescript (esm): ${rows} ${JSON.stringify(total)}`);
console.log('typescript esm ok');

// Never called: the declarations are read (not `any`), so these are errors.
export function wrongUses(): void {
  // @ts-expect-error: the package has no such function
  sv.readCsvv('sales.csv');
  // @ts-expect-error: readCsv returns a DataFrame
  const n: number = readCsv('sales.csv');
  void n;
}
