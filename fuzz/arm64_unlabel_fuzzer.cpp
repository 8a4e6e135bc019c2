// The streaming inverse of the labelled arm64 form over arbitrary bytes, in
// pieces of arbitrary sizes, and the unit decoder's invariants on the same
// bytes: a unit is told apart by bits outside its field, and a labelled
// field's bits come back from its target. The inverse must never write
// beyond the size its form declares, never out of order, and on success
// write exactly that size.
//
// Input: one control byte (the piece size), then the form.
#include <string.h>

#include "exe/arm64_transform.h"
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

    for (size_t pos = 0; pos + 4 <= size; pos += 4) {
        zmend_TA64Unit unit;
        zmend_a64_decode(data + pos, size - pos, &unit);
        FUZZ_CHECK(unit.size == 4 || (unit.size == 8 && pos + 8 <= size));
        const uint64_t pc = 0x400000 + pos;
        unsigned char bytes[zmend_kA64MaxUnit];
        memcpy(bytes, data + pos, unit.size);
        zmend_a64_clear(bytes, &unit);
        zmend_TA64Unit again;
        zmend_a64_decode(bytes, unit.size, &again);
        FUZZ_CHECK(again.kind == unit.kind || (unit.size == 8 && again.kind == zmend_kA64Page));
        if (unit.size == 8) {
            zmend_a64_decode(bytes, 8, &again);
            FUZZ_CHECK(again.kind == unit.kind && again.size == 8 && again.scale == unit.scale);
        }
        if (zmend_a64_isLabelled(data + pos, &unit, pc)) {
            FUZZ_CHECK(zmend_a64_put(bytes, &unit, pc, zmend_a64_target(data + pos, &unit, pc)));
            FUZZ_CHECK(memcmp(bytes, data + pos, unit.size) == 0);
        }
    }

    TSink sink = {{nullptr, zmend_kMaxStreamPos, nullptr, writeSink}, 0};
    sink.stream.streamContext = &sink;
    zmend_TA64Unlabel u;
    zmend_a64_unlabel_init(&u, &sink.stream, g_mem, sizeof(g_mem));
    bool ok = true;
    for (size_t pos = 0; ok && pos < size; pos += piece)
        ok = zmend_a64_unlabel_push(&u, data + pos, piece < size - pos ? piece : size - pos);
    if (ok && zmend_a64_unlabel_finish(&u)) {
        FUZZ_CHECK(sink.written == u.fileSize);
    } else {
        FUZZ_CHECK(u.status != zmend_kX86UnlabelOk);
        FUZZ_CHECK(sink.written <= u.fileSize);
    }
    FUZZ_CHECK(u.status != zmend_kX86UnlabelNoMemory || u.memoryNeeded > sizeof(g_mem));
    return 0;
}
