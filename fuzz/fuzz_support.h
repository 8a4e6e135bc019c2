// Shared pieces of the fuzz targets: a check that stops the run, old data
// computed from its position (so that any size costs nothing), and streams
// that watch how the engine uses them.
#ifndef ZELTAMEND_FUZZ_SUPPORT_H
#define ZELTAMEND_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "core/plugins.h"
#include "core/streams.h"

namespace zfuzz {

// A broken promise of the engine: report it as a crash so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    abort();
}
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::zfuzz::fail(#cond, __FILE__, __LINE__))

// Byte i of every old data the targets and their seeds use.
inline unsigned char oldByte(uint64_t i) {
    const uint64_t x = (i >> 6) * 0x9E3779B97F4A7C15ull;
    return (unsigned char)((x >> 56) + (i & 63) * ((x >> 40) & 3));
}
void fillOld(unsigned char* out, uint64_t pos, size_t n);

// Old data of any size, computed on demand. Reads past totalBudget bytes
// fail and set budgetHit, which keeps an expensive input from timing out.
struct ComputedInput {
    ComputedInput(uint64_t size, uint64_t totalBudget);
    zmend_TStreamInput stream;
    uint64_t budgetLeft;
    bool budgetHit = false;
};

// FNV-1a over the bytes in order.
struct Hash {
    uint64_t h = 0xcbf29ce484222325ull;
    void add(const unsigned char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    }
};

// An output of the given size that must be written once, in order; it keeps
// a hash and the CRC-32 of what it got. Writes beyond budget bytes fail and
// set budgetHit.
struct InOrderOutput {
    InOrderOutput(uint64_t size, uint64_t budget);
    zmend_TStreamOutput stream;
    uint64_t written = 0;
    uint64_t budget;
    bool budgetHit = false;
    Hash hash;
    uint32_t crc = 0;
};

// A diff source that must be read strictly front to back without gaps, as
// from a pipe: every read starts where the last one ended.
struct ForwardInput {
    ForwardInput(const unsigned char* data, size_t size);
    zmend_TStreamInput stream;
    const unsigned char* data;
    uint64_t nextPos = 0;
};

// An input over data whose reads must stay within [allowedBegin, allowedEnd).
struct RangeCheckedInput {
    RangeCheckedInput(const unsigned char* data, size_t size, uint64_t allowedBegin, uint64_t allowedEnd);
    zmend_TStreamInput stream;
    const unsigned char* data;
    uint64_t allowedBegin, allowedEnd;
};

// A block of exactly size bytes that ends at an inaccessible page, so that a
// use past its end stops the run. Mapped directly: large blocks cost the
// allocator of the sanitizers far more than the patch they are for.
struct GuardedBlock {
    explicit GuardedBlock(size_t size);
    ~GuardedBlock();
    GuardedBlock(const GuardedBlock&) = delete;
    GuardedBlock& operator=(const GuardedBlock&) = delete;
    unsigned char* begin() const { return mem + (mapped - pageSize - size); }
    unsigned char* end() const { return mem + (mapped - pageSize); }
    unsigned char* mem;
    size_t size, mapped, pageSize;
};

// The module's LZMA2 decompressor (a private copy, so that its first error
// belongs to this run) behind a budget on the bytes it hands out.
struct BudgetDecompressor {
    explicit BudgetDecompressor(uint64_t budget);
    zmend_TDecompress base;  // first: the engine sees this table
    zmend_TDecompress inner;
    uint64_t budgetLeft;
    bool budgetHit = false;
    int openHandles = 0;
};

// Runs an LZMA2 decompress plug-in over a section and checks it: open, then
// decompress_part in pieces of varying size. What it hands out must be what
// liblzma decodes from the same bytes in one go (with dict as its preset
// dictionary when dictSize is not 0), it must fail exactly where that
// decoding stops or where the section is not exactly the size it was opened
// with (end marker at that size, nothing after it), it must read nothing
// outside its compressed range, and a failure must leave its reason in
// errorCode. plugin's errorCode must be 0.
//   control[0]  bits 0-2: bytes skipped before the section; bits 3-5: bytes left after it;
//               bits 6-7: the size it is opened with: what liblzma decodes, one
//               byte more, one byte less, or 256 KiB
//   control[1]  bits 0-3: pieces are up to 2^n bytes; bits 4-7: seed of their sizes
//   bytes, n: what the section is cut from
void checkLzma2Section(zmend_TDecompress* plugin, const uint8_t control[2], const unsigned char* bytes, size_t n,
                       const unsigned char* dict, size_t dictSize);

}  // namespace zfuzz

#endif
