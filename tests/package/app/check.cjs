'use strict';
// CommonJS use of the installed package: load a CSV, run SQL, check the numbers.
const assert = require('node:assert/strict');
const sv = require('sorvan');

const df = sv.readCsv('sales.csv');
assert.ok(df instanceof sv.DataFrame);
assert.deepEqual(df.shape(), [4, 3]);
const out = JSON.parse(sv.sqlQuery(df, 'SELECT region, SUM(units) AS u FROM t GROUP BY region ORDER BY region').toJson());
assert.deepEqual(out, [{ region: 'north', u: 10 }, { region: 'south', u: 5 }]);
assert.equal(Object.keys(sv).length, 96);
console.log('commonjs ok');
