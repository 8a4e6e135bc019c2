// diff_compress_plugin.h: the compressor and the checksum of every diff driver.
#ifndef ZELTAMEND_DIFF_COMPRESS_PLUGIN_H
#define ZELTAMEND_DIFF_COMPRESS_PLUGIN_H

#include <stdint.h>

#include "drivers/drivers.h"
#include "encode/encoders.h"
#include "core/plugins.h"

// The registry's compressor of diffs with compressionThreads encoder
// threads and progress (may be null) for its hook. Throws
// "compressionThreads must be 1 or 2." for any other count.
TCompressor diff_compress_plugin(uint64_t compressionThreads, zmend_TProgress* progress = nullptr);

// The checksum of the record a diff driver appends (XXH3-128), or null when
// options ask for none.
zmend_TChecksum* diff_checksum_plugin(const TDiffOptions& options);

#endif
