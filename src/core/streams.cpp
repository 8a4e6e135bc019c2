// Memory and clip streams, packed unsigned integers.
#include "core/streams.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {

// Presents blocks of memory and ranges of other streams through the function pointers of the
// stream records, and codes 64-bit integers in 1 to 11 bytes. An init function fills in a record;
// later calls come through its pointers, find their state in streamContext and check the range
// before any byte moves. Clips then add their start offset and hand the call to their source. A
// range that does not fit returns 0, while a caller's mistake caught by an assertion prints its
// message and aborts here.
void zmend_assert_fail(const char* expr, const char* function, const char* file, int line) {
    fprintf(stderr, "zeltamend: assert(%s) failed in %s (%s:%d)\n", expr, function, file, line);
    fflush(stderr);
    abort();
}

static zmend_BOOL _mem_copy_out(const void* mem, zmend_StreamPos_t memSize, zmend_StreamPos_t readFromPos,
                                unsigned char* out_data, unsigned char* out_data_end) {
    const zmend_StreamPos_t n = (zmend_StreamPos_t)(out_data_end - out_data);
    // The first test keeps the subtraction from wrapping, and no sum is formed that could
    // overflow. With memSize 10, 4 bytes from 6 pass (10 - 6 = 4), 4 from 7 fail, and 0 from 10
    // pass.
    if ((readFromPos > memSize) || (memSize - readFromPos < n)) return 0;
    // An empty block may have a null address, which memcpy must not be given even for zero bytes.
    if (n) memcpy(out_data, (const unsigned char*)mem + readFromPos, (size_t)n);
    return 1;
}

static zmend_BOOL _mem_read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                            unsigned char* out_data, unsigned char* out_data_end) {
    return _mem_copy_out(stream->streamContext, stream->streamSize, readFromPos, out_data, out_data_end);
}

// The output's read-back reads its memory as the input does.
static zmend_BOOL _mem_read_writed(const zmend_TStreamOutput* stream, zmend_StreamPos_t readFromPos,
                                   unsigned char* out_data, unsigned char* out_data_end) {
    // streamSize is the capacity of the block and nothing records how much was written, so a
    // position not yet written gives whatever the memory holds.
    return _mem_copy_out(stream->streamContext, stream->streamSize, readFromPos, out_data, out_data_end);
}

static zmend_BOOL _mem_write(const zmend_TStreamOutput* stream, zmend_StreamPos_t writeToPos,
                             const unsigned char* data, const unsigned char* data_end) {
    const zmend_StreamPos_t n = (zmend_StreamPos_t)(data_end - data);
    if ((writeToPos > stream->streamSize) || (stream->streamSize - writeToPos < n)) return 0;
    if (n) memcpy((unsigned char*)stream->streamContext + writeToPos, data, (size_t)n);
    return 1;
}

void mem_as_hStreamInput(zmend_TStreamInput* stream, const unsigned char* mem, const unsigned char* mem_end) {
    zmend_assert(mem<=mem_end);
    // The cast drops const only to fit the record's field; _mem_read just copies from it.
    stream->streamContext = (void*)mem;
    stream->streamSize = (zmend_StreamPos_t)(mem_end - mem);
    stream->read = _mem_read;
}

const unsigned char* zmend_memStreamData(const zmend_TStreamInput* stream) {
    // The read pointer serves as the type mark, so a clip gives 0 even when its source is memory.
    return (stream->read == _mem_read) ? (const unsigned char*)stream->streamContext : 0;
}

void mem_as_hStreamOutput(zmend_TStreamOutput* stream, unsigned char* mem, unsigned char* mem_end) {
    zmend_assert(mem<=mem_end);
    stream->streamContext = mem;
    stream->streamSize = (zmend_StreamPos_t)(mem_end - mem);
    stream->read_writed = _mem_read_writed;
    stream->write = _mem_write;
}

static zmend_BOOL _clip_in_read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                                unsigned char* out_data, unsigned char* out_data_end) {
    const TStreamInputClip* self = (const TStreamInputClip*)stream->streamContext;
    const zmend_StreamPos_t n = (zmend_StreamPos_t)(out_data_end - out_data);
    // The limit is the clip's own size, not the source's. In a clip of bytes 100 to 150, 10 bytes
    // from 40 are read at source position 140, while 11 bytes fail even if the source goes on.
    if ((readFromPos > self->base.streamSize) || (self->base.streamSize - readFromPos < n)) return 0;
    return self->srcStream->read(self->srcStream, readFromPos + self->clipBeginPos, out_data, out_data_end);
}

static zmend_BOOL _clip_out_read(const zmend_TStreamOutput* stream, zmend_StreamPos_t readFromPos,
                                 unsigned char* out_data, unsigned char* out_data_end) {
    const TStreamOutputClip* self = (const TStreamOutputClip*)stream->streamContext;
    const zmend_StreamPos_t n = (zmend_StreamPos_t)(out_data_end - out_data);
    if ((readFromPos > self->base.streamSize) || (self->base.streamSize - readFromPos < n)) return 0;
    // The clip's pointer is set whatever the source offers, so a write-only source is found here,
    // at the call.
    if (!self->srcStream->read_writed) return 0;
    return self->srcStream->read_writed(self->srcStream, readFromPos + self->clipBeginPos, out_data, out_data_end);
}

static zmend_BOOL _clip_out_write(const zmend_TStreamOutput* stream, zmend_StreamPos_t writeToPos,
                                  const unsigned char* data, const unsigned char* data_end) {
    const TStreamOutputClip* self = (const TStreamOutputClip*)stream->streamContext;
    const zmend_StreamPos_t n = (zmend_StreamPos_t)(data_end - data);
    if ((writeToPos > self->base.streamSize) || (self->base.streamSize - writeToPos < n)) return 0;
    return self->srcStream->write(self->srcStream, writeToPos + self->clipBeginPos, data, data_end);
}

void TStreamInputClip_init(TStreamInputClip* self, const zmend_TStreamInput* srcStream,
                           zmend_StreamPos_t clipBeginPos, zmend_StreamPos_t clipEndPos) {
    zmend_assert(self!=0);
    zmend_assert(srcStream!=0);
    // These two checks keep the size below from wrapping and each shifted position within the
    // source, so the clip functions can add clipBeginPos without overflow.
    zmend_assert(clipBeginPos<=clipEndPos);
    zmend_assert(clipEndPos<=srcStream->streamSize);
    self->srcStream = srcStream;
    self->clipBeginPos = clipBeginPos;
    self->base.streamContext = self;
    self->base.streamSize = clipEndPos - clipBeginPos;
    self->base.read = _clip_in_read;
}

void TStreamOutputClip_init(TStreamOutputClip* self, const zmend_TStreamOutput* srcStream,
                            zmend_StreamPos_t clipBeginPos, zmend_StreamPos_t clipEndPos) {
    zmend_assert(self!=0);
    zmend_assert(srcStream!=0);
    zmend_assert(clipBeginPos<=clipEndPos);
    zmend_assert(clipEndPos<=srcStream->streamSize);
    self->srcStream = srcStream;
    self->clipBeginPos = clipBeginPos;
    self->base.streamContext = self;
    self->base.streamSize = clipEndPos - clipBeginPos;
    self->base.read_writed = _clip_out_read;
    self->base.write = _clip_out_write;
}

// Shifting a 64-bit value by 64 or more is undefined in C++. The size loop gets to 70 bits when
// kTagBit is 7 and the value has its top bit set.
static inline zmend_StreamPos_t _shr(zmend_StreamPos_t v, unsigned int bits) {
    return (bits < 64) ? (v >> bits) : 0;
}

// Drops groups of 7 bits until the rest fits the 7 - kTagBit value bits of the first byte. The
// value 100 takes one byte without a tag, but two with kTagBit 2, as only 5 bits are left there.
unsigned int zmend_packUIntWithTag_size(zmend_StreamPos_t uValue, int kTagBit) {
    unsigned int k = 0;
    const unsigned int firstBits = 7 - (unsigned int)kTagBit;
    while ((_shr(uValue, 7 * k) >> firstBits) != 0) ++k;
    return k + 1;
}

zmend_BOOL zmend_packUIntWithTag(unsigned char** out_code, unsigned char* out_code_end,
                                 zmend_StreamPos_t uValue, unsigned int highTag, int kTagBit) {
    zmend_assert((0<=kTagBit)&&(kTagBit<=7));
    zmend_assert((highTag>>kTagBit)==0);
    const unsigned int size = zmend_packUIntWithTag_size(uValue, kTagBit);
    unsigned char* p = *out_code;
    // Checked before the first store, so a code is never left half written.
    if ((size_t)(out_code_end - p) < size) return 0;
    const unsigned int k = size - 1;
    // The highest group goes first. For 300 with kTagBit 2 and highTag 1, k is 1 and first is 2;
    // the tag adds 0x40 and the continuation bit 0x20, giving 0x62, and the loop then writes 0x2C.
    unsigned int first = (unsigned int)_shr(uValue, 7 * k);
    if (kTagBit) first |= highTag << (8 - kTagBit);
    if (k > 0) first |= 1u << (7 - kTagBit);
    *p++ = (unsigned char)first;
    for (int i = (int)k - 1; i >= 0; --i)
        *p++ = (unsigned char)(((uValue >> (7 * i)) & 0x7F) | ((i > 0) ? 0x80 : 0));
    *out_code = p;
    return 1;
}

zmend_BOOL zmend_unpackUIntWithTag(const unsigned char** src_code, const unsigned char* src_code_end,
                                   zmend_StreamPos_t* result, int kTagBit) {
    // Work goes on in local copies, so a failure leaves the caller's pointer and result as they
    // were. kTagBit must be the one the code was packed with: 0x62 0x2C with 2 gives 2, then 2 *
    // 128 + 44 = 300.
    const unsigned char* p = *src_code;
    if (p >= src_code_end) return 0;
    unsigned int b = *p++;
    zmend_StreamPos_t value = b & ((1u << (7 - kTagBit)) - 1);
    if (b & (1u << (7 - kTagBit))) {
        for (;;) {
            // Tested before the shift, which would push out the bits from 57 up. Leading zero
            // groups pass, so 0x80 0x00 without a tag also decodes to 0.
            if ((value >> 57) != 0) return 0;
            if (p >= src_code_end) return 0;
            const unsigned int c = *p++;
            value = (value << 7) | (c & 0x7F);
            if (!(c & 0x80)) break;
        }
    }
    *result = value;
    *src_code = p;
    return 1;
}

}  // extern "C"
