// Builds compressed diffs ("ZELTA13") byte by byte, independently of the
// diff writer, so that patch tests can make exactly the diffs they need,
// valid or not. Nothing here checks what it is asked to write.
#ifndef ZELTAMEND_TEST_COMPRESSED_DIFF_BUILDER_H
#define ZELTAMEND_TEST_COMPRESSED_DIFF_BUILDER_H

#include <stdint.h>

#include <string>
#include <vector>

#include "support/single_diff_builder.h"
#include "support/support.h"

namespace ztest {

// The sections in file order.
enum ZSection { kZCovers = 0, kZCtrl = 1, kZCode = 2, kZNewData = 3 };

struct CompressedDiff {
    std::string compressType;
    uint64_t newDataSize = 0;
    uint64_t oldDataSize = 0;
    uint64_t coverCount = 0;
    Bytes stored[4];               // each section as written
    uint64_t size[4] = {};         // uncompressed sizes in the header
    uint64_t compressedSize[4] = {};  // 0: stored plain
    // Header, then the stored sections; each compressed size is padded to
    // the width of its uncompressed size's code, as the writer reserves it.
    Bytes bytes() const;
};

// A two-buffer byte RLE of differences: 0x00 and 0xFF runs, runs of one
// byte from 3 on, literals between them.
void byteRle(const Bytes& differences, Bytes& ctrl, Bytes& code);

// A diff of newData against oldData with the given absolute covers (in new
// order), all sections plain. Covered bytes carry new - old, the gaps 0.
CompressedDiff planCompressedDiff(const Bytes& oldData, const Bytes& newData, const Covers& covers);
// Stores section s as lzma2Section of its plain bytes under compressType.
void compressSection(CompressedDiff& diff, ZSection s, const std::string& compressType = "lzma2");

}  // namespace ztest

#endif
