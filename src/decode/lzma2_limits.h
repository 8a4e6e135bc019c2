/* lzma2_limits.h: what an LZMA2 section of the diff formats can need, for
 * the LZMA2 plug-ins and the header checks of the patchers.
 *
 * A section is one property byte and a raw LZMA2 chunk stream ending with
 * its end marker, and it decodes to exactly the size its diff declares.
 */
#ifndef ZELTAMEND_LZMA2_LIMITS_H
#define ZELTAMEND_LZMA2_LIMITS_H

#include "core/streams.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The compress types of LZMA2 sections in diff headers: plain, and with a
 * dictionary that starts with the old data (the whole old data, then the
 * section's output). */
#define zmend_kLzma2CompressType "lzma2"
#define zmend_kLzma2DictCompressType "lzma2dict"

/* The dictionary of the module's compressor, the largest any writer of the
 * formats uses: a decoder never holds more, whatever the property byte says
 * (a stream that reaches further back fails to decode). */
#define zmend_kLzma2MaxDictSize ((uint32_t)8 << 20)
/* The smallest dictionary liblzma works with. */
#define zmend_kLzma2MinDictSize ((uint32_t)4096)

/* Every LZMA symbol costs at least 14 range coder decisions of at least
 * log2(2048/2017) bits each and yields at most 273 bytes, so n bytes of a
 * section decode to fewer than 7090 * n bytes (xz reaches 6861 on zeros).
 * The bound allows some margin. */
#define zmend_kLzma2MaxExpansion 8192

/* The most bytes codeSize bytes of a section can decode to. */
static inline zmend_StreamPos_t zmend_lzma2MaxDecodedSize(zmend_StreamPos_t codeSize) {
    return (codeSize > zmend_kMaxStreamPos / zmend_kLzma2MaxExpansion) ? zmend_kMaxStreamPos
                                                                       : codeSize * zmend_kLzma2MaxExpansion;
}

/* The dictionary to decode a section of dataSize bytes whose property byte
 * names propDictSize: no match reaches back further than the bytes the
 * section produces, nor further than a writer's dictionary. */
static inline uint32_t zmend_lzma2DecodeDictSize(uint32_t propDictSize, zmend_StreamPos_t dataSize) {
    uint32_t size = propDictSize;
    if (size > zmend_kLzma2MaxDictSize) size = zmend_kLzma2MaxDictSize;
    if (dataSize < size) size = (uint32_t)dataSize;
    return (size < zmend_kLzma2MinDictSize) ? zmend_kLzma2MinDictSize : size;
}

/* The dictionary to decode a section whose dictionary starts with
 * dictDataSize bytes of old data: those bytes on top of what a plain section
 * of dataSize bytes may use, but never more than the property byte names
 * (the writer's dictionary, whose tail the old data then fills). */
static inline uint32_t zmend_lzma2DictDecodeDictSize(uint32_t propDictSize, zmend_StreamPos_t dataSize,
                                                     zmend_StreamPos_t dictDataSize) {
    const uint32_t own = zmend_lzma2DecodeDictSize(propDictSize, dataSize);
    if ((own >= propDictSize) || (dictDataSize >= (zmend_StreamPos_t)(propDictSize - own))) return propDictSize;
    return own + (uint32_t)dictDataSize;
}

#ifdef __cplusplus
}
#endif

#endif
