// The streaming inverse of the labelled x86-64 form over arbitrary bytes, in
// pieces of arbitrary sizes, and the instruction decoder's invariants on the
// same bytes. The inverse must never write beyond the size its form
// declares, never out of order, and on success write exactly that size.
//
// Input: one control byte (the piece size), then the form.
#include <string.h>

#include "exe/x86_transform.h"
#include "fuzz_support.h"

namespace {

struct TSink {
    zmend_TStreamOutput stream;
    uint64_t written;
};

zmend_BOOL writeSink(const zmend_TStreamOutput* stream, zmend_StreamPos_t pos, const unsigned char* data,
                     const unsigned char* data_end) {
    TSink* self = (TSink*)stream->streamContext;
    FUZZ_CHECK(pos == self->written && data_end > data);
    self->written += (uint64_t)(data_end - data);
    return 1;
}

unsigned char g_mem[1 << 20];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t piece = 1 + data[0];
    data++, size--;

    for (size_t pos = 0; pos < size;) {
        zmend_TX86Instruction insn;
        zmend_x86_decode(data + pos, size - pos, &insn);
        FUZZ_CHECK(insn.length >= 1 && insn.length <= zmend_kX86MaxInstructionLength && insn.length <= size - pos);
        FUZZ_CHECK(!insn.rel32Offset || insn.rel32Offset + 4 == insn.length);
        FUZZ_CHECK(!insn.rip32Offset || insn.rip32Offset + 4 <= insn.length);
        FUZZ_CHECK(!(insn.rel32Offset && insn.rip32Offset));
        FUZZ_CHECK(insn.isValid || (insn.length == 1 && !insn.rel32Offset && !insn.rip32Offset));
        pos += insn.length;
    }

    TSink sink = {{nullptr, zmend_kMaxStreamPos, nullptr, writeSink}, 0};
    sink.stream.streamContext = &sink;
    zmend_TX86Unlabel u;
    zmend_x86_unlabel_init(&u, &sink.stream, g_mem, sizeof(g_mem));
    bool ok = true;
    for (size_t pos = 0; ok && pos < size; pos += piece)
        ok = zmend_x86_unlabel_push(&u, data + pos, piece < size - pos ? piece : size - pos);
    if (ok && zmend_x86_unlabel_finish(&u)) {
        FUZZ_CHECK(sink.written == u.fileSize);
    } else {
        FUZZ_CHECK(u.status != zmend_kX86UnlabelOk);
        FUZZ_CHECK(sink.written <= u.fileSize);
    }
    FUZZ_CHECK(u.status != zmend_kX86UnlabelNoMemory || u.memoryNeeded > sizeof(g_mem));
    return 0;
}
