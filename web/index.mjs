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

let patchEngine = null;
let fullEngine = null;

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
  if (!patchEngine) patchEngine = start(createZeltamendPatch);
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
// patch runs once the diff has all arrived (the engine reads its diff as it
// needs it, which a page's thread cannot wait for); the new data then goes
// out in chunks of 64 KiB.
export function createPatchStream(oldData, options) {
  if (!isBytes(oldData)) throw typeError(text.patchStreamOld);
  if (options !== undefined && (typeof options !== 'object' || options === null)) {
    throw typeError(text.patchStreamOptions);
  }
  const hooks = checkControl(options, 'patchStreamOptions');
  const parts = [];
  let size = 0;
  return new TransformStream({
    transform(chunk) {
      if (!isBytes(chunk)) throw new TypeError(text.chunk);
      parts.push(bytesOf(chunk).slice());
      size += chunk.byteLength;
    },
    async flush(controller) {
      const diffData = new Uint8Array(size);
      let at = 0;
      for (const p of parts) {
        diffData.set(p, at);
        at += p.byteLength;
      }
      parts.length = 0;
      const newData = await runPatch(bytesOf(oldData), diffData, hooks);
      for (let i = 0; i < newData.byteLength; i += kChunkSize) {
        controller.enqueue(newData.subarray(i, Math.min(newData.byteLength, i + kChunkSize)));
      }
    },
  });
}
