'use strict';

const { hide } = require('./lib/hide.js');

// The seven functions of lib/surface.js over the backend lib/backend.js
// loads; see README.md.
const { calls } = require('./lib/surface.js').forms(require('./lib/backend.js').backend());

// One assignment each, so that an ES module can import them by name.
exports.diff = calls.diff;
exports.patch = calls.patch;
exports.diffStream = calls.diffStream;
exports.patchStream = calls.patchStream;
exports.diffSingleStream = calls.diffSingleStream;
exports.diffWindow = calls.diffWindow;
exports.patchSingleStream = calls.patchSingleStream;

// A Duplex that patches while the diff arrives. Not enumerable, so the
// module's own keys stay the seven functions.
exports.createPatchStream = require('./lib/patch_stream.js').createPatchStream;
hide(module.exports, 'createPatchStream');

// Diffs between directory trees, hidden likewise.
exports.diffDirectory = calls.diffDirectory;
exports.patchDirectory = calls.patchDirectory;
hide(module.exports, 'diffDirectory');
hide(module.exports, 'patchDirectory');
// A Writable that builds the new tree while the directory diff arrives.
exports.createDirectoryPatchStream = require('./lib/directory/patch_stream.js').createDirectoryPatchStream;
hide(module.exports, 'createDirectoryPatchStream');

// The promise forms, also require('zeltamend/promises'). Not enumerable
// either; loaded on first use.
Object.defineProperty(module.exports, 'promises', {
  enumerable: false,
  configurable: false,
  get() {
    return require('./lib/promises.js');
  },
});


// 'native' or 'wasm', the engine lib/backend.js chose; not enumerable either.
Object.defineProperty(module.exports, 'backend', { enumerable: false, value: require('./lib/backend.js').backendName() });
