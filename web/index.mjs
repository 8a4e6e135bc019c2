// zeltamend for the browser (and any host with WebAssembly, fetch and
// WHATWG streams): patch(), diff() and createPatchStream() on Uint8Arrays.
// No Node.js built-ins. patch() and createPatchStream() load the patch side
// alone (zeltamend-patch.wasm); diff() loads the whole engine
// (zeltamend-web.wasm) the first time it is called. Errors carry the
// messages and codes of the Node.js module.
import createZeltamendPatch from '../prebuilds/wasm/zeltamend-patch.mjs';
import text from './messages.mjs';

const kPhases = ['matching', 'compressing', 'verifying', 'patching'];
const kChunkSize = 64 * 1024;
// What the engine refuses to make before allocating it: the largest
// ArrayBuffer a 32-bit WebAssembly memory can hold beside its inputs.
const kMaxResult = 2 ** 31;

let patchModule = null;
let patchEngine = null;
let fullEngine = null;

// The patch side compiled once: patch() shares one instance, each patch
// stream has its own (a stream waiting for its diff holds its instance's stack).
function patchSideModule() {
  if (!patchModule) {
    const url = new URL('../prebuilds/wasm/zeltamend-patch.wasm', import.meta.url);
    patchModule = fetch(url).then((r) => {
      if (!r.ok) throw new Error(`zeltamend: ${url} could not be fetched (${r.status})`);
      return r.arrayBuffer();
    }).then((bytes) => WebAssembly.compile(bytes));
  }
  return patchModule;
}

async function patchInstance(hooks) {
  const module = await patchSideModule();
  return createZeltamendPatch({
    ...hooks,
    instantiateWasm(imports, receive) {
      WebAssembly.instantiate(module, imports).then((instance) => receive(instance, module));
      return {};
    },
  });
}

function start(create) {
  let hooks = null;
  return create({
    zmProgress(stage, done, total) {
      if (hooks && hooks.onProgress) hooks.onProgress({ phase: kPhases[stage], done, total });
      return !!(hooks && hooks.signal && hooks.signal.aborted);
    },
    zmRead() {
      return -1;
    },
    zmWrite() {
      return 0;
    },
  }).then((m) => ({ m, setHooks: (h) => { hooks = h; } }));
}

function patchSide() {
  if (!patchEngine) patchEngine = start(patchInstance);
  return patchEngine;
}

function bothSides() {
  if (!fullEngine) {
    fullEngine = import('../prebuilds/wasm/zeltamend-web.mjs').then((mod) => start(mod.default));
  }
  return fullEngine;
}

function typeError(message) {
  return Object.assign(new TypeError(message), { code: 'ERR_INVALID_ARG_TYPE' });
}

function isBytes(v) {
  return ArrayBuffer.isView(v) && !(v instanceof DataView);
}

function bytesOf(v) {
  return v.byteLength > 0 ? new Uint8Array(v.buffer, v.byteOffset, v.byteLength) : new Uint8Array(0);
}

function abortError(signal) {
  const e = new Error('The operation was aborted');
  e.name = 'AbortError';
  e.code = 'ABORT_ERR';
  e.cause = signal.reason;
  return e;
}

function lastError(m) {
  const message = m.UTF8ToString(m._zm_error_message());
  if (m._zm_error_stopped()) return Object.assign(new Error(message), { name: 'AbortError', code: 'ABORT_ERR' });
  return Object.assign(new Error(message), { code: m.UTF8ToString(m._zm_error_code()) });
}

// optionsMessage: the message that refuses options other than an object.
function checkControl(options, optionsMessage) {
  if (options === undefined) return {};
  if (typeof options !== 'object' || options === null) throw typeError(text[optionsMessage]);
  const { onProgress, signal } = options;
  if (onProgress !== undefined && typeof onProgress !== 'function') throw typeError(text.onProgress);
  if (signal !== undefined && !(typeof AbortSignal === 'function' && signal instanceof AbortSignal)) {
    throw typeError(text.signal);
  }
  return { onProgress, signal };
}

// One call on an engine: inputs copied into its memory, freed after.
async function call(side, hooks, f) {
  const { m, setHooks } = await side();
  if (hooks.signal && hooks.signal.aborted) throw abortError(hooks.signal);
  const ptrs = [];
  const alloc = (n) => {
    const p = m._malloc(Math.max(1, n));
    if (!p) throw Object.assign(new Error('Out of memory.'), { code: 'ZELTAMEND_OUT_OF_MEMORY' });
    ptrs.push(p);
    return p;
  };
  const put = (bytes) => {
    const p = alloc(bytes.byteLength);
    m.HEAPU8.set(bytes, p);
    return p;
  };
  setHooks(hooks);
  try {
    return f(m, alloc, put);
  } catch (e) {
    if (e.name === 'AbortError' && hooks.signal) throw abortError(hooks.signal);
    throw e;
  } finally {
    setHooks(null);
    for (const p of ptrs) m._free(p);
  }
}

function runPatch(oldData, diffData, hooks) {
  return call(patchSide, hooks, (m, alloc, put) => {
    const pOld = put(oldData);
    const pDiff = put(diffData);
    const size = m._zm_patch_size(oldData.byteLength, pDiff, diffData.byteLength, kMaxResult, -1, 0);
    if (size < 0) throw lastError(m);
    const pOut = alloc(size);
    if (!m._zm_patch_into(pOld, oldData.byteLength, pDiff, diffData.byteLength, pOut, size,
      hooks.onProgress || hooks.signal ? 1 : 0)) throw lastError(m);
    return m.HEAPU8.slice(pOut, pOut + size);
  });
}

// patch(old, diff[, { onProgress, signal }]): the new data.
export async function patch(oldData, diffData, options) {
  if (!isBytes(oldData) || !isBytes(diffData)) throw typeError(text.oldAndDiffBytes);
  const hooks = checkControl(options, 'patchOptions');
  if (diffData.byteLength <= 3) {
    throw Object.assign(new Error(text.tooShort), { code: 'ZELTAMEND_INVALID_DIFF' });
  }
  return runPatch(bytesOf(oldData), bytesOf(diffData), hooks);
}

// diff(old, new[, { checksum, dictionary, onProgress, signal }]): a single
// compressed diff, the Node.js module's diff() to the byte.
export async function diff(oldData, newData, options) {
  if (!isBytes(oldData) || !isBytes(newData)) throw typeError(text.bytes);
  const hooks = checkControl(options, 'diffOptions');
  const o = options || {};
  if (o.checksum !== undefined && typeof o.checksum !== 'boolean') throw typeError(text.checksum);
  if (o.dictionary !== undefined && typeof o.dictionary !== 'boolean') throw typeError(text.dictionary);
  if (o.compressionThreads !== undefined && o.compressionThreads !== 1 && o.compressionThreads !== 2) {
    throw typeError(text.compressionThreads);
  }
  return call(bothSides, hooks, (m, alloc, put) => {
    const a = bytesOf(oldData);
    const b = bytesOf(newData);
    if (!m._zm_diff(put(a), a.byteLength, put(b), b.byteLength, o.compressionThreads || 1, o.checksum ? 1 : 0,
      o.dictionary ? 1 : 0, 0, hooks.onProgress || hooks.signal ? 1 : 0)) throw lastError(m);
    const out = m.HEAPU8.slice(m._zm_result_data(), m._zm_result_data() + m._zm_result_size());
    m._zm_result_free();
    return out;
  });
}

// createPatchStream(old[, { onProgress, signal }]): a TransformStream from
// the bytes of a single compressed diff to the new data, checksum record
// checked, as in fetch(url).body.pipeThrough(createPatchStream(old)). The
// patch runs as the diff arrives: the engine reads each chunk as it comes
// and waits for the next (a write of the stream is done once the engine has
// read it all), so the diff is never held whole; the new data goes out as
// it is made.
export function createPatchStream(oldData, options) {
  if (!isBytes(oldData)) throw typeError(text.patchStreamOld);
  if (options !== undefined && (typeof options !== 'object' || options === null)) {
    throw typeError(text.patchStreamOptions);
  }
  const hooks = checkControl(options, 'patchStreamOptions');
  const oldBytes = bytesOf(oldData);
  let m = null;
  let controller = null;
  let running = null; // the engine's run: resolves when the patch is complete
  let failure = null;
  let chunk = null; // the diff bytes the engine has not read yet
  let chunkRead = 0;
  let ended = false;
  let reader = null; // the engine's read waiting for more diff: { ptr, size, got, done }
  let consumed = null; // the write waiting for the engine to want more

  const aborted = () => !!(hooks.signal && hooks.signal.aborted);
  // The engine's read r takes what it can of the chunk; the write of a chunk
  // read to its end is done.
  const take = (r) => {
    while (chunk && r.got < r.size) {
      const n = Math.min(r.size - r.got, chunk.byteLength - chunkRead);
      m.HEAPU8.set(chunk.subarray(chunkRead, chunkRead + n), r.ptr + r.got);
      r.got += n;
      chunkRead += n;
      if (chunkRead === chunk.byteLength) {
        chunk = null;
        chunkRead = 0;
      }
    }
    if (!chunk && consumed) {
      const c = consumed;
      consumed = null;
      c();
    }
  };
  // The engine's read answered when it can be: filled, the diff ended, or stopped.
  const serve = () => {
    if (!reader) return;
    const r = reader;
    if (aborted()) {
      reader = null;
      r.done(-1);
      return;
    }
    take(r);
    if (r.got === r.size || ended) {
      reader = null;
      r.done(r.got);
    }
  };
  if (hooks.signal) hooks.signal.addEventListener('abort', serve, { once: true });

  const begin = async () => {
    m = await patchInstance({
      zmProgress(stage, done, total) {
        if (hooks.onProgress) hooks.onProgress({ phase: kPhases[stage], done, total });
        return aborted();
      },
      zmRead(ptr, size) {
        if (aborted()) return -1;
        const r = { ptr, size, got: 0, done: null };
        take(r);
        if (r.got === size || ended) return r.got;
        return new Promise((resolve) => {
          r.done = resolve;
          reader = r;
          serve();
        });
      },
      zmWrite(ptr, size) {
        try {
          controller.enqueue(m.HEAPU8.slice(ptr, ptr + size));
          return 1;
        } catch {
          return 0;
        }
      },
    });
    const pOld = m._malloc(Math.max(1, oldBytes.byteLength));
    if (!pOld) throw Object.assign(new Error('Out of memory.'), { code: 'ZELTAMEND_OUT_OF_MEMORY' });
    m.HEAPU8.set(oldBytes, pOld);
    const args = [0, pOld, oldBytes.byteLength, hooks.onProgress ? 1 : 0, -1, 0];
    running = m.ccall('zm_patch_pipe', 'number', args.map(() => 'number'), args, { async: true }).then((ok) => {
      m._free(pOld);
      if (ok) return;
      const e = lastError(m);
      throw e.name === 'AbortError' && hooks.signal ? abortError(hooks.signal) : e;
    });
    running.catch((e) => {
      failure = e;
      if (consumed) consumed();
    });
  };
  let begun = null;
  const started = () => {
    begun = begun || begin();
    return begun;
  };

  return new TransformStream({
    async transform(bytes, c) {
      if (!isBytes(bytes)) throw new TypeError(text.chunk);
      controller = c;
      await started();
      if (failure) throw failure;
      if (bytes.byteLength === 0) return;
      chunk = bytesOf(bytes);
      chunkRead = 0;
      await new Promise((resolve) => {
        consumed = resolve;
        serve();
      });
      if (failure) throw failure;
    },
    async flush(c) {
      controller = c;
      await started();
      ended = true;
      serve();
      await running;
    },
  });
}
