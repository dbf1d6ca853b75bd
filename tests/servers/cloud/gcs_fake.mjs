// A small Google Cloud Storage stand-in for the tests, on 127.0.0.1:
//   POST /token                       OAuth2 jwt-bearer grant: the RS256 assertion is verified with
//                                     crypto.verify against the public key of the key made at start
//   GET  /storage/v1/b/B/o/NAME?alt=media          object download (Bearer token required)
//   POST /upload/storage/v1/b/B/o?uploadType=media&name=NAME   media upload (Bearer token required)
//
//   node gcs_fake.mjs DIR
// writes DIR/gcs_key.json (a service-account key whose token_uri points here),
// DIR/gcs_other_key.json (same account, another private key: its assertions are refused)
// and, once listening, DIR/gcs.port.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const dir = process.argv[2];
if (!dir) {
  console.error('usage: node gcs_fake.mjs DIR');
  process.exit(2);
}
const EMAIL = 'sorvan-test@sorvan-test.iam.gserviceaccount.com';
const SCOPE = 'https://www.googleapis.com/auth/devstorage.read_write';
const pair = () => crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
const trusted = pair();
const other = pair();
const objects = new Map();
const tokens = new Set();

function reply(res, status, body, type = 'application/json') {
  const data = typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(data) });
  res.end(data);
}
const gcsError = (res, status, message) => reply(res, status, { error: { code: status, message } });

function b64url(s) {
  return Buffer.from(s.replace(/-/g, '+').replace(/_/g, '/'), 'base64');
}

function checkAssertion(assertion, tokenUri) {
  const parts = assertion.split('.');
  if (parts.length !== 3) return 'malformed JWT';
  let header, claims;
  try {
    header = JSON.parse(b64url(parts[0]).toString('utf8'));
    claims = JSON.parse(b64url(parts[1]).toString('utf8'));
  } catch {
    return 'malformed JWT';
  }
  if (header.alg !== 'RS256') return 'unsupported alg';
  const ok = crypto.verify('sha256', Buffer.from(`${parts[0]}.${parts[1]}`), trusted.publicKey, b64url(parts[2]));
  if (!ok) return 'Invalid JWT Signature.';
  const now = Math.floor(Date.now() / 1000);
  if (claims.iss !== EMAIL) return 'unknown issuer';
  if (claims.aud !== tokenUri) return 'wrong audience';
  if (claims.scope !== SCOPE) return 'wrong scope';
  if (!(claims.iat <= now + 60 && claims.exp > now && claims.exp - claims.iat <= 3600)) return 'bad lifetime';
  return null;
}

function authorized(req) {
  const h = req.headers.authorization || '';
  return h.startsWith('Bearer ') && tokens.has(h.slice(7));
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const url = new URL(req.url, 'http://127.0.0.1');
    const port = server.address().port;
    if (req.method === 'POST' && url.pathname === '/token') {
      const form = new URLSearchParams(body.toString('utf8'));
      if (form.get('grant_type') !== 'urn:ietf:params:oauth:grant-type:jwt-bearer')
        return reply(res, 400, { error: 'unsupported_grant_type' });
      const fault = checkAssertion(form.get('assertion') || '', `http://127.0.0.1:${port}/token`);
      if (fault) return reply(res, 400, { error: 'invalid_grant', error_description: fault });
      const token = crypto.randomBytes(24).toString('hex');
      tokens.add(token);
      return reply(res, 200, { access_token: token, expires_in: 3600, token_type: 'Bearer' });
    }
    let m = /^\/storage\/v1\/b\/([^/]+)\/o\/(.+)$/.exec(url.pathname);
    if (req.method === 'GET' && m && url.searchParams.get('alt') === 'media') {
      if (!authorized(req)) return gcsError(res, 401, 'Invalid Credentials');
      const name = `${decodeURIComponent(m[1])}/${decodeURIComponent(m[2])}`;
      if (!objects.has(name)) return gcsError(res, 404, `No such object: ${name}`);
      return reply(res, 200, objects.get(name), 'application/octet-stream');
    }
    m = /^\/upload\/storage\/v1\/b\/([^/]+)\/o$/.exec(url.pathname);
    if (req.method === 'POST' && m && url.searchParams.get('uploadType') === 'media') {
      if (!authorized(req)) return gcsError(res, 401, 'Invalid Credentials');
      const objectName = url.searchParams.get('name');
      if (!objectName) return gcsError(res, 400, 'Required parameter: name');
      const bucket = decodeURIComponent(m[1]);
      objects.set(`${bucket}/${objectName}`, body);
      return reply(res, 200, { kind: 'storage#object', bucket, name: objectName, size: String(body.length) });
    }
    gcsError(res, 404, `Not Found: ${req.method} ${url.pathname}`);
  });
});

server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  const key = (k) => ({
    type: 'service_account',
    project_id: 'sorvan-test',
    private_key_id: 'test-key-1',
    private_key: k.privateKey.export({ type: 'pkcs8', format: 'pem' }),
    client_email: EMAIL,
    token_uri: `http://127.0.0.1:${port}/token`,
  });
  fs.writeFileSync(path.join(dir, 'gcs_key.json'), JSON.stringify(key(trusted)), { mode: 0o600 });
  fs.writeFileSync(path.join(dir, 'gcs_other_key.json'), JSON.stringify(key(other)), { mode: 0o600 });
  fs.writeFileSync(path.join(dir, 'gcs.port'), String(port));
});
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => server.close(() => process.exit(0)));
