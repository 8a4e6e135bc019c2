// The XXH3-128 checksum for JavaScript: what the directory diff records of
// every file, computed by the engine's own plug-in.
#ifndef ZELTAMEND_NODE_CHECKSUM_H
#define ZELTAMEND_NODE_CHECKSUM_H

#include <napi.h>

namespace zeltamendNode {

// exports.checksum128(): a state with update(bytes) and digest(), the
// 16-byte canonical checksum as a Buffer; the state starts afresh after.
void InitChecksum(Napi::Env env, Napi::Object exports);

}  // namespace zeltamendNode

#endif
