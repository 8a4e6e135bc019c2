// What labelling x86-64 or arm64 code gains: diff() of two programs as they are and
// of their labelled forms (with the dictionary option or not), and a check
// that the labelled new form turns back into the new program.
// Usage: x86_forms_bench OLD NEW [dictionary]
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <exception>
#include <vector>

#include "diff/arm64_forms.h"
#include "diff/x86_forms.h"
#include "drivers/drivers.h"
#include "read_whole.h"

namespace {

// Diffs the pair twice, as it is and in labelled form, then sends the labelled new form through
// the unlabeller and compares the collected bytes with the new program. The code ranges found
// first settle one architecture for the pair, which selects both the maker of the forms and the
// unlabeller. This struct and writeVector are the unlabeller's in-memory sink. An exception or a
// failed rebuild exits with 1.
struct TVectorOut {
    zmend_TStreamOutput stream;
    std::vector<unsigned char> data;
};

zmend_BOOL writeVector(const zmend_TStreamOutput* stream, zmend_StreamPos_t pos, const unsigned char* data,
                       const unsigned char* data_end) {
    auto* self = (TVectorOut*)stream->streamContext;
    // Output is append-only: with 10 bytes held, only position 10 is accepted, and a gap or a
    // rewrite fails the write.
    if (pos != self->data.size()) return 0;
    self->data.insert(self->data.end(), data, data_end);
    return 1;
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s OLD NEW [dictionary]\n", argv[0]);
        return 2;
    }
    TDiffOptions options;
    // Both diffs get these same options, so their size ratio shows the labelling alone.
    options.dictionary = argc > 3 && strcmp(argv[3], "dictionary") == 0;
    std::vector<unsigned char> oldData, newData, plain, labelled;
    if (!readWhole(argv[1], oldData) || !readWhole(argv[2], newData)) {
        fprintf(stderr, "cannot read the inputs\n");
        return 1;
    }
    std::vector<zmend_TX86CodeRange> oldRanges, newRanges;
    // Both programs must pass as arm64; one alone is not enough, and the pair is then tried as
    // x86-64.
    const bool arm64 = zelta_private::arm64_code_ranges(oldData.data(), oldData.size(), oldRanges) &&
                       zelta_private::arm64_code_ranges(newData.data(), newData.size(), newRanges);
    if (!arm64 && (!zelta_private::x86_code_ranges(oldData.data(), oldData.size(), oldRanges) ||
                   !zelta_private::x86_code_ranges(newData.data(), newData.size(), newRanges))) {
        fprintf(stderr, "not x86-64 programs (ELF or PE) nor arm64 ELF programs\n");
        return 1;
    }
    try {
        auto t0 = std::chrono::steady_clock::now();
        zelta(oldData.data(), oldData.size(), newData.data(), newData.size(), plain, options);
        double plainSeconds = since(t0);
        // This start is read twice: formSeconds stops after the forms, labelledSeconds after the
        // diff as well. The report subtracts them, so 0.4 s and 1.9 s print as 0.4 + 1.5.
        t0 = std::chrono::steady_clock::now();
        zelta_private::TX86Forms forms;
        (arm64 ? zelta_private::make_a64_forms : zelta_private::make_x86_forms)(
            oldData.data(), oldData.size(), oldRanges, newData.data(), newData.size(), newRanges, forms);
        double formSeconds = since(t0);
        zelta(forms.oldForm.data(), forms.oldForm.size(), forms.newForm.data(), forms.newForm.size(), labelled,
              options);
        double labelledSeconds = since(t0);

        TVectorOut out;
        // The context points back at out, which must stay in place while the unlabeller writes.
        // The size is left at the maximum, so surplus output shows up only in the comparison
        // below.
        out.stream = {&out, zmend_kMaxStreamPos, nullptr, writeVector};
        // Allocated and zeroed before the clock restarts, which keeps that cost out of the unlabel
        // time.
        std::vector<unsigned char> mem(64 << 20);
        zmend_TX86Unlabel unlabel;
        zmend_TA64Unlabel unlabelA64;
        t0 = std::chrono::steady_clock::now();
        bool ok;
        if (arm64) {
            zmend_a64_unlabel_init(&unlabelA64, &out.stream, mem.data(), mem.size());
            // The whole form goes in with one push, and finish runs only if that push succeeded.
            ok = zmend_a64_unlabel_push(&unlabelA64, forms.newForm.data(), forms.newForm.size()) &&
                 zmend_a64_unlabel_finish(&unlabelA64);
            // Copied across so that the one report below can read the figure from unlabel for
            // either architecture.
            unlabel.form.memoryNeeded = unlabelA64.form.memoryNeeded;
        } else {
            zmend_x86_unlabel_init(&unlabel, &out.stream, mem.data(), mem.size());
            ok = zmend_x86_unlabel_push(&unlabel, forms.newForm.data(), forms.newForm.size()) &&
                 zmend_x86_unlabel_finish(&unlabel);
        }
        // Compared before the clock is read, so the unlabel time includes this pass over the
        // output.
        ok = ok && out.data == newData;
        double unlabelSeconds = since(t0);
        printf("ranges old %zu new %zu; labels old %zu new %zu matched %zu; unlabel needs %llu bytes\n",
               oldRanges.size(), newRanges.size(), forms.oldLabels, forms.newLabels, forms.matchedLabels,
               (unsigned long long)unlabel.form.memoryNeeded);
        // The figure in brackets after the labelled size is its ratio to the plain diff: 800
        // against 1000 bytes prints 0.800, and below 1 labelling made the diff smaller.
        printf("diff plain %zu bytes (%.2f s); labelled %zu bytes (%.3f), forms %.2f s + diff %.2f s; "
               "unlabel %.3f s, %s\n",
               plain.size(), plainSeconds, labelled.size(), (double)labelled.size() / plain.size(), formSeconds,
               labelledSeconds - formSeconds, unlabelSeconds, ok ? "rebuilds the new program" : "WRONG");
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
