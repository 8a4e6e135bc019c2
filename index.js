'use strict';

// The native core: seven functions, see README.md. ZELTAMEND_ADDON may name
// another build of it (.ci/run tests one built with the sanitizers this way).
const addon = require(process.env.ZELTAMEND_ADDON
  ? require('node:path').resolve(process.env.ZELTAMEND_ADDON)
  : './build/Release/zeltamend.node');

module.exports = {
  diff: addon.diff,
  patch: addon.patch,
  diffStream: addon.diffStream,
  patchStream: addon.patchStream,
  diffSingleStream: addon.diffSingleStream,
  diffWindow: addon.diffWindow,
  patchSingleStream: addon.patchSingleStream,
};

// The promise forms, also require('zeltamend/promises'). Not enumerable, so
// the module's own keys stay the seven functions; loaded on first use.
Object.defineProperty(module.exports, 'promises', {
  enumerable: false,
  configurable: false,
  get() {
    return require('./lib/promises.js');
  },
});
