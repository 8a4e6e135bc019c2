// decoders.cpp: the registry of decompressors.
#include "decode/decoders.h"

#include <string.h>

#include "decode/decompress_plugin_demo.h"

extern "C" {

// Finds the decoder entry for a compress type by linear search and sets up a patch's own
// decompressor from it.
static const zmend_TDecoder* const kDecoders[] = {
    &lzma2Decoder,
    &lzma2DictDecoder,
};

const zmend_TDecoder* zmend_findDecoder(const char* compressType) {
    if (compressType == NULL) return NULL;
    for (const zmend_TDecoder* decoder : kDecoders)
        if (strcmp(decoder->compressType, compressType) == 0) return decoder;
    return NULL;
}

zmend_BOOL zmend_decompressorFor(zmend_TDecompressor* self, const char* compressType,
                                 const zmend_TStreamInput* oldData) {
    const zmend_TDecoder* decoder = zmend_findDecoder(compressType);
    if ((decoder == NULL) || (decoder->isOldDataDictionary && (oldData == NULL))) return 0;
    // The entry's table is const and shared; copying it gives each patch its own errorCode, so one
    // patch's failure does not show up in another's.
    self->base = *decoder->table;
    self->base.errorCode = zmend_kDecompressOk;
    self->dictData = decoder->isOldDataDictionary ? oldData : NULL;
    return 1;
}

}  // extern "C"
