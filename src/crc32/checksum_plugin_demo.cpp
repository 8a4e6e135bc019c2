// checksum_plugin_demo.cpp: the CRC32 checksum plug-in over zlib's crc32.
#include "crc32/checksum_plugin_demo.h"

#include <stdlib.h>
#include <zlib.h>

extern "C" {

// Keeps a running zlib CRC-32 in a heap-allocated handle and offers it through a table of
// callbacks. Open and begin both set the start value, append folds in successive byte ranges, and
// end writes the result without changing the handle. Begin can therefore start another checksum on
// a handle already used.
typedef struct TCrc32Handle {
    uLong crc;
} TCrc32Handle;

static const size_t _kCrc32ByteSize = 4;

static const char* _crc32_checksumType(void) {
    return "crc32";
}

static size_t _crc32_checksumByteSize(const zmend_TChecksum*) {
    return _kCrc32ByteSize;
}

static zmend_TChecksumHandle _crc32_open(zmend_TChecksum*) {
    TCrc32Handle* self = (TCrc32Handle*)malloc(sizeof(TCrc32Handle));
    if (self) self->crc = crc32(0L, Z_NULL, 0);
    return self;
}

static void _crc32_close(zmend_TChecksum*, zmend_TChecksumHandle handle) {
    // Free ignores null, so the result of a failed open may be closed too.
    free(handle);
}

static void _crc32_begin(zmend_TChecksumHandle handle) {
    ((TCrc32Handle*)handle)->crc = crc32(0L, Z_NULL, 0);
}

static void _crc32_append(zmend_TChecksumHandle handle, const unsigned char* part_data,
                          const unsigned char* part_data_end) {
    // zlib restarts the checksum when given a null buffer, which an empty range may be.
    if (part_data == part_data_end) return;
    TCrc32Handle* self = (TCrc32Handle*)handle;
    self->crc = crc32_z(self->crc, part_data, (z_size_t)(part_data_end - part_data));
}

static void _crc32_end(zmend_TChecksumHandle handle, unsigned char* checksum, unsigned char* checksum_end) {
    zmend_assert(checksum_end - checksum == (ptrdiff_t)_kCrc32ByteSize);
    const uLong crc = ((TCrc32Handle*)handle)->crc;
    // Shifting instead of copying memory makes the stored order independent of the host:
    // 0xCBF43926 becomes 26 39 F4 CB.
    for (size_t i = 0; i < _kCrc32ByteSize; ++i) checksum[i] = (unsigned char)(crc >> (8 * i));
}

zmend_TChecksum crc32ChecksumPlugin = {_crc32_checksumType, _crc32_checksumByteSize, _crc32_open, _crc32_close,
                                       _crc32_begin,        _crc32_append,           _crc32_end};

}  // extern "C"
