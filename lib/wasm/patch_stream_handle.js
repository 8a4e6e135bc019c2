'use strict';

// createPatchStream's engine side on a worker thread of its own, with the
// addon's PatchStreamHandle interface (lib/patch_stream.js drives either):
// new PatchStreamHandle(old, onEvent, wantsProgress[, maxMemory][, requireChecksum]), write(chunk) (false
// once 256 KiB wait), end(), grant(), cancel(); onEvent with the kinds of
// `events`: data (a Buffer of new data), room (write has room again),
// progress (a report), done (an error or undefined, once the worker is
// done with the stream). Diff bytes reach the worker through a slot of
// shared memory that it empties as the engine reads; each chunk of new data
// it sends takes one grant. The worker waits on a shared word
// (stream_worker.js); while it waits on nothing this side has not
// answered, it does not keep the process alive. A worker that finished a
// stream waits, idle, for the next one, so that only the first of a
// process's streams pays for starting a thread.
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { revive } = require('./errors.js');
const { bytesOf, module: engineModule } = require('./engine.js');
const { kMaxWorkers } = require('./pool.js');
const ctlIndex = require('./stream_channel.js');
const messages = require('../messages.json');

const events = { data: 0, room: 1, done: 2, progress: 3 };
const kCapacity = 256 * 1024;
const kInitialGrants = 2;
// Idle workers kept for the next streams, as many as the pool has.
const kMaxIdle = kMaxWorkers;
const idle = [];

// Listeners are taken off one by one: the Worker's own keep its port referenced.
function listen(w, listeners) {
  for (const [event, f] of Object.entries(listeners)) w.on(event, f);
  return () => {
    for (const [event, f] of Object.entries(listeners)) w.off(event, f);
  };
}

function takeWorker() {
  const entry = idle.pop();
  if (!entry) return new Worker(path.join(__dirname, 'stream_worker.js'), { workerData: { zeltamendModule: engineModule() } });
  entry.unlisten();
  entry.worker.ref();
  return entry.worker;
}

function release(w) {
  if (idle.length >= kMaxIdle) {
    w.terminate();
    return;
  }
  w.unref();
  // One that fails or ends while idle is not used again.
  const entry = { worker: w };
  const drop = () => {
    const i = idle.indexOf(entry);
    if (i >= 0) idle.splice(i, 1);
  };
  entry.unlisten = listen(w, { error: drop, exit: drop });
  idle.push(entry);
}

class PatchStreamHandle {
  constructor(old, onEvent, wantsProgress, maxMemory, requireChecksum) {
    this._onEvent = onEvent;
    this._ctl = new Int32Array(new SharedArrayBuffer(ctlIndex.kWords * 4));
    this._slot = new Uint8Array(new SharedArrayBuffer(ctlIndex.kSlotSize));
    this._queue = [];
    this._queued = 0;
    this._full = false;
    this._ending = false;
    this._calls = 0;
    this._error = undefined;
    Atomics.store(this._ctl, ctlIndex.GRANTS, kInitialGrants);
    this._finished = false;
    const oldValue = typeof old === 'string' ? old : bytesOf(old);
    this._worker = takeWorker();
    this._unlisten = listen(this._worker, {
      message: (msg) => this._onMessage(msg),
      error: (err) => {
        if (this._error === undefined) this._error = err;
      },
      exit: () => this._finish(),
    });
    this._worker.postMessage({ old: oldValue, ctl: this._ctl, slot: this._slot, wantsProgress,
      limits: { maxMemory: typeof maxMemory === 'number' ? maxMemory : undefined, requireChecksum: !!requireChecksum } });
  }

  // Once: the stream's end, its worker kept for the next stream unless it is gone.
  _finish(reusable) {
    if (this._finished) return;
    this._finished = true;
    this._unlisten();
    if (reusable) release(this._worker);
    this._onEvent(events.done, this._error || undefined);
  }

  _onMessage(msg) {
    if (msg.data) {
      this._onEvent(events.data, Buffer.from(msg.data.buffer, msg.data.byteOffset, msg.data.byteLength));
    } else if (msg.consumed) {
      this._fill();
    } else if (msg.progress) {
      this._onEvent(events.progress, msg.progress);
    } else if (msg.wait !== undefined) {
      if (msg.wait === this._calls) this._worker.unref();
    } else if (msg.done) {
      this._error = msg.error ? revive(msg.error) : null;
      this._finish(true);
    }
  }

  _call() {
    this._calls++;
    Atomics.store(this._ctl, ctlIndex.CALLS, this._calls);
    // A finished stream's worker is another stream's, or idle.
    if (!this._finished) this._worker.ref();
  }

  // Every change the worker may wait for is a call.
  _wake() {
    this._call();
    Atomics.add(this._ctl, ctlIndex.WAKE, 1);
    Atomics.notify(this._ctl, ctlIndex.WAKE);
  }

  // The next queued bytes into the slot once the worker has emptied it.
  _fill() {
    if (Atomics.load(this._ctl, ctlIndex.LENGTH) === 0 && this._queue.length > 0) {
      let n = 0;
      while (this._queue.length > 0 && n < this._slot.length) {
        const head = this._queue[0];
        const take = Math.min(head.length, this._slot.length - n);
        this._slot.set(head.subarray(0, take), n);
        n += take;
        if (take === head.length) this._queue.shift();
        else this._queue[0] = head.subarray(take);
      }
      this._queued -= n;
      Atomics.store(this._ctl, ctlIndex.LENGTH, n);
      this._wake();
      if (this._full && this._queued <= kCapacity / 2) {
        this._full = false;
        this._onEvent(events.room);
      }
    }
    if (this._ending && this._queue.length === 0 && Atomics.load(this._ctl, ctlIndex.ENDED) === 0) {
      Atomics.store(this._ctl, ctlIndex.ENDED, 1);
      this._wake();
    }
  }

  write(chunk) {
    if (!ArrayBuffer.isView(chunk)) {
      throw new TypeError(messages.chunk);
    }
    this._call();
    if (this._ending) return true;
    const copy = bytesOf(chunk).slice();
    this._queue.push(copy);
    this._queued += copy.length;
    this._fill();
    const room = this._queued < kCapacity;
    if (!room) this._full = true;
    return room;
  }

  end() {
    this._call();
    this._ending = true;
    this._fill();
  }

  grant() {
    this._call();
    Atomics.add(this._ctl, ctlIndex.GRANTS, 1);
    this._wake();
  }

  cancel() {
    this._call();
    Atomics.store(this._ctl, ctlIndex.CANCELLED, 1);
    this._wake();
  }
}

module.exports = { PatchStreamHandle, events };
