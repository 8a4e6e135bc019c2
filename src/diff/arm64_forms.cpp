// arm64_forms.cpp: labelled forms of two arm64 programs, old labels matched to new.
#include "diff/arm64_forms.h"

#include <stdexcept>

#include "exe/macho_image.h"

namespace zelta_private {

namespace {

// Clears the field's bits of the unit at.
void maskUnit(unsigned char* at, size_t left) {
    // The decode has to come first, since zmend_a64_clear takes from unit what it should clear at
    // this position.
    zmend_TA64Unit unit;
    zmend_a64_decode(at, left, &unit);
    zmend_a64_clear(at, &unit);
}

}  // namespace

bool elf_arm64_code_ranges(const unsigned char* data, size_t size, std::vector<zmend_TA64CodeRange>& out_ranges) {
    return elf_code_ranges(data, size, 183 /* AArch64 */, out_ranges);
}

bool arm64_code_ranges(const unsigned char* data, size_t size, std::vector<zmend_TA64CodeRange>& out_ranges) {
    // The Mach-O parser runs only when the ELF one has returned false.
    return elf_arm64_code_ranges(data, size, out_ranges) ||
           macho_code_ranges(data, size, zmend_kMachOCpuArm64, out_ranges);
}

// Works in three stages: the old form from the old program alone, then the match of old labels to
// the new program's fields, then the new form written with the matched labels. Ranges that the
// labelling or the writing refuses end in std::runtime_error.
void make_a64_forms(const unsigned char* oldData, size_t oldSize, const std::vector<zmend_TA64CodeRange>& oldRanges,
                    const unsigned char* newData, size_t newSize, const std::vector<zmend_TA64CodeRange>& newRanges,
                    TX86Forms& out, size_t threadNum, const std::function<void()>& onOldForm) {
    // The old form, as the patcher makes it.
    const size_t oldSlots = zmend_a64_countFields(oldData, oldRanges.data(), oldRanges.size());
    std::vector<uint64_t> oldLabels(oldSlots);
    size_t oldCount = 0;
    // This first pass writes no form, as its last argument is null. It yields the labels and
    // oldCount, which the form's size depends on.
    if (!zmend_a64_labelOld(oldData, oldSize, oldRanges.data(), oldRanges.size(), oldLabels.data(), &oldCount, nullptr))
        throw std::runtime_error("make_a64_forms() old code ranges error!");
    oldLabels.resize(oldCount);
    out.oldForm.resize(zmend_a64_formSize(oldRanges.size(), oldCount, oldSize, oldSlots));
    std::vector<uint64_t> scratch(oldSlots);
    // The second pass has room for the form. Its labels go to scratch, which has all oldSlots
    // entries, because oldLabels has been cut down to oldCount.
    zmend_a64_labelOld(oldData, oldSize, oldRanges.data(), oldRanges.size(), scratch.data(), &oldCount,
                       out.oldForm.data());
    if (onOldForm) onOldForm();

    TLabelMatch match;
    // Has to precede the sizing below, which takes the number of labels from match.table.
    match_forms(zmend_a64_visitFields, maskUnit, oldData, oldSize, oldRanges, oldLabels, newData, newSize, newRanges,
                match, out, threadNum);
    out.newForm.resize(zmend_a64_formSize(newRanges.size(), match.table.size(), newSize,
                                          zmend_a64_countFields(newData, newRanges.data(), newRanges.size())));
    if (!zmend_a64_writeForm(newData, newSize, newRanges.data(), newRanges.size(), match.table.data(),
                             match.table.size(), TLabelMatch::labelOf, &match, out.newForm.data()))
        throw std::runtime_error("make_a64_forms() new code ranges error!");
}

}  // namespace zelta_private
