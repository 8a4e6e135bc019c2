// The streaming inverse of the labelled x86-64 form over arbitrary bytes, in
// pieces of arbitrary sizes, and the instruction decoder's invariants on the
// same bytes. The inverse keeps the promises unlabel_check.h
// holds it to.
//
// Input: one control byte (the piece size), then the form.
#include "exe/x86_transform.h"
#include "fuzz_support.h"
#include "unlabel_check.h"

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

    zfuzz::checkUnlabel<zmend_TX86Unlabel>(data, size, piece, zmend_x86_unlabel_init, zmend_x86_unlabel_push,
                                           zmend_x86_unlabel_finish);
    return 0;
}
