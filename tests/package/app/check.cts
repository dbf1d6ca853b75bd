// TypeScript, CommonJS: the require form of the same declarations.
import sv = require('sorvan');

const df: sv.DataFrame = sv.readCsv('sales.csv');
const shape: [number, number] = df.shape();
const max: number = df.max('units');
if (shape[0] !== 4 || max !== 7) throw new Error(`typescript (commonjs): ${shape} ${max}`);
console.log('typescript commonjs ok');
