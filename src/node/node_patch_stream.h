// node_patch_stream.h: the native side of createPatchStream().
#ifndef ZELTAMEND_NODE_PATCH_STREAM_H
#define ZELTAMEND_NODE_PATCH_STREAM_H

#include <napi.h>

namespace zeltamendNode {

// Adds PatchStreamHandle to the addon's exports: new PatchStreamHandle(old,
// onEvent, wantsProgress) starts a thread of its own that patches old (a
// path or a Buffer or TypedArray, read in place) with the diff bytes given
// to write(chunk); end() says no more follow, grant() lets one more chunk of
// new data out, cancel() stops the work. onEvent(0, buffer) hands over new
// data, onEvent(1) says write() has room again after it answered false,
// onEvent(3, { phase, done, total }) tells how far the patch is (with
// wantsProgress, at most every 50 ms), onEvent(2, error) ends it all once
// the thread is gone (error undefined on success).
void InitPatchStream(Napi::Env env, Napi::Object exports);

// The kinds of onEvent by name: { data, room, done, progress }.
Napi::Object patchStreamEvents(Napi::Env env);

}  // namespace zeltamendNode

#endif
