'use strict';

// Promise forms of the seven functions (lib/surface.js): each resolves with
// what the callback would get and rejects with the same Error. An argument
// error, thrown at once by the callback form, rejects the promise instead of
// being thrown, as fs/promises does; so does an AbortSignal in the options
// (aborted before the call, it rejects without any work).
const { hide } = require('./hide.js');

const { promises } = require('./surface.js').forms(require('./backend.js').backend());

// One assignment each, so that an ES module can import them by name.
exports.diff = promises.diff;
exports.patch = promises.patch;
exports.diffStream = promises.diffStream;
exports.patchStream = promises.patchStream;
exports.diffSingleStream = promises.diffSingleStream;
exports.diffWindow = promises.diffWindow;
exports.patchSingleStream = promises.patchSingleStream;

// createPatchStream returns a stream, not a promise; it is here too so that
// code that takes everything from this entry finds it (with
// stream/promises' pipeline, say). Hidden: the keys stay the seven functions.
exports.createPatchStream = require('./patch_stream.js').createPatchStream;
hide(module.exports, 'createPatchStream');

// The directory functions' promise forms, hidden too.
exports.diffDirectory = promises.diffDirectory;
exports.patchDirectory = promises.patchDirectory;
hide(module.exports, 'diffDirectory');
hide(module.exports, 'patchDirectory');
exports.createDirectoryPatchStream = require('./directory/patch_stream.js').createDirectoryPatchStream;
hide(module.exports, 'createDirectoryPatchStream');
