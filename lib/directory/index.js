'use strict';

// diffDirectory and patchDirectory as the module offers them: arguments
// checked at once (TypeErrors thrown, also with a callback), then the work,
// answered through the callback or, without one, a promise.
const { diffDirectory } = require('./diff.js');
const { patchDirectory } = require('./patch.js');

const argError = (message) => Object.assign(new TypeError(message), { code: 'ERR_INVALID_ARG_TYPE' });

const shapes = {
  diffDirectory: {
    run: diffDirectory,
    paths: 'Invalid arguments: expected (oldDir, newDir, outDiffPath).',
    options: 'Invalid diff options: expected an object.',
    optionsRequired: true,
    known: ['exact'],
  },
  patchDirectory: {
    run: patchDirectory,
    paths: 'Invalid arguments: expected (oldDir, diffPath, outNewDir).',
    options: 'Invalid patch options: expected an object.',
    optionsRequired: false,
    known: ['inPlace'],
  },
};

function checkOptions(shape, given, options) {
  if (!given || (options === undefined && !shape.optionsRequired)) return {};
  if (options === null || typeof options !== 'object') throw argError(shape.options);
  const { onProgress, signal } = options;
  if (onProgress !== undefined && typeof onProgress !== 'function') {
    throw argError('Invalid onProgress: expected a function.');
  }
  if (signal !== undefined && (signal === null || typeof signal !== 'object' || typeof signal.aborted !== 'boolean' ||
      typeof signal.addEventListener !== 'function')) {
    throw argError('Invalid signal: expected an AbortSignal.');
  }
  const out = { onProgress, signal };
  for (const name of shape.known) {
    if (!(name in options)) continue;
    if (typeof options[name] !== 'boolean') throw argError(`Invalid ${name}: expected a boolean.`);
    out[name] = options[name];
  }
  return out;
}

// [paths, options] of a call; the callback is taken off by the caller.
function checkArguments(name, args) {
  const shape = shapes[name];
  const paths = args.slice(0, 3);
  if (paths.length < 3 || paths.some((p) => typeof p !== 'string' || p.length === 0 || p.includes('\0'))) {
    throw argError(shape.paths);
  }
  if (args.length > 3 && typeof args[3] === 'function') throw argError(shape.options);
  const options = checkOptions(shape, args.length > 3, args[3]);
  if (name === 'patchDirectory' && options.inPlace && require('node:path').resolve(paths[0]) !== require('node:path').resolve(paths[2])) {
    throw argError('inPlace needs outNewDir to be oldDir.');
  }
  return [paths, options];
}

const abortError = (signal) => Object.assign(new Error('The operation was aborted'),
  { name: 'AbortError', code: 'ABORT_ERR', cause: signal.reason });

async function run(name, paths, options) {
  const { signal } = options;
  if (signal?.aborted) throw abortError(signal);
  try {
    return await shapes[name].run(...paths, options);
  } catch (e) {
    if (signal?.aborted && e.name !== 'AbortError') throw abortError(signal);
    if (e.name === 'AbortError' && e.code !== 'ABORT_ERR') throw abortError(signal);
    throw e;
  }
}

function callable(name) {
  return {
    [name](...args) {
      const cb = args.length > 3 && typeof args[args.length - 1] === 'function' ? args.pop() : null;
      const [paths, options] = checkArguments(name, args);
      const p = run(name, paths, options);
      if (!cb) return p;
      p.then((result) => process.nextTick(() => cb.call(undefined, null, result)),
        (err) => process.nextTick(() => cb.call(undefined, err)));
      return undefined;
    },
  }[name];
}

function promised(name) {
  const fn = callable(name);
  return {
    async [name](...args) {
      return fn(...args.slice(0, 4));
    },
  }[name];
}

exports.diffDirectory = callable('diffDirectory');
exports.patchDirectory = callable('patchDirectory');
exports.promises = { diffDirectory: promised('diffDirectory'), patchDirectory: promised('patchDirectory') };
