// Makes sigv4_aws4_cases.json: SigV4 Authorization headers computed by the
// independent `aws4` package (pinned in tests/servers/cloud) for a table of
// requests; sigv4_test.cpp checks our signer against them.
//   (cd tests/servers/cloud && npm ci) && node tests/engine/io/cloud/make_sigv4_cases.mjs
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../../servers/cloud/package.json'));
const aws4 = require('aws4');

const EMPTY = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';
const enc = (s) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
const encPath = (key) => key.split('/').map(enc).join('/');

const creds = { accessKeyId: 'AKIDEXAMPLE', secretAccessKey: 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY' };
const cases = [
  { name: 'plain get', method: 'GET', host: 'examplebucket.s3.amazonaws.com', key: 'test.txt', region: 'us-east-1' },
  { name: 'put with payload hash', method: 'PUT', host: '127.0.0.1:4568', key: 'b/dir/c.srvn', region: 'us-east-1',
    payload: '44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072' },
  { name: 'key with blanks, unicode and reserved characters', method: 'GET', host: 's3.eu-west-1.amazonaws.com',
    key: 'my.bucket/a b/é+x=y&z~_-.txt', region: 'eu-west-1' },
  { name: 'session token', method: 'GET', host: 'b.s3.ap-south-1.amazonaws.com', key: 'k', region: 'ap-south-1',
    token: 'FQoGZXIvYXdzEJr//////////wEaDOZ1+token/with=chars' },
  { name: 'query parameters', method: 'GET', host: 'b.s3.amazonaws.com', key: '', region: 'us-east-1',
    query: [['prefix', 'a/b c'], ['list-type', '2'], ['max-keys', '10']] },
  { name: 'other service and date', method: 'GET', host: 'example.amazonaws.com', key: '', region: 'us-west-2',
    service: 'service', date: '20150830T123600Z' },
  { name: 'custom port endpoint, deep key', method: 'PUT', host: 'minio.local:9000', key: 'bucket/x//y/z.csv',
    region: 'us-east-1', payload: EMPTY },
];

const out = [];
for (const c of cases) {
  const date = c.date || '20261213T101500Z';
  const payload = c.payload || EMPTY;
  const encoded = '/' + encPath(c.key);
  const query = c.query || [];
  const qs = query.map(([k, v]) => `${enc(k)}=${enc(v)}`).join('&');
  const service = c.service || 's3';
  const headers = { 'X-Amz-Date': date, 'X-Amz-Content-Sha256': payload };
  const request = { host: c.host, method: c.method, path: encoded + (qs ? '?' + qs : ''), service, region: c.region,
    headers };
  aws4.sign(request, { ...creds, sessionToken: c.token });
  out.push({
    name: c.name, method: c.method, host: c.host, path: encoded, query, region: c.region, service,
    amz_date: date, payload_hash: payload, session_token: c.token || '',
    access_key_id: creds.accessKeyId, secret_access_key: creds.secretAccessKey,
    authorization: request.headers.Authorization,
  });
}
fs.writeFileSync(path.join(here, 'sigv4_aws4_cases.json'), JSON.stringify(out, null, 1) + '\n');
console.log(`${out.length} cases written`);
