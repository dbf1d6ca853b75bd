'use strict';
// Shared by the examples: the addon (SORVAN_NAPI_PATH or build/sorvan_napi.node)
// and a scratch directory removed when the example ends.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const sv = require('../../sorvan_napi');

function scratch(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `sorvan-example-${name}-`));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A small sales table as CSV text: id, region, product, units, price, day.
function salesCsv(rows = 100) {
  const regions = ['north', 'south', 'east', 'west'];
  const products = ['anvil', 'bolt', 'cog'];
  const lines = ['id,region,product,units,price,day'];
  for (let i = 1; i <= rows; i++) {
    const day = `2024-01-${String(1 + (i % 28)).padStart(2, '0')}`;
    lines.push(`${i},${regions[i % 4]},${products[i % 3]},${1 + ((i * 7) % 13)},${(5 + ((i * 37) % 90)).toFixed(2)},${day}`);
  }
  return lines.join('\n') + '\n';
}

// A free TCP port on 127.0.0.1 (asked of the kernel by a short child process,
// so the examples stay synchronous).
function freePort() {
  const { execFileSync } = require('node:child_process');
  const code = "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})";
  return Number(execFileSync(process.execPath, ['-e', code], { encoding: 'utf8' }).trim());
}

module.exports = { sv, scratch, salesCsv, freePort, path, fs };
