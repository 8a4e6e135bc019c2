// patch_listener.h: the work buffer the patch drivers give the single-stream patcher.
#ifndef ZELTAMEND_PATCH_LISTENER_H
#define ZELTAMEND_PATCH_LISTENER_H

#include <memory>

#include "patch/patch.h"

// A listener that, once the header is read, sizes the work buffer to the
// header's stepMemSize + 16384 bytes (refusing sizes that would wrap) and
// offers the LZMA2 decompressor, which the patcher opens only for a
// compressed body. The buffer is left unfilled, so only the part the patch
// uses is ever taken from the system; it is released with the object.
struct TPatchWork {
    TPatchWork();
    TPatchWork(const TPatchWork&) = delete;
    TPatchWork& operator=(const TPatchWork&) = delete;
    sspatch_TListener listener;
    std::unique_ptr<unsigned char[]> temp_cache;
};

#endif
