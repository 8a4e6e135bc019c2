/* compress_plugin_demo.h: the LZMA2 compressor plug-in.
 *
 * A section it writes is byte 0, the LZMA2 dictionary-size property byte,
 * followed by a raw LZMA2 chunk stream ending with its end marker; no sizes,
 * no checksum. The dictionary is shrunk to the input size, and the property
 * byte records the size actually used.
 */
#ifndef ZELTAMEND_COMPRESS_PLUGIN_DEMO_H
#define ZELTAMEND_COMPRESS_PLUGIN_DEMO_H

#include <stdint.h>

#include "streams/plugins.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TLzma2CompressPlugin {
    zelta_TCompress base;
    int compressLevel;         /* 0..9 */
    uint32_t dictionarySize;   /* bytes, before shrinking to the input */
    int threadNumber;          /* 1, or 2 for two encoder threads */
} TLzma2CompressPlugin;

/* Level 7, 8 MiB dictionary, one thread. Read-only: callers copy it and set
 * their own level and thread count. */
extern const TLzma2CompressPlugin lzma2CompressPlugin;

#ifdef __cplusplus
}
#endif

#endif
