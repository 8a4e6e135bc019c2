// A second, deliberately plain reader of single compressed diffs: the whole
// body in memory, one byte at a time, no caches. The targets compare the
// engine with it, so that a diff the engine accepts but applies wrongly (or
// accepts while this one rejects it, or the reverse) stops the run.
#ifndef ZELTAMEND_FUZZ_REFERENCE_SINGLE_PATCH_H
#define ZELTAMEND_FUZZ_REFERENCE_SINGLE_PATCH_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace zfuzz {

struct RefHeader {
    uint64_t newDataSize = 0, oldDataSize = 0, coverCount = 0, stepMemSize = 0;
    uint64_t uncompressedSize = 0, compressedSize = 0, diffDataPos = 0;
    std::string compressType;
};

// The header at the start of diff; false when it is not a valid one.
bool refReadHeader(const unsigned char* diff, size_t size, RefHeader& out);

// Bounds that keep one run short; a run that needs more is not judged.
struct RefLimits {
    uint64_t maxBody = 64u << 20;  // decompressed body bytes held
    uint64_t maxNew = 64u << 20;   // new bytes produced
};

struct RefResult {
    bool ok = false;
    bool judged = true;  // false when a limit was reached
    uint64_t written = 0;
    uint64_t hash = 0;  // Hash (fuzz_support.h) of the new data
};

// Applies the diff (header already read into h) to the old data of oldSize
// bytes given by oldByte(). tempCacheSize is what the caller would hand the
// patcher (0: the caller refuses); outSize the size of its output.
RefResult refApply(const unsigned char* diff, size_t size, const RefHeader& h, uint64_t oldSize,
                   uint64_t outSize, uint64_t tempCacheSize, bool havePlugin, const RefLimits& limits);

// Decodes exactly n bytes of the LZMA2 section [code, code + codeSize)
// (property byte first); false when the section cannot give them.
bool refLzma2Decode(const unsigned char* code, size_t codeSize, uint64_t n, std::vector<unsigned char>& out);

}  // namespace zfuzz

#endif
