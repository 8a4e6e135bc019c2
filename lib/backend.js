'use strict';

// Which engine the module runs: the native addon where one loads, else the
// WebAssembly engine (lib/wasm/); ZELTAMEND_BACKEND=native or wasm forces
// one. Both give the seven functions and PatchStreamHandle, with the same
// arguments, results and errors.
let chosen = null;

function wasm() {
  return { name: 'wasm', functions: require('./wasm/surface.js') };
}

function native() {
  return { name: 'native', functions: require('./addon.js').load() };
}

function choose() {
  const forced = process.env.ZELTAMEND_BACKEND;
  if (forced === 'wasm') return wasm();
  if (forced === 'native') return native();
  if (forced !== undefined && forced !== '') {
    throw Object.assign(new Error(`ZELTAMEND_BACKEND must be "native" or "wasm", not "${forced}".`),
      { code: 'ERR_INVALID_ARG_VALUE' });
  }
  try {
    return native();
  } catch (e) {
    if (e.code !== 'ZELTAMEND_NO_ADDON') throw e;
    return wasm();
  }
}

function load() {
  if (!chosen) chosen = choose();
  return chosen;
}

module.exports = { load };
