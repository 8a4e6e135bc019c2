/* le_bytes.h: little-endian words in bytes, as the program formats hold them. */
#ifndef ZELTAMEND_LE_BYTES_H
#define ZELTAMEND_LE_BYTES_H

#include <stdint.h>

/* Reads and writes words one byte at a time, lowest first, so neither the machine's byte order nor
   the pointer's alignment matters. */
static inline uint16_t get16(const unsigned char* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline uint32_t get32(const unsigned char* p) {
    /* The casts come first because a byte promotes to int, and 0x80 shifted by 24 would overflow
       it. */
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline uint64_t get64(const unsigned char* p) { return (uint64_t)get32(p) | ((uint64_t)get32(p + 4) << 32); }
static inline void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}
static inline void put64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (unsigned char)(v >> (8 * i));
}

#endif
