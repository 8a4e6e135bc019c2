'use strict';

const { hide } = require('./lib/hide.js');

// The native core: seven functions, see README.md; lib/addon.js says which
// file is loaded.
const addon = require('./lib/addon.js').load();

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

// Diffs between directory trees, hidden likewise.
const directory = require('./lib/directory/index.js');
exports.diffDirectory = directory.diffDirectory;
exports.patchDirectory = directory.patchDirectory;
hide(module.exports, 'diffDirectory');
hide(module.exports, 'patchDirectory');

// The promise forms, also require('zeltamend/promises'). Not enumerable
// either; loaded on first use.
Object.defineProperty(module.exports, 'promises', {
  enumerable: false,
  configurable: false,
  get() {
    return require('./lib/promises.js');
  },
});
