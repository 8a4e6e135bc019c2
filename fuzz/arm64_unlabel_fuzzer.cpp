// The streaming inverse of the labelled arm64 form over arbitrary bytes, in
// pieces of arbitrary sizes, and the unit decoder's invariants on the same
// bytes: a unit is told apart by bits outside its field, and a labelled
// field's bits come back from its target. The inverse keeps the promises
// unlabel_check.h holds it to.
//
// Input: one control byte (the piece size), then the form.
#include <string.h>

#include "exe/arm64_transform.h"
#include "fuzz_support.h"
#include "unlabel_check.h"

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

    zfuzz::checkUnlabel<zmend_TA64Unlabel>(data, size, piece, zmend_a64_unlabel_init, zmend_a64_unlabel_push,
                                           zmend_a64_unlabel_finish);
    return 0;
}
