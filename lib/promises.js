'use strict';

// Promise forms of the seven functions, built on their callback forms: each
// resolves with what the callback would get and rejects with the same Error.
// An argument error, thrown at once by the callback form, rejects the promise
// instead of being thrown, as fs/promises does; so does an AbortSignal in
// the options (aborted before the call, it rejects without any work).
const native = require('../index.js');
const { hide } = require('./hide.js');

const badOptions = (message) => Object.assign(new TypeError(message), { code: 'ERR_INVALID_ARG_TYPE' });
const diffOptions = 'Invalid diff options: expected an object.';
const patchOptions = 'Invalid patch options: expected an object.';

// How many leading arguments each function reads before its callback:
// required ones, an optional positional windowSize, an optional options
// object (and what refusing one says).
const shapes = {
  diff: { required: 2, windowSize: false, options: diffOptions },
  patch: { required: 2, windowSize: false, options: patchOptions },
  diffStream: { required: 3, windowSize: false, options: diffOptions },
  patchStream: { required: 3, windowSize: false, options: patchOptions },
  diffSingleStream: { required: 3, windowSize: false, options: diffOptions },
  diffWindow: { required: 3, windowSize: true, options: diffOptions },
  patchSingleStream: { required: 3, windowSize: false, options: patchOptions },
};

// The callback goes right after the arguments the function reads; any later
// ones would otherwise stand where the callback is looked for and make the
// call run synchronously with nobody to settle the promise.
function argumentCount(args, shape) {
  if (args.length < shape.required) return args.length;
  let n = shape.required;
  if (shape.windowSize && n < args.length && typeof args[n] === 'number') n++;
  if (shape.options && n < args.length) n++;
  return n;
}

function promisify(name) {
  const fn = native[name];
  const shape = shapes[name];
  const wrapped = {
    [name](...args) {
      return new Promise((resolve, reject) => {
        const n = argumentCount(args, shape);
        // A function where the options go would be taken for the callback.
        for (let i = shape.required; i < n; i++) {
          if (typeof args[i] === 'function') throw badOptions(shape.options);
        }
        fn(...args.slice(0, n), (err, result) => (err ? reject(err) : resolve(result)));
      });
    },
  }[name];
  return wrapped;
}

// One assignment each, so that an ES module can import them by name.
exports.diff = promisify('diff');
exports.patch = promisify('patch');
exports.diffStream = promisify('diffStream');
exports.patchStream = promisify('patchStream');
exports.diffSingleStream = promisify('diffSingleStream');
exports.diffWindow = promisify('diffWindow');
exports.patchSingleStream = promisify('patchSingleStream');

// createPatchStream returns a stream, not a promise; it is here too so that
// code that takes everything from this entry finds it (with
// stream/promises' pipeline, say). Hidden: the keys stay the seven functions.
exports.createPatchStream = require('./patch_stream.js').createPatchStream;
hide(module.exports, 'createPatchStream');

// The directory functions' promise forms, hidden too.
const directory = require('./directory/index.js').promises;
exports.diffDirectory = directory.diffDirectory;
exports.patchDirectory = directory.patchDirectory;
hide(module.exports, 'diffDirectory');
hide(module.exports, 'patchDirectory');
