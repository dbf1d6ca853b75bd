'use strict';
// Files: CSV in, SRVN and CSV out, reading SRVN back, aggregates straight
// from the file, and an encrypted SRVN file.
const { sv, scratch, salesCsv, path, fs } = require('./common');

const dir = scratch('files');
const csv = path.join(dir, 'sales.csv');
fs.writeFileSync(csv, salesCsv());

const sales = sv.readCsv(csv);
console.log('loaded', sales.shape(), sales.columnNames().join(','));

const srvn = path.join(dir, 'sales.srvn');
sales.toSrvn(srvn);
console.log('rows in the SRVN file:', sv.srvnCount(srvn), 'max price:', sv.srvnMax(srvn, 'price'));
console.log('first two rows:', sv.readHeadJson(srvn, 2));
const back = sv.readSrvn(srvn, 10);
console.log(back.toAscii(3));

// Only the sealed columns need the password.
const sealed = path.join(dir, 'sales.enc.srvn');
sv.writeSrvnEncrypted(sales, sealed, ['price'], 'correct horse');
console.log('decrypted rows:', sv.readSrvnEncrypted(sealed, 'correct horse').rowCount);

sales.free();
back.free();
