// A scripted TDS 7.4 server for the SQL Server connector's tests (Node.js
// standard library only). It answers PRELOGIN (with TLS carried inside
// PRELOGIN packets when encryption is agreed, then around every packet),
// LOGIN7, and every later request with a scripted token stream; it records
// what it received as JSON lines so tests can check the exact bytes.
//
//   node peer.mjs --script script.json --log log.jsonl [--host 127.0.0.1] [--port 0]
//
// Prints "PORT <n>" on stdout once it listens. The script (all fields optional):
//   encryption  "auto" (default: ENCRYPT_ON when the client asks for TLS and
//               a key is given, else ENCRYPT_NOT_SUP) or the byte to answer
//   tls         {"key": path, "cert": path}
//   login       "ok" (default), {"error": {number, message}}, {"routing": {host, port}},
//               {"noAck": true}, {"hex": token stream}, "silent" (never answers),
//               {"trickle": ms} (the usual answer, one byte every ms)
//   packetSize  the packet size announced after login (default 4096)
//   responses   [{match?: text, hex?: token stream, file?: path of a token stream,
//               tokens?: [token...], silent?: true, close?: true,
//               trickle?: ms, endless?: {columns, row}}]: a request whose
//               text contains `match` takes that response; others take the
//               unmatched responses in order; then DONE 0. `trickle` sends
//               the response one byte every ms; `endless` sends the column
//               description and then that row for ever, in packets that
//               never end the message.
//               BEGIN TRAN / COMMIT / ROLLBACK batches are answered by the
//               peer itself (with the transaction ENVCHANGE) and take none.
//   tokens      {t:"result", columns:[{name, type: int|bigint|nvarchar|bit|float}], rows:[[..]]}
//               {t:"done"|"doneinproc"|"doneproc", status?, count?}
//               {t:"error", number?, message, severity?}
//   tables      {name: {column: type}}: the column types of tables that
//               INSERT ... VALUES and MERGE ... USING (VALUES ...) batches
//               write into (type: datetime, smalldatetime, datetime2, date,
//               float, ... as SQL Server names them).
//
// Write batches (INSERT / MERGE with VALUES) are checked as a server would:
// a bare word where a value belongs (NaN, inf) is an error (128 in INSERT,
// 207 in MERGE), and so is text with more than 3 fraction digits of a second
// going into a datetime or smalldatetime column (241), as the server refuses
// to convert it; a CAST(... AS datetime2(n)) value is typed and taken by
// every date/time column. A refused batch answers with the error and DONE
// with its error flag; an accepted one logs {ev: "rows", table, columns,
// rows} (each value {k: null|number|string|cast, v: text, type?}) before
// its scripted response.
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';
import { Duplex } from 'node:stream';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, a, i, all) => (a.startsWith('--') ? [...acc, [a.slice(2), all[i + 1]]] : acc), []));
const script = args.script ? JSON.parse(fs.readFileSync(args.script, 'utf8')) : {};
const logPath = args.log;
const log = (entry) => { if (logPath) fs.appendFileSync(logPath, JSON.stringify(entry) + '\n'); };

// ------------------------------------------------------------ encoding
const u16 = (v) => { const b = Buffer.alloc(2); b.writeUInt16LE(v); return b; };
const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v >>> 0); return b; };
const u64 = (v) => { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(v)); return b; };
const bvarchar = (s) => Buffer.concat([Buffer.from([s.length]), Buffer.from(s, 'utf16le')]);
const usvarchar = (s) => Buffer.concat([u16(s.length), Buffer.from(s, 'utf16le')]);
const COLLATION = Buffer.from([0x09, 0x04, 0xd0, 0x00, 0x34]);

function packets(type, payload, size = 4096, eom = true) {
  const out = [];
  let id = 1;
  for (let at = 0; ; at += size - 8) {
    const part = payload.subarray(at, at + size - 8);
    const last = at + size - 8 >= payload.length;
    const h = Buffer.alloc(8);
    h[0] = type; h[1] = last && eom ? 1 : 0; h.writeUInt16BE(part.length + 8, 2); h[6] = id++ & 0xff;
    out.push(h, part);
    if (last) break;
  }
  return Buffer.concat(out);
}

function envchange(type, newValue, oldValue) {
  const body = Buffer.concat([Buffer.from([type]), newValue, oldValue]);
  return Buffer.concat([Buffer.from([0xe3]), u16(body.length), body]);
}
const done = (token, status = 0, count = 0) => Buffer.concat([Buffer.from([token]), u16(status), u16(0), u64(count)]);
const DONE = 0xfd, DONEPROC = 0xfe, DONEINPROC = 0xff;

function errorToken(number, message, severity = 16, token = 0xaa) {
  const body = Buffer.concat([u32(number), Buffer.from([1, severity]), usvarchar(message), bvarchar('peer'), bvarchar(''), u32(1)]);
  return Buffer.concat([Buffer.from([token]), u16(body.length), body]);
}

const TYPES = {
  int: { info: Buffer.from([0x26, 4]), value: (v) => (v === null ? Buffer.from([0]) : Buffer.concat([Buffer.from([4]), u32(v)])) },
  bigint: { info: Buffer.from([0x26, 8]), value: (v) => (v === null ? Buffer.from([0]) : Buffer.concat([Buffer.from([8]), u64(BigInt.asUintN(64, BigInt(v)))])) },
  bit: { info: Buffer.from([0x68, 1]), value: (v) => (v === null ? Buffer.from([0]) : Buffer.from([1, v ? 1 : 0])) },
  float: {
    info: Buffer.from([0x6d, 8]),
    value: (v) => { if (v === null) return Buffer.from([0]); const b = Buffer.alloc(9); b[0] = 8; b.writeDoubleLE(v, 1); return b; },
  },
  nvarchar: {
    info: Buffer.concat([Buffer.from([0xe7]), u16(8000), COLLATION]),
    value: (v) => (v === null ? u16(0xffff) : Buffer.concat([u16(Buffer.byteLength(v, 'utf16le')), Buffer.from(v, 'utf16le')])),
  },
};

function resultTokens(spec) {
  const parts = [Buffer.from([0x81]), u16(spec.columns.length)];
  for (const c of spec.columns) parts.push(u32(0), u16(0x0001), TYPES[c.type].info, bvarchar(c.name));
  for (const row of spec.rows || []) {
    parts.push(Buffer.from([0xd1]));
    row.forEach((v, i) => parts.push(TYPES[spec.columns[i].type].value(v)));
  }
  return Buffer.concat(parts);
}

function buildTokens(list, isRpc) {
  const parts = [];
  for (const t of list) {
    if (t.t === 'result') parts.push(resultTokens(t));
    else if (t.t === 'done') parts.push(done(DONE, t.status ?? 0, t.count ?? 0));
    else if (t.t === 'doneinproc') parts.push(done(DONEINPROC, t.status ?? 0, t.count ?? 0));
    else if (t.t === 'doneproc') parts.push(done(DONEPROC, t.status ?? 0, t.count ?? 0));
    else if (t.t === 'error') parts.push(errorToken(t.number ?? 50000, t.message, t.severity ?? 16));
    else if (t.t === 'info') parts.push(errorToken(t.number ?? 0, t.message, 0, 0xab));
    else throw new Error(`unknown token spec ${t.t}`);
  }
  if (isRpc && !list.some((t) => t.t === 'doneproc')) parts.push(done(DONEPROC, 0, 0));
  return Buffer.concat(parts);
}

function loginReply(packetSize) {
  const l = script.login ?? 'ok';
  if (l.hex) return Buffer.from(l.hex, 'hex');
  if (l.error) return Buffer.concat([errorToken(l.error.number ?? 18456, l.error.message, 14), done(DONE, 2, 0)]);
  const ackBody = Buffer.concat([Buffer.from([1, 0x74, 0x00, 0x00, 0x04]), bvarchar('TDS peer'), Buffer.from([1, 0, 0, 0])]);
  const ack = Buffer.concat([Buffer.from([0xad]), u16(ackBody.length), ackBody]);
  const parts = [envchange(1, bvarchar('peerdb'), bvarchar('master'))];
  if (l.routing) {
    const value = Buffer.concat([Buffer.from([0]), u16(l.routing.port), usvarchar(l.routing.host)]);
    const body = Buffer.concat([Buffer.from([20]), u16(value.length), value, u16(0)]);
    parts.push(Buffer.concat([Buffer.from([0xe3]), u16(body.length), body]));
  }
  if (!l.noAck) parts.push(ack);
  parts.push(envchange(4, bvarchar(String(packetSize)), bvarchar('4096')));
  parts.push(done(DONE, 0, 0));
  return Buffer.concat(parts);
}

// ------------------------------------------------------------ decoding
function prelogin(payload) {
  const opts = {};
  for (let i = 0; i + 5 <= payload.length && payload[i] !== 0xff; i += 5) {
    const off = payload.readUInt16BE(i + 1), len = payload.readUInt16BE(i + 3);
    opts[payload[i]] = payload.subarray(off, off + len);
  }
  return opts;
}

function login7(p) {
  const field = (at) => {
    const off = p.readUInt16LE(at), chars = p.readUInt16LE(at + 2);
    return p.subarray(off, off + chars * 2);
  };
  const text = (at) => field(at).toString('utf16le');
  const pw = Buffer.from(field(36 + 8)).map((b) => { const x = b ^ 0xa5; return ((x << 4) | (x >> 4)) & 0xff; });
  return {
    length: p.readUInt32LE(0), tdsVersion: p.readUInt32LE(4).toString(16), packetSize: p.readUInt32LE(8),
    optionFlags1: p[24], optionFlags2: p[25], typeFlags: p[26], optionFlags3: p[27],
    hostName: text(36), userName: text(40), password: Buffer.from(pw).toString('utf16le'), appName: text(48),
    serverName: text(52), libraryName: text(60), language: text(64), database: text(68),
  };
}

function allHeaders(p) {
  const total = p.readUInt32LE(0);
  let transaction = null;
  for (let at = 4; at < total;) {
    const len = p.readUInt32LE(at), type = p.readUInt16LE(at + 4);
    if (type === 2) transaction = p.subarray(at + 6, at + 14).toString('hex');
    at += len;
  }
  return { rest: p.subarray(total), transaction };
}

function rpc(p) {
  const { rest, transaction } = allHeaders(p);
  let at = 0;
  let proc;
  if (rest.readUInt16LE(0) === 0xffff) { proc = rest.readUInt16LE(2); at = 4; } else {
    const n = rest.readUInt16LE(0); proc = rest.subarray(2, 2 + n * 2).toString('utf16le'); at = 2 + n * 2;
  }
  const flags = rest.readUInt16LE(at); at += 2;
  const params = [];
  while (at < rest.length) {
    const nameLen = rest[at]; const name = rest.subarray(at + 1, at + 1 + nameLen * 2).toString('utf16le'); at += 1 + nameLen * 2;
    const status = rest[at++]; const type = rest[at++];
    if (type !== 0xe7) { params.push({ name, status, type, unparsed: true }); break; }
    const maxLen = rest.readUInt16LE(at); at += 2 + 5;
    let value;
    if (maxLen === 0xffff) {
      at += 8; const chunks = [];
      for (;;) { const n = rest.readUInt32LE(at); at += 4; if (!n) break; chunks.push(rest.subarray(at, at + n)); at += n; }
      value = Buffer.concat(chunks).toString('utf16le');
    } else {
      const n = rest.readUInt16LE(at); at += 2; value = rest.subarray(at, at + n).toString('utf16le'); at += n;
    }
    params.push({ name, status, type, maxLen, value });
  }
  return { proc, flags, params, transaction };
}

// Splits a byte stream into TDS messages (type, payload, packets).
class MessageReader {
  constructor(onMessage) { this.buf = Buffer.alloc(0); this.parts = []; this.count = 0; this.onMessage = onMessage; }
  push(chunk) {
    this.buf = this.buf.length > 0 ? Buffer.concat([this.buf, chunk]) : chunk;
    while (this.buf.length >= 8) {
      const len = this.buf.readUInt16BE(2);
      if (len < 8 || this.buf.length < len) break;
      const type = this.buf[0], status = this.buf[1];
      this.parts.push(this.buf.subarray(8, len)); this.count++;
      this.buf = this.buf.subarray(len);
      if (status & 1) {
        const payload = this.parts.length === 1 ? this.parts[0] : Buffer.concat(this.parts), packets = this.count;
        this.parts = []; this.count = 0;
        this.onMessage(type, payload, packets);
      }
    }
  }
}

function sniOf(record) {
  // TLS record (5) + handshake header (4) + version (2) + random (32).
  try {
    if (record[0] !== 0x16 || record[5] !== 1) return null;
    let at = 9 + 2 + 32;
    at += 1 + record[at];                      // session id
    at += 2 + record.readUInt16BE(at);          // cipher suites
    at += 1 + record[at];                      // compression
    const end = at + 2 + record.readUInt16BE(at);
    at += 2;
    while (at + 4 <= end) {
      const type = record.readUInt16BE(at), len = record.readUInt16BE(at + 2);
      if (type === 0) {
        const nameLen = record.readUInt16BE(at + 7);
        return record.subarray(at + 9, at + 9 + nameLen).toString('latin1');
      }
      at += 4 + len;
    }
  } catch { /* a short record: no name found */ }
  return null;
}

// ------------------------------------------------------------ write batches
// A tokenizer and parser of just the T-SQL our writer and its tests send:
// INSERT INTO t (cols) VALUES (...), ... and MERGE INTO t AS T USING (VALUES
// (...), ...) AS S (cols) ...
//
// Tokens are cut as the parser asks for them, by hand with charCodeAt and
// slices, so a batch of many rows costs time in proportion to its length
// and allocates little beyond the values. The text is still taken as a
// whole: whatever the parser concludes, the tokens after it are cut too, and
// an unclosed bracket or string anywhere is the error.
const END = -1, NAME = 0, STRING = 1, NUMBER = 2, WORD = 3, PUNCT = 4;
const SPACE = /\s/;
const isDigit = (c) => c >= 48 && c <= 57;
const isWordStart = (c) => (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95 || c === 64 || c === 35;
const isWordPart = (c) => isWordStart(c) || isDigit(c) || c === 36;

class Lexer {
  constructor(text) {
    this.text = text;
    this.at = 0;        // offset after the current token
    this.index = -1;    // the current token's position among the tokens
    this.kind = END;
    this.v = undefined;
    this.failed = false;
    this.next();
  }

  // Moves to the next token: kind END (text undefined) past the last one.
  next() {
    const text = this.text, n = text.length;
    let i = this.at;
    this.index++;
    for (; i < n; i++) {
      const c = text.charCodeAt(i);
      if (!(c === 32 || (c >= 9 && c <= 13) || (c > 127 && SPACE.test(text[i])))) break;
    }
    if (i >= n) { this.at = n; this.kind = END; this.v = undefined; return; }
    const c = text.charCodeAt(i);
    if (c === 91) return this.quoted(NAME, i + 1, ']', 'bracket');  // [
    if (c === 39) return this.quoted(STRING, i + 1, "'", 'string');  // '
    if ((c === 78 || c === 110) && text.charCodeAt(i + 1) === 39) return this.quoted(STRING, i + 2, "'", 'string');
    // (\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?
    if (isDigit(c) || (c === 46 && isDigit(text.charCodeAt(i + 1)))) {
      let j = i;
      while (isDigit(text.charCodeAt(j))) j++;
      if (text.charCodeAt(j) === 46) for (j++; isDigit(text.charCodeAt(j)); j++);
      const e = text.charCodeAt(j);
      if (e === 69 || e === 101) {
        let k = j + 1;
        const sign = text.charCodeAt(k);
        if (sign === 43 || sign === 45) k++;
        if (isDigit(text.charCodeAt(k))) { for (; isDigit(text.charCodeAt(k)); k++); j = k; }
      }
      return this.token(NUMBER, text.slice(i, j), j);
    }
    if (isWordStart(c)) {
      let j = i + 1;
      while (isWordPart(text.charCodeAt(j))) j++;
      return this.token(WORD, text.slice(i, j), j);
    }
    return this.token(PUNCT, text[i], i + 1);
  }

  token(kind, v, at) {
    this.kind = kind;
    this.v = v;
    this.at = at;
  }

  // The text from `i` up to the `close` that ends it, a doubled `close`
  // standing for one.
  quoted(kind, i, close, what) {
    const text = this.text;
    let v = '';
    for (let j = i; ;) {
      const k = text.indexOf(close, j);
      if (k < 0) { this.failed = true; throw new Error(`unclosed ${what}`); }
      v += text.slice(j, k);
      if (text[k + 1] === close) { v += close; j = k + 2; continue; }
      return this.token(kind, v, k + 1);
    }
  }
}

class Refusal extends Error {
  constructor(number, message) { super(message); this.number = number; }
}

function parseWrite(text) {
  const lx = new Lexer(text);
  let result, failure = null;
  try {
    result = parseTokens(lx);
  } catch (e) {
    failure = e;
  }
  // The tokens after where the parser stopped; an unclosed bracket or
  // string among them is the error, before any the parser found.
  if (!lx.failed) while (lx.kind !== END) lx.next();
  if (failure) throw failure;
  return result;
}

function parseTokens(lx) {
  // The current token's text; past the last token a TypeError, as reading a
  // field of a missing token would be.
  const textNow = () => {
    if (lx.kind === END) throw new TypeError("Cannot read properties of undefined (reading 'v')");
    return lx.v;
  };
  const isWord = (w) => lx.kind === WORD && lx.v.toUpperCase() === w;
  const expect = (v) => {
    const x = lx.v;
    if (lx.kind === END || (x !== v && x.toUpperCase() !== v.toUpperCase())) throw new Error(`expected ${v} at token ${lx.index}`);
    lx.next();
  };
  const name = () => {
    const parts = [];
    for (;;) {
      if (lx.kind !== NAME && lx.kind !== WORD) throw new Error('expected a name');
      parts.push(lx.v);
      lx.next();
      if (lx.kind !== END && lx.v === '.') { lx.next(); continue; }
      return parts;
    }
  };
  const nameList = () => {
    expect('(');
    const cols = [];
    for (;;) {
      cols.push(name().join('.'));
      if (textNow() === ',') { lx.next(); continue; }
      expect(')');
      return cols;
    }
  };
  const value = (inMerge) => {
    if (lx.kind === END) throw new Error('expected a value');
    const k = lx.kind, v = lx.v;
    lx.next();
    if (k === PUNCT && v === '-') {
      const inner = value(inMerge);
      if (inner.k !== 'number') throw new Error('minus before a non-number');
      return { k: 'number', v: '-' + inner.v };
    }
    if (k === NUMBER) return { k: 'number', v };
    if (k === STRING) return { k: 'string', v };
    if (k === WORD && v.toUpperCase() === 'NULL') return { k: 'null', v: 'NULL' };
    if (k === WORD && v.toUpperCase() === 'CAST') {
      expect('(');
      const inner = value(inMerge);
      expect('AS');
      let type = textNow().toLowerCase();
      lx.next();
      if (textNow() === '(') { lx.next(); type += `(${textNow()})`; lx.next(); expect(')'); }
      expect(')');
      if (inner.k !== 'string') throw new Error('CAST of a non-string');
      if (/^datetime2/.test(type) && !/^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(\.\d{1,7})?$/.test(inner.v))
        throw new Refusal(241, 'Conversion failed when converting date and/or time from character string.');
      return { k: 'cast', v: inner.v, type };
    }
    if (k === WORD || k === NAME) {
      if (inMerge) throw new Refusal(207, `Invalid column name '${v}'.`);
      throw new Refusal(128, `The name "${v}" is not permitted in this context. Valid expressions are constants, ` +
        'constant expressions, and (in some contexts) variables. Column names are not permitted.');
    }
    throw new Error(`unexpected ${v}`);
  };
  const tuples = (inMerge) => {
    const rows = [];
    for (;;) {
      expect('(');
      const row = [];
      for (;;) {
        row.push(value(inMerge));
        if (textNow() === ',') { lx.next(); continue; }
        expect(')');
        break;
      }
      rows.push(row);
      if (lx.kind !== END && lx.v === ',') { lx.next(); continue; }
      return rows;
    }
  };
  if (isWord('INSERT')) {
    lx.next(); expect('INTO');
    const table = name();
    const columns = nameList();
    expect('VALUES');
    return { table, columns, rows: tuples(false) };
  }
  if (isWord('MERGE')) {
    lx.next(); expect('INTO');
    const table = name();
    expect('AS'); name(); expect('USING'); expect('('); expect('VALUES');
    const rows = tuples(true);
    expect(')'); expect('AS'); name();
    const columns = nameList();
    return { table, columns, rows };
  }
  return null;
}

// Refuses what a server would refuse to store: text with more than 3
// fraction digits of a second into datetime and smalldatetime.
function checkTypes(write) {
  const tables = script.tables || {};
  const t = tables[write.table.join('.')] ?? tables[write.table[write.table.length - 1]];
  if (!t) return;
  for (const row of write.rows) {
    row.forEach((v, i) => {
      const type = String(t[write.columns[i]] ?? '').toLowerCase();
      if ((type === 'datetime' || type === 'smalldatetime') && v.k === 'string') {
        const m = /^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2}(\.(\d*))?)?$/.exec(v.v);
        if (!m || (m[3] ?? '').length > 3)
          throw new Refusal(241, 'Conversion failed when converting date and/or time from character string.');
      }
    });
  }
}

// ------------------------------------------------------------ a connection
let txCounter = 0;

function serve(sock) {
  log({ ev: 'connect', local: `${sock.localAddress}:${sock.localPort}` });
  // Raw bytes out (through TLS once it is on); the stream that says 'drain'.
  let write = (buf) => sock.write(buf);
  let drains = sock;
  let send = (type, payload) => write(packets(type, payload, packetSize));
  const trickle = (bytes, ms) => {
    let at = 0;
    const timer = setInterval(() => {
      if (at >= bytes.length || sock.destroyed) { clearInterval(timer); return; }
      write(bytes.subarray(at, at + 1));
      at++;
    }, ms);
  };
  const endless = (spec) => {
    const chunk = packets(4, Buffer.concat(Array(200).fill(resultTokens({ columns: spec.columns, rows: [spec.row] })
      .subarray(resultTokens({ columns: spec.columns, rows: [] }).length))), packetSize, false);
    let first = true;
    const next = () => {
      if (sock.destroyed) return;
      const out = first ? Buffer.concat([packets(4, resultTokens({ columns: spec.columns, rows: [] }), packetSize, false), chunk]) : chunk;
      first = false;
      if (write(out)) setImmediate(next); else drains.once('drain', next);
    };
    next();
  };
  let packetSize = 4096;
  let encrypted = false;
  const responses = (script.responses || []).map((r) => ({ ...r, used: false }));
  let transaction = Buffer.alloc(8);
  let tlsPhase = null;  // {duplex, raw: bool}

  function answer(payload, isRpc, text) {
    const parts = [];
    const control = !isRpc && text !== undefined;
    if (control && /^\s*BEGIN\s+TRAN/i.test(text)) {
      transaction = u64(++txCounter * 0x10001);
      parts.push(envchange(8, Buffer.concat([Buffer.from([8]), transaction]), Buffer.from([0])));
      parts.push(done(DONE, 0, 0));
      return send(4, Buffer.concat(parts));
    }
    if (control && (/^\s*COMMIT/i.test(text) || /ROLLBACK/i.test(text))) {
      const type = /ROLLBACK/i.test(text) ? 10 : 9;
      parts.push(envchange(type, Buffer.from([0]), Buffer.concat([Buffer.from([8]), transaction])));
      transaction = Buffer.alloc(8);
      parts.push(done(DONE, 0, 0));
      return send(4, Buffer.concat(parts));
    }
    let r = responses.find((x) => !x.used && x.match !== undefined && text !== undefined && text.includes(x.match));
    if (!r) r = responses.find((x) => !x.used && x.match === undefined);
    if (r) r.used = true;
    if (r && r.silent) return;
    if (r && r.close) return sock.destroy();
    if (r && r.endless) return endless(r.endless);
    let body;
    if (r && r.hex !== undefined) body = Buffer.from(r.hex, 'hex');
    else if (r && r.file !== undefined) body = fs.readFileSync(r.file);
    else if (r && r.tokens) body = buildTokens(r.tokens, isRpc);
    else body = isRpc ? done(DONEPROC, 0, 0) : done(DONE, 0, 0);
    if (r && r.trickle) return trickle(packets(4, body, packetSize), r.trickle);
    send(4, body);
  }

  // A write batch the way a server takes it; true when it was refused.
  function refuseWrite(text) {
    let write;
    try {
      write = parseWrite(text);
      if (!write) return false;
      checkTypes(write);
    } catch (e) {
      if (!(e instanceof Refusal)) { log({ ev: 'unparsed', message: String(e.message) }); return false; }
      log({ ev: 'refused', number: e.number, message: e.message });
      send(4, Buffer.concat([errorToken(e.number, e.message, 16), done(DONE, 0x02, 0)]));
      return true;
    }
    log({ ev: 'rows', table: write.table.join('.'), columns: write.columns, rows: write.rows });
    return false;
  }

  function onMessage(type, payload, packetCount) {
    try {
      if (type === 0x12 && !tlsPhase) {
        const opts = prelogin(payload);
        const client = opts[1] ? opts[1][0] : null;
        let reply = script.encryption ?? 'auto';
        if (reply === 'auto') reply = (client === 1 || client === 3) && script.tls ? 1 : 2;
        log({ ev: 'prelogin', encryption: client, hex: payload.toString('hex') });
        const version = Buffer.from([0x10, 0, 0x07, 0xd0, 0, 0]);
        const table = Buffer.from([0x00, 0, 11, 0, 6, 0x01, 0, 17, 0, 1, 0xff]);
        send(4, Buffer.concat([table, version, Buffer.from([reply])]));
        if ((reply === 1 || reply === 3) && (client === 1 || client === 3)) startTls();
        return;
      }
      if (type === 0x10) {
        const l = login7(payload);
        log({ ev: 'login7', ...l, encrypted, packets: packetCount });
        if (script.login === 'silent') return;
        packetSize = script.packetSize ?? 4096;
        const reply = loginReply(packetSize);
        if (script.login && script.login.trickle) return trickle(packets(4, reply, packetSize), script.login.trickle);
        send(4, reply);
        return;
      }
      if (type === 0x03) {
        const r = rpc(payload);
        log({ ev: 'rpc', ...r, encrypted, packets: packetCount, bytes: payload.length });
        answer(payload, true, r.params[0] ? r.params[0].value : '');
        return;
      }
      if (type === 0x01) {
        const { rest, transaction: tx } = allHeaders(payload);
        const text = rest.toString('utf16le');
        log({ ev: 'batch', text, transaction: tx, encrypted, packets: packetCount, bytes: payload.length });
        if (refuseWrite(text)) return;
        answer(payload, false, text);
        return;
      }
      if (type === 0x06) { log({ ev: 'attention' }); send(4, done(DONE, 0x20, 0)); return; }
      log({ ev: 'unknown', type });
    } catch (e) {
      log({ ev: 'peerError', message: String(e) });
      sock.destroy();
    }
  }

  const plain = new MessageReader(onMessage);
  sock.on('data', (chunk) => {
    if (!tlsPhase) return plain.push(chunk);
    tlsPhase.feed(chunk);
  });
  sock.on('error', () => {});

  function startTls() {
    // Handshake records travel inside PRELOGIN packets; once the client's
    // first record arrives outside a packet, the stream is plain TLS.
    let inBuf = Buffer.alloc(0), rawIn = false, rawOut = false, sawHello = false;
    const duplex = new Duplex({
      read() {},
      write(chunk, _enc, cb) {
        if (!rawOut && chunk[0] === 0x17) rawOut = true;
        if (rawOut) sock.write(chunk); else sock.write(packets(0x12, chunk, 4096));
        cb();
      },
    });
    tlsPhase = {
      feed(chunk) {
        if (rawIn) return duplex.push(chunk);
        inBuf = Buffer.concat([inBuf, chunk]);
        while (inBuf.length > 0) {
          if (inBuf[0] !== 0x12) { rawIn = true; duplex.push(inBuf); inBuf = Buffer.alloc(0); return; }
          if (inBuf.length < 8) return;
          const len = inBuf.readUInt16BE(2);
          if (inBuf.length < len) return;
          const payload = inBuf.subarray(8, len);
          if (!sawHello) { sawHello = true; log({ ev: 'clienthello', sni: sniOf(payload) }); }
          duplex.push(payload);
          inBuf = inBuf.subarray(len);
        }
      },
    };
    const ctx = tls.createSecureContext({
      key: fs.readFileSync(script.tls.key), cert: fs.readFileSync(script.tls.cert), minVersion: 'TLSv1.2', maxVersion: 'TLSv1.2',
    });
    const secure = new tls.TLSSocket(duplex, { isServer: true, secureContext: ctx });
    const reader = new MessageReader(onMessage);
    secure.on('secure', () => { encrypted = true; log({ ev: 'tls', servername: secure.servername || null }); });
    secure.on('data', (d) => reader.push(d));
    secure.on('error', (e) => { log({ ev: 'tlsError', message: String(e.message) }); sock.destroy(); });
    write = (buf) => secure.write(buf);
    drains = secure;
  }
}

const server = net.createServer(serve);
server.listen(Number(args.port ?? 0), args.host ?? '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
