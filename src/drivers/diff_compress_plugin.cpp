/*
 * Turns a driver's options into what the engine works with: a number of search threads, a
 * compressor from the default encoder, and a checksum plugin or null.
 */
#include "drivers/diff_compress_plugin.h"

#include <algorithm>
#include <thread>


#include "drivers/driver_error.h"
#include "decode/checksum_xxh3.h"

size_t search_threads_of(const TDiffOptions& options) {
    if (options.searchThreads != 0) return (size_t)options.searchThreads;
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the count is unknown; that counts as one core, and
    // kDefaultSearchThreads caps the rest.
    return (size_t)std::min<uint64_t>(kDefaultSearchThreads, cores == 0 ? 1 : cores);
}

TCompressor diff_compress_plugin(uint64_t compressionThreads, zmend_TProgress* progress) {
    if ((compressionThreads != 1) && (compressionThreads != 2))
        throw DriverError(ErrorCode::kOutOfRange, "compressionThreads must be 1 or 2.");
    TEncoderSettings settings;
    settings.threads = (int)compressionThreads;
    settings.progress = progress;
    return default_encoder().make(settings);
}

zmend_TChecksum* diff_checksum_plugin(const TDiffOptions& options) {
    return options.checksum ? &xxh3_128ChecksumPlugin : nullptr;
}
