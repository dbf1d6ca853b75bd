// The Node.js MongoDB driver (npm `mongodb`, pinned in bench/package.json) on
// the workloads bench/databases.sh runs next to SorvaN's connector, one per
// process:
//
//   node mongodb_driver.mjs write URI NS CSV   insertMany (unordered) of the rows of CSV
//                                              (id,price,name,flag,ts_ms, as bench_mongodb file writes)
//   node mongodb_driver.mjs read URI NS        find({}).toArray()
//   node mongodb_driver.mjs check URI NS       "rows=<n> id_sum=<s>" of the collection
//   node mongodb_driver.mjs drop URI NS        drops the collection
//
// write and read print "<workload> rows=<n> seconds=<wall> rows_per_s=<r>
// peak_rss_mb=<m>" (read adds " id_sum=<s>"); the seconds cover the driver
// call only (the CSV is parsed first).
import { readFileSync } from 'node:fs';
import { MongoClient } from 'mongodb';

const [mode, uri, ns, path] = process.argv.slice(2);
const dot = ns.indexOf('.');
const client = new MongoClient(uri);
await client.connect();
const coll = client.db(ns.slice(0, dot)).collection(ns.slice(dot + 1));
const peakMb = () => Math.round(process.resourceUsage().maxRSS / 1024);
const line = (what, rows, secs, extra = '') =>
  console.log(`${what} rows=${rows} seconds=${secs.toFixed(3)} rows_per_s=${Math.round(rows / secs)} peak_rss_mb=${peakMb()}${extra}`);

try {
  if (mode === 'write') {
    const docs = [];
    for (const rec of readFileSync(path, 'utf8').split('\n')) {
      if (!rec) continue;
      const [id, price, name, flag, ms] = rec.split(',');
      docs.push({ id: Number(id), price: Number(price), name, flag: flag === '1', ts: new Date(Number(ms)) });
    }
    const t0 = process.hrtime.bigint();
    const r = await coll.insertMany(docs, { ordered: false });
    const secs = Number(process.hrtime.bigint() - t0) / 1e9;
    line('write_mongodb_node', r.insertedCount, secs);
  } else if (mode === 'read') {
    const t0 = process.hrtime.bigint();
    const docs = await coll.find({}).toArray();
    const secs = Number(process.hrtime.bigint() - t0) / 1e9;
    let sum = 0;
    for (const d of docs) sum += Number(d.id);
    line('read_mongodb_node', docs.length, secs, ` id_sum=${sum}`);
  } else if (mode === 'check') {
    let rows = 0, sum = 0;
    for await (const d of coll.find({}, { projection: { id: 1 } })) {
      rows += 1;
      sum += Number(d.id);
    }
    console.log(`rows=${rows} id_sum=${sum}`);
  } else if (mode === 'drop') {
    await coll.drop().catch(() => {});
  } else {
    throw new Error(`unknown workload ${mode}`);
  }
} finally {
  await client.close();
}
