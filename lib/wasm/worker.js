'use strict';

// A worker of pool.js: one engine instance, one job at a time.
const { parentPort } = require('node:worker_threads');
const engine = require('./engine.js');
const { plain } = require('./errors.js');

parentPort.on('message', ({ fn, args, shared, stop, progress }) => {
  const transfer = [];
  const hooks = {
    onProgress: progress ? (report) => parentPort.postMessage({ progress: report }) : undefined,
    stopped: () => Atomics.load(stop, 0) !== 0,
    // A copy of its own, handed over whole: the other side wraps it as it is.
    take(bytes) {
      const out = new Uint8Array(bytes);
      transfer.push(out.buffer);
      return out;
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
    parentPort.postMessage({ result }, transfer);
  } catch (e) {
    parentPort.postMessage({ error: plain(e) });
  }
});
