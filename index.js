'use strict';

const { hide } = require('./lib/hide.js');

// The core: seven functions, see README.md; lib/backend.js says which
// engine runs them (the native addon, or WebAssembly).
const backend = require('./lib/backend.js').load();
const addon = backend.functions;

// One assignment each, so that an ES module can import them by name.
exports.diff = addon.diff;
exports.patch = addon.patch;
exports.diffStream = addon.diffStream;
exports.patchStream = addon.patchStream;
exports.diffSingleStream = addon.diffSingleStream;
exports.diffWindow = addon.diffWindow;
exports.patchSingleStream = addon.patchSingleStream;

// A Duplex that patches while the diff arrives. Not enumerable, so the
// module's own keys stay the seven functions.
exports.createPatchStream = require('./lib/patch_stream.js').createPatchStream;
hide(module.exports, 'createPatchStream');

// The promise forms, also require('zeltamend/promises'). Not enumerable
// either; loaded on first use.
Object.defineProperty(module.exports, 'promises', {
  enumerable: false,
  configurable: false,
  get() {
    return require('./lib/promises.js');
  },
});

// 'native' or 'wasm'; not enumerable either.
Object.defineProperty(module.exports, 'backend', { enumerable: false, value: backend.name });
