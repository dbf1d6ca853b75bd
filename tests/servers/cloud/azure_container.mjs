// Creates a container in an Azure Blob endpoint with SharedKey:
//   node azure_container.mjs BASE_URL ACCOUNT BASE64_KEY CONTAINER
// (BASE_URL includes the account path segment for path-style emulators).
import crypto from 'node:crypto';
import http from 'node:http';

const [base, account, key, container] = process.argv.slice(2);
const url = new URL(`${base.replace(/\/$/, '')}/${container}?restype=container`);
const date = new Date().toUTCString();
const version = '2021-08-06';
const toSign = ['PUT', '', '', '', '', '', '', '', '', '', '', '',
  `x-ms-date:${date}\nx-ms-version:${version}\n/${account}${url.pathname}\nrestype:container`].join('\n');
const sig = crypto.createHmac('sha256', Buffer.from(key, 'base64')).update(toSign, 'utf8').digest('base64');
const req = http.request(url, {
  method: 'PUT',
  headers: { 'x-ms-date': date, 'x-ms-version': version, Authorization: `SharedKey ${account}:${sig}`, 'Content-Length': 0 },
}, (res) => {
  res.resume();
  res.on('end', () => process.exit(res.statusCode === 201 || res.statusCode === 409 ? 0 : 1));
});
req.on('error', (e) => { console.error(e.message); process.exit(1); });
req.end();
