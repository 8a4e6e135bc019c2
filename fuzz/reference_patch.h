// A second, deliberately plain reader of the three diff formats: whole
// sections in memory, one byte at a time, no caches. The targets compare the
// engine with it, so that a diff the engine accepts but applies wrongly (or
// accepts while this one rejects it, or the reverse) stops the run. Old data
// is always the fuzz old data (oldByte in fuzz_support.h).
#ifndef ZELTAMEND_FUZZ_REFERENCE_PATCH_H
#define ZELTAMEND_FUZZ_REFERENCE_PATCH_H

#include <stddef.h>
#include <stdint.h>

#include <lzma.h>

#include <string>
#include <vector>

namespace zfuzz {

// Bounds that keep one run short; a run that needs more is not judged.
struct RefLimits {
    uint64_t maxBody = 64u << 20;  // decompressed bytes held
    uint64_t maxNew = 64u << 20;   // new bytes produced
};

struct RefResult {
    bool ok = false;
    bool judged = true;  // false when a limit was reached
    uint64_t written = 0;
    uint64_t hash = 0;   // Hash (fuzz_support.h) of the new data
    uint32_t oldCrc = 0; // window diffs: CRC-32 of the old windows, one after another
};

// Decodes exactly n bytes of the LZMA2 section [code, code + codeSize)
// (property byte first), whose dictionary starts with the dictSize bytes at
// dict when dictSize is not 0 (and then holds at most 8 MiB of the output
// besides them); false when the section cannot give them.
bool refLzma2Decode(const unsigned char* code, size_t codeSize, uint64_t n, std::vector<unsigned char>& out,
                    const unsigned char* dict = nullptr, size_t dictSize = 0);
// Sets strm up as the raw decoder of a section with property byte prop that
// decodes to n bytes, with the dictionary refLzma2Decode gives it; false
// when prop is not one.
bool refLzma2Open(lzma_stream* strm, unsigned char prop, uint64_t n, const unsigned char* dict, size_t dictSize);

// ---- single compressed diffs ----

struct RefHeader {
    uint64_t newDataSize = 0, oldDataSize = 0, coverCount = 0, stepMemSize = 0;
    uint64_t uncompressedSize = 0, compressedSize = 0, diffDataPos = 0;
    std::string compressType;  // the compressor's name, without a transform
    std::string transform;     // what follows the compress type's '+'; "" for none
    uint64_t fileNewSize = 0, fileOldSize = 0;
};

// The header at the start of diff; false when it is not a valid one.
bool refReadHeader(const unsigned char* diff, size_t size, RefHeader& out);

// Applies the diff (header already read into h) to old data of oldSize
// bytes. tempCacheSize is what the caller would hand the patcher (0: the
// caller refuses); outSize the size of its output. A compressed body needs
// havePlugin; it is decoded as LZMA2 whatever its compress type, or with
// byType as the drivers pick the decoder: "lzma2", "lzma2dict" (the old
// data as dictionary), any other type refused.
RefResult refApply(const unsigned char* diff, size_t size, const RefHeader& h, uint64_t oldSize,
                   uint64_t outSize, uint64_t tempCacheSize, bool havePlugin, const RefLimits& limits,
                   bool byType = false);

// The checksum record after a body, read byte by byte from the layout of
// docs/checksum-record.md. verdict: 0 none, 1 sound and known, 2 damaged,
// 3 another version or algorithm (the engine's zmend_kChecksumRecord...).
struct RefRecord {
    int verdict = 0;
    std::string type;
    uint64_t oldSize = 0, newSize = 0;
    std::vector<unsigned char> oldSum, newSum;
    size_t size = 0;
};

RefRecord refReadRecord(const unsigned char* trailer, size_t n);
// The record after the body of the diff whose header is h (damaged also for
// sizes other than the header's); none when the body does not end inside it.
RefRecord refReadDiffRecord(const unsigned char* diff, size_t size, const RefHeader& h);

// ---- compressed diffs ----

struct RefCompressedHeader {
    uint64_t newDataSize = 0, oldDataSize = 0, coverCount = 0;
    uint64_t sizes[8] = {};  // per section: size, then compressed size (0: stored plain)
    uint64_t typesEndPos = 0, compressedSizesPos = 0, headEndPos = 0;
    int compressedCount = 0;
    std::string compressType;
};

bool refReadCompressedHeader(const unsigned char* diff, size_t size, RefCompressedHeader& out);

// outSize must be the new data's size exactly.
RefResult refApplyCompressed(const unsigned char* diff, size_t size, const RefCompressedHeader& h, uint64_t oldSize,
                             uint64_t outSize, bool havePlugin, const RefLimits& limits);

// ---- window diffs ----

struct RefWindowHeader {
    uint64_t newDataSize = 0, oldDataSize = 0, coverCount = 0, windowCount = 0, metaBatchSize = 0;
    uint64_t stepMemSize = 0, maxWindowCoverCount = 0, windowOldBufSize = 0, checksumByteSize = 0;
    uint64_t extraSize = 0, uncompressedSize = 0, compressedSize = 0;
    uint64_t intsEndPos = 0, checksumsPos = 0, headSize = 0, sizesPos = 0;
    std::string compressType, checksumType;
};

// headBufSize is the size of the buffer the header is read into.
bool refReadWindowHeader(const unsigned char* diff, size_t size, size_t headBufSize, RefWindowHeader& out);

// The patch proper of a window diff whose header is h, without checksums
// (oldCrc is filled as far as windows were loaded).
RefResult refApplyWindow(const unsigned char* diff, size_t size, const RefWindowHeader& h, uint64_t oldSize,
                         uint64_t outSize, uint64_t tempCacheSize, bool havePlugin, const RefLimits& limits);

}  // namespace zfuzz

#endif
