'use strict';

// The asynchronous forms: each job runs on a worker thread with an instance
// of its own (worker.js), so the event loop never waits for the engine. As
// many workers as libuv has threads for the addon's jobs (UV_THREADPOOL_SIZE,
// else 4) start, on first use; idle ones do not keep the process alive. A job's onProgress reports come back as
// messages; its signal sets a flag the worker's engine reads at each report.
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { revive } = require('./errors.js');
const { bytesOf, module: engineModule } = require('./engine.js');

const kMaxWorkers = Math.max(1, Number(process.env.UV_THREADPOOL_SIZE) || 4);
const idle = [];
const waiting = [];
let started = 0;

function abortError(signal) {
  return Object.assign(new Error('The operation was aborted'), { name: 'AbortError', code: 'ABORT_ERR',
    cause: signal.reason });
}

function startWorker() {
  const w = new Worker(path.join(__dirname, 'worker.js'), { workerData: { zeltamendModule: engineModule() } });
  w.job = null;
  w.on('message', (msg) => onMessage(w, msg));
  w.on('error', (err) => {
    // A worker whose engine could not load: its job gets the error, and the
    // worker is not used again.
    w.dead = true;
    started--;
    if (w.job) finish(w, w.job, err);
  });
  started++;
  return w;
}

function onMessage(w, msg) {
  const job = w.job;
  if (!job) return;
  if (msg.progress) {
    if (job.control.onProgress) job.control.onProgress(msg.progress);
    return;
  }
  let { result } = msg;
  // Bytes come transferred: a Buffer over them, no copy.
  if (result instanceof Uint8Array) result = Buffer.from(result.buffer, result.byteOffset, result.byteLength);
  if (w.shared && w.shared.byteLength > kKeepShared) w.shared = null;
  finish(w, job, msg.error ? revive(msg.error) : null, result);
}

function finish(w, job, err, result) {
  w.job = null;
  job.inputs = null;
  const { signal } = job.control;
  if (signal) signal.removeEventListener('abort', job.onAbort);
  if (err && err.name === 'AbortError') err = abortError(signal || { reason: undefined });
  release(w);
  const { cb } = job;
  if (err) cb(err);
  else cb(null, job.wrap(result));
}

function release(w) {
  if (w.dead) {
    const next = waiting.shift();
    if (next) run(startWorker(), next);
    return;
  }
  const next = waiting.shift();
  if (next) {
    run(w, next);
    return;
  }
  w.unref();
  idle.push(w);
}

// Byte arguments travel in shared memory of the worker's own, reused from
// job to job: the worker then has no buffers of its own for its collector
// to find late (a result is transferred, so it has none of that either).
// Memory beyond kKeepShared is given back after the job.
const kKeepShared = 16 << 20;

function sharedFor(w, size) {
  if (!w.shared || w.shared.byteLength < size) {
    w.shared = new SharedArrayBuffer(Math.max(64 << 10, 2 ** Math.ceil(Math.log2(Math.max(1, size)))));
  }
  return w.shared;
}

function run(w, job) {
  w.job = job;
  w.ref();
  const { signal } = job.control;
  if (signal) {
    if (signal.aborted) Atomics.store(job.stop, 0, 1);
    signal.addEventListener('abort', job.onAbort, { once: true });
  }
  const size = job.args.reduce((n, a) => n + (ArrayBuffer.isView(a) ? a.byteLength : 0), 0);
  const shared = sharedFor(w, size);
  const heap = new Uint8Array(shared);
  let at = 0;
  const args = job.args.map((a) => {
    if (!ArrayBuffer.isView(a)) return a;
    heap.set(bytesOf(a), at);
    const place = { shared: true, offset: at, length: a.byteLength };
    at += a.byteLength;
    return place;
  });
  w.postMessage({ fn: job.fn, args, shared, stop: job.stop, progress: !!job.control.onProgress });
}

function queue(cb, control, fn, args) {
  if (control.signal && control.signal.aborted) {
    process.nextTick(cb, abortError(control.signal));
    return undefined;
  }
  const stop = new Int32Array(new SharedArrayBuffer(4));
  const job = {
    cb,
    control,
    fn,
    inputs: args, // held until the callback, as the addon holds them
    args,
    stop,
    onAbort: () => Atomics.store(stop, 0, 1),
    wrap: (r) => r,
  };
  const w = idle.pop() || (started < kMaxWorkers ? startWorker() : null);
  if (w) run(w, job);
  else waiting.push(job);
  return undefined;
}

module.exports = { queue, kMaxWorkers };
