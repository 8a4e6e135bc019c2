// checksum_xxh3.cpp: the XXH3-128 checksum plug-in over libxxhash.
#include "decode/checksum_xxh3.h"

#include <string.h>
#include <xxhash.h>

extern "C" {

// Wraps libxxhash's streaming 128-bit XXH3 state as the handle of a checksum plug-in, and adds a
// one-shot 64-bit hash that needs no handle. Open allocates and resets the state, begin resets it
// for the next checksum, append feeds it ranges in order, and end writes the digest. The digest
// size comes from the library's canonical type, so the size check and the copy agree.
static const size_t _kXxh3_128ByteSize = sizeof(XXH128_canonical_t);

static const char* _xxh3_128_checksumType(void) {
    return "xxh3-128";
}

static size_t _xxh3_128_checksumByteSize(const zmend_TChecksum*) {
    return _kXxh3_128ByteSize;
}

static zmend_TChecksumHandle _xxh3_128_open(zmend_TChecksum*) {
    XXH3_state_t* state = XXH3_createState();
    // A new state must be reset before it takes input; if that fails it is freed here, as the
    // caller gets no handle to close.
    if (state && XXH3_128bits_reset(state) != XXH_OK) {
        XXH3_freeState(state);
        return 0;
    }
    return state;
}

static void _xxh3_128_close(zmend_TChecksum*, zmend_TChecksumHandle handle) {
    if (handle) XXH3_freeState((XXH3_state_t*)handle);
}

static void _xxh3_128_begin(zmend_TChecksumHandle handle) {
    XXH3_128bits_reset((XXH3_state_t*)handle);
}

static void _xxh3_128_append(zmend_TChecksumHandle handle, const unsigned char* part_data,
                             const unsigned char* part_data_end) {
    if (part_data == part_data_end) return;
    XXH3_128bits_update((XXH3_state_t*)handle, part_data, (size_t)(part_data_end - part_data));
}

static void _xxh3_128_end(zmend_TChecksumHandle handle, unsigned char* checksum, unsigned char* checksum_end) {
    zmend_assert(checksum_end - checksum == (ptrdiff_t)_kXxh3_128ByteSize);
    XXH128_canonical_t canonical;
    // Taking the digest leaves the state unchanged; the conversion then fixes the byte order,
    // whatever the host's.
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest((XXH3_state_t*)handle));
    memcpy(checksum, canonical.digest, _kXxh3_128ByteSize);
}

zmend_TChecksum xxh3_128ChecksumPlugin = {_xxh3_128_checksumType, _xxh3_128_checksumByteSize, _xxh3_128_open,
                                          _xxh3_128_close,        _xxh3_128_begin,            _xxh3_128_append,
                                          _xxh3_128_end};

void zmend_xxh3_64_canonical(const unsigned char* data, const unsigned char* data_end, unsigned char out[8]) {
    XXH64_canonical_t canonical;
    XXH64_canonicalFromHash(&canonical, XXH3_64bits(data, (size_t)(data_end - data)));
    memcpy(out, canonical.digest, sizeof(canonical.digest));
}

}  // extern "C"
