// fast_hash.h: Adler-style rolling hashes over a table of pseudo-random byte
// values, so that every byte value contributes a spread-out amount.
//
// The values never leave memory (no diff stores them); they only have to agree
// between the places that compute them. Every hash starts from 1.
#ifndef ZELTAMEND_FAST_HASH_H
#define ZELTAMEND_FAST_HASH_H

#include <stddef.h>
#include <stdint.h>

extern "C" {
// 256 distinct 32-bit values; the 32-bit hash reads the first 512 bytes of the
// same memory as 256 little-endian 16-bit values.
extern const uint32_t* const _private_fast_adler64_table;
extern const uint16_t* const _private_fast_adler32_table;

uint64_t fast_adler64_append(uint64_t adler, const unsigned char* data, size_t len);
uint32_t fast_adler32_append(uint32_t adler, const unsigned char* data, size_t len);
}

namespace zelta_private {

// The hash of a window of n bytes (started from 1) moved on by one byte:
// byte_out leaves at the front, byte_in enters at the back.
inline uint64_t fast_adler64_roll(uint64_t adler, uint64_t n, unsigned char byte_out, unsigned char byte_in) {
    const uint32_t to = _private_fast_adler64_table[byte_out];
    const uint32_t low = (uint32_t)adler + _private_fast_adler64_table[byte_in] - to;
    const uint32_t high = (uint32_t)(adler >> 32) + low - (uint32_t)(n * to) - 1;
    return ((uint64_t)high << 32) | low;
}

inline uint32_t fast_adler32_roll(uint32_t adler, uint32_t n, unsigned char byte_out, unsigned char byte_in) {
    const uint16_t to = _private_fast_adler32_table[byte_out];
    const uint16_t low = (uint16_t)((adler & 0xFFFF) + _private_fast_adler32_table[byte_in] - to);
    const uint16_t high = (uint16_t)((adler >> 16) + low - n * to - 1);
    return ((uint32_t)high << 16) | low;
}

}  // namespace zelta_private

#endif
