#include "diff/archive_diff.h"

#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "diff/deflate_trace_writer.h"
#include "diff/for_each_parallel.h"
#include "diff/diff_types.h"
#include "diff/pack_uint.h"

namespace zelta_private {

namespace {

// The settings other encoders are seen to use, likeliest first: zlib's
// default level and memory level, then level 9 and the rest. Each wrong
// guess costs a deflate of the stream up to its first differing block.
const int kLevels[] = {6, 9, 1, 2, 3, 4, 5, 7, 8, 0};
const int kMemLevels[] = {8, 9};
// After this many streams of an archive that no setting reproduced, its
// encoder is taken to be another than zlib, which agrees with it on some
// streams at most (small ones, say): the rest are tried with the setting
// of the first stream reproduced only, kept as their bytes when it fails.
const size_t kMaxFailuresBeforeGivingUp = 8;

struct TDeflater {
    z_stream z;
    bool isOpen = false;
    ~TDeflater() {
        if (isOpen) deflateEnd(&z);
    }
};

bool reproduces(const zmend_TDeflateSettings& s, const unsigned char* data, size_t dataSize,
                const unsigned char* code, size_t codeSize) {
    TDeflater d;
    memset(&d.z, 0, sizeof(d.z));
    if (deflateInit2(&d.z, s.level, Z_DEFLATED, -s.windowBits, s.memLevel, s.strategy) != Z_OK)
        throw std::bad_alloc();
    d.isOpen = true;
    unsigned char buf[16384];
    size_t made = 0;
    d.z.next_in = (Bytef*)data;
    size_t inLeft = dataSize;
    for (;;) {
        const uInt in = (uInt)std::min<size_t>(inLeft, 1u << 20);
        d.z.avail_in = in;
        d.z.next_out = buf;
        d.z.avail_out = sizeof(buf);
        const bool isLast = (inLeft == in);
        const int r = deflate(&d.z, isLast ? Z_FINISH : Z_NO_FLUSH);
        if (r == Z_STREAM_ERROR) return false;
        inLeft -= in - d.z.avail_in;
        const size_t n = sizeof(buf) - d.z.avail_out;
        if (n > codeSize - made || memcmp(buf, code + made, n) != 0) return false;
        made += n;
        if (r == Z_STREAM_END) return made == codeSize;
    }
}

void pushCopy(std::vector<unsigned char>& out, const unsigned char* bytes, size_t n) {
    if (n == 0) return;
    packUInt(out, zmend_kArchiveRecordCopy);
    packUInt(out, n);
    out.insert(out.end(), bytes, bytes + n);
}

struct TSpans : zmend_TArchiveSpanListener {
    std::vector<zmend_TArchiveSpan> spans;
    static zmend_BOOL add(zmend_TArchiveSpanListener* listener, const zmend_TArchiveSpan* span) {
        ((TSpans*)listener)->spans.push_back(*span);
        return 1;
    }
};

void decodeView(const unsigned char* file, size_t size, std::vector<unsigned char>& view, TSpans* spans) {
    zmend_TStreamInput in;
    mem_as_hStreamInput(&in, file, file + size);
    zmend_StreamPos_t viewSize = 0;
    if (!zmend_archiveDecode(&in, nullptr, zmend_kMaxStreamPos, &viewSize, nullptr)) throw std::bad_alloc();
    if (viewSize != (size_t)viewSize) throw std::bad_alloc();
    view.resize((size_t)viewSize);
    zmend_StreamPos_t made = 0;
    if (spans) {
        spans->import = spans;
        spans->onSpan = TSpans::add;
    }
    if (!zmend_archiveDecode(&in, view.data(), viewSize, &made, spans) || made != viewSize)
        throw std::bad_alloc();
}

}  // namespace

bool find_deflate_settings(const unsigned char* data, size_t dataSize, const unsigned char* code, size_t codeSize,
                           zmend_TDeflateSettings* out_settings, const zmend_TDeflateSettings* hint) {
    if (hint && reproduces(*hint, data, dataSize, code, codeSize)) {
        *out_settings = *hint;
        return true;
    }
    for (int memLevel : kMemLevels) {
        for (int level : kLevels) {
            const zmend_TDeflateSettings s = {level, 15, memLevel, Z_DEFAULT_STRATEGY};
            if (hint && memcmp(&s, hint, sizeof(s)) == 0) continue;
            if (reproduces(s, data, dataSize, code, codeSize)) {
                *out_settings = s;
                return true;
            }
        }
    }
    return false;
}

// A stream's trace at least this large is made while the settings are tried.
const uint64_t kTraceBesideBytes = (uint64_t)1 << 20;

void archive_view(const unsigned char* file, size_t size, std::vector<unsigned char>& out_view) {
    decodeView(file, size, out_view, nullptr);
}

void archive_view_traced(const unsigned char* file, size_t size, const zmend_TDeflateMatcher& m,
                         std::vector<unsigned char>& out_view, uint64_t* out_traceSize) {
    TSpans spans;
    decodeView(file, size, out_view, &spans);
    zmend_TStreamInput in;
    mem_as_hStreamInput(&in, file, file + size);
    // Stream by stream on up to 4 threads, each into its own bytes; a large
    // stream by a lazy matcher in runs of blocks, as its record is made.
    struct TJob {
        size_t span;
        zmend_TDeflateTraceRun run;
    };
    std::vector<TJob> jobs;
    for (size_t i = 0; i < spans.spans.size(); i++) {
        const zmend_TArchiveSpan& span = spans.spans[i];
        const size_t dataSize = (size_t)(span.dataEnd - span.dataBegin);
        TDeflateParse parse;
        if (m.kind != zmend_kMatcherLazy || dataSize < kParallelTraceBytes ||
            !parse_deflate(file + (size_t)span.codeBegin, (size_t)(span.codeEnd - span.codeBegin),
                           out_view.data() + (size_t)span.dataBegin, dataSize, parse)) {
            jobs.push_back({i, {0, 0, ~(uint64_t)0}});
            continue;
        }
        for (const size_t start : parallel_trace_runs(parse, dataSize)) {
            const TDeflateBlock& b = parse.blocks[start];
            if (!jobs.empty() && jobs.back().span == i) jobs.back().run.bitEnd = b.bitBegin;
            jobs.push_back({i, {b.bitBegin, b.dataBegin, ~(uint64_t)0}});
        }
    }
    std::vector<std::vector<unsigned char>> traces(jobs.size());
    forEachParallel(0, jobs.size(), [&](size_t k) {
        const zmend_TArchiveSpan& span = spans.spans[jobs[k].span];
        const unsigned char* data = out_view.data() + (size_t)span.dataBegin;
        const uint64_t dataSize = span.dataEnd - span.dataBegin;
        std::vector<uint32_t> mem(zmend_deflateMatcher_memory(m.hashBits) / 4);
        std::vector<unsigned char>& t = traces[k];
        size_t n = 0;
        for (size_t capacity = (size_t)dataSize / 4 + 4096;; capacity *= 2) {
            t.resize(capacity);
            if (zmend_deflateViewTrace(&in, span.codeBegin, span.codeEnd, data, dataSize, &m, mem.data(),
                                       &jobs[k].run, t.data(), capacity, &n))
                break;
        }
        t.resize(n);
    });
    uint64_t total = 0;
    for (const std::vector<unsigned char>& t : traces) {
        out_view.insert(out_view.end(), t.begin(), t.end());
        total += t.size();
    }
    *out_traceSize = total;
}

void archive_trace_block(const TArchiveRecipeStats& stats, std::vector<unsigned char>& out_block, bool isOldTraced,
                         uint64_t traceSize) {
    out_block.clear();
    packUInt(out_block, stats.maxTokens);
    packUInt(out_block, stats.maxCorrections);
    packUInt(out_block, stats.hashBits);
    if (!isOldTraced) return;
    packUInt(out_block, traceSize);
    const zmend_TDeflateMatcher& m = stats.matcher;
    for (unsigned f : {m.kind, m.hashBits, m.hash4, m.good, m.lazy, m.nice, m.chain, m.tooFar}) packUInt(out_block, f);
}

void archive_recipe(const unsigned char* file, size_t size, std::vector<unsigned char>& out_recipe,
                    TArchiveRecipeStats* out_stats, bool isTrace, bool isTraceProven) {
    std::vector<unsigned char> view;
    TSpans spans;
    decodeView(file, size, view, &spans);
    const std::vector<zmend_TArchiveSpan>& all = spans.spans;
    const size_t count = all.size();
    std::vector<zmend_TDeflateSettings> settings(count);
    std::vector<char> isFound(count, 0);
    auto search = [&](size_t i, const zmend_TDeflateSettings* hint, bool isFull) {
        const zmend_TArchiveSpan& span = all[i];
        const unsigned char* data = view.data() + (size_t)span.dataBegin;
        const size_t dataSize = (size_t)(span.dataEnd - span.dataBegin);
        const unsigned char* code = file + (size_t)span.codeBegin;
        const size_t codeSize = (size_t)(span.codeEnd - span.codeBegin);
        if (isFull)
            isFound[i] = find_deflate_settings(data, dataSize, code, codeSize, &settings[i], hint);
        else if (hint && reproduces(*hint, data, dataSize, code, codeSize))
            isFound[i] = (settings[i] = *hint, 1);
    };
    // Until one stream is reproduced, every setting is tried, stream after
    // stream. Then every later stream tries that stream's setting, on up to 4
    // threads (the searches are independent, and the recipe does not depend
    // on how many run); those it does not reproduce try all settings in
    // turn, until kMaxFailuresBeforeGivingUp streams in all were reproduced
    // by none.
    TArchiveRecipeStats stats;
    std::vector<TTraceRecord> traces(isTrace ? count : 0);
    std::vector<char> isTraced(count, 0);
    auto trace = [&](size_t i, const zmend_TDeflateMatcher* hint, bool isHintKept) {
        const zmend_TArchiveSpan& span = all[i];
        isTraced[i] = trace_record(file + (size_t)span.codeBegin, (size_t)(span.codeEnd - span.codeBegin),
                                   view.data() + (size_t)span.dataBegin, (size_t)(span.dataEnd - span.dataBegin),
                                   hint, traces[i], isTraceProven, isHintKept);
    };
    // The first stream's trace does not depend on the settings: a large one
    // is made meanwhile (a .tgz is one stream), and dropped should a setting
    // rebuild it.
    TBeside firstTrace;
    if (isTrace && count != 0 && all[0].dataEnd - all[0].dataBegin >= kTraceBesideBytes)
        firstTrace.start([&] { trace(0, nullptr, false); });
    size_t first = 0;
    for (; first < count && first < kMaxFailuresBeforeGivingUp; ++first) {
        search(first, nullptr, true);
        if (isFound[first]) break;
    }
    if (first < count && isFound[first]) {
        const zmend_TDeflateSettings hint = settings[first];
        stats.rebuiltLevel = hint.level;
        forEachParallel(first + 1, count, [&](size_t i) { search(i, &hint, false); });
        size_t failures = first;
        for (size_t i = first + 1; i < count && failures < kMaxFailuresBeforeGivingUp; ++i) {
            if (isFound[i]) continue;
            search(i, &hint, true);
            if (!isFound[i]) ++failures;
        }
    }

    // The streams no setting reproduces, as trace records: the first alone,
    // whose matcher the others try first (so the records do not depend on
    // the threads), then the rest on up to 4 threads.
    if (isTrace) {
        if (std::exception_ptr failure = firstTrace.join()) std::rethrow_exception(failure);
        if (count != 0 && isFound[0]) isTraced[0] = 0;
        size_t firstTraced = 0;
        for (; firstTraced < count; ++firstTraced) {
            if (isFound[firstTraced]) continue;
            if (firstTraced != 0 || !firstTrace.isStarted) trace(firstTraced, nullptr, false);
            if (isTraced[firstTraced]) break;
        }
        if (firstTraced < count) {
            const TTraceRecord& first = traces[firstTraced];
            const zmend_TDeflateMatcher hint = first.matcher;
            const bool isKept = hint.kind != zmend_kMatcherNone && first.corrections * 64 > first.tokens;
            stats.matcher = hint;
            stats.isMatcherKept = isKept;
            forEachParallel(firstTraced + 1, count, [&](size_t i) {
                if (!isFound[i]) trace(i, &hint, isKept);
            });
        }
    }

    out_recipe.clear();
    out_recipe.reserve(view.size() + view.size() / 64 + 64);
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        const zmend_TArchiveSpan& span = all[i];
        pushCopy(out_recipe, file + pos, (size_t)span.codeBegin - pos);
        const unsigned char* data = view.data() + (size_t)span.dataBegin;
        const size_t dataSize = (size_t)(span.dataEnd - span.dataBegin);
        const size_t codeSize = (size_t)(span.codeEnd - span.codeBegin);
        if (isFound[i]) {
            const zmend_TDeflateSettings& s = settings[i];
            packUInt(out_recipe, zmend_kArchiveRecordDeflate);
            packUInt(out_recipe, (zmend_StreamPos_t)s.level);
            packUInt(out_recipe, (zmend_StreamPos_t)s.windowBits);
            packUInt(out_recipe, (zmend_StreamPos_t)s.memLevel);
            packUInt(out_recipe, (zmend_StreamPos_t)s.strategy);
            packUInt(out_recipe, dataSize);
            packUInt(out_recipe, codeSize);
            out_recipe.insert(out_recipe.end(), data, data + dataSize);
            ++stats.rebuilt;
        } else if (isTraced[i]) {
            const TTraceRecord& t = traces[i];
            out_recipe.insert(out_recipe.end(), t.bytes.begin(), t.bytes.end());
            ++stats.traced;
            stats.traceBytes += t.bytes.size() - dataSize;
            stats.tokens += t.tokens;
            stats.corrections += t.corrections;
            stats.explicitHeaders += t.explicitHeaders;
            stats.maxTokens = std::max(stats.maxTokens, t.maxTokens);
            stats.maxCorrections = std::max(stats.maxCorrections, t.maxCorrections);
            if (t.matcher.kind != zmend_kMatcherNone) stats.hashBits = std::max(stats.hashBits, t.matcher.hashBits);
        } else {
            pushCopy(out_recipe, file + (size_t)span.codeBegin, codeSize);
            ++stats.fellBack;
        }
        pos = (size_t)span.codeEnd;
    }
    pushCopy(out_recipe, file + pos, size - pos);
    packUInt(out_recipe, zmend_kArchiveRecordEnd);
    if (out_stats) *out_stats = stats;
}

}  // namespace zelta_private
