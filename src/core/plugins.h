/* plugins.h: the compressor and decompressor plug-in tables.
 *
 * Diff writers never compress and patchers never decompress by themselves:
 * both go through these tables. A compressed section is one complete output
 * of a compressor whose typeName is stored in the diff header. Checksums of
 * window diffs likewise come from a checksum plug-in named in the header.
 */
#ifndef ZELTAMEND_PLUGINS_H
#define ZELTAMEND_PLUGINS_H

#include "core/streams.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Compressor, used by the diff writers. */
typedef struct zelta_TCompress {
    /* The type tag written into diff headers: short ASCII without '&'. */
    const char* (*typeName)(void);
    /* The largest compressed size the codec can produce for dataSize bytes. */
    zmend_StreamPos_t (*maxCompressedSize)(zmend_StreamPos_t dataSize);
    /* Sets the codec's thread count; returns the count actually set. */
    int (*setThreadNumber)(struct zelta_TCompress* compressPlugin, int threadNum);
    /* Compresses all of in_data into out_code from position 0; returns the
     * number of bytes written, 0 on failure or cancellation. */
    zmend_StreamPos_t (*compress)(const struct zelta_TCompress* compressPlugin, const zmend_TStreamOutput* out_code,
                                  const zmend_TStreamInput* in_data);
    /* Optional display name; may be null. */
    const char* (*displayTypeName)(void);
} zelta_TCompress;

typedef void* zmend_TDecompressHandle;

/* Decompressor error codes: the first error seen by a plug-in object. */
#define zmend_kDecompressOk 0
#define zmend_kDecompressMemError 1
#define zmend_kDecompressOpenError 2
#define zmend_kDecompressDecodeError 3

/* Decompressor, used by the patchers and by the verification of every diff. */
typedef struct zmend_TDecompress {
    /* True when this plug-in decodes sections of type compressType. */
    zmend_BOOL (*canOpen)(const char* compressType);
    /* A handle that will produce dataSize decompressed bytes from the
     * compressed bytes [code_begin, code_end) of codeStream; null on failure. */
    zmend_TDecompressHandle (*open)(struct zmend_TDecompress* decompressPlugin, zmend_StreamPos_t dataSize,
                                    const zmend_TStreamInput* codeStream, zmend_StreamPos_t code_begin,
                                    zmend_StreamPos_t code_end);
    /* Releases a handle (null is accepted); returns true. */
    zmend_BOOL (*close)(struct zmend_TDecompress* decompressPlugin, zmend_TDecompressHandle decompressHandle);
    /* Produces exactly the next (out_part_data_end - out_part_data) bytes, or false. */
    zmend_BOOL (*decompress_part)(zmend_TDecompressHandle decompressHandle, unsigned char* out_part_data,
                                  unsigned char* out_part_data_end);
    /* Optional: continue a handle with new compressed input; may be null. */
    zmend_BOOL (*resetCode)(zmend_TDecompressHandle decompressHandle, zmend_StreamPos_t dataSize,
                            const zmend_TStreamInput* codeStream, zmend_StreamPos_t code_begin,
                            zmend_StreamPos_t code_end);
    /* The first error seen by this plug-in object (zmend_kDecompress...);
     * a later error never replaces an earlier one. */
    int errorCode;
} zmend_TDecompress;

/* ---- Checksums ---- */

typedef void* zmend_TChecksumHandle;

/* Checksum, used by the window diff writer and patcher for the checksums of
 * the old data, the new data and the diff that a window diff may carry. */
typedef struct zmend_TChecksum {
    /* The type tag written into window diff headers: short text without 0x00. */
    const char* (*checksumType)(void);
    /* The size in bytes of one checksum; never 0. */
    size_t (*checksumByteSize)(const struct zmend_TChecksum* checksumPlugin);
    /* A fresh handle, or null on failure. begin it before appending. */
    zmend_TChecksumHandle (*open)(struct zmend_TChecksum* checksumPlugin);
    /* Releases a handle (null is accepted). */
    void (*close)(struct zmend_TChecksum* checksumPlugin, zmend_TChecksumHandle checksumHandle);
    /* Starts a checksum afresh. */
    void (*begin)(zmend_TChecksumHandle checksumHandle);
    void (*append)(zmend_TChecksumHandle checksumHandle, const unsigned char* part_data,
                   const unsigned char* part_data_end);
    /* Writes the checksum of what was appended since begin into
     * [checksum, checksum_end), which is exactly checksumByteSize long. */
    void (*end)(zmend_TChecksumHandle checksumHandle, unsigned char* checksum, unsigned char* checksum_end);
} zmend_TChecksum;

#ifdef __cplusplus
}
#endif

#endif /* ZELTAMEND_PLUGINS_H */
