#include "drivers/patch_listener.h"

#include <string>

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
    check_transform(info, message);
    // A raw body needs no decoder, whatever the header names.
    if ((info.compressedSize != 0) && !zmend_findDecoder(info.compressType))
        throw DriverError(ErrorCode::kUnknownCompressor, message);
}

namespace {

// The buffer a checksum record's old data is read through (record_check.cpp).
const uint64_t kRecordReadBufSize = 256 * 1024;

uint64_t addSat(uint64_t a, uint64_t b) {
    return (a > ~(uint64_t)0 - b) ? ~(uint64_t)0 : a + b;
}

}  // namespace

uint64_t single_diff_memory_need(const zmend_singleCompressedDiffInfo& info, uint64_t extra) {
    return addSat(addSat(addSat(zmend_singleDiffPatchMemory(&info), transform_patch_memory(info)), kRecordReadBufSize),
                  extra);
}

uint64_t compressed_diff_memory_need(const zmend_compressedDiffInfo& info) {
    // No section decodes to more than 33 bytes per new byte (the covers of
    // one-byte runs).
    const uint64_t most = (info.newDataSize >= ~(uint64_t)0 / 34) ? ~(uint64_t)0 : (info.newDataSize + 1) * 33;
    const zmend_TDecoder* decoder = zmend_findDecoder(info.compressType);
    if (info.compressedCount > 0 && !decoder) return ~(uint64_t)0;
    const uint64_t section = info.compressedCount > 0 ? decoder->openMemory(most, 0) : 0;
    uint64_t need = 0;
    for (int32_t i = 0; i < info.compressedCount; ++i) need = addSat(need, section);
    return need;
}

void check_memory_limit(uint64_t need, uint64_t maxMemory) {
    if (need <= maxMemory) return;
    throw DriverError(ErrorCode::kMemoryLimit, "The diff needs " + std::to_string(need) +
                                                   " bytes of memory, more than maxMemory (" +
                                                   std::to_string(maxMemory) + " bytes).");
}
