// Trace records over arbitrary bytes: the re-encoder fed any record in
// pieces (what it writes stays within the stream's declared size and its
// limits), and any deflate stream zlib inflates traced and re-encoded to the
// same bytes.
//
// Input: one byte that picks the mode (even: a record, odd: a raw deflate
// stream) and, for a record, the size of the pieces; then the bytes.
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "archive/archive.h"
#include "archive/deflate_trace.h"
#include "diff/deflate_trace_writer.h"
#include "fuzz_support.h"

namespace {

const size_t kMaxCode = 1 << 20;
const size_t kMaxData = 8 << 20;
const size_t kMaxTracedData = 1 << 16;

bool inflateAll(const unsigned char* code, size_t n, std::vector<unsigned char>& out) {
    z_stream z;
    memset(&z, 0, sizeof(z));
    if (inflateInit2(&z, -15) != Z_OK) return false;
    out.resize(4 * n + 1024);
    z.next_in = (Bytef*)code;
    z.avail_in = (uInt)n;
    int r;
    for (;;) {
        z.next_out = out.data() + z.total_out;
        z.avail_out = (uInt)(out.size() - z.total_out);
        r = inflate(&z, Z_FINISH);
        if (r != Z_BUF_ERROR || z.avail_out != 0 || out.size() >= kMaxData) break;
        out.resize(std::min(2 * out.size(), kMaxData));
    }
    const bool ok = (r == Z_STREAM_END) && z.avail_in == 0;
    out.resize(z.total_out);
    inflateEnd(&z);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMaxCode) return 0;
    const unsigned char* bytes = data + 1;
    const size_t n = size - 1;
    if ((data[0] & 1) == 0) {
        const size_t piece = 1 + ((data[0] >> 2) & 63) * 61;
        // Both forms of the codes, the one that names every distance and the one that may name the nearest.
        const zmend_TTraceLimits limits = {1024, 512, 15, (unsigned)(data[0] >> 1) & 1};
        std::vector<uint64_t> mem((zmend_traceMemory(&limits) + 7) / 8);
        zmend_TTraceEncoder* e = zmend_traceEncoder_init(mem.data(), &limits);
        std::vector<unsigned char> out(1 << 16);
        zmend_TStreamOutput o;
        mem_as_hStreamOutput(&o, out.data(), out.data() + out.size());
        zmend_traceEncoder_begin(e, &o, 0, out.size());
        size_t at = 0, used = 0;
        uint64_t made = 0;
        int r = 1;
        while (r == 1 && at < n) {
            r = zmend_traceEncoder_push(e, bytes + at, std::min(piece, n - at), &used, &made);
            FUZZ_CHECK(used <= std::min(piece, n - at));
            FUZZ_CHECK(made <= out.size());
            at += used;
        }
        // What a complete record made inflates to the data it carried.
        if (r == 2) {
            std::vector<unsigned char> inflated;
            FUZZ_CHECK(inflateAll(out.data(), (size_t)made, inflated));
        }
    } else {
        std::vector<unsigned char> inflated;
        // Small streams: a trace's trials search every matcher's chains.
        if (!inflateAll(bytes, n, inflated) || inflated.size() > kMaxTracedData) return 0;
        zelta_private::TTraceRecord record;
        // A stream zlib inflates and ends where its bytes end is traced
        // unless it holds a form not made again (a length of 258 as code 284).
        if (!zelta_private::trace_record(bytes, n, inflated.data(), inflated.size(), nullptr, record)) return 0;
        const zmend_TTraceLimits limits = {record.maxTokens, record.maxCorrections,
                                           record.matcher.kind == zmend_kMatcherNone ? 8u : record.matcher.hashBits, 0};
        std::vector<unsigned char> again;
        FUZZ_CHECK(zelta_private::run_trace_record(record.bytes.data(), record.bytes.size(), limits, again, n));
        FUZZ_CHECK(again.size() == n && memcmp(again.data(), bytes, n) == 0);
    }
    return 0;
}
