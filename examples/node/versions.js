'use strict';
// Versions and contracts: snapshots of a frame in a store directory, and a
// data contract whose failing rows go to the quarantine log.
const { sv, scratch, salesCsv, path, fs } = require('./common');

const dir = scratch('versions');
const csv = path.join(dir, 'sales.csv');
fs.writeFileSync(csv, salesCsv());
const sales = sv.readCsv(csv);

const store = path.join(dir, 'store');
sv.versionWrite(sales, store, 'monday', 5);
sv.versionWrite(sales.head(10), store, 'tuesday', 5);
console.log('versions:', JSON.parse(sv.versionList(store)).map((v) => v.tag).join(', '));
console.log('latest rows:', sv.versionRead(store, 'latest').rowCount);

sv.clearQuarantine();
const contract = JSON.stringify({ source: 'example', columns: { units: { min: 1, max: 10, nullable: false } } });
const passed = sv.validateContract(sales, contract);
console.log('rows passing:', passed.rowCount, 'violations:', sv.contractViolationCount());
