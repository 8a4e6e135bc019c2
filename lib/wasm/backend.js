'use strict';

// The WebAssembly backend of lib/surface.js (lib/backend.js describes the
// interface): the synchronous forms run the engine on this thread
// (engine.js), the callback forms on the worker pool (pool.js);
// PatchStreamHandle runs on a worker of its own for the stream's length. The arguments arrive
// checked; the synchronous forms read onProgress and signal but do not use
// them, as the addon's do.
const engine = require('./engine.js');
const pool = require('./pool.js');
const { PatchStreamHandle, events } = require('./patch_stream_handle.js');

// What the engine takes: the options without the call's controls.
function engineOptions({ onProgress, signal, ...rest }) {
  return rest;
}

function control(opts) {
  return { onProgress: opts.onProgress, signal: opts.signal };
}

function diff(oldData, newData, opts, cb) {
  if (cb) return pool.queue(cb, control(opts), 'diff', [oldData, newData, engineOptions(opts)]);
  return engine.diff(oldData, newData, engineOptions(opts));
}

function patch(oldData, diffData, opts, cb) {
  if (cb) return pool.queue(cb, control(opts), 'patch', [oldData, diffData, engineOptions(opts)]);
  return engine.patch(oldData, diffData, engineOptions(opts));
}

function file(name) {
  return (a, b, c, opts, cb) => {
    if (cb) return pool.queue(cb, control(opts), 'file', [name, a, b, c, engineOptions(opts)]);
    return engine.file(name, a, b, c, engineOptions(opts));
  };
}

let constants;

module.exports = {
  diff,
  patch,
  diffStream: file('diffStream'),
  patchStream: file('patchStream'),
  diffSingleStream: file('diffSingleStream'),
  diffWindow: file('diffWindow'),
  patchSingleStream: file('patchSingleStream'),
  PatchStreamHandle,
  diffInfo: engine.diffInfo,
  noticesToStderr: engine.noticesToStderr,
  Checksum128: engine.Checksum128,
  get constants() {
    if (!constants) constants = { ...engine.constants(), patchStreamEvents: events };
    return constants;
  },
};
