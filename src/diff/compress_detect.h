// compress_detect.h: estimates of what a stretch of bytes will cost in a diff.
//
// The cover search prices each candidate cover by comparing the cost of its
// new bytes left uncovered with the cost of its differences against the old
// bytes. Both go through the zero-run coding of the writer and then through
// the compressor; these estimators mimic the two stages cheaply.
#ifndef ZELTAMEND_COMPRESS_DETECT_H
#define ZELTAMEND_COMPRESS_DETECT_H

#include <stddef.h>
#include <stdint.h>

#include "diff/diff_types.h"

namespace zelta_private {

// Code bytes of the run-length coding of d[0..n), or of (d[i] - sub[i]) mod 256
// when sub is given. Runs of 0 or 255 cost one code byte; other runs cost one,
// plus one when longer than a single value, and leave their value as a literal
// for the compressor. A leading run of zeros is free.
// With out_nocompress, the literals are written there and counted into
// *nocompressSize, which must hold at least n on entry.
size_t getRegionRleCost(const unsigned char* d, size_t n, const unsigned char* sub = nullptr,
                        unsigned char* out_nocompress = nullptr, size_t* nocompressSize = nullptr);

// An adaptive order-1 model of the literals committed to the diff so far
// (about the last 512 KiB of them), which estimates the compressed size of
// further regions.
class TCompressDetect {
public:
    TCompressDetect();
    TCompressDetect(const TCompressDetect&) = delete;
    TCompressDetect& operator=(const TCompressDetect&) = delete;

    void clear();
    // The model learns the literals of region (d, n, sub).
    void add_chars(const unsigned char* d, size_t n, const unsigned char* sub = nullptr);
    // Estimated compressed bytes of region (d, n, sub); the model is unchanged.
    size_t cost(const unsigned char* d, size_t n, const unsigned char* sub = nullptr) const;

    static constexpr size_t kRingSize = 0x80000;
    static constexpr size_t kStorageSize = 787464;

    // Read access for checks: bytes in the ring, per-byte and per-pair counts.
    uint32_t sum() const { return m_table[0]; }
    uint32_t charCount(unsigned c) const { return m_table[1 + c]; }
    uint32_t pairCount(unsigned a, unsigned b) const { return m_table[257 + a * 256 + b]; }

private:
    void _add_rle(const unsigned char* literals, size_t count);
    size_t _cost_rle(const unsigned char* literals, size_t count) const;

    TAutoMem m_mem;
    uint32_t* m_table;
    int32_t m_lastChar;
    int32_t m_lastRemoved;
    uint32_t m_ringRead;
    uint32_t m_ringWrite;
};

}  // namespace zelta_private

#endif
