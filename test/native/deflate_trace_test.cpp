// Trace records: deflate streams of every zlib setting and flush parsed,
// predicted and re-encoded bit for bit; what zlib's own settings make is
// predicted whole; damaged and hostile records are refused.
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "archive/deflate_trace.h"
#include "diff/archive_diff.h"
#include "diff/deflate_trace_writer.h"
#include "diff/pack_uint.h"
#include "support/support.h"

using ztest::Bytes;

namespace {

struct TSettings {
    int level, windowBits, memLevel, strategy;
    size_t flushAt;  // 0: none
    int flush;
};

Bytes deflateWith(const Bytes& data, const TSettings& s) {
    z_stream z;
    memset(&z, 0, sizeof(z));
    EXPECT_EQ(deflateInit2(&z, s.level, Z_DEFLATED, -s.windowBits, s.memLevel, s.strategy), Z_OK);
    Bytes out(deflateBound(&z, data.size()) + 1024);
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    z.next_in = (Bytef*)data.data();
    const size_t first = (s.flushAt && s.flushAt < data.size()) ? s.flushAt : 0;
    if (first) {
        z.avail_in = (uInt)first;
        EXPECT_EQ(deflate(&z, s.flush), Z_OK);
    }
    z.avail_in = (uInt)(data.size() - first);
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes repetitive(size_t n) {
    Bytes out;
    const std::string unit = "abcabcabd0123456789";
    while (out.size() < n) {
        out.insert(out.end(), unit.begin(), unit.end());
        out.insert(out.end(), 300, 'z');
    }
    out.resize(n);
    return out;
}

zmend_TTraceLimits limitsOf(const zelta_private::TTraceRecord& r) {
    return {r.maxTokens, r.maxCorrections, r.matcher.kind == zmend_kMatcherNone ? 8u : r.matcher.hashBits, 0};
}

}  // namespace

TEST(DeflateTrace, EveryZlibSettingAndFlushIsRebuiltExactly) {
    const Bytes inputs[] = {ztest::textBytes(70000, 7), ztest::randomBytes(40000, 8), repetitive(90000),
                            ztest::textBytes(10, 9), Bytes()};
    std::vector<TSettings> settings;
    for (int level = 0; level <= 9; level++) settings.push_back({level, 15, 8, Z_DEFAULT_STRATEGY, 0, 0});
    for (int strategy : {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) settings.push_back({6, 15, 8, strategy, 0, 0});
    settings.push_back({6, 15, 9, Z_DEFAULT_STRATEGY, 0, 0});
    settings.push_back({6, 15, 1, Z_DEFAULT_STRATEGY, 0, 0});
    settings.push_back({9, 9, 8, Z_DEFAULT_STRATEGY, 0, 0});
    for (int flush : {Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_PARTIAL_FLUSH, Z_BLOCK})
        settings.push_back({6, 15, 8, Z_DEFAULT_STRATEGY, 7777, flush});
    for (const Bytes& data : inputs) {
        for (const TSettings& s : settings) {
            SCOPED_TRACE("size " + std::to_string(data.size()) + " level " + std::to_string(s.level) + " window " +
                         std::to_string(s.windowBits) + " memLevel " + std::to_string(s.memLevel) + " strategy " +
                         std::to_string(s.strategy) + " flush " + std::to_string(s.flush));
            const Bytes code = deflateWith(data, s);
            zelta_private::TTraceRecord r;
            ASSERT_TRUE(zelta_private::trace_record(code.data(), code.size(), data.data(), data.size(), nullptr, r));
            // A byte at a time, as a body may arrive.
            const zmend_TTraceLimits limits = limitsOf(r);
            std::vector<uint64_t> mem((zmend_traceMemory(&limits) + 7) / 8);
            zmend_TTraceEncoder* e = zmend_traceEncoder_init(mem.data(), &limits);
            Bytes out(code.size());
            zmend_TStreamOutput o;
            mem_as_hStreamOutput(&o, out.data(), out.data() + out.size());
            zmend_traceEncoder_begin(e, &o, 0, out.size());
            size_t used = 0, at = 1;  // past the tag
            uint64_t made = 0;
            int result = 1;
            while (result == 1 && at < r.bytes.size()) result = zmend_traceEncoder_push(e, &r.bytes[at++], 1, &used, &made);
            EXPECT_EQ(result, 2);
            EXPECT_EQ(at, r.bytes.size());
            EXPECT_TRUE(out == code);
            // zlib's lazy and greedy levels with their own hash are predicted whole.
            if (s.level >= 1 && s.strategy == Z_DEFAULT_STRATEGY && s.windowBits == 15 && s.memLevel >= 8 &&
                s.flushAt == 0 && data.size() > 1000) {
                EXPECT_LE(r.corrections * 1000, r.tokens) << r.corrections << " of " << r.tokens;
                EXPECT_EQ(r.explicitHeaders, 0u);
            }
        }
    }
}

// A stream of a few megabytes has its misses found by runs of blocks apart
// (lazy matchers) or in one go (greedy): either way the record re-encodes
// the stream as a patcher does, whole, and a stored stretch in the middle
// (random bytes) does not throw the matcher off.
TEST(DeflateTrace, LargeStreamsAreRebuiltAndPredictedWhole) {
    Bytes data = ztest::textBytes(1500000, 11);
    const Bytes noise = ztest::randomBytes(100000, 12), tail = ztest::textBytes(1500000, 13);
    data.insert(data.end(), noise.begin(), noise.end());
    data.insert(data.end(), tail.begin(), tail.end());
    for (int level : {6, 9, 2}) {
        SCOPED_TRACE("level " + std::to_string(level));
        const Bytes code = deflateWith(data, {level, 15, 8, Z_DEFAULT_STRATEGY, 0, 0});
        zelta_private::TTraceRecord r;
        ASSERT_TRUE(zelta_private::trace_record(code.data(), code.size(), data.data(), data.size(), nullptr, r));
        EXPECT_LE(r.corrections * 1000, r.tokens) << r.corrections << " of " << r.tokens;
    }
}

// The old view's traces of a large stream by a lazy matcher are made in runs
// of blocks on the diff side and whole by the patcher: the same bytes.
TEST(DeflateTrace, OldViewTracesInRunsOfBlocksAreTheWholeStreamsTraces) {
    Bytes data = ztest::textBytes(1500000, 21);
    const Bytes noise = ztest::randomBytes(100000, 22), tail = ztest::textBytes(1500000, 23);
    data.insert(data.end(), noise.begin(), noise.end());
    data.insert(data.end(), tail.begin(), tail.end());
    // Flushes make the matcher miss what follows each of them.
    const Bytes code = deflateWith(data, {6, 15, 8, Z_DEFAULT_STRATEGY, 70000, Z_FULL_FLUSH});
    Bytes gz = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    gz.insert(gz.end(), code.begin(), code.end());
    const uLong crc = crc32(0, data.data(), (uInt)data.size());
    for (int i = 0; i < 4; i++) gz.push_back((unsigned char)(crc >> (8 * i)));
    for (int i = 0; i < 4; i++) gz.push_back((unsigned char)(data.size() >> (8 * i)));
    const zmend_TDeflateMatcher& m = zelta_private::deflate_matchers()[1];  // level 9's
    ASSERT_EQ(m.kind, (unsigned)zmend_kMatcherLazy);
    Bytes view;
    uint64_t traceSize = 0;
    zelta_private::archive_view_traced(gz.data(), gz.size(), m, view, &traceSize);
    ASSERT_EQ(view.size(), 10 + data.size() + 8 + traceSize);
    zmend_TStreamInput in;
    mem_as_hStreamInput(&in, gz.data(), gz.data() + gz.size());
    std::vector<uint32_t> mem(zmend_deflateMatcher_memory(m.hashBits) / 4);
    Bytes whole(data.size());
    size_t n = 0;
    ASSERT_TRUE(zmend_deflateViewTrace(&in, 10, 10 + code.size(), data.data(), data.size(), &m, mem.data(), nullptr,
                                       whole.data(), whole.size(), &n));
    whole.resize(n);
    EXPECT_GT(n, 1000u);
    EXPECT_TRUE(Bytes(view.end() - (ptrdiff_t)traceSize, view.end()) == whole);
}

TEST(DeflateTrace, StreamsThatDoNotInflateToTheDataAreNotTraced) {
    const Bytes data = ztest::textBytes(30000, 11);
    const Bytes code = deflateWith(data, {6, 15, 8, Z_DEFAULT_STRATEGY, 0, 0});
    zelta_private::TTraceRecord r;
    Bytes longer = code;
    longer.push_back(0);
    Bytes other = data;
    other[12345] ^= 1;
    const struct {
        const char* what;
        Bytes code, data;
    } cases[] = {
        {"cut short", Bytes(code.begin(), code.end() - 3), data},
        {"a byte after its end", longer, data},
        {"other data", code, other},
        {"less data", code, Bytes(data.begin(), data.end() - 1)},
        {"no stream", Bytes{0xff, 0xff}, Bytes()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(zelta_private::trace_record(c.code.data(), c.code.size(), c.data.data(), c.data.size(), nullptr, r));
    }
}

TEST(DeflateTrace, DamagedAndHostileRecordsAreRefused) {
    const Bytes data = ztest::textBytes(20000, 12);
    // Explicit headers and recorded tokens: a stream no zlib setting predicts whole.
    Bytes code = deflateWith(data, {6, 15, 8, Z_DEFAULT_STRATEGY, 7000, Z_FULL_FLUSH});
    zelta_private::TTraceRecord r;
    ASSERT_TRUE(zelta_private::trace_record(code.data(), code.size(), data.data(), data.size(), nullptr, r));
    const zmend_TTraceLimits limits = limitsOf(r);
    Bytes out;
    ASSERT_TRUE(zelta_private::run_trace_record(r.bytes.data(), r.bytes.size(), limits, out, code.size()));
    EXPECT_TRUE(out == code);
    // Cut anywhere: never complete.
    for (size_t n = 1; n < r.bytes.size(); n += 97)
        EXPECT_FALSE(zelta_private::run_trace_record(r.bytes.data(), n, limits, out, code.size())) << n;
    // Any byte changed in the trace's integers: refused or another stream,
    // within the limits either way (the sanitizers watch the rest).
    for (size_t at = 1; at < 40 && at < r.bytes.size(); at++) {
        for (unsigned char flip : {0x01, 0x80, 0xff}) {
            Bytes bad = r.bytes;
            bad[at] ^= flip;
            if (zelta_private::run_trace_record(bad.data(), bad.size(), limits, out, code.size())) {
                EXPECT_LE(out.size(), code.size());
            }
        }
    }
    // Limits below what the record needs, and an output shorter than the stream.
    zmend_TTraceLimits fewer = limits;
    fewer.maxTokens = limits.maxTokens - 1;
    EXPECT_FALSE(zelta_private::run_trace_record(r.bytes.data(), r.bytes.size(), fewer, out, code.size()));
    EXPECT_FALSE(zelta_private::run_trace_record(r.bytes.data(), r.bytes.size(), limits, out, code.size() - 1));
    // Records made by hand: a fixed block of 6 bytes, no matcher, one recorded
    // match of 3 at distance 3 after three literals; its code names the
    // distance (above 512; above 256 in the first form), or with `nearest`
    // leaves the distance to the matcher's chain.
    struct TForm {
        const char* name;
        zmend_TTraceLimits limits;
        unsigned explicitBase;
    };
    for (const TForm& form : {TForm{"first form", {16, 16, 8, 1}, 257}, TForm{"nearest codes", {16, 16, 8, 0}, 513}}) {
        SCOPED_TRACE(form.name);
        const zmend_TTraceLimits& small = form.limits;
        auto record = [&](const std::string& bytes, unsigned skip, unsigned len, unsigned dist, uint64_t codeSize,
                          std::vector<unsigned> matcher = std::vector<unsigned>(8, 0), bool nearest = false) {
            Bytes b;
            auto put = [&](uint64_t v) { zelta_private::packUInt(b, v); };
            put(zmend_kArchiveRecordTrace);
            put(bytes.size());
            put(codeSize);
            for (unsigned v : matcher) put(v);
            put(1 | (zmend_kTraceFixed << 1));
            put(bytes.size());
            // recorded tokens: the literals before the last three bytes, then the match
            put(bytes.size() - 2);
            for (size_t i = 0; i + 3 < bytes.size(); i++) put(0), put(0);
            put(skip);
            put(nearest ? len + 254 : (dist - 1) * 256 + (len - 3) + form.explicitBase);
            b.insert(b.end(), bytes.begin(), bytes.end());
            put(0);
            return b;
        };
        // 3 bits of block head, three 8-bit literals, a 7-bit length, a 5-bit distance, a 7-bit end: 6 bytes.
        Bytes good = record("abcabc", 0, 3, 3, 6);
        ASSERT_TRUE(zelta_private::run_trace_record(good.data(), good.size(), small, out, 64));
        Bytes inflated(6);
        uLongf inflatedSize = 6;
        z_stream z;
        memset(&z, 0, sizeof(z));
        ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
        z.next_in = out.data();
        z.avail_in = (uInt)out.size();
        z.next_out = inflated.data();
        z.avail_out = (uInt)inflatedSize;
        EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
        inflateEnd(&z);
        EXPECT_TRUE(inflated == Bytes({'a', 'b', 'c', 'a', 'b', 'c'}));
        // The same with a lazy matcher of the longest chain: its predictions give way to the recorded tokens.
        const std::vector<unsigned> lazyMatcher = {1, 8, 0, 4, 4, 16, 4096, 0};
        const Bytes lazy = record("abcabc", 0, 3, 3, out.size(), lazyMatcher);
        Bytes again;
        ASSERT_TRUE(zelta_private::run_trace_record(lazy.data(), lazy.size(), small, again, 64));
        EXPECT_TRUE(again == out);
        // The nearest source of 3 bytes is the one at distance 3, found on the
        // chain (position 0 is never a source).
        const Bytes nearest = record("xabcabc", 0, 3, 0, out.size() + 1, lazyMatcher, true);
        const Bytes named = record("xabcabc", 0, 3, 3, out.size() + 1, lazyMatcher);
        Bytes fromNamed;
        ASSERT_TRUE(zelta_private::run_trace_record(named.data(), named.size(), small, fromNamed, 64));
        EXPECT_EQ(zelta_private::run_trace_record(nearest.data(), nearest.size(), small, again, 64),
                  !small.explicitDistances);
        if (!small.explicitDistances) {
            EXPECT_TRUE(again == fromNamed);
        }
        const struct {
            const char* what;
            Bytes record;
        } bad[] = {
            {"a match that does not reproduce the data", record("abcabd", 0, 3, 3, out.size())},
            {"a match before the stream's start", record("abcabc", 0, 3, 4, out.size())},
            {"a match past the block's end", record("abcabc", 0, 4, 3, out.size())},
            {"a correction left when the block ends", record("abcabc", 1, 3, 3, out.size())},
            {"a longer stream than recorded", record("abcabc", 0, 3, 3, out.size() + 1)},
            // kind, hash bits, hash4, good, lazy, nice, chain, tooFar
            {"a chain longer than any encoder's", record("abcabc", 0, 3, 3, out.size(), {1, 8, 0, 4, 4, 16, 4097, 0})},
            {"more hash bits than the limits", record("abcabc", 0, 3, 3, out.size(), {1, 9, 0, 4, 4, 16, 4096, 0})},
            {"an unknown matcher", record("abcabc", 0, 3, 3, out.size(), {3, 8, 0, 4, 4, 16, 4096, 0})},
            {"a nearest source without a matcher", record("abcabc", 0, 3, 0, out.size(), std::vector<unsigned>(8, 0), true)},
            {"a nearest source that is not there", record("xabcabd", 0, 3, 0, out.size() + 1, lazyMatcher, true)},
            {"a nearest source at position 0", record("abcabc", 0, 3, 0, out.size(), lazyMatcher, true)},
        };
        for (const auto& c : bad) {
            SCOPED_TRACE(c.what);
            EXPECT_FALSE(zelta_private::run_trace_record(c.record.data(), c.record.size(), small, out, 64));
        }
    }
}
