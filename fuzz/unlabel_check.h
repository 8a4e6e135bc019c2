// The promises of a streaming inverse of a labelled form, over arbitrary
// bytes in pieces of arbitrary sizes: it never writes beyond the size its
// form declares, never out of order, on success writes exactly that size,
// and asks for more memory only when it needs it.
#ifndef ZELTAMEND_FUZZ_UNLABEL_CHECK_H
#define ZELTAMEND_FUZZ_UNLABEL_CHECK_H

#include "exe/labelled_form.h"
#include "fuzz_support.h"

namespace zfuzz {

struct OrderedSink {
    zmend_TStreamOutput stream;
    uint64_t written;
};

inline zmend_BOOL writeOrdered(const zmend_TStreamOutput* stream, zmend_StreamPos_t pos, const unsigned char* data,
                               const unsigned char* data_end) {
    OrderedSink* self = (OrderedSink*)stream->streamContext;
    FUZZ_CHECK(pos == self->written && data_end > data);
    self->written += (uint64_t)(data_end - data);
    return 1;
}

// TUnlabel has the reader as its member form.
template <class TUnlabel>
void checkUnlabel(const uint8_t* form, size_t size, size_t piece,
                  void (*init)(TUnlabel*, const zmend_TStreamOutput*, unsigned char*, size_t),
                  zmend_BOOL (*push)(TUnlabel*, const unsigned char*, size_t), zmend_BOOL (*finish)(TUnlabel*)) {
    static unsigned char mem[1 << 20];
    OrderedSink sink = {{nullptr, zmend_kMaxStreamPos, nullptr, writeOrdered}, 0};
    sink.stream.streamContext = &sink;
    TUnlabel u;
    init(&u, &sink.stream, mem, sizeof(mem));
    bool ok = true;
    for (size_t pos = 0; ok && pos < size; pos += piece) ok = push(&u, form + pos, piece < size - pos ? piece : size - pos);
    if (ok && finish(&u)) {
        FUZZ_CHECK(sink.written == u.form.fileSize);
    } else {
        FUZZ_CHECK(u.form.status != zmend_kX86UnlabelOk);
        FUZZ_CHECK(sink.written <= u.form.fileSize);
    }
    FUZZ_CHECK(u.form.status != zmend_kX86UnlabelNoMemory || u.form.memoryNeeded > sizeof(mem));
}

}  // namespace zfuzz

#endif
