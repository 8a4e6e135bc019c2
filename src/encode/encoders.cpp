// encoders.cpp: the registry of compressors.
#include "encode/encoders.h"

#include <string.h>

#include "encode/compress_plugin_demo.h"

namespace {

// Lookups scan one constant table from the front, so order decides: entry 0 is the default, and
// the first match wins. Entries are handed out by reference or pointer into static storage, so
// callers free nothing.
const TEncoder* const kEncoders[] = {
    &lzma2Encoder,
    &lzma2DictEncoder,
};

}  // namespace

TEncoderList encoders() {
    // The end comes from the array's own size, so a new line above needs no count changed.
    return {kEncoders, kEncoders + sizeof(kEncoders) / sizeof(kEncoders[0])};
}

const TEncoder& default_encoder() {
    return *kEncoders[0];
}

const TEncoder* old_data_encoder() {
    for (const TEncoder* encoder : kEncoders)
        if (encoder->takesOldData) return encoder;
    return nullptr;
}

const TEncoder* find_encoder(const char* compressType) {
    for (const TEncoder* encoder : kEncoders)
        if (strcmp(encoder->compressType, compressType) == 0) return encoder;
    return nullptr;
}

void encoder_notices_to_stderr(bool toStderr) {
    for (const TEncoder* encoder : kEncoders)
        if (encoder->noticesToStderr) encoder->noticesToStderr(toStderr ? 1 : 0);
}
