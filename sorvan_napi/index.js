'use strict';
// Loads the native addon, the first of:
//  1. the file named by SORVAN_NAPI_PATH, when set (an addon built elsewhere);
//  2. prebuilds/<platform>-<arch>/sorvan_napi.node inside this package, which
//     `npm pack` puts there (see pack-addon.js);
//  3. build/sorvan_napi.node of the source tree, when this folder is the
//     source tree's sorvan_napi/.
const fs = require('node:fs');
const path = require('node:path');

function addonPath() {
  const override = process.env.SORVAN_NAPI_PATH;
  if (override) return path.resolve(override);
  const platform = `${process.platform}-${process.arch}`;
  const packaged = path.join(__dirname, 'prebuilds', platform, 'sorvan_napi.node');
  if (fs.existsSync(packaged)) return packaged;
  const sourceTree = path.join(__dirname, '..');
  const built = path.join(sourceTree, 'build', 'sorvan_napi.node');
  const inSourceTree = fs.existsSync(path.join(sourceTree, 'sorvan_cpu', 'include', 'sorvan.h'));
  if (inSourceTree && fs.existsSync(built)) return built;
  let shipped = [];
  try {
    shipped = fs.readdirSync(path.join(__dirname, 'prebuilds'));
  } catch {
    // no prebuilds folder at all
  }
  const err = new Error(
    `sorvan: no native addon for ${platform} (this package holds ${shipped.length ? shipped.join(', ') : 'none'}` +
      `${inSourceTree ? `; ${built} is not built either` : ''}); set SORVAN_NAPI_PATH to a sorvan_napi.node`,
  );
  err.code = 'MODULE_NOT_FOUND';
  throw err;
}

module.exports = require(addonPath());
