'use strict';
// `npm pack` hooks of the package. prepack copies the built addon into
// prebuilds/<platform>-<arch>/ so the tarball carries it; postpack (--clean)
// removes that copy again, so the source tree keeps loading its build output.
// The addon packed is SORVAN_NAPI_PATH when set, else the source tree's
// build/sorvan_napi.node.
const fs = require('node:fs');
const path = require('node:path');

const prebuilds = path.join(__dirname, 'prebuilds');

if (process.argv.includes('--clean')) {
  fs.rmSync(prebuilds, { recursive: true, force: true });
  process.exit(0);
}

const source = process.env.SORVAN_NAPI_PATH
  ? path.resolve(process.env.SORVAN_NAPI_PATH)
  : path.join(__dirname, '..', 'build', 'sorvan_napi.node');
if (!fs.existsSync(source)) {
  console.error(`sorvan: ${source} does not exist: build the addon first (cmake --build build) or set SORVAN_NAPI_PATH`);
  process.exit(1);
}
const target = path.join(prebuilds, `${process.platform}-${process.arch}`, 'sorvan_napi.node');
fs.rmSync(prebuilds, { recursive: true, force: true });
fs.mkdirSync(path.dirname(target), { recursive: true });
fs.copyFileSync(source, target);
console.error(`sorvan: packing ${source} as ${path.relative(__dirname, target)}`);
