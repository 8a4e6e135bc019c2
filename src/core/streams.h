/* streams.h: the stream records every engine reads and writes through,
 * memory and clip streams, and the packed unsigned integer code.
 *
 * A stream never owns the bytes or the file it presents; whoever sets one up
 * keeps the backing storage alive for as long as the stream is used.
 * Bad data and failed reads or writes are reported by returning false;
 * calling errors (a reversed range, a clip beyond its source, a tag that
 * does not fit) stop the process with an assertion message.
 */
#ifndef ZELTAMEND_STREAMS_H
#define ZELTAMEND_STREAMS_H

#include <stddef.h>
#include <stdint.h>

#include "core/zmend_assert.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A position or a size in a stream. */
typedef uint64_t zmend_StreamPos_t;
typedef int zmend_BOOL;

#define zmend_kMaxStreamPos (~(zmend_StreamPos_t)0)

/* Random-access input.
 * read() fills every byte of [out_data, out_data_end) with the stream's bytes
 * starting at readFromPos, or returns false; a read that would end beyond
 * streamSize returns false. */
typedef struct zmend_TStreamInput {
    void* streamContext;
    zmend_StreamPos_t streamSize;
    zmend_BOOL (*read)(const struct zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                       unsigned char* out_data, unsigned char* out_data_end);
    void* reserved; /* read by nobody; initialisers leave it as the caller zeroed it */
} zmend_TStreamInput;

/* Random-access output.
 * streamSize is the largest size the output may reach (unbounded: zmend_kMaxStreamPos).
 * read_writed reads back bytes already written; it is null for write-only outputs
 * (a clip's is never null, but fails over a write-only source).
 * write() writes all of [data, data_end) at writeToPos or returns false. */
typedef struct zmend_TStreamOutput {
    void* streamContext;
    zmend_StreamPos_t streamSize;
    zmend_BOOL (*read_writed)(const struct zmend_TStreamOutput* stream, zmend_StreamPos_t readFromPos,
                              unsigned char* out_data, unsigned char* out_data_end);
    zmend_BOOL (*write)(const struct zmend_TStreamOutput* stream, zmend_StreamPos_t writeToPos,
                        const unsigned char* data, const unsigned char* data_end);
} zmend_TStreamOutput;

/* length bytes of new data at newPos are rebuilt from old data at oldPos,
 * each byte corrected by a difference byte (new = old + difference, modulo 256). */
typedef struct zmend_TCover {
    zmend_StreamPos_t oldPos;
    zmend_StreamPos_t newPos;
    zmend_StreamPos_t length;
} zmend_TCover;

/* A stretch of new data paired with the stretch of old data it is searched in. */
typedef struct zmend_TWindow {
    zmend_StreamPos_t oldPos;
    zmend_StreamPos_t newPos;
    zmend_StreamPos_t oldLength;
    zmend_StreamPos_t newLength;
} zmend_TWindow;

/* Makes stream an input over [mem, mem_end) without copying. */
void mem_as_hStreamInput(zmend_TStreamInput* stream, const unsigned char* mem, const unsigned char* mem_end);
/* The bytes of a stream that mem_as_hStreamInput made, for a reader that
 * can take them in place; null for any other stream. */
const unsigned char* zmend_memStreamData(const zmend_TStreamInput* stream);
/* Makes stream an output over [mem, mem_end); writes may come in any order. */
void mem_as_hStreamOutput(zmend_TStreamOutput* stream, unsigned char* mem, unsigned char* mem_end);

/* The bytes [clipBeginPos, clipEndPos) of another stream. base comes first,
 * so a pointer to the clip is a pointer to its stream; its streamContext
 * points at the clip itself, so a clip must not be copied or moved after
 * init, and srcStream must outlive it. */
typedef struct TStreamInputClip {
    zmend_TStreamInput base;
    const zmend_TStreamInput* srcStream;
    zmend_StreamPos_t clipBeginPos;
} TStreamInputClip;
typedef struct TStreamOutputClip {
    zmend_TStreamOutput base;
    const zmend_TStreamOutput* srcStream;
    zmend_StreamPos_t clipBeginPos;
} TStreamOutputClip;

void TStreamInputClip_init(TStreamInputClip* self, const zmend_TStreamInput* srcStream,
                           zmend_StreamPos_t clipBeginPos, zmend_StreamPos_t clipEndPos);
void TStreamOutputClip_init(TStreamOutputClip* self, const zmend_TStreamOutput* srcStream,
                            zmend_StreamPos_t clipBeginPos, zmend_StreamPos_t clipEndPos);

/* Packed unsigned integers, big-endian groups of 7 bits.
 * The first byte carries, from its top bit down: kTagBit bits of highTag, a
 * continuation bit, then 7-kTagBit value bits; each following byte carries a
 * continuation bit (bit 7) and 7 value bits. The longest code is 11 bytes. */
#define zmend_kMaxPackedUIntBytes 11

/* Writes uValue (with highTag in its top kTagBit bits) at *out_code and
 * advances it; false, writing nothing, when the code does not fit before out_code_end. */
zmend_BOOL zmend_packUIntWithTag(unsigned char** out_code, unsigned char* out_code_end,
                                 zmend_StreamPos_t uValue, unsigned int highTag, int kTagBit);
/* The length in bytes of the code of uValue with kTagBit tag bits. */
unsigned int zmend_packUIntWithTag_size(zmend_StreamPos_t uValue, int kTagBit);
/* Decodes one code at *src_code, stores its value (tag bits dropped) and
 * advances *src_code; false, changing nothing, when the input ends inside the
 * code or the value would not fit in 64 bits. */
zmend_BOOL zmend_unpackUIntWithTag(const unsigned char** src_code, const unsigned char* src_code_end,
                                   zmend_StreamPos_t* result, int kTagBit);

#define zmend_packUInt(out_code, out_code_end, uValue) \
    zmend_packUIntWithTag(out_code, out_code_end, uValue, 0, 0)
#define zmend_packUInt_size(uValue) zmend_packUIntWithTag_size(uValue, 0)
#define zmend_unpackUInt(src_code, src_code_end, result) \
    zmend_unpackUIntWithTag(src_code, src_code_end, result, 0)

#ifdef __cplusplus
}
#endif

#endif /* ZELTAMEND_STREAMS_H */
