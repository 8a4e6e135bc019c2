'use strict';

// The engine behind the module's functions. lib/surface.js checks every
// argument and option and calls a backend with plain values only; this is
// all a backend provides. Two do: the native addon (lib/addon.js) where one
// loads, else the WebAssembly engine (lib/wasm/backend.js);
// ZELTAMEND_BACKEND=native or wasm forces one.
//
// diff(old, new, options, cb)                       -> Buffer (a single compressed diff)
// patch(old, diff, options, cb)                     -> Buffer (the new data)
// diffStream(oldPath, newPath, outDiffPath, options, cb)         -> outDiffPath
// diffSingleStream(oldPath, newPath, outDiffPath, options, cb)   -> outDiffPath
// diffWindow(oldPath, newPath, outDiffPath, options, cb)         -> outDiffPath
// patchStream(oldPath, diffPath, outNewPath, options, cb)        -> outNewPath
// patchSingleStream(oldPath, diffPath, outNewPath, options, cb)  -> outNewPath
//   old, new, diff: Buffers or TypedArrays over an ArrayBuffer, read as they
//   are when the call starts (and, with cb, until it ends); paths: strings
//   without NUL. options: a plain object with only the keys the caller gave,
//   each checked: onProgress (function), signal (AbortSignal),
//   compressionThreads (1 or 2), searchThreads (1 to 64; a backend may
//   search on fewer, the diff is the same), windowSize (a whole number, diffWindow),
//   checksum (boolean), dictionary (boolean, diff), archive and executable
//   (booleans, diff, diffSingleStream, diffWindow), sampleChanges (boolean,
//   diff with dictionary: its score trials also sample where the data
//   changed; diffDirectory's bodies); patch's also has
//   maxLength, the largest Buffer the caller's host makes (a larger result
//   fails with ZELTAMEND_RESULT_TOO_LARGE). cb undefined: the work runs now
//   and returns its result or throws. cb a function: the call returns
//   undefined, the work runs elsewhere and cb(null, result) or cb(error)
//   follows (with onProgress({ phase, done, total }) calls before it, and an
//   AbortError, code ABORT_ERR, when signal aborts, on the next tick when it
//   had aborted already). Errors carry message and code, and for files
//   errno, syscall and path.
//
// new PatchStreamHandle(old, onEvent, wantsProgress): the patch behind
//   createPatchStream (src/node/node_patch_stream.h); onEvent(kind, value)
//   with the kinds of constants.patchStreamEvents.
// diffInfo(diffPath): what the command's info says of a diff file.
// new Checksum128(): XXH3-128 as the checksum record has it; update(bytes)
//   adds bytes, digest() gives the 16 canonical bytes (most significant
//   first) and starts afresh.
// noticesToStderr(on): the compressors' notice line on standard error
//   (on true) instead of standard output, which then carries data.
// writeFile(path, bytes), where the backend has it: bytes to a file, as the
//   file functions write theirs (unnamed until complete where the system
//   allows); throws as they do for files.
// constants: codes (each error code by its name), magics ({ single,
//   compressed, window }), patchStreamEvents ({ data, room, done, progress }),
//   memory (what diff() holds besides its data: encoderThread bytes a
//   compressor thread; suffixArrayEntry bytes per old byte, and
//   suffixArrayWideEntry from suffixArrayWideFrom old bytes on), messages
//   (the engine's texts the checks also give: checksumRefusedByDiffStream).
// The table's functions that no layer above provides, and the rest.
const backendMembers = [
  ...require('./surface.js').functions.filter((f) => !f.layer).map((f) => f.name),
  'PatchStreamHandle', 'diffInfo', 'noticesToStderr', 'constants', 'Checksum128',
];

let loaded;
let loadedName;

function choose() {
  const forced = process.env.ZELTAMEND_BACKEND;
  if (forced !== undefined && forced !== '' && forced !== 'native' && forced !== 'wasm') {
    throw Object.assign(new Error(`ZELTAMEND_BACKEND must be "native" or "wasm", not "${forced}".`),
      { code: 'ERR_INVALID_ARG_VALUE' });
  }
  if (forced !== 'wasm') {
    try {
      return ['native', require('./addon.js').load()];
    } catch (e) {
      if (forced === 'native' || e.code !== 'ZELTAMEND_NO_ADDON') throw e;
    }
  }
  return ['wasm', require('./wasm/backend.js')];
}

// The backend of this process, loaded once.
function backend() {
  if (!loaded) [loadedName, loaded] = choose();
  return loaded;
}

// 'native' or 'wasm': which backend() is.
function backendName() {
  backend();
  return loadedName;
}

module.exports = { backend, backendName, backendMembers };
