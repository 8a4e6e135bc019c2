#include "drivers/diff_compress_plugin.h"

#include "drivers/driver_error.h"
#include "decode/checksum_xxh3.h"
#include "decode/lzma2_limits.h"

TLzma2CompressPlugin diff_compress_plugin(uint64_t compressionThreads, zmend_TProgress* progress) {
    if ((compressionThreads != 1) && (compressionThreads != 2))
        throw DriverError(ErrorCode::kOutOfRange, "compressionThreads must be 1 or 2.");
    TLzma2CompressPlugin plugin = lzma2CompressPlugin;
    plugin.compressLevel = 9;
    plugin.dictionarySize = zmend_kLzma2MaxDictSize;
    plugin.threadNumber = (int)compressionThreads;
    plugin.progress = progress;
    return plugin;
}

zmend_TChecksum* diff_checksum_plugin(const TDiffOptions& options) {
    return options.checksum ? &xxh3_128ChecksumPlugin : nullptr;
}
