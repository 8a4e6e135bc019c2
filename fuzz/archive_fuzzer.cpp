// The archive transform over arbitrary bytes: the decoded view of a file, the
// rebuilding from a recipe, and the recipe of a file rebuilt.
//
// Input: one byte that picks the reader (0 view and its traces, 1 rebuild, 2 recipe and
// rebuild; for 1, bit 1 lets trace records in) and, for the rebuilding, the
// size of the pieces it is fed; the rest is the file or the recipe.
#include <string.h>

#include <algorithm>
#include <vector>

#include "archive/archive.h"
#include "archive/deflate_trace.h"
#include "diff/archive_diff.h"
#include "diff/deflate_trace_writer.h"
#include "fuzz_support.h"

using namespace zfuzz;

namespace {

// Bytes a recipe may make here: what it makes beyond is refused, not written.
const uint64_t kMaxNew = 1 << 20;

struct CountingOutput {
    zmend_TStreamOutput stream;
    uint64_t written = 0;
    static zmend_BOOL write(const zmend_TStreamOutput* s, zmend_StreamPos_t pos, const unsigned char* data,
                            const unsigned char* dataEnd) {
        CountingOutput* self = (CountingOutput*)s->streamContext;
        FUZZ_CHECK(pos == self->written);  // in order, once
        self->written += (uint64_t)(dataEnd - data);
        FUZZ_CHECK(self->written <= kMaxNew);
        return 1;
    }
};

// With limits, trace records are read as under the trace transform.
bool rebuild(const unsigned char* recipe, size_t n, size_t piece, uint64_t newSize, std::vector<unsigned char>* out,
             const zmend_TTraceLimits* limits) {
    std::vector<unsigned char> made;
    zmend_TStreamOutput sink;
    CountingOutput counter;
    if (out) {
        made.resize((size_t)newSize);
        mem_as_hStreamOutput(&sink, made.data(), made.data() + made.size());
    } else {
        counter.stream.streamContext = &counter;
        counter.stream.streamSize = newSize;
        counter.stream.read_writed = nullptr;
        counter.stream.write = CountingOutput::write;
        sink = counter.stream;
    }
    zmend_TArchiveRebuild r;
    zmend_archiveRebuild_init(&r, &sink, n, newSize);
    std::vector<uint64_t> traceMem;
    if (limits) {
        traceMem.resize((zmend_traceMemory(limits) + 7) / 8);
        r.trace = zmend_traceEncoder_init(traceMem.data(), limits);
    }
    bool ok = true;
    for (size_t at = 0; ok && at < n; at += piece) {
        const size_t k = std::min(piece, n - at);
        ok = r.base.write(&r.base, at, recipe + at, recipe + at + k);
    }
    ok = ok && zmend_archiveRebuild_isDone(&r);
    FUZZ_CHECK(r.outPos <= newSize);
    zmend_archiveRebuild_close(&r);
    if (out) out->swap(made);
    return ok;
}

// Each stream's old-view trace, written and measured: the same size, and
// within 256 bytes a byte of the stream (what a patcher takes for them).
struct TraceChecks : zmend_TArchiveSpanListener {
    const zmend_TStreamInput* file;
    const unsigned char* view;
    std::vector<uint32_t> mem;
    static zmend_BOOL onTrace(zmend_TArchiveSpanListener* l, const zmend_TArchiveSpan* span) {
        TraceChecks* self = (TraceChecks*)l;
        const zmend_TDeflateMatcher& m = zelta_private::deflate_matchers()[0];
        self->mem.resize(zmend_deflateMatcher_memory(m.hashBits) / 4);
        const size_t capacity = (size_t)(span->codeEnd - span->codeBegin) * 256;
        std::vector<unsigned char> out(capacity);
        size_t written = 0, measured = 0;
        FUZZ_CHECK(zmend_deflateViewTrace(self->file, span->codeBegin, span->codeEnd, self->view + span->dataBegin,
                                          span->dataEnd - span->dataBegin, &m, self->mem.data(), nullptr, out.data(), capacity,
                                          &written));
        FUZZ_CHECK(zmend_deflateViewTrace(self->file, span->codeBegin, span->codeEnd, self->view + span->dataBegin,
                                          span->dataEnd - span->dataBegin, &m, self->mem.data(), nullptr, nullptr, capacity,
                                          &measured));
        FUZZ_CHECK(written == measured);
        return 1;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int mode = data[0] % 3;
    const size_t piece = 1 + (data[0] >> 2) * 97;
    const unsigned char* bytes = data + 1;
    const size_t n = size - 1;
    zmend_TStreamInput in;
    mem_as_hStreamInput(&in, bytes, bytes + n);
    if (mode == 0) {
        zmend_StreamPos_t viewSize = 0, made = 0;
        FUZZ_CHECK(zmend_archiveDecode(&in, nullptr, zmend_kMaxStreamPos, &viewSize, nullptr));
        // Deflate expands at most 1032 times; the rest is copied.
        FUZZ_CHECK(viewSize <= (uint64_t)n * 1033);
        std::vector<unsigned char> view((size_t)viewSize + 1);
        FUZZ_CHECK(zmend_archiveDecode(&in, view.data(), viewSize, &made, nullptr) && made == viewSize);
        if (viewSize > 0) FUZZ_CHECK(!zmend_archiveDecode(&in, view.data(), viewSize - 1, &made, nullptr));
        TraceChecks traces;
        traces.import = &traces;
        traces.onSpan = TraceChecks::onTrace;
        traces.file = &in;
        traces.view = view.data();
        FUZZ_CHECK(zmend_archiveDecode(&in, view.data(), viewSize, &made, &traces) && made == viewSize);
    } else if (mode == 1) {
        const zmend_TTraceLimits limits = {4096, 1024, 16, 0};
        rebuild(bytes, n, piece, kMaxNew, nullptr, (data[0] & 2) ? &limits : nullptr);
    } else {
        std::vector<unsigned char> recipe, out;
        zelta_private::TArchiveRecipeStats stats;
        zelta_private::archive_recipe(bytes, n, recipe, &stats, true);
        const zmend_TTraceLimits limits = {stats.maxTokens, stats.maxCorrections, stats.hashBits, 0};
        FUZZ_CHECK(rebuild(recipe.data(), recipe.size(), piece, n, &out, &limits));
        FUZZ_CHECK(out.size() == n && (n == 0 || memcmp(out.data(), bytes, n) == 0));
    }
    return 0;
}
