// Native memory of the Node addon as the garbage collector sees it: frames
// made in one synchronous loop and dropped without free() must be collected
// while the loop runs, frames freed at once must cost what they did, and
// creating many tiny frames must stay cheap. Each workload runs in its own
// child process, which prints its time (wall clock and CPU: every core
// counts, the loads parse on the pool), its peak resident size (VmHWM) and
// the number of collections.
//
//   SORVAN_NAPI_PATH=$PWD/build/sorvan_napi.node node bench/napi_memory.mjs \
//       [--loads 200] [--mb 10] [--tiny 100000] [--runs 3] [--only unfreed,tiny]
//
//   unfreed    --loads CSV loads of about --mb MB each, nothing freed or kept
//   freed      the same loads, each frame freed before the next load
//   freed-big  a fifth as many loads of a file five times larger, each freed
//              (frames larger than the growth the addon lets wait)
//   tiny       --tiny one-row frames (head(1) of a small frame), dropped
//   tiny-free  the same, each freed at once
//
// Target: unfreed stays under 1.5 GB peak for 200 loads of 10 MB; the loops
// that free and the tiny loops stay where they were (times are the median of
// --runs).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { PerformanceObserver } from 'node:perf_hooks';

const here = path.dirname(new URL(import.meta.url).pathname);
const SELF = new URL(import.meta.url).pathname;

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : dflt;
};

// A CSV of about `mb` MB: id, x (Float64), s (text), b (Boolean), ts
// (Timestamp); every value a fixed function of the row number.
function writeCsv(file, mb) {
  const parts = ['id,x,s,b,ts\n'];
  let size = 0;
  const base = Date.UTC(2020, 0, 1);
  for (let i = 0; size < mb * 1048576; i++) {
    const ts = new Date(base + ((i * 7919) % 157680000) * 1000).toISOString().slice(0, 19).replace('T', ' ');
    const line = `${i},${((i * 2862933555) % 1000000) / 10000},cust_${(i * 58517) % 100000},${i % 3 === 0},${ts}\n`;
    parts.push(line);
    size += line.length;
  }
  fs.writeFileSync(file, parts.join(''));
}

function peakRssMiB() {
  const m = /VmHWM:\s*(\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return m ? Number(m[1]) / 1024 : process.memoryUsage().rss / 1048576;
}

// One workload in this (child) process; prints one JSON line.
async function child(workload, csv, loads, tiny) {
  const require = createRequire(import.meta.url);
  const { DataFrame } = require(path.join(here, '..', 'sorvan_napi'));
  let collections = 0;
  const obs = new PerformanceObserver((list) => {
    collections += list.getEntries().length;
  });
  obs.observe({ entryTypes: ['gc'] });
  const t0 = process.hrtime.bigint();
  const cpu0 = process.cpuUsage();
  if (workload === 'unfreed' || workload === 'freed' || workload === 'freed-big') {
    for (let i = 0; i < loads; i++) {
      const f = DataFrame.readCsv(csv);
      if (workload !== 'unfreed') f.free();
    }
  } else {
    const small = new DataFrame('{"a":1,"b":"x","c":0.5}\n{"a":2,"b":"y","c":1.5}\n');
    for (let i = 0; i < tiny; i++) {
      const f = small.head(1);
      if (workload === 'tiny-free') f.free();
    }
  }
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  const cpu = process.cpuUsage(cpu0);
  const cpuMs = (cpu.user + cpu.system) / 1000;
  // Let the observer see the collections of the loop.
  await new Promise((resolve) => setTimeout(resolve, 20));
  obs.disconnect();
  console.log(JSON.stringify({ ms, cpuMs, peak: peakRssMiB(), collections }));
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function main() {
  if (opt('child')) return child(opt('child'), opt('csv'), Number(opt('loads')), Number(opt('tiny')));
  const loads = Number(opt('loads', 200));
  const mb = Number(opt('mb', 10));
  const tiny = Number(opt('tiny', 100000));
  const runs = Number(opt('runs', 3));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvan-napi-memory-'));
  try {
    const csv = path.join(dir, 'load.csv');
    writeCsv(csv, mb);
    const bigCsv = path.join(dir, 'big.csv');
    writeCsv(bigCsv, mb * 5);
    console.log(`addon: ${process.env.SORVAN_NAPI_PATH || '(package default)'}; ${loads} loads of ${(fs.statSync(csv).size / 1048576).toFixed(1)} MB (freed-big: ${Math.ceil(loads / 5)} of ${(fs.statSync(bigCsv).size / 1048576).toFixed(1)} MB), ${tiny} tiny frames, ${runs} runs; load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
    console.log('workload     time ms (median, min..max)    CPU ms (median)   peak RSS MiB   collections');
    const all = ['unfreed', 'freed', 'freed-big', 'tiny', 'tiny-free'];
    const only = opt('only', all.join(',')).split(',');
    for (const workload of all.filter((w) => only.includes(w))) {
      const big = workload === 'freed-big';
      const results = [];
      for (let r = 0; r < runs; r++) {
        const p = spawnSync(process.execPath, [SELF, '--child', workload, '--csv', big ? bigCsv : csv, '--loads', String(big ? Math.ceil(loads / 5) : loads), '--tiny', String(tiny)], {
          encoding: 'utf8',
          env: process.env,
          maxBuffer: 1 << 20,
        });
        if (p.status !== 0) throw new Error(`${workload} failed: ${p.stderr}`);
        results.push(JSON.parse(p.stdout.trim().split('\n').pop()));
      }
      const ms = results.map((x) => x.ms);
      const line = [
        workload.padEnd(12),
        `${median(ms).toFixed(0)} (${Math.min(...ms).toFixed(0)}..${Math.max(...ms).toFixed(0)})`.padEnd(30),
        median(results.map((x) => x.cpuMs)).toFixed(0).padStart(15),
        median(results.map((x) => x.peak)).toFixed(0).padStart(12),
        String(median(results.map((x) => x.collections))).padStart(13),
      ];
      console.log(line.join(' '));
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

await main();
