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
