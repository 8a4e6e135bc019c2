#include "drivers/patch_listener.h"

#include "drivers/transform_patch.h"

namespace {

zmend_BOOL onDiffInfo(sspatch_TListener* listener, const zmend_singleCompressedDiffInfo* info,
                      zmend_TDecompress** out_decompressPlugin, unsigned char** out_temp_cache,
                      unsigned char** out_temp_cacheEnd) {
    TPatchWork* work = (TPatchWork*)listener->import;
    if (info->stepMemSize >= ~(size_t)0 - sspatch_kDriverTempCacheExtra + 1) return 0;
    // The drivers' header check has refused a compressed body of any other compressor.
    const bool isKnown = zmend_decompressorFor(&work->decompressor, info->compressType, work->oldData);
    const size_t size = info->stepMemSize + sspatch_kDriverTempCacheExtra;
    work->temp_cache.reset(new unsigned char[size]);
    *out_decompressPlugin = isKnown ? &work->decompressor.base : nullptr;
    *out_temp_cache = work->temp_cache.get();
    *out_temp_cacheEnd = work->temp_cache.get() + size;
    return 1;
}

}  // namespace

TPatchWork::TPatchWork(const zmend_TStreamInput* oldData_) : oldData(oldData_) {
    // Until a header names its compressor, errorCode reads 0.
    decompressor = zmend_TDecompressor();
    listener.import = this;
    listener.onDiffInfo = onDiffInfo;
    listener.onPatchFinish = nullptr;
}

void check_single_diff_header(const zmend_singleCompressedDiffInfo& info, uint64_t oldSize, const char* message) {
    if (info.fileOldSize != oldSize) throw DriverError(ErrorCode::kOldSizeMismatch, message);
    check_transform_known(info, message);
    // A raw body needs no decoder, whatever the header names.
    if ((info.compressedSize != 0) && !zmend_findDecoder(info.compressType))
        throw DriverError(ErrorCode::kUnknownCompressor, message);
}
