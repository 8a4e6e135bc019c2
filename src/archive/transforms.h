/* transforms.h: the registry of transforms, by the name a diff's compress
 * type gives after its '+' ("lzma2+archive"), beside the registry of
 * decompressors (decode/decoders.h), which the patch library links without
 * zlib. A transform adds its entry here (a line of transforms.cpp); a
 * patcher refuses a diff whose transform has none.
 */
#ifndef ZELTAMEND_TRANSFORMS_H
#define ZELTAMEND_TRANSFORMS_H

#include "core/streams.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zmend_TTransform {
    const char* name;
    /* The memory a patch holds for the transform beyond the body's, from
     * what the header declares: the old view's size (its oldDataSize). */
    zmend_StreamPos_t (*patchMemory)(zmend_StreamPos_t oldViewSize);
} zmend_TTransform;

/* The entry for name, or null when no transform has it. */
const zmend_TTransform* zmend_findTransform(const char* name);

#ifdef __cplusplus
}
#endif

#endif
