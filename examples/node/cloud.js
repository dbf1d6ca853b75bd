'use strict';
// Object stores: SRVN objects written and read through a URL. file:// always
// works; with SORVAN_TEST_S3_ENDPOINT (an S3 service such as the test
// emulator) the same round trip runs against S3.
const { sv, scratch, salesCsv, path, fs } = require('./common');

const dir = scratch('cloud');
const csv = path.join(dir, 'sales.csv');
fs.writeFileSync(csv, salesCsv());
const sales = sv.readCsv(csv);

const url = `file://${path.join(dir, 'copy.srvn')}`;
sv.cloudWriteSrvn(sales, url, '');
console.log('file:// round trip rows:', sv.cloudReadSrvn(url, '').rowCount);
console.log('CSV through a URL:', sv.cloudReadCsv(`file://${csv}`, '', '', '').shape());

const s3 = process.env.SORVAN_TEST_S3_ENDPOINT;
if (s3) {
  const options = JSON.stringify({ endpoint: s3, allow_http: true, access_key_id: 'S3RVER', secret_access_key: 'S3RVER' });
  sv.cloudWriteSrvn(sales, 's3://b/examples/sales.srvn', options);
  console.log('S3 round trip rows:', sv.cloudReadSrvn('s3://b/examples/sales.srvn', options).rowCount);
} else {
  console.log('S3: set SORVAN_TEST_S3_ENDPOINT to run this part');
}
