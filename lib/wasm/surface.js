'use strict';

// The seven functions over the WebAssembly engine, with the addon's
// argument rules and messages (src/node/node_module.cpp): the synchronous
// forms run the engine on this thread, the callback forms on the worker
// pool (pool.js). The synchronous forms read onProgress and signal but do
// not use them, as the addon's do.
const { constants: { MAX_LENGTH } } = require('node:buffer');
const engine = require('./engine.js');
const pool = require('./pool.js');

const kBadBytesDiff = 'Invalid arguments: expected Buffer or TypedArray.';
const kBadBytesPatch = 'Invalid arguments: expected Buffer or TypedArray (old, diff).';
const kBadDiffPaths = 'Invalid arguments: expected (oldPath, newPath, outDiffPath).';
const kBadPatchPaths = 'Invalid arguments: expected (oldPath, diffPath, outNewPath).';
const kBadWindowArgs = 'Invalid arguments: expected (oldPath, newPath, outDiffPath[, windowSize][, cb]).';
const kBadOptions = 'Invalid diff options: expected an object.';
const kBadThreads = 'Invalid compressionThreads: expected 1 or 2.';
const kWindowOnlyInDiffWindow = 'windowSize is only supported by diffWindow().';
const kBadWindowSize = 'Invalid windowSize: expected a non-negative integer.';
const kBadChecksum = 'Invalid checksum: expected a boolean.';
const kBadDictionary = 'Invalid dictionary: expected a boolean.';
const kDictionaryOnlyInDiff = 'dictionary is only supported by diff().';
const kChecksumRefusedByDiffStream = 'checksum is not supported by diffStream(): its format rejects trailing bytes.';
const kBadPatchOptions = 'Invalid patch options: expected an object.';
const kBadOnProgress = 'Invalid onProgress: expected a function.';
const kBadSignal = 'Invalid signal: expected an AbortSignal.';

const kTwoPow64 = 18446744073709551616;

function argumentError(code, message) {
  return Object.assign(new TypeError(message), { code });
}
const typeError = (message) => argumentError('ERR_INVALID_ARG_TYPE', message);

function isBytes(v) {
  if (!ArrayBuffer.isView(v) || v instanceof DataView) return false;
  if (!(v.buffer instanceof ArrayBuffer)) throw Object.assign(new Error('Invalid argument'), { code: 'ERR_INVALID_ARG_TYPE' });
  return true;
}

function readInteger(value, min, max, message) {
  if (typeof value !== 'number') throw typeError(message);
  if (!Number.isFinite(value) || !(value >= min && value <= max) || Math.floor(value) !== value) {
    throw argumentError('ERR_OUT_OF_RANGE', message);
  }
  return value;
}

function parseControl(obj, control) {
  const { onProgress } = obj;
  if (onProgress !== undefined) {
    if (typeof onProgress !== 'function') throw typeError(kBadOnProgress);
    control.onProgress = onProgress;
  }
  const { signal } = obj;
  if (signal !== undefined) {
    if (typeof signal !== 'object' || signal === null || typeof AbortSignal !== 'function' ||
        !(signal instanceof AbortSignal)) throw typeError(kBadSignal);
    control.signal = signal;
  }
}

// fn: 'memory', 'single', 'stream' or 'window', as the options allow.
function parseDiffOptions(value, fn, opts, control) {
  if (typeof value !== 'object' || value === null) throw typeError(kBadOptions);
  parseControl(value, control);
  if ('compressionThreads' in value) opts.compressionThreads = readInteger(value.compressionThreads, 1, 2, kBadThreads);
  if ('windowSize' in value) {
    if (fn !== 'window') throw argumentError('ERR_INVALID_ARG_VALUE', kWindowOnlyInDiffWindow);
    opts.windowSize = readInteger(value.windowSize, 0, kTwoPow64, kBadWindowSize);
  }
  if ('checksum' in value) {
    if (typeof value.checksum !== 'boolean') throw typeError(kBadChecksum);
    opts.checksum = value.checksum;
    if (opts.checksum && fn === 'stream') throw argumentError('ERR_INVALID_ARG_VALUE', kChecksumRefusedByDiffStream);
  }
  if ('dictionary' in value) {
    if (typeof value.dictionary !== 'boolean') throw typeError(kBadDictionary);
    opts.dictionary = value.dictionary;
    if (opts.dictionary && fn !== 'memory') throw argumentError('ERR_INVALID_ARG_VALUE', kDictionaryOnlyInDiff);
  }
}

function diffTail(args, p, fn, opts, control) {
  if (args.length <= p) return null;
  if (typeof args[p] === 'function') return args[p];
  parseDiffOptions(args[p], fn, opts, control);
  return typeof args[p + 1] === 'function' ? args[p + 1] : null;
}

function patchTail(args, p, control) {
  if (args.length <= p) return null;
  if (typeof args[p] === 'function') return args[p];
  if (typeof args[p] === 'object' && args[p] !== null) parseControl(args[p], control);
  else if (args[p] !== undefined) throw typeError(kBadPatchOptions);
  return typeof args[p + 1] === 'function' ? args[p + 1] : null;
}

function pathArgument(v, message) {
  if (typeof v !== 'string') throw typeError(message);
  if (v.includes('\0')) throw argumentError('ERR_INVALID_ARG_VALUE', message);
  return v;
}

function threePaths(args, message) {
  if (args.length < 3 || typeof args[0] !== 'string' || typeof args[1] !== 'string' || typeof args[2] !== 'string') {
    throw typeError(message);
  }
  return [0, 1, 2].map((i) => pathArgument(args[i], message));
}

function diff(...args) {
  if (args.length < 2 || !isBytes(args[0]) || !isBytes(args[1])) throw typeError(kBadBytesDiff);
  const opts = {};
  const control = {};
  const cb = diffTail(args, 2, 'memory', opts, control);
  if (cb) return pool.queue(cb, control, 'diff', [args[0], args[1], opts]);
  return engine.diff(args[0], args[1], opts);
}

function patch(...args) {
  if (args.length < 2 || !isBytes(args[0]) || !isBytes(args[1])) throw typeError(kBadBytesPatch);
  const control = {};
  const cb = patchTail(args, 2, control);
  if (args[1].byteLength <= 3) {
    throw Object.assign(new Error('Invalid diff data: too short.'), { code: 'ZELTAMEND_INVALID_DIFF' });
  }
  if (cb) return pool.queue(cb, control, 'patch', [args[0], args[1], MAX_LENGTH]);
  return engine.patch(args[0], args[1], MAX_LENGTH);
}

function fileDiff(name, fn, args) {
  const isWindow = fn === 'window';
  const [a, b, c] = threePaths(args, isWindow ? kBadWindowArgs : kBadDiffPaths);
  const opts = {};
  const control = {};
  let p = 3;
  if (isWindow && args.length > 3 && typeof args[3] === 'number') {
    opts.windowSize = readInteger(args[3], 0, kTwoPow64, kBadWindowSize);
    p = 4;
  }
  const cb = diffTail(args, p, fn, opts, control);
  if (cb) return pool.queue(cb, control, 'file', [name, a, b, c, opts]);
  return engine.file(name, a, b, c, opts);
}

function filePatch(name, args) {
  const [a, b, c] = threePaths(args, kBadPatchPaths);
  const control = {};
  const cb = patchTail(args, 3, control);
  if (cb) return pool.queue(cb, control, 'file', [name, a, b, c, {}]);
  return engine.file(name, a, b, c, {});
}

// Nameless, as the addon's functions are.
const nameless = (f) => Object.defineProperty(f, 'name', { value: '' });

module.exports = {
  diff: nameless((...args) => diff(...args)),
  patch: nameless((...args) => patch(...args)),
  diffStream: nameless((...args) => fileDiff('diffStream', 'stream', args)),
  patchStream: nameless((...args) => filePatch('patchStream', args)),
  diffSingleStream: nameless((...args) => fileDiff('diffSingleStream', 'single', args)),
  diffWindow: nameless((...args) => fileDiff('diffWindow', 'window', args)),
  patchSingleStream: nameless((...args) => filePatch('patchSingleStream', args)),
  PatchStreamHandle: require('./patch_stream_handle.js').PatchStreamHandle,
};
