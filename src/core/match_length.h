// match_length.h: how far two byte stretches agree, the inner loop of every
// match search and run-length estimate.
#ifndef ZELTAMEND_MATCH_LENGTH_H
#define ZELTAMEND_MATCH_LENGTH_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace zelta_private {

// Index of the first nonzero byte of a nonzero word read from memory.
inline size_t firstNonzeroByte(uint64_t x) {
#if defined(__BYTE_ORDER__) && (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
    return (size_t)__builtin_clzll(x) >> 3;
#else
    return (size_t)__builtin_ctzll(x) >> 3;
#endif
}

// Number of equal leading bytes of a and b, at most maxLen; compares a word
// at a time, since matching stretches of thousands of bytes are common.
inline size_t getEqualLength(const unsigned char* a, const unsigned char* b, size_t maxLen) {
    size_t i = 0;
    while (i + 8 <= maxLen) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y) return i + firstNonzeroByte(x ^ y);
        i += 8;
    }
    while (i < maxLen && a[i] == b[i]) ++i;
    return i;
}

}  // namespace zelta_private

#endif
