// arm64_forms.h: the labelled forms of two arm64 programs, made so that they
// diff well (exe/arm64_transform.h has the form), their labels matched as
// x86's are (diff/x86_forms.h).
#ifndef ZELTAMEND_ARM64_FORMS_H
#define ZELTAMEND_ARM64_FORMS_H

#include <stddef.h>

#include <vector>

#include "diff/x86_forms.h"
#include "exe/arm64_transform.h"

namespace zelta_private {

// The executable sections of a little-endian arm64 ELF file, or false.
bool elf_arm64_code_ranges(const unsigned char* data, size_t size, std::vector<zmend_TA64CodeRange>& out_ranges);
// The code ranges of an arm64 ELF file or Mach-O image, or false.
bool arm64_code_ranges(const unsigned char* data, size_t size, std::vector<zmend_TA64CodeRange>& out_ranges);

void make_a64_forms(const unsigned char* oldData, size_t oldSize, const std::vector<zmend_TA64CodeRange>& oldRanges,
                    const unsigned char* newData, size_t newSize, const std::vector<zmend_TA64CodeRange>& newRanges,
                    TX86Forms& out, size_t threadNum = 1, const std::function<void()>& onOldForm = {});

}  // namespace zelta_private
#endif
