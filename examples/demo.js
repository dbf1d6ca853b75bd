'use strict';
// The Node.js demo: load a CSV, filter, sort, aggregate, query with SQL,
// print tables and write the result as CSV and SRVN.
//
//   node examples/demo.js [data-dir]
//
// The addon is found through SORVAN_NAPI_PATH or at build/sorvan_napi.node.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const sv = require('../sorvan_napi');
const { DataFrame } = sv;

const dataDir = process.argv[2] || fs.mkdtempSync(path.join(os.tmpdir(), 'sorvan-demo-'));
fs.mkdirSync(dataDir, { recursive: true });

// A small sales table, generated so the demo needs no input files.
const regions = ['north', 'south', 'east', 'west'];
const products = ['anvil', 'bolt', 'cog', 'drill', 'easel'];
const lines = ['order_id,region,product,units,price'];
for (let i = 1; i <= 200; i++) {
  const units = 1 + ((i * 7) % 13);
  const price = (5 + ((i * 37) % 90) + ((i % 4) * 0.25)).toFixed(2);
  lines.push(`${i},${regions[i % 4]},${products[(i * 3) % 5]},${units},${price}`);
}
const csvPath = path.join(dataDir, 'sales.csv');
fs.writeFileSync(csvPath, lines.join('\n') + '\n');

function section(title) {
  console.log(`\n== ${title}`);
}

const sales = DataFrame.readCsv(csvPath);
section(`Loaded ${csvPath}`);
console.log(`shape: ${JSON.stringify(sales.shape())}  columns: ${sales.columnNames().join(', ')}`);
if (sales.toAscii) console.log(sales.toAscii(5));

let result = sales;
if (sales.gt) {
  section('Orders priced above 50, most expensive first');
  const mask = sales.gt('price', 50);
  const expensive = sales.filter(mask, 'filter_mask');
  result = expensive.sortValues('price', true);
  console.log(`${expensive.rowCount} of ${sales.rowCount} orders`);
  if (result.toAscii) console.log(result.toAscii(8));

  section('Aggregates of price');
  for (const agg of ['count', 'sum', 'mean', 'min', 'max', 'std']) {
    console.log(`${agg.padEnd(5)} ${sales[agg]('price').toFixed(4)}`);
  }
}

if (sv.groupbyAgg) {
  section('Units by region (group-by)');
  console.log(sv.groupbyAgg(sales, ['region'], 'units', 'sum').sortValues('region').toAscii(10));
}

if (sv.sqlQuery) {
  section('SQL');
  const sql = 'SELECT region, SUM(units) AS units, AVG(price) AS avg_price FROM t GROUP BY region ORDER BY units DESC';
  console.log(sql);
  console.log(sv.sqlQuery(sales, sql).toAscii(10));
}

section('Output');
const outCsv = path.join(dataDir, 'expensive.csv');
console.log(`CSV  ${outCsv}: ${result.toCsv(outCsv)}`);
if (result.toSrvn) {
  const outSrvn = path.join(dataDir, 'expensive.srvn');
  console.log(`SRVN ${outSrvn}: ${result.toSrvn(outSrvn)}`);
  const back = DataFrame.readSrvn(outSrvn);
  console.log(`read back from SRVN: ${back.rowCount} rows`);
}
console.log(`resident memory: ${(sv.memoryUsage() / 1048576).toFixed(1)} MB`);
