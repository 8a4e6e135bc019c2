/* code_signature.h: the page hashes of a program's code signature, put back
 * as the program is written.
 *
 * A signed Mach-O program holds a SHA-256 hash of each page of its bytes up
 * to the signature: between two builds every page that moved has another
 * hash, 32 bytes of noise a page that no diff can shrink. The differ leaves
 * them out (zeros) and names where they go; the patcher hashes the pages as
 * they pass on their way to the file and writes the hashes in their place.
 * Callable from C; allocates nothing.
 */
#ifndef ZELTAMEND_CODE_SIGNATURE_H
#define ZELTAMEND_CODE_SIGNATURE_H

#include <stddef.h>
#include <stdint.h>

#include "core/streams.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zmend_TSha256 {
    uint32_t state[8];
    uint64_t length;
    unsigned char block[64];
    size_t used;
} zmend_TSha256;

void zmend_sha256_init(zmend_TSha256* self);
void zmend_sha256_update(zmend_TSha256* self, const unsigned char* data, size_t n);
void zmend_sha256_final(zmend_TSha256* self, unsigned char out[32]);
/* Where the processor has SHA instructions they hash; a test sets this to
 * check the portable rounds there too. */
extern int zmend_sha256_portableOnly;

#define zmend_kPageHashSize 32
#define zmend_kPageShiftMin 12 /* 4 KiB pages */
#define zmend_kPageShiftMax 16

/* Where the hashes go: pageCount hashes of 32 bytes at slotsOffset, of the
 * file's pages of 2^pageShift bytes up to codeLimit (the last one shorter). */
typedef struct zmend_TPageHashes {
    uint64_t slotsOffset, codeLimit;
    uint32_t pageShift;
} zmend_TPageHashes;

/* True when the hashes lie inside fileSize bytes after the pages they hash. */
zmend_BOOL zmend_pageHashes_areValid(const zmend_TPageHashes* h, uint64_t fileSize);
uint64_t zmend_pageHashes_count(const zmend_TPageHashes* h);

/* Hashes the pages of data (codeLimit bytes at least) into out (count * 32). */
void zmend_pageHashes_compute(const zmend_TPageHashes* h, const unsigned char* data, unsigned char* out);

/* A stream that passes what is written into it, front to back, on to out,
 * with the hashes' slots replaced by the hashes of the pages written
 * before them; it holds the hashes (zmend_pageHashes_count * 32 bytes of
 * memory handed in). */
typedef struct zmend_TPageHashFill {
    zmend_TStreamOutput stream;
    const zmend_TStreamOutput* out;
    zmend_TPageHashes where;
    unsigned char* hashes;
    uint64_t pos;
    zmend_TSha256 page;
} zmend_TPageHashFill;

void zmend_pageHashFill_init(zmend_TPageHashFill* self, const zmend_TStreamOutput* out, const zmend_TPageHashes* where,
                             unsigned char* hashes);

#ifdef __cplusplus
}
#endif
#endif
