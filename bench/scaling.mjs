// Growth with size: the runs of `run.mjs --sizes 1,10,30` side by side.
// Writes results/scaling.json (every run's record), scaling.md (time, time
// per row and ratio per workload and size) and scaling.svg (time per row
// against rows, one panel per workload, one line per engine; plain SVG text).
//
//   node scaling.mjs [results/scaling.json]   # redraws scaling.md and .svg
import fs from 'node:fs';
import path from 'node:path';
import { RATIO_GOAL } from './harness.mjs';

const NAME = { sorvan: 'SorvaN', duckdb: 'DuckDB', polars: 'Polars' };
const COLOR = { sorvan: '#d62728', duckdb: '#1f77b4', polars: '#2ca02c' };
// Workloads whose cost per row should not grow with the rows (sorts may grow
// as n log n).
const LINEAR = new Set(['csv_load', 'filter', 'groupby_i64', 'groupby_utf8', 'join', 'sql', 'parquet_load', 'roundtrip']);
const NLOGN = new Set(['sort_f64', 'sort_i64']);

const measured = (x) => x && !x.error && !x.skipped && typeof x.median_ms === 'number';
const nsPerRow = (x, rows) => (x.median_ms * 1e6) / rows;
const fmtMs = (v) => (v >= 1000 ? `${(v / 1000).toFixed(2)} s` : `${v.toFixed(1)} ms`);
const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// The rows of the table: per workload (in run order), its record at each size.
function byWorkload(runs) {
  const order = [];
  const map = new Map();
  for (const run of runs) {
    for (const w of run.workloads) {
      if (!map.has(w.workload)) {
        map.set(w.workload, { workload: w.workload, id: w.id, title: w.title, sizes: [] });
        order.push(w.workload);
      }
      map.get(w.workload).sizes.push({ rows: run.rows, ...w });
    }
  }
  return order.map((w) => map.get(w));
}

function enginesOf(runs) {
  const seen = [];
  for (const run of runs)
    for (const w of run.workloads)
      for (const e of Object.keys(w.engines)) if (!seen.includes(e)) seen.push(e);
  return seen;
}

// SorvaN's cost per row at the largest size against the smallest (for n log
// n workloads, divided by the growth of log n).
function growth(entry) {
  const ok = entry.sizes.filter((s) => measured(s.engines.sorvan));
  if (ok.length < 2) return null;
  const a = ok[0], b = ok[ok.length - 1];
  let g = nsPerRow(b.engines.sorvan, b.rows) / nsPerRow(a.engines.sorvan, a.rows);
  if (NLOGN.has(entry.workload)) g /= Math.log(b.rows) / Math.log(a.rows);
  return g;
}

export function scalingMarkdown(runs) {
  const engines = enginesOf(runs);
  const lines = [];
  lines.push('# Growth with size', '');
  const last = runs[runs.length - 1];
  lines.push(`${last.date} · sizes ${runs.map((r) => r.rows.toLocaleString('en-US')).join(', ')} rows · median of ${last.runs} runs after one warm-up · ` +
    `${last.machine.cores} cores (${last.machine.cpu}), ${last.machine.memory_gb} GB`);
  lines.push(`Versions: SorvaN ${last.versions.sorvan} (Node addon), DuckDB ${last.versions.duckdb}, Polars ${last.versions.polars}, Node ${last.versions.node}.`);
  lines.push('Load average (1/5/15 min), start → end of each size: ' +
    runs.map((r) => `${(r.rows / 1e6).toLocaleString('en-US')} M: ${r.machine.load_average_start.join(' / ')} → ${r.machine.load_average_end.join(' / ')}`).join('; ') + '.');
  lines.push('', 'Time per row in nanoseconds (median time / rows); the chart is scaling.svg.', '');
  lines.push(`| # | workload | rows | ${engines.map((e) => NAME[e] ?? e).join(' | ')} | ns per row (${engines.map((e) => NAME[e] ?? e).join(' / ')}) | SorvaN / best peer | peak RSS MB (${engines.map((e) => NAME[e] ?? e).join(' / ')}) | agree |`);
  lines.push(`|---|---|---:|${engines.map(() => '---:').join('|')}|---:|---:|---:|:---:|`);
  const entries = byWorkload(runs);
  const missed = [];
  for (const entry of entries) {
    for (const s of entry.sizes) {
      const t = engines.map((e) => (measured(s.engines[e]) ? fmtMs(s.engines[e].median_ms) : s.engines[e]?.skipped ? 'not run' : s.engines[e] ? 'failed' : '-'));
      const ns = engines.map((e) => (measured(s.engines[e]) ? nsPerRow(s.engines[e], s.rows).toFixed(1) : '-'));
      const rss = engines.map((e) => (measured(s.engines[e]) ? s.engines[e].peak_rss_mb.toFixed(0) : '-'));
      const r = s.ratio_sorvan_to_best_peer;
      if (r !== null && r !== undefined && r > RATIO_GOAL) missed.push(`${entry.id} at ${s.rows.toLocaleString('en-US')} (${r.toFixed(2)})`);
      lines.push(`| ${entry.id} | ${entry.title} | ${s.rows.toLocaleString('en-US')} | ${t.join(' | ')} | ${ns.join(' / ')} | ` +
        `${r ? `${r.toFixed(2)} (vs ${NAME[s.best_peer] ?? s.best_peer})` : '-'} | ${rss.join(' / ')} | ${s.agree ? 'yes' : '**NO**'} |`);
    }
  }
  lines.push('', `Goal SorvaN / best peer ≤ ${RATIO_GOAL} at every size: ` + (missed.length ? `missed by ${missed.join(', ')}.` : 'met everywhere a peer ran.'));
  const grow = entries.filter((e) => LINEAR.has(e.workload) || NLOGN.has(e.workload)).map((e) => [e, growth(e)]).filter(([, g]) => g !== null);
  if (grow.length) {
    lines.push('', 'SorvaN cost per row at the largest size against the smallest (sorts: divided by the growth of log n; 1.00 = flat): ' +
      grow.map(([e, g]) => `${e.id} ${g.toFixed(2)}`).join(', ') + '.');
  }
  for (const run of runs)
    for (const w of run.workloads)
      for (const [e, x] of Object.entries(w.engines))
        if (x.skipped) lines.push('', `${NAME[e] ?? e} ${w.id} at ${run.rows.toLocaleString('en-US')} rows ${x.skipped}.`);
  return lines;
}

// One panel per workload: x = rows (log scale), y = ns per row (from 0).
export function scalingSvg(runs) {
  const engines = enginesOf(runs);
  const entries = byWorkload(runs);
  const cols = Math.min(3, Math.max(1, entries.length));
  const rowsN = Math.ceil(entries.length / cols);
  const pw = 320, ph = 220, m = { l: 56, r: 14, t: 34, b: 38 };
  const W = cols * pw, H = rowsN * ph + 40;
  const sizes = [...new Set(runs.map((r) => r.rows))].sort((a, b) => a - b);
  const lx = (n) => Math.log10(n);
  const x0 = lx(sizes[0]), x1 = sizes.length > 1 ? lx(sizes[sizes.length - 1]) : x0 + 1;
  const out = [];
  out.push(`<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}" font-family="sans-serif" font-size="11">`);
  out.push(`<rect width="${W}" height="${H}" fill="#ffffff"/>`);
  // Legend.
  engines.forEach((e, i) => {
    const x = 12 + i * 110;
    out.push(`<line x1="${x}" y1="18" x2="${x + 24}" y2="18" stroke="${COLOR[e] ?? '#555'}" stroke-width="2.5"/>`);
    out.push(`<text x="${x + 30}" y="22">${esc(NAME[e] ?? e)}</text>`);
  });
  out.push(`<text x="${W - 12}" y="22" text-anchor="end" fill="#555">time per row (ns) against rows</text>`);
  entries.forEach((entry, k) => {
    const ox = (k % cols) * pw, oy = 40 + Math.floor(k / cols) * ph;
    const iw = pw - m.l - m.r, ih = ph - m.t - m.b;
    let ymax = 0;
    for (const s of entry.sizes)
      for (const e of engines) if (measured(s.engines[e])) ymax = Math.max(ymax, nsPerRow(s.engines[e], s.rows));
    ymax = ymax > 0 ? ymax * 1.1 : 1;
    const px = (n) => ox + m.l + ((lx(n) - x0) / (x1 - x0 || 1)) * iw;
    const py = (v) => oy + m.t + ih - (v / ymax) * ih;
    out.push(`<g>`);
    out.push(`<text x="${ox + m.l}" y="${oy + 18}" font-weight="bold">${esc(`${entry.id} ${entry.workload}`)}</text>`);
    out.push(`<rect x="${ox + m.l}" y="${oy + m.t}" width="${iw}" height="${ih}" fill="none" stroke="#999"/>`);
    for (let t = 0; t <= 4; ++t) {
      const v = (ymax / 4) * t, y = py(v);
      out.push(`<line x1="${ox + m.l}" y1="${y.toFixed(1)}" x2="${ox + m.l + iw}" y2="${y.toFixed(1)}" stroke="#eee"/>`);
      out.push(`<text x="${ox + m.l - 4}" y="${(y + 4).toFixed(1)}" text-anchor="end">${v >= 100 ? v.toFixed(0) : v.toFixed(1)}</text>`);
    }
    for (const n of sizes) {
      out.push(`<text x="${px(n).toFixed(1)}" y="${oy + m.t + ih + 14}" text-anchor="middle">${(n / 1e6).toLocaleString('en-US')} M</text>`);
    }
    for (const e of engines) {
      const pts = entry.sizes.filter((s) => measured(s.engines[e])).map((s) => [px(s.rows), py(nsPerRow(s.engines[e], s.rows))]);
      if (!pts.length) continue;
      const c = COLOR[e] ?? '#555';
      if (pts.length > 1) out.push(`<polyline fill="none" stroke="${c}" stroke-width="2" points="${pts.map(([x, y]) => `${x.toFixed(1)},${y.toFixed(1)}`).join(' ')}"/>`);
      for (const [x, y] of pts) out.push(`<circle cx="${x.toFixed(1)}" cy="${y.toFixed(1)}" r="3" fill="${c}"/>`);
    }
    out.push(`<text x="${ox + m.l + iw / 2}" y="${oy + ph - 8}" text-anchor="middle" fill="#555">rows</text>`);
    out.push(`</g>`);
  });
  out.push('</svg>');
  return out.join('\n') + '\n';
}

// Writes scaling.json, scaling.md and scaling.svg into outDir; returns the
// markdown lines.
export function writeScaling(outDir, runs) {
  fs.mkdirSync(outDir, { recursive: true });
  fs.writeFileSync(path.join(outDir, 'scaling.json'), JSON.stringify({ sizes: runs.map((r) => r.rows), ratio_goal: RATIO_GOAL, runs }, null, 2) + '\n');
  const lines = scalingMarkdown(runs);
  fs.writeFileSync(path.join(outDir, 'scaling.md'), lines.join('\n') + '\n');
  fs.writeFileSync(path.join(outDir, 'scaling.svg'), scalingSvg(runs));
  return lines;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const here = path.dirname(new URL(import.meta.url).pathname);
  const file = path.resolve(process.argv[2] || path.join(here, 'results', 'scaling.json'));
  const { runs } = JSON.parse(fs.readFileSync(file, 'utf8'));
  const dir = path.dirname(file);
  fs.writeFileSync(path.join(dir, 'scaling.md'), scalingMarkdown(runs).join('\n') + '\n');
  fs.writeFileSync(path.join(dir, 'scaling.svg'), scalingSvg(runs));
  console.log(`wrote ${path.join(dir, 'scaling.md')} and scaling.svg`);
}
