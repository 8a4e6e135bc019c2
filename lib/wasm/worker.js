'use strict';

// A worker of pool.js: one engine instance, one job at a time.
const { parentPort } = require('node:worker_threads');
const engine = require('./engine.js');
const { plain } = require('./errors.js');

parentPort.on('message', ({ fn, args, shared, stop, progress }) => {
  let resultShared;
  const hooks = {
    onProgress: progress ? (report) => parentPort.postMessage({ progress: report }) : undefined,
    stopped: () => Atomics.load(stop, 0) !== 0,
    // Into the shared memory, grown when the result does not fit.
    take(bytes) {
      if (bytes.byteLength > shared.byteLength) {
        shared = new SharedArrayBuffer(bytes.byteLength);
        resultShared = shared;
      }
      new Uint8Array(shared, 0, bytes.byteLength).set(bytes);
      return { shared: true, offset: 0, length: bytes.byteLength };
    },
  };
  // Stopped while it waited for this worker: nothing runs, as in the addon.
  if (hooks.stopped()) {
    parentPort.postMessage({ error: { name: 'AbortError', message: 'The operation was aborted' } });
    return;
  }
  try {
    const views = args.map((a) => (a && a.shared ? new Uint8Array(shared, a.offset, a.length) : a));
    const result = engine[fn](...views, hooks);
    parentPort.postMessage({ result, resultShared });
  } catch (e) {
    parentPort.postMessage({ error: plain(e) });
  }
});
