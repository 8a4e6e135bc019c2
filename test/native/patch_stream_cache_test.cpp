// Buffered reader and writer of the patchers, the byte additions, RLE-0 code.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include "patch/patch_private.h"
#include "support/single_diff_builder.h"
#include "support/support.h"

using namespace ztest;

namespace {

// Checks the buffered reader and writer, the byte addition and the RLE-0 decoder against plain
// models: a byte loop or a slice of the source. Reader and Writer each hold a stream, its buffer
// and the cache set up over both; the cache is given their addresses, so the object has to stay
// where it was built. Small buffers make requests cross buffer ends. Written output is compared
// only after a flush, since bytes may still wait in the buffer.
struct Reader {
    Reader(const Bytes& data, size_t cacheSize, uint64_t begin = 0, uint64_t end = ~(uint64_t)0)
        : src(data), buf(cacheSize) {
        _TStreamCacheClip_init(&clip, &src, begin, std::min<uint64_t>(end, data.size()), buf.data(), buf.size());
    }
    RecordingInput src;
    Bytes buf;
    TStreamCacheClip clip;
};

}  // namespace

TEST(AddBytes, MatchesByteByByteForAllLengthsAndAlignments) {
    const Bytes a = randomBytes(300, 1), b = randomBytes(300, 2);
    // The lengths lie on and beside 8, 64 and 128, where a block-wise addition would change its
    // path. The source starts at offset 2 and the target at 0, 1 or 3, so the two offsets never
    // match.
    for (size_t len : {0, 1, 7, 8, 9, 63, 64, 65, 127, 128, 200, 256}) {
        for (size_t off : {0, 1, 3}) {
            Bytes dst(a.begin(), a.begin() + len + off), expect = dst;
            for (size_t i = 0; i < len; ++i) expect[off + i] = (unsigned char)(expect[off + i] + b[i + 2]);
            _zmend_addBytes(dst.data() + off, b.data() + 2, len);
            EXPECT_EQ(dst, expect) << "len " << len << " off " << off;
        }
    }
}

TEST(AddBytes, OverlappingRangesKeepByteOrder) {
    // dst[i] += src[i] in order, where src lags dst: each sum feeds the next.
    for (ptrdiff_t shift : {-1, 1, 5}) {
        // With shift -1 the byte at 64 + i takes the new value at 63 + i, so 1, 2, 3 from index 63
        // on become 1, 3, 6. With shift 1 or 5 the source bytes are still unchanged when they are
        // read.
        Bytes mem = randomBytes(256, 3), expect = mem;
        unsigned char* base = mem.data() + 64;
        for (size_t i = 0; i < 100; ++i) expect[64 + i] = (unsigned char)(expect[64 + i] + expect[64 + shift + i]);
        _zmend_addBytes(base, base + shift, 100);
        EXPECT_EQ(mem, expect) << "shift " << shift;
    }
}

TEST(StreamCacheClip, PackedIntegersAtTheLimits) {
    struct Case {
        Bytes code;
        uint64_t end;  // readable range
        bool ok;
        uint64_t value;
    };
    // Each byte carries seven bits, highest group first, and a set top bit says that another byte
    // follows. 0x80 therefore adds only zeros: ten of them before 0x05 still read as 5, eleven are
    // refused.
    Bytes eleven(10, 0x80), twelve(11, 0x80);
    eleven.push_back(0x05);
    twelve.push_back(0x05);
    const Case cases[] = {
        {{0x05}, 1, true, 5},
        {{0x80, 0x80, 0x05}, 3, true, 5},
        {eleven, 11, true, 5},
        {twelve, 12, false, 0},
        {{0x81, 0x82, 0x03, 0x00}, 2, false, 0},  // third byte lies outside the range
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 10, false, 0},  // above 2^64 - 1
        {{0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 10, true, ~(uint64_t)0},
        {{}, 0, false, 0},
    };
    // A ten-byte code holds 70 bits. Starting with 0x81 leaves 1 + 9 * 7 = 64 one bits, the
    // largest value; starting with 0xFF sets all 70 and overflows.
    for (const Case& c : cases) {
        Reader r(c.code, 64, 0, c.end);
        zmend_StreamPos_t v = 0;
        EXPECT_EQ((bool)_TStreamCacheClip_unpackUInt(&r.clip, &v), c.ok) << testing::PrintToString(c.code);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
    Bytes tagged;
    putTaggedUInt(tagged, 1000, 1, 1);
    // The one-bit tag must not show in the value, and the finished clip proves that no byte of the
    // code is left over.
    Reader r(tagged, 64);
    zmend_StreamPos_t v = 0;
    ASSERT_TRUE(_TStreamCacheClip_unpackUIntWithTag(&r.clip, &v, 1));
    EXPECT_EQ(v, 1000u);
    EXPECT_TRUE(_TStreamCacheClip_isFinish(&r.clip));
}

TEST(StreamCacheClip, ReadDataToGoesDirectFromHalfTheBuffer) {
    const Bytes data = randomBytes(1000, 4);
    // Half of the 64-byte buffer is 32: a request for 31 fills the buffer first, one for 32 skips
    // it.
    for (size_t len : {31, 32}) {
        Reader r(data, 64);
        Bytes got(len);
        ASSERT_TRUE(_TStreamCacheClip_readDataTo(&r.clip, got.data(), got.data() + len));
        EXPECT_EQ(got, Bytes(data.begin(), data.begin() + len));
        ASSERT_EQ(r.src.reads.size(), 1u);
        // Direct: exactly the request; buffered: a whole buffer.
        EXPECT_EQ(r.src.reads[0].second, len == 32 ? 32u : 64u);
    }
}

TEST(StreamCacheClip, MixedOperationsDeliverTheRangeInOrder) {
    const Bytes data = randomBytes(20000, 5);
    for (size_t cacheSize : {16, 100, 4096}) {
        Reader r(data, cacheSize, 7, 19000);
        Rng rng(cacheSize);
        Bytes got;
        while (!_TStreamCacheClip_isFinish(&r.clip)) {
            const uint64_t left = _TStreamCacheClip_leaveSize(&r.clip);
            // want is at least 1, so the loop always moves on, and it can reach three buffers, so
            // one request may span several refills.
            const size_t want = std::min<uint64_t>(left, 1 + rng.below(3 * (uint32_t)cacheSize));
            switch (rng.below(3)) {
                case 0: {
                    Bytes part(want);
                    ASSERT_TRUE(_TStreamCacheClip_readDataTo(&r.clip, part.data(), part.data() + want));
                    got.insert(got.end(), part.begin(), part.end());
                    break;
                }
                case 1: {
                    const size_t n = std::min(want, cacheSize);
                    Bytes part(n, 1), expect(n);
                    ASSERT_TRUE(_TStreamCacheClip_addDataTo(&r.clip, part.data(), n));
                    // part began as all ones, so taking 1 away gives the source bytes; a call that
                    // overwrote instead of adding would leave them one too low.
                    for (size_t i = 0; i < n; ++i) part[i] = (unsigned char)(part[i] - 1);
                    got.insert(got.end(), part.begin(), part.end());
                    break;
                }
                default:
                    ASSERT_TRUE(_TStreamCacheClip_skipData(&r.clip, want));
                    // A skip delivers no bytes, so the model's own are put in; a skip of the wrong
                    // length shows up in later reads.
                    got.insert(got.end(), data.begin() + 7 + got.size(), data.begin() + 7 + got.size() + want);
            }
        }
        EXPECT_EQ(got, Bytes(data.begin() + 7, data.begin() + 19000)) << "cache " << cacheSize;
        Bytes one(1);
        EXPECT_FALSE(_TStreamCacheClip_readDataTo(&r.clip, one.data(), one.data() + 1));
        EXPECT_FALSE(_TStreamCacheClip_skipData(&r.clip, 1));
    }
}

TEST(StreamCacheClip, ReadErrorsAndShortRangesFail) {
    const Bytes data = randomBytes(500, 6);
    Reader failing(data, 64);
    failing.src.failFrom = 100;
    Bytes got(200);
    EXPECT_FALSE(_TStreamCacheClip_readDataTo(&failing.clip, got.data(), got.data() + 200));
    // The source has 500 bytes, so the limit of 10 has to come from the range. 40 is past half the
    // buffer, which tests the direct read as well.
    Reader shortRange(data, 64, 0, 10);
    EXPECT_FALSE(_TStreamCacheClip_addDataTo(&shortRange.clip, got.data(), 11));
    EXPECT_FALSE(_TStreamCacheClip_readDataTo(&shortRange.clip, got.data(), got.data() + 40));
}

TEST(StreamCacheClip, StringsEndWithinMaxLen) {
    const std::string text = "abc&rest";
    const Bytes data(text.begin(), text.end());
    struct Case {
        size_t maxLen;
        bool ok;
    } cases[] = {{4, true}, {3, false}, {100, true}};
    // maxLen counts the end character too: "abc&" needs 4, so 3 fails. On success that character
    // is consumed but not stored, which leaves the 4 bytes of "rest".
    for (const Case& c : cases) {
        Reader r(data, 64);
        char out[128];
        EXPECT_EQ((bool)_TStreamCacheClip_readStr_end(&r.clip, '&', out, c.maxLen), c.ok) << c.maxLen;
        if (c.ok) {
            EXPECT_STREQ(out, "abc");
            EXPECT_EQ(_TStreamCacheClip_leaveSize(&r.clip), 4u);
        }
    }
    Reader r(data, 64);
    char out[128];
    EXPECT_FALSE(_TStreamCacheClip_readStr_end(&r.clip, '#', out, 100));
}

namespace {

// An output cache over a byte array whose size is the most that can be written. A cache size of 0
// passes a null buffer; readBack false removes read_writed, so the stream cannot give back flushed
// output.
struct Writer {
    Writer(size_t size, size_t cacheSize, bool readBack = true) : data(size), buf(cacheSize) {
        stream = outputOf(data);
        if (!readBack) stream.read_writed = nullptr;
        _TOutStreamCache_init(&out, &stream, 0, cacheSize ? buf.data() : nullptr, cacheSize);
    }
    Bytes data;
    Bytes buf;
    zmend_TStreamOutput stream;
    TOutStreamCache out;
};

zmend_BOOL refuseWrite(const zmend_TStreamOutput*, zmend_StreamPos_t, const unsigned char*, const unsigned char*) {
    ADD_FAILURE() << "no write expected";
    return 0;
}

}  // namespace

TEST(OutStreamCache, WritesOfAnySizeLandInOrder) {
    const Bytes src = randomBytes(5000, 7);
    for (size_t cacheSize : {0, 1, 64, 4096}) {
        Writer w(src.size(), cacheSize);
        Rng rng(cacheSize + 1);
        size_t pos = 0;
        while (pos < src.size()) {
            // below(300) can give 0, so empty writes may be mixed in; they leave pos where it is.
            const size_t n = std::min<size_t>(src.size() - pos, rng.below(300));
            ASSERT_TRUE(_TOutStreamCache_write(&w.out, src.data() + pos, n));
            pos += n;
        }
        ASSERT_TRUE(_TOutStreamCache_flush(&w.out));
        EXPECT_EQ(w.data, src) << "cache " << cacheSize;
        EXPECT_EQ(_TOutStreamCache_writedSize(&w.out), src.size());
        // The destination is full: one more byte is refused.
        ASSERT_TRUE(_TOutStreamCache_write(&w.out, src.data(), 1) == 0 || !_TOutStreamCache_flush(&w.out));
    }
}

TEST(OutStreamCache, EmptyWriteTouchesNothing) {
    Bytes data(4);
    zmend_TStreamOutput s = outputOf(data);
    s.write = refuseWrite;
    TOutStreamCache out;
    _TOutStreamCache_init(&out, &s, 0, nullptr, 0);
    EXPECT_TRUE(_TOutStreamCache_write(&out, data.data(), 0));
    EXPECT_TRUE(_TOutStreamCache_flush(&out));
}

TEST(OutStreamCache, FillAndCopyFromStream) {
    const Bytes src = randomBytes(300, 8);
    zmend_TStreamInput in = inputOf(src);
    Writer w(10 + 150 + 100, 64);
    ASSERT_TRUE(_TOutStreamCache_fill(&w.out, 0xAB, 10));
    ASSERT_TRUE(_TOutStreamCache_copyFromStream(&w.out, &in, 100, 150));
    ASSERT_TRUE(_TOutStreamCache_fill(&w.out, 0, 100));
    ASSERT_TRUE(_TOutStreamCache_flush(&w.out));
    Bytes expect(260, 0);
    std::fill(expect.begin(), expect.begin() + 10, 0xAB);
    std::copy(src.begin() + 100, src.begin() + 250, expect.begin() + 10);
    EXPECT_EQ(w.data, expect);
    Writer w2(10, 64);
    // 295 + 10 goes past the 300 source bytes, while w2 has room for all 10, so the source sets
    // the limit.
    EXPECT_FALSE(_TOutStreamCache_copyFromStream(&w2.out, &in, 295, 10));
}

TEST(OutStreamCache, CopyFromSelfRepeatsEarlierOutput) {
    {
        Writer w(6, 16);
        ASSERT_TRUE(_TOutStreamCache_write(&w.out, (const unsigned char*)"a", 1));
        // Only one byte is written so far: distance 0 names no earlier byte and distance 2 lies
        // before the start. A refused copy must add nothing, or the result would not fit in six
        // bytes.
        EXPECT_FALSE(_TOutStreamCache_copyFromSelf(&w.out, 0, 5));
        EXPECT_FALSE(_TOutStreamCache_copyFromSelf(&w.out, 2, 1));
        ASSERT_TRUE(_TOutStreamCache_copyFromSelf(&w.out, 1, 5));
        ASSERT_TRUE(_TOutStreamCache_flush(&w.out));
        EXPECT_EQ(std::string(w.data.begin(), w.data.end()), "aaaaaa");
    }
    // Long copies with a small buffer read flushed bytes back, as LZ77 matches do.
    const Bytes seed = randomBytes(100, 9);
    // Distances lie below and above the 16-byte buffer. The first three cases are longer than
    // their distance and so read their own output; {100, 100} reaches back to the very first byte.
    struct Case {
        uint64_t ahead, len;
    } cases[] = {{1, 300}, {3, 200}, {40, 500}, {100, 100}, {90, 33}};
    for (const Case& c : cases) {
        Bytes expect = seed;
        for (uint64_t i = 0; i < c.len; ++i) expect.push_back(expect[expect.size() - c.ahead]);
        Writer w(expect.size(), 16);
        ASSERT_TRUE(_TOutStreamCache_write(&w.out, seed.data(), seed.size()));
        ASSERT_TRUE(_TOutStreamCache_copyFromSelf(&w.out, c.ahead, c.len));
        ASSERT_TRUE(_TOutStreamCache_flush(&w.out));
        EXPECT_EQ(w.data, expect) << c.ahead << "/" << c.len;
    }
    // Both bytes would fit in the 16-byte buffer, yet the copy is refused because the stream has
    // no read_writed.
    Writer writeOnly(10, 16, false);
    ASSERT_TRUE(_TOutStreamCache_write(&writeOnly.out, seed.data(), 2));
    EXPECT_FALSE(_TOutStreamCache_copyFromSelf(&writeOnly.out, 1, 1));
}

TEST(OutStreamCache, CopyFromClipMovesBytesAcrossBuffers) {
    const Bytes src = randomBytes(1000, 10);
    Reader r(src, 50);
    Writer w(900, 64);
    ASSERT_TRUE(_TOutStreamCache_copyFromClip(&w.out, &r.clip, 900));
    ASSERT_TRUE(_TOutStreamCache_flush(&w.out));
    EXPECT_EQ(w.data, Bytes(src.begin(), src.begin() + 900));
    // Only 100 of the 1000 source bytes are left, one fewer than asked for.
    EXPECT_FALSE(_TOutStreamCache_copyFromClip(&w.out, &r.clip, 101));
}

TEST(Rle0Decoder, RunsApplyAcrossChunks) {
    Bytes diffs(300, 0);
    // Neither run contains a zero: i * 7 + 1 wraps to 25 up to 53, and i | 1 is odd.
    for (size_t i = 40; i < 45; ++i) diffs[i] = (unsigned char)(i * 7 + 1);
    for (size_t i = 200; i < 290; ++i) diffs[i] = (unsigned char)(i | 1);
    const Bytes code = rle0Code(diffs);
    const Bytes old = randomBytes(300, 11);
    // The decoder has to keep the rest of a run between calls. With chunks of 7, the raw run from
    // 40 to 44 starts in the chunk 35 to 41 and ends in the next.
    for (size_t chunk : {1, 7, 64, 300}) {
        TRle0Decoder d;
        _rle0_decoder_reset(&d, code.data(), code.data() + code.size());
        Bytes data = old;
        for (size_t pos = 0; pos < data.size(); pos += chunk)
            ASSERT_TRUE(_rle0_decoder_add(&d, data.data() + pos, std::min(chunk, data.size() - pos)));
        for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], (unsigned char)(old[i] + diffs[i])) << i;
    }
}

TEST(Rle0Decoder, BadCodeFails) {
    struct Case {
        const char* name;
        Bytes code;
        size_t len;
        bool ok;
    } cases[] = {
        {"zero run then exhausted", {0x02}, 3, false},
        {"raw run longer than the code left", {0x00, 0x05, 1, 2}, 2, false},
        {"empty code", {}, 1, false},
        {"zero run of 0 starts a raw run", {0x00, 0x02, 9, 9}, 2, true},
        {"left-over code is ignored", {0x01, 0x01, 9, 0x7F}, 2, true},
        {"zero run past the data is ignored", {0x70}, 5, true},
    };
    // A zero run length comes first, then a raw run length with its bytes. {0x02} covers two of
    // three bytes and runs dry. {0x00, 0x05, 1, 2} fails although only two bytes are wanted,
    // because the raw run claims five. {0x70} stands for 112 zeros, of which five are used.
    for (const Case& c : cases) {
        TRle0Decoder d;
        _rle0_decoder_reset(&d, c.code.data(), c.code.data() + c.code.size());
        Bytes data(c.len, 0);
        EXPECT_EQ((bool)_rle0_decoder_add(&d, data.data(), data.size()), c.ok) << c.name;
    }
}
