/* checksum_xxh3.h: the XXH3-128 checksum plug-in.
 *
 * XXH3 with 128-bit results from libxxhash, stored as 16 bytes in the
 * library's canonical order (most significant byte first), so that a value
 * printed in hex is the one xxh128sum prints for the same bytes. Each open
 * handle is one XXH3 state (about 600 bytes); handles are independent.
 */
#ifndef ZELTAMEND_CHECKSUM_XXH3_H
#define ZELTAMEND_CHECKSUM_XXH3_H

#include "core/plugins.h"

#ifdef __cplusplus
extern "C" {
#endif

/* checksumType "xxh3-128", checksumByteSize 16. */
extern zmend_TChecksum xxh3_128ChecksumPlugin;

/* The 64-bit XXH3 of [data, data_end) in canonical order, into 8 bytes at out. */
void zmend_xxh3_64_canonical(const unsigned char* data, const unsigned char* data_end, unsigned char out[8]);

#ifdef __cplusplus
}
#endif

#endif
