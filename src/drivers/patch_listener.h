// patch_listener.h: the work buffer and decoder the patch drivers give the single-stream patcher.
#ifndef ZELTAMEND_PATCH_LISTENER_H
#define ZELTAMEND_PATCH_LISTENER_H

#include <memory>

#include "drivers/driver_error.h"
#include "patch/patch.h"
#include "decode/decoders.h"

// A listener that, once the header is read, sizes the work buffer to the
// header's stepMemSize + 16384 bytes (refusing sizes that would wrap) and
// offers the registry's decompressor of the header's compressor
// (check_single_diff_header has refused a compressed body of any other). The buffer is left unfilled, so
// only the part the patch uses is ever taken from the system; it is released
// with the object. The decompressor is this patch's own, so that its
// errorCode tells what happened to this patch alone (running out of memory,
// say).
struct TPatchWork {
    // oldData: the patch's old data; it must outlive the object.
    explicit TPatchWork(const zmend_TStreamInput* oldData);
    TPatchWork(const TPatchWork&) = delete;
    TPatchWork& operator=(const TPatchWork&) = delete;
    sspatch_TListener listener;
    std::unique_ptr<unsigned char[]> temp_cache;
    const zmend_TStreamInput* oldData;
    zmend_TDecompressor decompressor;
};

// What a driver checks of a single compressed diff's header before it
// produces anything: that it fits old data of oldSize bytes
// (kOldSizeMismatch) and names a compressor its body can be decoded with
// (kUnknownCompressor); each refusal is thrown with message.
void check_single_diff_header(const zmend_singleCompressedDiffInfo& info, uint64_t oldSize, const char* message);

#endif
