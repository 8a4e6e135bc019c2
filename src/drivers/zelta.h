// zelta.h: the last steps of diff(), apart so that they can be given any diff.
#ifndef ZELTAMEND_ZELTA_H
#define ZELTAMEND_ZELTA_H

#include <stdint.h>

#include <vector>

#include "core/plugins.h"
#include "core/progress.h"

// Normalises the header of diff (a single compressed diff of new against
// old; a raw body loses its compressor name), appends a checksum record of
// old and new by checksumPlugin unless it is null, and proves the diff,
// record included, by patching old (progress, which may be null, told how
// far the proof is and able to stop it). Throws
// "getSingleCompressedDiffInfo_mem() failed, invalid diff data!",
// "single diff header layout error." or
// "check_single_compressed_diff() failed, diff code error!".
void zelta_finish_diff(const unsigned char* oldData, uint64_t oldSize, const unsigned char* newData,
                       uint64_t newSize, std::vector<unsigned char>& diff, zmend_TChecksum* checksumPlugin = nullptr,
                       zmend_TProgress* progress = nullptr);

#endif
