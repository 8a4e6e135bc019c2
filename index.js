'use strict';

// The native core: seven functions, see README.md.
const addon = require('./build/Release/zeltamend.node');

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
