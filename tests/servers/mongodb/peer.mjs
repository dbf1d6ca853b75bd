// A scripted MongoDB wire peer for the connector tests: answers the
// handshake (OP_QUERY or OP_MSG hello) and a few OP_MSG commands with
// documents whose BSON types are fixed here, and keeps the documents it is
// sent as their exact bytes.
//
// Commands:
//   hello / isMaster / ismaster, ping, buildInfo, endSessions, killCursors
//   find C          every stored document of C, in insertion order, in one
//                   batch; C = "__types.X": one document per document of X
//                   mapping each key to its BSON type name ("int32", ...);
//                   C = "__inserts.X": one {n, ordered} per insert into X;
//                   C = "__commands": the bodies of the "echo" commands;
//                   C = "__collections": one {name} per stored collection
//   insert C        stores the documents; a batch holding a document with
//                   the key "reject" set to true is refused with a write
//                   error (nothing of it is stored)
//   drop C, renameCollection (with to and dropTarget), count C
//   echo            stores its body in "__commands"; replies {n: int32 1, ok}
//   replyN3         {n: int32 3, ok: 1.0}       replyOkOnly  {ok: 1.0}
//   replyNDouble    {n: -2.7, ok: 1.0}          replyNLong   {n: int64 2^40, ok: 1.0}
//   replyNString    {n: "5", ok: int32 1}       replyNaN     {n: NaN, ok: 1.0}
//   replyHuge       {n: 1e300, ok: 1.0}         replyNone    {ok: "yes"}
//   anything else   {ok: 0, errmsg: "no such command: ...", code: 59}
// The database part of a namespace is ignored except in renameCollection.
import net from 'node:net';
import {
  BSON, Int32, Long, Double, Decimal128, ObjectId, Binary, Timestamp, BSONRegExp, Code, MinKey, MaxKey,
  BSONSymbol,
} from 'bson';

const OP_REPLY = 1;
const OP_QUERY = 2004;
const OP_MSG = 2013;

const oid = ObjectId.createFromHexString('0123456789abcdef01234567');

// Fixed collections (name -> documents).
function fixtures() {
  const ser = (d) => Buffer.from(BSON.serialize(d));
  return {
    // Schema from the first document; later documents disagree.
    mixed: [
      ser({ _id: new Int32(1), a: new Int32(5), b: 'x' }),
      ser({ b: new Int32(7), c: true }),
    ],
    // One value of each BSON type; the nested ones inside an array.
    types: [
      ser({
        _id: oid,
        oid,
        when: new Date(1500),
        dec: Decimal128.fromString('1.23'),
        bin: new Binary(Buffer.from([1, 2, 3]), 0),
        arr: [oid, new Date(1500), new Binary(Buffer.from([1, 2, 3]), 0), Decimal128.fromString('1.23'),
          new Int32(1), new Long(2), new Double(1.0), null, 'x', true, { k: new Double(2.5) }],
        i32: new Int32(-5),
        i64: Long.fromString('9007199254740993'),
        dbl: new Double(2.5),
        flag: true,
        nul: null,
        ts: new Timestamp({ t: 7, i: 3 }),
        re: new BSONRegExp('a.c', 'i'),
        code: new Code('function(){}'),
        sym: new BSONSymbol('s'),
        min: new MinKey(),
        max: new MaxKey(),
      }),
      // Second row: missing keys and other types.
      ser({ _id: new Int32(2), i32: new Double(-2.7), dbl: new Int32(3), flag: new Int32(0), when: null, oid: 'plain' }),
    ],
    // A collection whose name holds a dot.
    'eu.orders': [ser({ item: 'x' })],
    // Only _id in the first document.
    onlyid: [ser({ _id: new Int32(1) }), ser({ _id: new Int32(2), a: new Int32(1) })],
    // Values that fit their column only after a widening, or not at all.
    misfits: [
      ser({ n: new Int32(1), t: new Date(0), s: 'a' }),
      ser({ n: 'two', t: new Int32(5), s: new Int32(2) }),
      ser({ n: new Double(2.5), t: 'later', s: null }),
      ser({ n: Long.fromString('9007199254740993'), t: new Date(1000) }),
    ],
  };
}

function typeName(code) {
  return ({
    0x01: 'double', 0x02: 'string', 0x03: 'document', 0x04: 'array', 0x05: 'binary', 0x06: 'undefined',
    0x07: 'objectId', 0x08: 'bool', 0x09: 'date', 0x0a: 'null', 0x0b: 'regex', 0x0c: 'dbPointer',
    0x0d: 'javascript', 0x0e: 'symbol', 0x0f: 'javascriptWithScope', 0x10: 'int32', 0x11: 'timestamp',
    0x12: 'int64', 0x13: 'decimal', 0xff: 'minKey', 0x7f: 'maxKey',
  })[code] ?? `0x${code.toString(16)}`;
}

// Key -> BSON type name of the top-level elements of a raw document.
function topTypes(raw) {
  const out = {};
  const doc = BSON.deserialize(raw, { promoteValues: false, promoteLongs: false, promoteBuffers: false });
  // Walk the raw bytes for the element codes, in stored order.
  let p = 4;
  while (p < raw.length - 1) {
    const code = raw[p];
    const end = raw.indexOf(0, p + 1);
    const key = raw.toString('utf8', p + 1, end);
    out[key] = typeName(code);
    // Skip the value: use the deserialized document's size per element.
    p = skipValue(raw, code, end + 1);
  }
  void doc;
  return out;
}

function skipValue(raw, code, p) {
  switch (code) {
    case 0x01: case 0x09: case 0x11: case 0x12: return p + 8;
    case 0x02: case 0x0d: case 0x0e: return p + 4 + raw.readInt32LE(p);
    case 0x03: case 0x04: case 0x0f: return p + raw.readInt32LE(p);
    case 0x05: return p + 5 + raw.readInt32LE(p);
    case 0x06: case 0x0a: case 0xff: case 0x7f: return p;
    case 0x07: return p + 12;
    case 0x08: return p + 1;
    case 0x0b: { const a = raw.indexOf(0, p); return raw.indexOf(0, a + 1) + 1; }
    case 0x0c: return p + 4 + raw.readInt32LE(p) + 12;
    case 0x10: return p + 4;
    case 0x13: return p + 16;
    default: throw new Error(`unknown BSON type ${code}`);
  }
}

// A BSON array document from raw element documents.
function rawArray(docs) {
  const parts = [];
  docs.forEach((d, i) => {
    parts.push(Buffer.from([0x03]), Buffer.from(String(i) + '\0', 'utf8'), d);
  });
  const body = Buffer.concat(parts);
  const len = Buffer.alloc(4);
  len.writeInt32LE(4 + body.length + 1);
  return Buffer.concat([len, body, Buffer.from([0])]);
}

// {cursor: {firstBatch: [...raw], id: int64 0, ns}, ok: 1.0}, built by hand so
// the documents keep their bytes.
function cursorReply(ns, docs) {
  const marker = '__BATCH__';
  const shell = Buffer.from(BSON.serialize({ cursor: { firstBatch: marker, id: Long.fromNumber(0), ns }, ok: new Double(1) }));
  // Replace the marker string element by the array element.
  const markerBytes = Buffer.from(marker + '\0', 'utf8');
  const key = Buffer.from('firstBatch\0', 'utf8');
  const at = shell.indexOf(Buffer.concat([Buffer.from([0x02]), key]));
  const strLen = shell.readInt32LE(at + 1 + key.length);
  const elemEnd = at + 1 + key.length + 4 + strLen;
  void markerBytes;
  const arrElem = Buffer.concat([Buffer.from([0x04]), key, rawArray(docs)]);
  const out = Buffer.concat([shell.subarray(0, at), arrElem, shell.subarray(elemEnd)]);
  // Fix the lengths of the outer document and the cursor document.
  const delta = arrElem.length - (elemEnd - at);
  out.writeInt32LE(out.readInt32LE(0) + delta, 0);
  const curKey = Buffer.from([0x03, ...Buffer.from('cursor\0', 'utf8')]);
  const curAt = out.indexOf(curKey) + curKey.length;
  out.writeInt32LE(out.readInt32LE(curAt) + delta, curAt);
  return out;
}

function helloDoc() {
  return {
    ismaster: true, isWritablePrimary: true, helloOk: true, maxBsonObjectSize: new Int32(16777216),
    maxMessageSizeBytes: new Int32(48000000), maxWriteBatchSize: new Int32(100000), localTime: new Date(),
    connectionId: new Int32(1), minWireVersion: new Int32(0), maxWireVersion: new Int32(17), readOnly: false,
    ok: new Double(1),
  };
}

function makeHandler() {
  const store = new Map(Object.entries(fixtures()));
  const inserts = new Map();
  const commands = [];
  const collOf = (name) => {
    if (!store.has(name)) store.set(name, []);
    return store.get(name);
  };
  const ser = (d) => Buffer.from(BSON.serialize(d));

  return function handle(body, rawBody, sequences) {
    const name = Object.keys(body)[0];
    const db = body.$db ?? 'test';
    switch (name) {
      case 'hello': case 'isMaster': case 'ismaster': return ser(helloDoc());
      case 'ping': case 'endSessions': case 'killCursors': return ser({ ok: new Double(1) });
      case 'buildInfo': return ser({ version: '6.0.0', versionArray: [6, 0, 0, 0], ok: new Double(1) });
      case 'find': {
        const c = body.find;
        let docs;
        const source = (n) => (n === '__commands' ? commands : (store.get(n) ?? []));
        if (c.startsWith('__types.')) docs = source(c.slice(8)).map((d) => ser(topTypes(d)));
        else if (c.startsWith('__inserts.')) docs = (inserts.get(c.slice(10)) ?? []).map((e) => ser(e));
        else if (c === '__commands') docs = commands;
        else if (c === '__collections') docs = [...store.keys()].sort().map((name) => ser({ name }));
        else docs = store.get(c) ?? [];
        return cursorReply(`${db}.${c}`, docs);
      }
      case 'insert': {
        const c = body.insert;
        const docs = [...(sequences.documents ?? []), ...((body.documents ?? []).map((d) => ser(d)))];
        if (!inserts.has(c)) inserts.set(c, []);
        inserts.get(c).push({ n: new Int32(docs.length), ordered: body.ordered !== false });
        if (docs.some((d) => BSON.deserialize(d).reject === true)) {
          return ser({ n: new Int32(0), writeErrors: [{ index: new Int32(0), code: new Int32(121), errmsg: 'forced failure' }], ok: new Double(1) });
        }
        collOf(c).push(...docs);
        return ser({ n: new Int32(docs.length), ok: new Double(1) });
      }
      case 'drop': store.delete(body.drop); inserts.delete(body.drop); return ser({ ok: new Double(1) });
      case 'count': return ser({ n: new Int32((store.get(body.count) ?? []).length), ok: new Double(1) });
      case 'renameCollection': {
        const from = String(body.renameCollection).split('.').slice(1).join('.');
        const to = String(body.to).split('.').slice(1).join('.');
        if (!store.has(from)) return ser({ ok: new Double(0), errmsg: 'source namespace does not exist', code: new Int32(26) });
        if (store.has(to) && !body.dropTarget) return ser({ ok: new Double(0), errmsg: 'target namespace exists', code: new Int32(48) });
        store.set(to, store.get(from));
        store.delete(from);
        return ser({ ok: new Double(1) });
      }
      case 'echo': commands.push(rawBody); return ser({ n: new Int32(1), ok: new Double(1) });
      case 'replyN3': return ser({ n: new Int32(3), ok: new Double(1) });
      case 'replyOkOnly': return ser({ ok: new Double(1) });
      case 'replyNDouble': return ser({ n: new Double(-2.7), ok: new Double(1) });
      case 'replyNLong': return ser({ n: Long.fromNumber(2 ** 40), ok: new Double(1) });
      case 'replyNString': return ser({ n: '5', ok: new Int32(1) });
      case 'replyNaN': return ser({ n: new Double(NaN), ok: new Double(1) });
      case 'replyHuge': return ser({ n: new Double(1e300), ok: new Double(1) });
      case 'replyNone': return ser({ ok: 'yes' });
      default:
        return ser({ ok: new Double(0), errmsg: `no such command: '${name}'`, code: new Int32(59), codeName: 'CommandNotFound' });
    }
  };
}

function header(len, requestId, responseTo, opCode) {
  const h = Buffer.alloc(16);
  h.writeInt32LE(len, 0);
  h.writeInt32LE(requestId, 4);
  h.writeInt32LE(responseTo, 8);
  h.writeInt32LE(opCode, 12);
  return h;
}

let nextId = 1;

function opMsg(responseTo, doc) {
  const body = Buffer.concat([Buffer.alloc(4), Buffer.from([0]), doc]);
  return Buffer.concat([header(16 + body.length, nextId++, responseTo, OP_MSG), body]);
}

function opReply(responseTo, doc) {
  const fields = Buffer.alloc(20);
  fields.writeInt32LE(0, 0);          // responseFlags
  fields.writeBigInt64LE(0n, 4);      // cursorID
  fields.writeInt32LE(0, 12);         // startingFrom
  fields.writeInt32LE(1, 16);         // numberReturned
  const body = Buffer.concat([fields, doc]);
  return Buffer.concat([header(16 + body.length, nextId++, responseTo, OP_REPLY), body]);
}

const opts = { promoteValues: true, promoteLongs: true, useBigInt64: false };

function onMessage(handle, msg) {
  const requestId = msg.readInt32LE(4);
  const opCode = msg.readInt32LE(12);
  if (opCode === OP_QUERY) {
    let p = 20;
    const end = msg.indexOf(0, p);
    p = end + 1 + 8;
    const len = msg.readInt32LE(p);
    const raw = msg.subarray(p, p + len);
    const body = BSON.deserialize(raw, opts);
    return opReply(requestId, handle(body, Buffer.from(raw), {}));
  }
  if (opCode !== OP_MSG) return null;
  const flags = msg.readUInt32LE(16);
  const checksum = (flags & 1) !== 0;
  const stop = msg.length - (checksum ? 4 : 0);
  let p = 20;
  let body = null;
  let rawBody = null;
  const sequences = {};
  while (p < stop) {
    const kind = msg[p++];
    if (kind === 0) {
      const len = msg.readInt32LE(p);
      rawBody = Buffer.from(msg.subarray(p, p + len));
      body = BSON.deserialize(rawBody, opts);
      p += len;
    } else {
      const size = msg.readInt32LE(p);
      const secEnd = p + size;
      const idEnd = msg.indexOf(0, p + 4);
      const id = msg.toString('utf8', p + 4, idEnd);
      const docs = [];
      let q = idEnd + 1;
      while (q < secEnd) {
        const len = msg.readInt32LE(q);
        docs.push(Buffer.from(msg.subarray(q, q + len)));
        q += len;
      }
      sequences[id] = docs;
      p = secEnd;
    }
  }
  const reply = handle(body, rawBody, sequences);
  if (flags & 2) return null;  // moreToCome: no reply wanted
  return opMsg(requestId, reply);
}

export function startPeer(port = 0) {
  const handle = makeHandler();
  const sockets = new Set();
  const server = net.createServer((sock) => {
    sockets.add(sock);
    sock.on('close', () => sockets.delete(sock));
    sock.on('error', () => {});
    let buf = Buffer.alloc(0);
    sock.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      while (buf.length >= 4) {
        const len = buf.readInt32LE(0);
        if (buf.length < len) break;
        const msg = buf.subarray(0, len);
        buf = buf.subarray(len);
        try {
          const out = onMessage(handle, msg);
          if (out) sock.write(out);
        } catch (e) {
          sock.destroy();
          return;
        }
      }
    });
  });
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(port, '127.0.0.1', () => {
      resolve({
        port: server.address().port,
        close: () => new Promise((r) => {
          for (const s of sockets) s.destroy();
          server.close(() => r());
        }),
      });
    });
  });
}
