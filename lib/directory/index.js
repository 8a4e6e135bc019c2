'use strict';

// diffDirectory and patchDirectory over a backend, as lib/surface.js calls
// them: paths and options already checked (plain values), then the work,
// answered through the callback or, without one, a promise.
const path = require('node:path');

const abortError = (signal) => Object.assign(new Error('The operation was aborted'),
  { name: 'AbortError', code: 'ABORT_ERR', cause: signal.reason });

async function run(work, options) {
  const { signal } = options;
  if (signal?.aborted) throw abortError(signal);
  try {
    return await work();
  } catch (e) {
    if (signal?.aborted) throw abortError(signal);
    throw e;
  }
}

function answer(p, cb) {
  if (!cb) return p;
  p.then((result) => process.nextTick(() => cb.call(undefined, null, result)),
    (err) => process.nextTick(() => cb.call(undefined, err)));
  return undefined;
}

// Each side loaded when first called: a patch needs none of the differ.
function layer() {
  return {
    diffDirectory(oldDir, newDir, outDiffPath, options, cb) {
      const { diffDirectory } = require('./diff.js');
      return answer(run(() => diffDirectory(oldDir, newDir, outDiffPath, options), options), cb);
    },
    patchDirectory(oldDir, diffPath, outNewDir, options, cb) {
      const { patchDirectory } = require('./patch.js');
      if (options.inPlace && path.resolve(oldDir) !== path.resolve(outNewDir)) {
        throw Object.assign(new TypeError('inPlace needs outNewDir to be oldDir.'), { code: 'ERR_INVALID_ARG_VALUE' });
      }
      return answer(run(() => patchDirectory(oldDir, diffPath, outNewDir, options), options), cb);
    },
  };
}

module.exports = { layer };
