'use strict';
// Compute: filters, arithmetic, aggregates, group-by, joins, strings, dates,
// decimals, windows and reshaping.
const { sv, scratch, salesCsv, path, fs } = require('./common');

const dir = scratch('compute');
const csv = path.join(dir, 'sales.csv');
fs.writeFileSync(csv, salesCsv());
const sales = sv.readCsv(csv);

const big = sales.filter(sales.gt('units', 8), 'filter_mask');
console.log('orders with more than 8 units:', big.rowCount, 'mean price', big.mean('price').toFixed(2));

sales.cast('units', 'Float64');
const revenue = sales.colMul('units', 'price');
console.log('first revenue values:', revenue.toJson(3));

const byRegion = sv.groupbyAgg(sales, ['region'], 'units', 'sum');
console.log(byRegion.sortValues('region').toAscii());

const names = sv.fromJson('{"region":"north","manager":"Ada"}\n{"region":"south","manager":"Lin"}');
console.log('joined rows:', sales.join(names, 'region', 'region').rowCount);

console.log(sv.strUpper(sales, 'product').toJson(2));
// A schema text gives the day column its Date type at load.
const schema = {
  column_names: ['id', 'region', 'product', 'units', 'price', 'day'],
  column_types: ['Int64', 'Utf8', 'Utf8', 'Int64', 'Float64', 'Date'],
};
const dated = sv.readCsv(csv, JSON.stringify(schema));
console.log(sv.dateExtract(dated, 'day', 'month').toJson(2));
console.log('exact sum of prices:', sv.decimalSum(sv.decimalFromFloat(sales, 'price', 2), 'price'));
console.log(sv.rollingMean(sales, 'units', 3).toJson(3));
console.log(sv.pivot(sales, 'region', 'product', 'units', 'sum').toAscii());
