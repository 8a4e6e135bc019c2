'use strict';

// The module's functions, written once: their arguments, their options and
// the messages that refuse them, and from that table their synchronous,
// callback and promise forms over a backend (lib/backend.js) that takes the
// checked values. An option is one row of `options` (and its message); a
// function is one row of `functions`, the backend's function of that name
// (or its layer's), and the line in index.js and in lib/promises.js that
// exports it (by name, so that ES modules import it; hidden there when it
// is not one of the module's own keys).
const { types } = require('node:util');
const buffer = require('node:buffer');

// The argument messages, which zeltamend/web shares (web/messages.mjs).
const messages = require('./messages.json');

// Texts the engine has (the backend's constants.messages) join these.

// inputs: two byte arrays or three paths; options: which rows of `options`
// apply; windowSize: a number may stand before the options; minDiffSize: the
// shortest diff taken; maxLength: the backend is told the largest Buffer
// this host makes (buffer.constants.MAX_LENGTH, per thread's environment).
const functions = [
  { name: 'diff', inputs: 'bytes', message: 'bytes', options: 'diff' },
  { name: 'patch', inputs: 'bytes', message: 'oldAndDiffBytes', options: 'patch', minDiffSize: 4, maxLength: true },
  { name: 'diffStream', inputs: 'paths', message: 'diffPaths', options: 'diff' },
  { name: 'patchStream', inputs: 'paths', message: 'patchPaths', options: 'patch' },
  { name: 'diffSingleStream', inputs: 'paths', message: 'diffPaths', options: 'diff' },
  { name: 'diffWindow', inputs: 'paths', message: 'windowArguments', options: 'diff', windowSize: true },
  { name: 'patchSingleStream', inputs: 'paths', message: 'patchPaths', options: 'patch' },
  // Hidden beside the seven, over the same backend (lib/directory/); no
  // synchronous form: without a callback they return a promise.
  { name: 'diffDirectory', inputs: 'paths', message: 'directoryDiffPaths', options: 'directoryDiff', layer: 'directory' },
  { name: 'patchDirectory', inputs: 'paths', message: 'directoryPatchPaths', options: 'directoryPatch', layer: 'directory' },
];

const optionsMessages = { diff: 'diffOptions', patch: 'patchOptions', directoryDiff: 'diffOptions', directoryPatch: 'patchOptions' };

// The layers of functions written over the backend, loaded when first used.
const layers = { directory: (backend) => require('./directory/index.js').layer(backend) };

const isInteger = (min, max) => (v) => Number.isFinite(v) && v >= min && v <= max && Math.floor(v) === v;
const isAbortSignal = (v) => typeof AbortSignal === 'function' && v instanceof AbortSignal;

// Options, in the order they are checked. for: the kinds of function that
// read it; present: 'defined' (undefined stands for none) or 'has' (a key
// that is there counts, inherited or undefined); type: refused with
// ERR_INVALID_ARG_TYPE; range: refused with ERR_OUT_OF_RANGE; only: the
// functions that take it (when: 'present', or when it is true), the others
// refuse it with ERR_INVALID_ARG_VALUE. Messages are keys of the texts.
const isNumber = (v) => typeof v === 'number';
const isBoolean = (v) => typeof v === 'boolean';
const options = [
  { key: 'onProgress', for: ['diff', 'patch', 'directoryDiff', 'directoryPatch'], present: 'defined',
    type: (v) => typeof v === 'function', message: 'onProgress' },
  { key: 'signal', for: ['diff', 'patch', 'directoryDiff', 'directoryPatch'], present: 'defined', type: isAbortSignal,
    message: 'signal' },
  { key: 'compressionThreads', for: ['diff'], present: 'has', type: isNumber, range: isInteger(1, 2),
    message: 'compressionThreads' },
  { key: 'searchThreads', for: ['diff', 'directoryDiff'], present: 'has', type: isNumber, range: isInteger(1, 64),
    message: 'searchThreads' },
  { key: 'windowSize', for: ['diff'], present: 'has', type: isNumber, range: isInteger(0, 2 ** 64),
    message: 'windowSize', only: { functions: ['diffWindow'], when: 'present', message: 'windowSizeOnly' } },
  { key: 'checksum', for: ['diff'], present: 'has', type: isBoolean, message: 'checksum',
    only: { functions: ['diff', 'diffSingleStream', 'diffWindow'], when: true, message: 'checksumRefusedByDiffStream' } },
  { key: 'dictionary', for: ['diff'], present: 'has', type: isBoolean, message: 'dictionary',
    only: { functions: ['diff'], when: true, message: 'dictionaryOnly' } },
  { key: 'maxMemory', for: ['patch'], present: 'has', type: isNumber, range: isInteger(0, 2 ** 64),
    message: 'maxMemory' },
  { key: 'requireChecksum', for: ['patch'], present: 'has', type: isBoolean, message: 'requireChecksum' },
  { key: 'archive', for: ['diff', 'directoryDiff'], present: 'has', type: isBoolean, message: 'archive',
    only: { functions: ['diff', 'diffSingleStream', 'diffWindow', 'diffDirectory'], when: true, message: 'archiveOnly' } },
  { key: 'executable', for: ['diff', 'directoryDiff'], present: 'has', type: isBoolean, message: 'executable',
    only: { functions: ['diff', 'diffSingleStream', 'diffWindow', 'diffDirectory'], when: true, message: 'executableOnly' } },
  { key: 'exact', for: ['directoryDiff'], present: 'has', type: isBoolean, message: 'exact' },
  { key: 'inPlace', for: ['directoryPatch'], present: 'has', type: isBoolean, message: 'inPlace',
    only: { functions: ['patchDirectory'], when: true, message: 'inPlaceOnly' } },
];

// Refusals are TypeErrors whose code names the rule broken, as Node's own are.
function argumentError(message, code = 'ERR_INVALID_ARG_TYPE', Kind = TypeError) {
  return Object.assign(new Kind(message), { code });
}

function checkInputs(fn, args, text) {
  const message = text[fn.message];
  if (fn.inputs === 'bytes') {
    if (args.length < 2) throw argumentError(message);
    for (const v of args.slice(0, 2)) {
      if (!types.isTypedArray(v)) throw argumentError(message);
      if (!types.isArrayBuffer(v.buffer)) throw argumentError(text.sharedBytes, 'ERR_INVALID_ARG_TYPE', Error);
    }
    return 2;
  }
  if (args.length < 3 || !args.slice(0, 3).every((v) => typeof v === 'string')) throw argumentError(message);
  // The system reads a path up to its first NUL: it would name another file.
  if (args.slice(0, 3).some((v) => v.includes('\0'))) throw argumentError(message, 'ERR_INVALID_ARG_VALUE');
  return 3;
}

// The plain options the backend is given: the keys found, checked and copied,
// so that no getter runs once the backend reads them.
function checkOptions(fn, value, text) {
  const out = {};
  for (const row of options) {
    if (!row.for.includes(fn.options)) continue;
    if (row.present === 'has' && !(row.key in value)) continue;
    const taken = !row.only || row.only.functions.includes(fn.name);
    const refuse = () => argumentError(text[row.only.message], 'ERR_INVALID_ARG_VALUE');
    if (!taken && row.only.when === 'present') throw refuse();
    const v = value[row.key];
    if (row.present === 'defined' && v === undefined) continue;
    if (!row.type(v)) throw argumentError(text[row.message]);
    if (row.range && !row.range(v)) throw argumentError(text[row.message], 'ERR_OUT_OF_RANGE');
    if (!taken && v === row.only.when) throw refuse();
    out[row.key] = v;
  }
  return out;
}

// What a call gives: its inputs, its options and its callback (the promise
// form has none of its own). undefined where an optional argument goes is
// the same as leaving it out.
function parseCall(fn, args, text, isPromise) {
  let p = checkInputs(fn, args, text);
  const inputs = args.slice(0, p);
  let windowSize;
  if (fn.windowSize && typeof args[p] === 'number') {
    if (!isInteger(0, 2 ** 64)(args[p])) throw argumentError(text.windowSize, 'ERR_OUT_OF_RANGE');
    windowSize = args[p++];
  } else if (fn.windowSize && args[p] === undefined && args.length > p + 1) {
    p++;
  }
  let opts = {};
  let cb;
  const value = args[p];
  if (typeof value === 'function') {
    if (isPromise) throw argumentError(text[optionsMessages[fn.options]]);
    cb = value;
  } else {
    if (value !== undefined) {
      if (typeof value !== 'object' || value === null) throw argumentError(text[optionsMessages[fn.options]]);
      opts = checkOptions(fn, value, text);
    }
    if (!isPromise && typeof args[p + 1] === 'function') cb = args[p + 1];
  }
  if (windowSize !== undefined && !('windowSize' in opts)) opts.windowSize = windowSize;
  if (fn.minDiffSize && inputs[1].byteLength < fn.minDiffSize) {
    throw argumentError(text.tooShort, text.invalidDiffCode, Error);
  }
  if (fn.maxLength) opts.maxLength = buffer.constants.MAX_LENGTH;
  return { inputs, opts, cb };
}

// The synchronous and callback forms, and the promise forms, of every
// function of the table over backend.
function forms(backend) {
  const { constants } = backend;
  const text = { ...messages, ...constants.messages, invalidDiffCode: constants.codes.ZELTAMEND_INVALID_DIFF };
  const calls = {};
  const promises = {};
  for (const fn of functions) {
    let layer;
    const run = fn.layer ? (...a) => (layer ??= layers[fn.layer](backend))[fn.name](...a) : backend[fn.name];
    // Unnamed, as the functions have always been.
    calls[fn.name] = [(...args) => {
      const { inputs, opts, cb } = parseCall(fn, args, text, false);
      return run(...inputs, opts, cb);
    }][0];
    promises[fn.name] = [(...args) => new Promise((resolve, reject) => {
      const { inputs, opts } = parseCall(fn, args, text, true);
      run(...inputs, opts, (err, result) => (err ? reject(err) : resolve(result)));
    })][0];
    Object.defineProperty(promises[fn.name], 'name', { value: fn.name });
  }
  return { calls, promises };
}

// createPatchStream's options: those of the patch functions.
function checkPatchStreamOptions(value) {
  return checkOptions({ name: 'createPatchStream', options: 'patch' }, value, messages);
}

// createDirectoryPatchStream's options: those of patchDirectory but inPlace.
function checkDirectoryPatchStreamOptions(value) {
  return checkOptions({ name: 'createDirectoryPatchStream', options: 'directoryPatch' }, value, messages);
}

module.exports = { messages, functions, options, forms, checkPatchStreamOptions, checkDirectoryPatchStreamOptions };
