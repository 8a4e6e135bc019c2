/* decoders.h: the registry of decompressors, by the compress type a diff's
 * header names.
 *
 * Patchers, header checks and the checks of every new diff take their
 * decompressor from here, never from a codec by name: a codec adds its
 * entry (in its own files) and one line of decoders.cpp. An entry turns a
 * section into bytes; a transform that rebuilds the new data from patched
 * bytes has the same shape and goes beside the codecs.
 */
#ifndef ZELTAMEND_DECODERS_H
#define ZELTAMEND_DECODERS_H

#include "core/plugins.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zmend_TDecoder {
    const char* compressType; /* as diff headers name it */
    /* What each patch copies into its own zmend_TDecompressor (errorCode 0). */
    const zmend_TDecompress* table;
    /* open reads the patch's old data first, as its dictionary. */
    zmend_BOOL isOldDataDictionary;
    /* The most bytes codeSize bytes of a section can decode to: the header
     * readers refuse a body declared larger. */
    zmend_StreamPos_t (*maxDecodedSize)(zmend_StreamPos_t codeSize);
    /* The most memory one open section holds, from what a header declares:
     * the section's decoded size and the old data's size. */
    zmend_StreamPos_t (*openMemory)(zmend_StreamPos_t dataSize, zmend_StreamPos_t oldDataSize);
} zmend_TDecoder;

/* The entry for compressType, or null when no decoder opens it. */
const zmend_TDecoder* zmend_findDecoder(const char* compressType);

/* A decompressor of one patch: base comes first, &self->base is what a
 * patcher takes. Its errorCode is its own; dictData is the patch's old data
 * for an entry that takes it, else null, and must outlive every handle. */
typedef struct zmend_TDecompressor {
    zmend_TDecompress base;
    const zmend_TStreamInput* dictData;
} zmend_TDecompressor;

/* Sets up self (errorCode 0) for compressType in a patch of oldData. False,
 * self untouched, for a type no entry opens, or one that takes the old data
 * when oldData is null. */
zmend_BOOL zmend_decompressorFor(zmend_TDecompressor* self, const char* compressType,
                                 const zmend_TStreamInput* oldData);

#ifdef __cplusplus
}
#endif

#endif
