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

// What a driver's patch of the single compressed diff with header info will
// need in memory, before any of it is allocated or read: the patcher's
// (zmend_singleDiffPatchMemory), its transform's (transform_patch_memory) and
// the buffer a checksum record's old data is read through. extra is the caller's own (the new data of patch(), a
// stream's queues).
uint64_t single_diff_memory_need(const zmend_singleCompressedDiffInfo& info, uint64_t extra);
// The same for a compressed diff: up to four sections of its compressor open at once.
uint64_t compressed_diff_memory_need(const zmend_compressedDiffInfo& info);

// Throws "The diff needs N bytes of memory, more than maxMemory (M bytes)."
// (kMemoryLimit) when need is above maxMemory.
void check_memory_limit(uint64_t need, uint64_t maxMemory);

#endif
