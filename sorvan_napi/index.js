'use strict';
// Loads the native addon: SORVAN_NAPI_PATH when set, else the build output
// next to this package (../build/sorvan_napi.node).
const path = require('node:path');

const addonPath = process.env.SORVAN_NAPI_PATH
  ? path.resolve(process.env.SORVAN_NAPI_PATH)
  : path.join(__dirname, '..', 'build', 'sorvan_napi.node');

module.exports = require(addonPath);
