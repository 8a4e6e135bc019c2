'use strict';

// createPatchStream(old[, options]): a Duplex that takes the bytes of a single
// compressed diff and gives out the new data while the diff still arrives.
// The patch runs on a thread of its own (see src/node/node_patch_stream.cpp,
// or lib/wasm/patch_stream_handle.js);
// diff bytes reach it through a bounded queue and new data comes back a chunk
// per grant, so a slow reader holds the patch back and a slow writer waits.
const { Duplex } = require('node:stream');
const { messages, checkPatchStreamOptions } = require('./surface.js');

const { PatchStreamHandle, constants } = require('./backend.js').backend();

// Events of the backend's patch.
const { data: kData, room: kRoom, done: kDone, progress: kProgress } = constants.patchStreamEvents;

// The queue takes diff bytes in slices of at most this size, so that a large
// chunk written at once is copied only as far as the patch has room for it.
const kSlice = 64 * 1024;

function argumentError(message) {
  const e = new TypeError(message);
  e.code = 'ERR_INVALID_ARG_TYPE';
  return e;
}

class PatchStream extends Duplex {
  constructor(old, { onProgress, signal, maxMemory, requireChecksum } = {}) {
    // A signal that aborts destroys the stream with an AbortError.
    super({ signal });
    // Read in place by the patch thread: kept here for as long as it runs.
    this._old = old;
    this._pending = null; // a chunk being sliced into the queue, and its callback
    this._needGrant = false; // new data was refused by push(); grant on the next _read
    this._running = true;
    this._destroyed = null; // { err, cb } of a _destroy waiting for the thread
    this._onProgress = onProgress;
    this._handle = new PatchStreamHandle(old, (kind, value) => this._onEvent(kind, value), onProgress !== undefined,
      maxMemory, requireChecksum === true);
  }

  _write(chunk, encoding, cb) {
    this._pending = { chunk, offset: 0, cb };
    this._feed();
  }

  _feed() {
    const p = this._pending;
    try {
      while (p.offset < p.chunk.length) {
        const end = Math.min(p.chunk.length, p.offset + kSlice);
        const room = this._handle.write(p.chunk.subarray(p.offset, end));
        p.offset = end;
        if (!room) return; // kRoom resumes
      }
    } catch (err) {
      this._pending = null;
      p.cb(err);
      return;
    }
    this._pending = null;
    p.cb();
  }

  _final(cb) {
    this._handle.end();
    cb();
  }

  _read() {
    if (this._needGrant) {
      this._needGrant = false;
      this._handle.grant();
    }
  }

  _onEvent(kind, value) {
    switch (kind) {
      case kData:
        if (this.destroyed) return;
        if (this.push(value)) this._handle.grant();
        else this._needGrant = true;
        return;
      case kRoom:
        if (this._pending && !this.destroyed) this._feed();
        return;
      case kProgress:
        if (!this.destroyed) this._onProgress(value);
        return;
      case kDone: {
        this._running = false;
        this._old = null;
        const waiting = this._destroyed;
        if (waiting) {
          this._destroyed = null;
          waiting.cb(waiting.err);
        } else if (value) {
          this.destroy(value);
        } else {
          this.push(null);
        }
        return;
      }
      default:
    }
  }

  // 'close' comes once the patch thread is gone and has let go of everything.
  _destroy(err, cb) {
    if (!this._running) {
      cb(err);
      return;
    }
    this._destroyed = { err, cb };
    this._handle.cancel();
  }
}

function createPatchStream(old, options) {
  // A path with a NUL byte would name another file; a DataView is not read.
  const isPath = typeof old === 'string' && !old.includes('\0');
  if (!isPath && !(ArrayBuffer.isView(old) && !(old instanceof DataView))) {
    throw argumentError(messages.patchStreamOld);
  }
  if (options !== undefined && (typeof options !== 'object' || options === null)) {
    throw argumentError(messages.patchStreamOptions);
  }
  // The options of the patch functions, from their table: a signal must be an
  // AbortSignal itself, as there.
  const { onProgress, signal, maxMemory, requireChecksum } = options === undefined ? {} : checkPatchStreamOptions(options);
  return new PatchStream(old, { onProgress, signal, maxMemory, requireChecksum });
}

module.exports = { createPatchStream };
