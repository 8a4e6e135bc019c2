// bloom_filter.h: the bit array behind the searches' bloom filters.
// Callers choose the size and the bit positions; this only stores bits.
#ifndef ZELTAMEND_BLOOM_FILTER_H
#define ZELTAMEND_BLOOM_FILTER_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace zelta_private {

struct TBloomFilter {
    std::vector<uint32_t> bits;
    uint64_t bitSize = 0;  // a power of two of at least 1024; 0 when released
    uint64_t mask = 0;

    // Sizes the filter to newBitSize bits, reallocating only when the size
    // changes, and clears every bit.
    void reset(uint64_t newBitSize) {
        if (newBitSize != bitSize) {
            bits.clear();
            bits.shrink_to_fit();
            bits.resize((size_t)((newBitSize + 31) / 32));
            bitSize = newBitSize;
        } else {
            bits.assign(bits.size(), 0);
        }
        mask = bitSize - 1;
    }
    void release() {
        bits.clear();
        bits.shrink_to_fit();
        bitSize = 0;
        mask = 0;
    }
    void set(uint64_t b) { bits[(size_t)(b >> 5)] |= (uint32_t)1 << (b & 31); }
    bool test(uint64_t b) const { return (bits[(size_t)(b >> 5)] >> (b & 31)) & 1; }
};

// The smallest 2^k with k >= 10 and 2^k >= minBits (k at most 63).
inline uint64_t bloomBitSizeFor(uint64_t minBits) {
    unsigned k = 10;
    while (k < 63 && ((uint64_t)1 << k) < minBits) ++k;
    return (uint64_t)1 << k;
}

}  // namespace zelta_private

#endif
