'use strict';

// One instance of the WebAssembly engine (prebuilds/wasm/zeltamend.wasm,
// made by scripts/wasm-build.sh) on this thread, behind plain values: the
// arguments are checked already. Files are read and written by the engine
// itself through Node's fs (emscripten's NODERAWFS, positioned reads and
// writes of bounded size); byte arguments are copied into the instance's
// memory, results copied out. Each call runs to its end on this thread:
// lib/wasm/pool.js runs the asynchronous forms on worker threads.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { systemErrorOf } = require('../system_error.js');
const hostFs = require('./host_fs.js');

const dir = path.join(__dirname, '..', '..', 'prebuilds', 'wasm');
const files = ['diffStream', 'patchStream', 'diffSingleStream', 'diffWindow', 'patchSingleStream'];
const kPhases = ['matching', 'compressing', 'verifying', 'patching'];

let compiled = null;
let instance = null;
let hooks = null; // { onProgress(report), stopped(), read, write, take } of the call running

// The compiled engine, shared by every thread of the process: workers get it
// in their workerData, so its code is compiled (and optimised) once.
function module_() {
  if (!compiled) {
    const { workerData } = require('node:worker_threads');
    compiled = workerData && workerData.zeltamendModule instanceof WebAssembly.Module ? workerData.zeltamendModule
      : new WebAssembly.Module(fs.readFileSync(path.join(dir, 'zeltamend.wasm')));
  }
  return compiled;
}

function load() {
  if (instance) return instance;
  const create = require(path.join(dir, 'zeltamend.js'));
  instance = create({
    instantiateWasm(imports, receive) {
      const made = new WebAssembly.Instance(module_(), imports);
      receive(made, module_());
      return made.exports;
    },
    zmProgress(stage, done, total) {
      if (!hooks) return false;
      if (hooks.onProgress) hooks.onProgress({ phase: kPhases[stage], done, total });
      return hooks.stopped ? hooks.stopped() : false;
    },
    zmRead(ptr, size) {
      return hooks.read(instance.HEAPU8, ptr, size);
    },
    zmWrite(ptr, size) {
      return hooks.write(instance.HEAPU8.subarray(ptr, ptr + size));
    },
    // The diagnostic line shows an error's number as the system does.
    zmErrno: (name) => os.constants.errno[name],
    zmFs: hostFs.engineFs(),
  });
  const a = new Allocations(instance);
  try {
    instance._zm_set_temp_dir(a.string(hostFs.toEngine(os.tmpdir())));
  } finally {
    a.free();
  }
  return instance;
}

// The engine's failure as the addon reports it; paths (the host's, as
// given, by their engine form) name a file as the caller did.
function lastError(m, paths) {
  const message = m.UTF8ToString(m._zm_error_message());
  if (m._zm_error_stopped()) {
    return Object.assign(new Error(message), { name: 'AbortError', code: 'ABORT_ERR' });
  }
  const e = new Error(message);
  const code = m.UTF8ToString(m._zm_error_code());
  const syscall = m.UTF8ToString(m._zm_error_syscall());
  const damaged = m.UTF8ToString(m._zm_error_damaged());
  e.code = code;
  if (damaged) e.damaged = damaged;
  if (syscall) {
    const { errno } = systemErrorOf(code);
    if (errno !== undefined) e.errno = errno;
    e.syscall = syscall;
    const p = m.UTF8ToString(m._zm_error_path());
    e.path = paths?.get(p) ?? hostFs.fromEngine(p);
  }
  return e;
}

// The bytes of a Buffer or TypedArray; a view of a detached buffer has
// nothing left to read.
function bytesOf(view) {
  return view.byteLength > 0 ? new Uint8Array(view.buffer, view.byteOffset, view.byteLength) : new Uint8Array(0);
}

// Memory of the instance for the duration of one call.
class Allocations {
  constructor(m) {
    this.m = m;
    this.ptrs = [];
    this.paths = new Map();
  }

  alloc(size) {
    const p = this.m._malloc(Math.max(1, size));
    if (!p) throw Object.assign(new Error('Out of memory.'), { code: 'ZELTAMEND_OUT_OF_MEMORY' });
    this.ptrs.push(p);
    return p;
  }

  bytes(view) {
    const p = this.alloc(view.byteLength);
    this.m.HEAPU8.set(bytesOf(view), p);
    return p;
  }

  // A path of the host, in the engine's form (host_fs.js); given back in
  // errors as it was given.
  path(s) {
    const p = hostFs.toEngine(s);
    this.paths.set(p, s);
    return this.string(p);
  }

  string(s) {
    const n = this.m.lengthBytesUTF8(s) + 1;
    const p = this.alloc(n);
    this.m.stringToUTF8(s, p, n);
    return p;
  }

  free() {
    for (const p of this.ptrs) this.m._free(p);
    this.ptrs = [];
  }
}

// An instance's memory only grows: one that a large call left beyond this
// is dropped after it, and the next call starts a fresh one.
const kKeepMemory = 64 << 20;

function withCall(callHooks, f) {
  const m = load();
  const a = new Allocations(m);
  hooks = callHooks || null;
  try {
    return f(m, a);
  } finally {
    hooks = null;
    a.free();
    if (m.HEAPU8.length > kKeepMemory) instance = null;
  }
}

// A result out of the instance, before its memory is freed: a Buffer of its
// own, or what callHooks.take makes of the bytes (a worker's copy, to be
// transferred).
function copyOut(m, ptr, size, callHooks) {
  const view = m.HEAPU8.subarray(ptr, ptr + size);
  return callHooks && callHooks.take ? callHooks.take(view) : Buffer.from(view);
}

// The dictionary option as the engine takes it: 2 with sampleChanges.
const dictionaryOf = (options) => (options.dictionary ? 1 + (options.sampleChanges ? 1 : 0) : 0);
// The diff's transform options as the engine takes them: 1 archive, 2 executable.
const transformsOf = (options) => (options.archive ? 1 : 0) | (options.executable ? 2 : 0);

// diff(old, new, options): options as checked ({ compressionThreads,
// checksum, dictionary, archive, executable }, and the directory diff's
// sampleChanges); callHooks may hold
// onProgress and stopped.
function diff(oldData, newData, options, callHooks) {
  return withCall(callHooks, (m, a) => {
    const ok = m._zm_diff(a.bytes(oldData), oldData.byteLength, a.bytes(newData), newData.byteLength,
      options.compressionThreads || 1, options.checksum ? 1 : 0, dictionaryOf(options), transformsOf(options),
      callHooks ? 1 : 0);
    if (!ok) throw lastError(m);
    const out = copyOut(m, m._zm_result_data(), m._zm_result_size(), callHooks);
    m._zm_result_free();
    return out;
  });
}

// patch(old, diff, limits): a Buffer of the size the header declares;
// limits as checked ({ maxLength, maxMemory, requireChecksum }), a header
// beyond them refused before anything is made.
function patch(oldData, diffData, limits, callHooks) {
  return withCall(callHooks, (m, a) => {
    const pOld = a.bytes(oldData);
    const pDiff = a.bytes(diffData);
    const size = m._zm_patch_size(oldData.byteLength, pDiff, diffData.byteLength, limits.maxLength ?? -1,
      limits.maxMemory ?? -1, limits.requireChecksum ? 1 : 0);
    if (size < 0) throw lastError(m);
    const pOut = a.alloc(size);
    if (!m._zm_patch_into(pOld, oldData.byteLength, pDiff, diffData.byteLength, pOut, size, callHooks ? 1 : 0)) {
      throw lastError(m);
    }
    return copyOut(m, pOut, size, callHooks);
  });
}

// One of the five file functions by name; returns the output path.
function file(name, a, b, c, options, callHooks) {
  const which = files.indexOf(name);
  return withCall(callHooks, (m, mem) => {
    const ok = m._zm_file(which, mem.path(a), mem.path(b), mem.path(c), options.compressionThreads || 1,
      options.windowSize || 0, options.checksum ? 1 : 0, transformsOf(options), options.maxMemory ?? -1,
      options.requireChecksum ? 1 : 0, callHooks ? 1 : 0);
    if (!ok) throw lastError(m, mem.paths);
    return c;
  });
}

// createPatchStream's engine: old (a path or bytes) patched with the diff
// that callHooks.read(heap, ptr, size) hands over (bytes given, -1 once
// cancelled), new data to callHooks.write(bytes) (false stops); limits:
// { maxMemory, requireChecksum }.
function patchPipe(old, limits, callHooks) {
  return withCall(callHooks, (m, a) => {
    const isPath = typeof old === 'string';
    const hooked = callHooks.onProgress ? 1 : 0;
    const maxMemory = limits.maxMemory ?? -1;
    const required = limits.requireChecksum ? 1 : 0;
    const ok = isPath ? m._zm_patch_pipe(a.path(old), 0, 0, hooked, maxMemory, required)
      : m._zm_patch_pipe(0, a.bytes(old), old.byteLength, hooked, maxMemory, required);
    if (!ok) throw lastError(m, a.paths);
  });
}

// JSON of the engine, sizes as strings: Numbers where exact, else BigInts.
function fromJson(text) {
  return JSON.parse(text, (key, v) => {
    if (typeof v !== 'string' || !/^[0-9]+$/.test(v) || ['magic', 'old', 'new'].includes(key)) return v;
    const n = Number(v);
    return Number.isSafeInteger(n) ? n : BigInt(v);
  });
}

// What the command's info says of a diff file.
function diffInfo(diffPath) {
  return withCall(null, (m, a) => {
    const p = m._zm_diff_info(a.path(diffPath));
    if (!p) throw lastError(m, a.paths);
    return fromJson(m.UTF8ToString(p));
  });
}

// The engine's codes, magics, memory figures and texts, as the addon's constants.
function constants() {
  const m = load();
  return JSON.parse(m.UTF8ToString(m._zm_constants()));
}

// XXH3-128 as the checksum record has it: update(bytes), digest() (16
// bytes, then afresh). Each holds the instance it was made in.
const closeChecksum = new FinalizationRegistry(({ m, h }) => m._zm_checksum_close(h));
const kChecksumSlice = 1 << 20;

class Checksum128 {
  constructor() {
    this._m = load();
    this._h = this._m._zm_checksum_open();
    if (!this._h) throw Object.assign(new Error('Out of memory.'), { code: 'ZELTAMEND_OUT_OF_MEMORY' });
    closeChecksum.register(this, { m: this._m, h: this._h });
  }

  update(bytes) {
    if (!ArrayBuffer.isView(bytes) || bytes instanceof DataView) {
      throw new TypeError('Invalid arguments: expected Buffer or TypedArray.');
    }
    const m = this._m;
    const all = bytesOf(bytes);
    const p = m._malloc(Math.min(all.byteLength, kChecksumSlice) || 1);
    try {
      for (let at = 0; at < all.byteLength; at += kChecksumSlice) {
        const part = all.subarray(at, Math.min(all.byteLength, at + kChecksumSlice));
        m.HEAPU8.set(part, p);
        m._zm_checksum_append(this._h, p, part.byteLength);
      }
    } finally {
      m._free(p);
    }
    return this;
  }

  digest() {
    const m = this._m;
    const p = m._malloc(16);
    try {
      m._zm_checksum_digest(this._h, p);
      return Buffer.from(m.HEAPU8.subarray(p, p + 16));
    } finally {
      m._free(p);
    }
  }
}

function noticesToStderr(on) {
  load()._zm_notices_to_stderr(on ? 1 : 0);
}

module.exports = { diff, patch, file, patchPipe, files, bytesOf, module: module_, diffInfo, constants, noticesToStderr,
  Checksum128 };
