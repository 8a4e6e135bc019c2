/*
 * Supplies the single-stream patcher with its work buffer and decoder, through a callback that
 * finds its TPatchWork in listener.import, and lets a driver refuse a header with the wrong old
 * size or an unknown compressor.
 */
#include "binding/patch_listener.h"

#include "streams/decompress_plugin_demo.h"

namespace {

zmend_BOOL onDiffInfo(sspatch_TListener* listener, const zmend_singleCompressedDiffInfo* info,
                      zmend_TDecompress** out_decompressPlugin, unsigned char** out_temp_cache,
                      unsigned char** out_temp_cacheEnd) {
    TPatchWork* work = (TPatchWork*)listener->import;
    // The largest stepMemSize let through makes size exactly the maximum size_t; one more would
    // wrap it to 0.
    if (info->stepMemSize >= ~(size_t)0 - sspatch_kDriverTempCacheExtra + 1) return 0;
    const size_t size = info->stepMemSize + sspatch_kDriverTempCacheExtra;
    work->temp_cache.reset(new unsigned char[size]);
    *out_decompressPlugin = &work->decoder;
    *out_temp_cache = work->temp_cache.get();
    *out_temp_cacheEnd = work->temp_cache.get() + size;
    return 1;
}

}  // namespace

TPatchWork::TPatchWork() : decoder(lzma2DecompressPlugin) {
    // The decoder is this object's own copy, so after a failed patch zmend() can tell from
    // errorCode whether memory ran out.
    decoder.errorCode = zmend_kDecompressOk;
    listener.import = this;
    listener.onDiffInfo = onDiffInfo;
    listener.onPatchFinish = nullptr;
}

void check_single_diff_header(const zmend_singleCompressedDiffInfo& info, uint64_t oldSize, const char* message) {
    if (info.oldDataSize != oldSize) throw DriverError(ErrorCode::kOldSizeMismatch, message);
    // A raw body needs no decoder, whatever the header names.
    if ((info.compressedSize != 0) && !lzma2DecompressPlugin.canOpen(info.compressType))
        throw DriverError(ErrorCode::kUnknownCompressor, message);
}
