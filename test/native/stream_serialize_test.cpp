// The diff output stream: packed integers and slots, sections kept
// compressed only when strictly smaller, the compressor's output adapter,
// range views with and without a decompressor, whole-stream compression.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "diff/stream_serialize.h"
#include "encode/compress_plugin_demo.h"
#include "decode/decompress_plugin_demo.h"
#include "diff/vector_stream.h"
#include "support/support.h"

using namespace zelta_private;
using ztest::Bytes;

namespace {

// Requires the whole message to match, not just a part of it. Only std::runtime_error and types
// derived from it are caught; another exception leaves the macro and fails the test. The do/while
// wrapper makes it a single statement.
#define EXPECT_THROW_TEXT(stmt, text)                                  \
    do {                                                               \
        try {                                                          \
            stmt;                                                      \
            ADD_FAILURE() << "no exception, expected: " << (text);     \
        } catch (const std::runtime_error& e) {                        \
            EXPECT_STREQ(e.what(), (text));                            \
        }                                                              \
    } while (0)

// Reads strictly forward from 0 in pieces of at most 4096 bytes, which suits streams that cannot
// seek. 5000 bytes take two reads, 4096 and 904; an empty stream takes none.
Bytes readAll(const zmend_TStreamInput* in) {
    Bytes b((size_t)in->streamSize);
    for (size_t pos = 0; pos < b.size(); pos += 4096) {
        const size_t n = std::min((size_t)4096, b.size() - pos);
        if (!in->read(in, pos, b.data() + pos, b.data() + pos + n)) throw std::runtime_error("read failed");
    }
    return b;
}

// A small run-length codec standing in for a real compressor: pairs of
// (count 1..255, byte). Writes its output in pieces of 7 bytes.
Bytes pairsEncode(const Bytes& src) {
    Bytes out;
    // The index moves by the run length at the bottom of the loop. A run of 300 equal bytes
    // becomes (255, b), (45, b), because the count has to fit in one byte.
    for (size_t i = 0; i < src.size();) {
        size_t n = 1;
        while (i + n < src.size() && src[i + n] == src[i] && n < 255) ++n;
        out.push_back((unsigned char)n);
        out.push_back(src[i]);
        i += n;
    }
    return out;
}

// Lets a test prove that the plug-in was not called at all. It is never reset here, so a test sets
// it to 0 before relying on it.
int g_compressCalls = 0;

// What each fake compressor writes and returns, given the input bytes.
struct FakeResult {
    // Kept apart from the returned size so that a fake can claim a size that differs from what it
    // wrote.
    Bytes written;
    zmend_StreamPos_t returned;
};
// The plug-in holds plain function pointers, which cannot carry state, so the behaviour is chosen
// through this global. Set it before each use of kFakePlugin: calling an empty std::function
// throws.
std::function<FakeResult(const Bytes&)> g_fake;

// Input without repeats doubles under the pairs codec, so 2 * n + 2 always has room for its
// output.
zmend_StreamPos_t fakeMaxCompressedSize(zmend_StreamPos_t n) { return 2 * n + 2; }
const char* fakeTypeName() { return "fake"; }

// Reads the whole input, asks g_fake what to do, writes those bytes in order and returns the size
// the fake claims. It returns 0 as soon as the output refuses a write.
zmend_StreamPos_t fakeCompress(const zelta_TCompress*, const zmend_TStreamOutput* out_code,
                               const zmend_TStreamInput* in_data) {
    ++g_compressCalls;
    const FakeResult r = g_fake(readAll(in_data));
    // Small pieces make the receiver handle many appends, so a limit can be crossed partway
    // through the output instead of in one big write.
    for (size_t pos = 0; pos < r.written.size(); pos += 7) {
        const size_t n = std::min((size_t)7, r.written.size() - pos);
        if (!out_code->write(out_code, pos, r.written.data() + pos, r.written.data() + pos + n)) return 0;
    }
    return r.returned;
}

const zelta_TCompress kFakePlugin = {fakeTypeName, fakeMaxCompressedSize, nullptr, fakeCompress, nullptr};

FakeResult pairs(const Bytes& in) {
    Bytes c = pairsEncode(in);
    return {c, c.size()};
}
FakeResult sameSize(const Bytes& in) { return {in, in.size()}; }
// The smallest possible gain, the counterpart of sameSize. The input must not be empty, since the
// end iterator is moved back by one.
FakeResult oneShorter(const Bytes& in) { return {Bytes(in.begin(), in.end() - 1), in.size() - 1}; }
// Writes 8 bytes more than the input but claims a size of 1. For 1000 bytes it writes 1008, so
// only a check on what was received, not on the returned size, can reject it.
FakeResult overLimitSmallSize(const Bytes& in) {
    Bytes c = in;
    c.resize(in.size() + 8, 0xEE);
    return {c, 1};
}
// Writes three bytes before it reports failure, so the caller has to overwrite output that is
// already in place.
FakeResult fails(const Bytes&) { return {Bytes{1, 2, 3}, 0}; }

// The pairs decoder as a decompress plug-in.
struct PairsHandle {
    // Borrowed, not owned: the code stream must outlive the handle.
    const zmend_TStreamInput* code;
    zmend_StreamPos_t pos, end;
    // Bytes still owed from the current pair. It survives between calls, so a run can be split
    // over two reads.
    unsigned int left;
    unsigned char byte;
};
// Goes up on each successful open and down on each close of a real handle, so 0 means that nothing
// leaked.
int g_openHandles = 0;
// Make the next open or close fail on demand. A test that sets one must clear it again, since they
// are shared by all tests.
bool g_failOpen = false, g_failClose = false;

zmend_BOOL pairsCanOpen(const char* t) { return std::string(t) == "fake"; }
zmend_TDecompressHandle pairsOpen(zmend_TDecompress*, zmend_StreamPos_t, const zmend_TStreamInput* code,
                                  zmend_StreamPos_t begin, zmend_StreamPos_t end) {
    // Fails before the counter is raised, so a refused open needs no matching close.
    if (g_failOpen) return nullptr;
    ++g_openHandles;
    return new PairsHandle{code, begin, end, 0, 0};
}
// The handle is freed and counted even when failure is reported. The caller must therefore drop it
// after a failed close and not close it again.
zmend_BOOL pairsClose(zmend_TDecompress*, zmend_TDecompressHandle h) {
    if (h) {
        --g_openHandles;
        delete (PairsHandle*)h;
    }
    return !g_failClose;
}
zmend_BOOL pairsDecompress(zmend_TDecompressHandle h, unsigned char* out, unsigned char* out_end) {
    PairsHandle* p = (PairsHandle*)h;
    while (out < out_end) {
        // Fetches the next pair only when the current run is used up. Given (5, b) and a request
        // for 3 bytes, 2 stay in left for the next call. The continue tests left again, so a pair
        // with count 0 is skipped and left does not wrap below zero.
        if (p->left == 0) {
            unsigned char pair[2];
            // Fewer than two bytes before the end cannot form a pair, so a request for more data
            // than the code holds fails.
            if (p->end - p->pos < 2 || !p->code->read(p->code, p->pos, pair, pair + 2)) return 0;
            p->pos += 2;
            p->left = pair[0];
            p->byte = pair[1];
            continue;
        }
        *out++ = p->byte;
        --p->left;
    }
    return 1;
}
zmend_TDecompress g_pairsDecompress = {pairsCanOpen, pairsOpen, pairsClose, pairsDecompress, nullptr, 0};

// Runs and some literal bytes: pairs halve it.
Bytes runData(size_t n) {
    Bytes b;
    ztest::Rng r(5);
    while (b.size() < n) b.insert(b.end(), 2 + r.below(6), (unsigned char)r.next());
    // The last run may overshoot, so it is cut to give exactly n bytes.
    b.resize(n);
    return b;
}

// A stream that must be read from its start to its end in order, and counts its passes.
struct SequentialStream : zmend_TStreamInput {
    // Keeps a pointer to itself and a reference to the data. It must not be copied, and the data
    // must outlive it.
    explicit SequentialStream(const Bytes& d) : data(d) {
        streamContext = this;
        streamSize = d.size();
        read = _read;
        reserved = nullptr;
    }
    const Bytes& data;
    zmend_StreamPos_t next = 0;
    int passes = 0;
    static zmend_BOOL _read(const zmend_TStreamInput* s, zmend_StreamPos_t pos, unsigned char* out,
                            unsigned char* out_end) {
        SequentialStream* self = (SequentialStream*)s->streamContext;
        // Position 0 is accepted at any time and starts a new pass. Any other position has to be
        // exactly where the last successful read ended.
        if (pos == 0) ++self->passes;
        else if (pos != self->next) return 0;
        const size_t n = (size_t)(out_end - out);
        if (pos + n > self->data.size()) return 0;
        std::copy(self->data.begin() + pos, self->data.begin() + pos + n, out);
        self->next = pos + n;
        return 1;
    }
};

}  // namespace

TEST(DiffStream, PushBackAndPackUIntAdvanceTheWritePosition) {
    Bytes v;
    TVectorAsStreamOutput out(v);
    TDiffStream diff(&out);
    const unsigned char abc[] = {'a', 'b', 'c'};
    diff.pushBack(abc, 3);
    diff.pushBack(abc, 0);
    // 300 is 2 * 128 + 44, so it is stored as 0x82, 0x2C: high group first, with the top bit set
    // on every byte but the last. With three letters and one byte for 0, the position ends at 6.
    diff.packUInt(300);
    diff.packUInt(0);
    EXPECT_EQ(diff.getWritePos(), 6u);
    EXPECT_EQ(v, Bytes({'a', 'b', 'c', 0x82, 0x2C, 0x00}));
}

TEST(DiffStream, WriteFailuresAreReportedAsPushBackErrors) {
    // Only four bytes fit. After packUInt(1) three are free, so five bytes, a number four bytes
    // wide and a raw copy of ten bytes all overrun, and all three report the same pushBack()
    // error.
    Bytes mem(4);
    zmend_TStreamOutput out = ztest::outputOf(mem);
    TDiffStream diff(&out);
    diff.packUInt(1);
    const unsigned char five[5] = {};
    EXPECT_THROW_TEXT(diff.pushBack(five, 5), "TDiffStream::pushBack() write stream error!");
    EXPECT_THROW_TEXT(diff._packUInt_limit(1, 4), "TDiffStream::pushBack() write stream error!");
    const Bytes big(10, 1);
    zmend_TStreamInput in = ztest::inputOf(big);
    EXPECT_THROW_TEXT(diff.pushStream(&in, nullptr, TPlaceholder()), "TDiffStream::pushBack() write stream error!");
}

// A number can be written wider than it needs: 5 in three bytes is 0x80, 0x80, 0x05, where the
// leading bytes carry zero bits and the continuation flag. The largest value has 64 bits, which is
// 9 * 7 + 1, so it needs ten bytes and its first one is 0x81.
TEST(DiffStream, PackUIntLimitPadsWithContinuationBytes) {
    const zmend_StreamPos_t kMax = ~(zmend_StreamPos_t)0;
    struct Case {
        zmend_StreamPos_t value;
        size_t width;
        Bytes code;
    } cases[] = {
        {5, 3, {0x80, 0x80, 0x05}},
        {300, 2, {0x82, 0x2C}},
        {0, 1, {0x00}},
        {127, 1, {0x7F}},
        {128, 2, {0x81, 0x00}},
        {kMax, 10, {0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {kMax, 11, {0x80, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {1, 11, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " in " + std::to_string(c.width));
        Bytes v;
        TVectorAsStreamOutput out(v);
        TDiffStream diff(&out);
        diff._packUInt_limit(c.value, c.width);
        EXPECT_EQ(v, c.code);
        EXPECT_EQ(diff.getWritePos(), c.width);
        const unsigned char* p = v.data();
        zmend_StreamPos_t back = 0;
        // The ordinary reader must accept padded numbers and stop exactly at their end, so slots
        // need no reader of their own.
        ASSERT_TRUE(zmend_unpackUInt(&p, v.data() + v.size(), &back));
        EXPECT_EQ(back, c.value);
        EXPECT_EQ(p, v.data() + v.size());
    }
    // One byte holds 7 bits and 128 needs 8; two bytes hold 14 and 1 << 14 needs 15; nine bytes
    // hold 63 and the largest value needs 64. Width 0 and widths above 11 are refused whatever the
    // value.
    struct Bad {
        zmend_StreamPos_t value;
        size_t width;
        const char* text;
    } bad[] = {
        {128, 1, "packUInt_fixSize() out_code too small error!"},
        {1u << 14, 2, "packUInt_fixSize() out_code too small error!"},
        {kMax, 9, "packUInt_fixSize() out_code too small error!"},
        {0, 0, "packUInt_fixSize() out_code size error!"},
        {0, 12, "check limitOutSize<=zmend_kMaxPackedUIntBytes error!"},
    };
    for (const Bad& b : bad) {
        Bytes v;
        TVectorAsStreamOutput out(v);
        TDiffStream diff(&out);
        EXPECT_THROW_TEXT(diff._packUInt_limit(b.value, b.width), b.text);
        // The checks come before the write, so a refused number leaves both the output and the
        // position untouched.
        EXPECT_TRUE(v.empty());
        EXPECT_EQ(diff.getWritePos(), 0u);
    }
}

TEST(DiffStream, SlotsAreFilledInAfterwards) {
    Bytes v;
    TVectorAsStreamOutput out(v);
    TDiffStream diff(&out);
    diff.packUInt(7);
    // The argument sets the width, not the final value: 300 needs two bytes, so the slot covers
    // positions 1 and 2. Whatever is filled in later must fit in that width.
    const TPlaceholder slot = diff.packUInt_reserve(300);
    EXPECT_EQ(slot.pos, 1u);
    EXPECT_EQ(slot.pos_end, 3u);
    diff.packUInt(9);
    // Goes back to fill the slot and then restores the write position. 5 is padded to 0x80, 0x05,
    // so the 9 that follows stays where it is.
    diff.packUInt_update(slot, 5);
    EXPECT_EQ(diff.getWritePos(), 4u);
    EXPECT_EQ(v, Bytes({0x07, 0x80, 0x05, 0x09}));
    EXPECT_THROW_TEXT(diff.packUInt_update(slot, 1u << 14), "packUInt_fixSize() out_code too small error!");
    EXPECT_EQ(diff.getWritePos(), 4u);  // kept when the update throws

    const unsigned char ab[] = {'a', 'b'};
    diff.stream_update(slot, ab);
    EXPECT_EQ(v, Bytes({0x07, 'a', 'b', 0x09}));
    EXPECT_EQ(diff.getWritePos(), 4u);
    // Only four bytes have been written, so a slot ending at 5 reaches past the output and is
    // refused.
    EXPECT_THROW_TEXT(diff.stream_update(TPlaceholder(3, 5), ab), "check pos.pos_end<=writePos error!");
    // the empty slot is one byte wide when reserved with 0
    const TPlaceholder one = diff.packUInt_reserve(0);
    EXPECT_EQ(one.pos_end - one.pos, 1u);
}

TEST(DiffStream, PushStreamKeepsTheCompressedFormOnlyWhenStrictlySmaller) {
    const Bytes runs = runData(1000);
    const Bytes random = ztest::randomBytes(300, 6);
    struct Case {
        const char* name;
        std::function<FakeResult(const Bytes&)> fake;  // null: no plug-in
        Bytes data;
        bool kept;
    } cases[] = {
        {"compresses", pairs, runs, true},
        {"expands", pairs, random, false},
        {"equal size", sameSize, runs, false},
        {"one byte smaller", oneShorter, runs, true},
        {"past the limit, small size returned", overLimitSmallSize, runs, false},
        {"fails", fails, runs, false},
        {"no plug-in", nullptr, runs, false},
        {"one byte", pairs, Bytes{9}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_fake = c.fake;
        Bytes v;
        TVectorAsStreamOutput out(v);
        TDiffStream diff(&out);
        // This marker and the 0x66 after the section frame it, so a section that starts or ends in
        // the wrong place shows up in the comparison.
        diff.packUInt(0x55);
        // A kept form is strictly smaller than the data, so a slot wide enough for the data size
        // can hold its size as well.
        const TPlaceholder slot = diff.packUInt_reserve(c.fake ? c.data.size() : 0);
        zmend_TStreamInput in = ztest::inputOf(c.data);
        const zmend_StreamPos_t r = diff.pushStream(&in, c.fake ? &kFakePlugin : nullptr, slot);
        diff.packUInt(0x66);

        const Bytes code = c.fake ? c.fake(c.data).written : Bytes();
        Bytes expect = {0x55};
        Bytes slotBytes;
        {
            TVectorAsStreamOutput so(slotBytes);
            TDiffStream s(&so);
            // The slot gets the compressed size, or 0 when the section is stored raw, in either
            // case padded to the reserved width.
            s._packUInt_limit(c.kept ? code.size() : 0, (size_t)(slot.pos_end - slot.pos));
        }
        expect.insert(expect.end(), slotBytes.begin(), slotBytes.end());
        const Bytes& body = c.kept ? code : c.data;
        expect.insert(expect.end(), body.begin(), body.end());
        expect.push_back(0x66);
        EXPECT_EQ(r, c.kept ? code.size() : c.data.size());
        EXPECT_EQ(v, expect);
        // Holds also when a rejected compressor has already written part of its output: the raw
        // copy replaces those bytes and the position counts only what was kept.
        EXPECT_EQ(diff.getWritePos(), expect.size());
    }
}

TEST(DiffStream, PushStreamOfAnEmptyStreamAttemptsNothing) {
    g_fake = pairs;
    g_compressCalls = 0;
    Bytes v;
    TVectorAsStreamOutput out(v);
    TDiffStream diff(&out);
    const TPlaceholder slot = diff.packUInt_reserve(0);
    const Bytes empty;
    zmend_TStreamInput in = ztest::inputOf(empty);
    EXPECT_EQ(diff.pushStream(&in, &kFakePlugin, slot), 0u);
    EXPECT_EQ(g_compressCalls, 0);
    EXPECT_EQ(v, Bytes({0x00}));
    EXPECT_EQ(diff.getWritePos(), 1u);
    // without a slot nothing is filled in
    diff.packUInt(3);
    const Bytes one{1, 1};
    zmend_TStreamInput in1 = ztest::inputOf(one);
    // The pairs form of {1, 1} is {2, 1}, also two bytes. That is no gain, so the raw bytes are
    // stored, and the comparison below can tell the two apart.
    EXPECT_EQ(diff.pushStream(&in1, &kFakePlugin, TPlaceholder()), 2u);
    EXPECT_EQ(v, Bytes({0x00, 0x03, 1, 1}));
}

// With the fourth argument set, compressed output is kept even when it is larger than the input,
// and an unusable result throws instead of falling back to a raw copy.
TEST(DiffStream, PushStreamMustCompress) {
    const Bytes random = ztest::randomBytes(200, 7);
    zmend_TStreamInput in = ztest::inputOf(random);
    {
        g_fake = pairs;  // larger than the input, still within maxCompressedSize
        Bytes v;
        TVectorAsStreamOutput out(v);
        TDiffStream diff(&out);
        // The result may exceed the input size here, so the slot is sized for the upper bound: 2 *
        // 200 + 2 = 402, which takes two bytes. The comparison below skips those two.
        const TPlaceholder slot = diff.packUInt_reserve(kFakePlugin.maxCompressedSize(random.size()));
        const Bytes code = pairsEncode(random);
        EXPECT_EQ(diff.pushStream(&in, &kFakePlugin, slot, true), code.size());
        EXPECT_EQ(Bytes(v.begin() + 2, v.end()), code);
    }
    for (auto fake : {fails, overLimitSmallSize}) {
        // One fake returns 0 and the other claims success with size 1. With the extra bytes they
        // write 1003 and 1208 bytes against a bound of 402, and both must end in the same error.
        g_fake = [&](const Bytes& b) {
            FakeResult r = fake(b);
            r.written.resize(r.written.size() + 1000);  // past maxCompressedSize + 1 too
            return r;
        };
        Bytes v;
        TVectorAsStreamOutput out(v);
        TDiffStream diff(&out);
        EXPECT_THROW_TEXT(diff.pushStream(&in, &kFakePlugin, TPlaceholder(), true),
                          "TDiffStream::pushStream() compress failed: maxCompressedSize() too small or "
                          "compressPlugin returned 0 (must compress).");
    }
}

TEST(DiffStream, CancelSizeDropsThePrecedingBytesWhenStoredRaw) {
    const Bytes runs = runData(100);
    zmend_TStreamInput in = ztest::inputOf(runs);
    const unsigned char head[] = {'H', 'E', 'A', 'D'};
    for (bool compressible : {false, true}) {
        SCOPED_TRACE(compressible);
        g_fake = compressible ? pairs : sameSize;
        Bytes v;
        TVectorAsStreamOutput out(v);
        TDiffStream diff(&out);
        diff.pushBack(head, 4);
        // The last argument says how many bytes just before the section go away if it is stored
        // raw. Of "HEAD" only 'H' then remains; when compression succeeds all four bytes stay.
        const zmend_StreamPos_t r = diff.pushStream(&in, &kFakePlugin, TPlaceholder(), false, 3);
        Bytes expect = {'H'};
        const Bytes code = pairsEncode(runs);
        if (compressible) {
            expect.insert(expect.end(), head + 1, head + 4);
            expect.insert(expect.end(), code.begin(), code.end());
        } else {
            expect.insert(expect.end(), runs.begin(), runs.end());
        }
        EXPECT_EQ(v, expect);
        EXPECT_EQ(r, compressible ? code.size() : runs.size());
    }
    // compressed, the section must beat the raw size minus the dropped bytes
    g_fake = [](const Bytes& b) { return FakeResult{Bytes(b.size() - 3, 1), b.size() - 3}; };
    Bytes v;
    TVectorAsStreamOutput out(v);
    TDiffStream diff(&out);
    diff.pushBack(head, 4);
    // The raw form costs 100 bytes but drops 3, so its net cost is 97. The compressed form is also
    // 97 bytes, which is not strictly smaller, so raw wins.
    EXPECT_EQ(diff.pushStream(&in, &kFakePlugin, TPlaceholder(), false, 3), runs.size());
    EXPECT_EQ(Bytes(v.begin() + 1, v.end()), runs);

    Bytes w;
    TVectorAsStreamOutput outw(w);
    TDiffStream d2(&outw);
    // Two bytes written are fewer than the three to drop, so the call is refused. The push after
    // it brings the position to 4, so the next error can only come from the stream being shorter
    // than 3.
    d2.pushBack(head, 2);
    EXPECT_THROW_TEXT(d2.pushStream(&in, &kFakePlugin, TPlaceholder(), false, 3),
                      "check writePos>=cancelSizeOnCancelCompress error!");
    d2.pushBack(head, 2);
    const Bytes two{1, 2};
    zmend_TStreamInput in2 = ztest::inputOf(two);
    EXPECT_THROW_TEXT(d2.pushStream(&in2, &kFakePlugin, TPlaceholder(), false, 3),
                      "check stream->streamSize>=cancelSizeOnCancelCompress error!");
}

TEST(DiffStream, RawSectionsAreCopiedInOrderThroughTheBuffer) {
    const Bytes data = ztest::randomBytes(1300000, 8);
    SequentialStream in(data);
    g_fake = sameSize;  // refused: the section is read a second time for the raw copy
    Bytes v;
    TVectorAsStreamOutput out(v);
    TDiffStream diff(&out);
    EXPECT_EQ(diff.pushStream(&in, &kFakePlugin, TPlaceholder()), data.size());
    // One pass for the compressor and one for the raw copy. SequentialStream refuses any jump, so
    // both passes must run in order from the start.
    EXPECT_EQ(in.passes, 2);
    EXPECT_EQ(v, data);

    struct FailingRead {
        static zmend_BOOL read(const zmend_TStreamInput*, zmend_StreamPos_t, unsigned char*, unsigned char*) {
            return 0;
        }
    };
    // The size must not be 0, because an empty section would not be read at all.
    zmend_TStreamInput bad{nullptr, 10, FailingRead::read, nullptr};
    EXPECT_THROW_TEXT(diff._pushStream(&bad), "TDiffStream::_pushStream() stream->read() error!");
}

TEST(CompressedStream, RewritesInsideWhatWasReceivedAndRefusesTheRest) {
    Bytes v(3, 'x');
    TVectorAsStreamOutput real(v);
    // Positions given to write() are relative to the start offset 3, so position 0 lands behind
    // the three 'x' bytes. The limit of 6 counts the bytes received after that offset.
    TCompressedStream out(&real, 3, 6);
    const unsigned char d[] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_TRUE(out.write(&out, 0, d, d + 4));
    EXPECT_TRUE(out.write(&out, 1, d + 6, d + 7));  // a rewrite
    EXPECT_TRUE(out.write(&out, 4, d + 4, d + 6));  // exactly up to the limit
    EXPECT_FALSE(out.isOverLimit());
    EXPECT_EQ(v, Bytes({'x', 'x', 'x', 1, 7, 3, 4, 5, 6}));
    // Six bytes have been received. A write at 7 would leave a gap, and one from 5 to 7 starts
    // inside the received bytes but ends past them. Only a pure rewrite or an append at the end is
    // allowed.
    EXPECT_THROW_TEXT(out.write(&out, 7, d, d + 1), "TCompressedStream::write() writeToPos error!");
    EXPECT_THROW_TEXT(out.write(&out, 5, d, d + 2), "TCompressedStream::write() writeToPos error!");
    // Returns true although the byte is discarded, so the compressor runs on undisturbed; the
    // caller learns of the overrun from isOverLimit(). The dropped byte still counts, which makes
    // the received size 7.
    EXPECT_TRUE(out.write(&out, 6, d, d + 1));  // dropped, remembered
    EXPECT_TRUE(out.isOverLimit());
    EXPECT_TRUE(out.write(&out, 0, d, d + 1));  // rewrites are dropped too
    EXPECT_EQ(out.receivedSize(), 7u);
    EXPECT_EQ(v, Bytes({'x', 'x', 'x', 1, 7, 3, 4, 5, 6}));
}

TEST(StreamClip, WithoutDecompressorReadsTheRangeAnywhere) {
    const Bytes data = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    zmend_TStreamInput src = ztest::inputOf(data);
    TStreamClip clip;
    EXPECT_EQ(clip.streamSize, 0u);
    clip.reset(&src, 3, 8);
    EXPECT_EQ(clip.streamSize, 5u);
    unsigned char b[3];
    // Position 2 in the view is 3 + 2 = 5 in the source. The next read goes back to 0, which is
    // allowed because nothing has to be decoded.
    EXPECT_TRUE(clip.read(&clip, 2, b, b + 3));
    EXPECT_EQ(Bytes(b, b + 3), Bytes({5, 6, 7}));
    EXPECT_TRUE(clip.read(&clip, 0, b, b + 2));
    EXPECT_EQ(Bytes(b, b + 2), Bytes({3, 4}));
    // a given size replaces the range length; the bytes still come from the source
    clip.reset(&src, 3, 5, nullptr, 6);
    EXPECT_EQ(clip.streamSize, 6u);
    EXPECT_TRUE(clip.read(&clip, 3, b, b + 3));
    EXPECT_EQ(Bytes(b, b + 3), Bytes({6, 7, 8}));
    clip.clear();
    EXPECT_EQ(clip.streamSize, 0u);
}

TEST(StreamClip, DecompressesInOrderAndRestartsOnlyAtZero) {
    const Bytes data = runData(5000);
    g_fake = pairs;
    Bytes v;
    TVectorAsStreamOutput out(v);
    TDiffStream diff(&out);
    // Puts two bytes before the section, since 0xAA is above 127, so the view has to respect a
    // start offset other than 0.
    diff.packUInt(0xAA);
    const zmend_StreamPos_t begin = diff.getWritePos();
    zmend_TStreamInput in = ztest::inputOf(data);
    const zmend_StreamPos_t codeSize = diff.pushStream(&in, &kFakePlugin, TPlaceholder());
    // A section stored raw would not be valid input for the pairs decoder, so there is no point in
    // going on.
    ASSERT_LT(codeSize, data.size());
    zmend_TStreamInput code = ztest::inputOf(v);
    g_openHandles = 0;
    {
        TStreamClip clip;
        clip.reset(&code, begin, begin + codeSize, &g_pairsDecompress, data.size());
        EXPECT_EQ(clip.streamSize, data.size());
        EXPECT_EQ(g_openHandles, 1);
        EXPECT_EQ(readAll(&clip), data);
        Bytes part(100);
        // The stream has just been read to its end, so 50 is neither the next position nor 0.
        // Decoding can only go forward or start over.
        EXPECT_THROW_TEXT(clip.read(&clip, 50, part.data(), part.data() + 100), "check readFromPos==0 error!");
        ASSERT_TRUE(clip.read(&clip, 0, part.data(), part.data() + 100));  // restarts decoding
        EXPECT_EQ(part, Bytes(data.begin(), data.begin() + 100));
        ASSERT_TRUE(clip.read(&clip, 100, part.data(), part.data() + 100));
        EXPECT_EQ(part, Bytes(data.begin() + 100, data.begin() + 200));
        // Starting over must close the old handle as well as open a new one; otherwise two would
        // be counted here.
        EXPECT_EQ(g_openHandles, 1);
        // a reset closes the old handle first
        clip.reset(&code, begin, begin + codeSize, &g_pairsDecompress, data.size());
        EXPECT_EQ(g_openHandles, 1);
    }
    EXPECT_EQ(g_openHandles, 0);  // the destructor closed it

    TStreamClip clip;
    g_failOpen = true;
    EXPECT_THROW_TEXT(clip.reset(&code, begin, begin + codeSize, &g_pairsDecompress, data.size()),
                      "check _decompressHandle!=0 error!");
    g_failOpen = false;
    clip.reset(&code, begin, begin + codeSize, &g_pairsDecompress, data.size());
    g_failClose = true;
    // The failed close is reported, yet the view has already forgotten the handle. That is why the
    // later call does nothing and the handle is not freed twice.
    EXPECT_THROW_TEXT(clip.closeDecompressHandle(), "check _decompressPlugin->close(_decompressPlugin,handle) error!");
    g_failClose = false;
    EXPECT_EQ(g_openHandles, 0);
    clip.closeDecompressHandle();  // nothing left to close
}

TEST(StreamClip, Lzma2SectionsDecodeBackAndIncompressibleOnesStayRaw) {
    const Bytes text = ztest::textBytes(300000, 9);
    const Bytes random = ztest::randomBytes(5000, 10);
    for (int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        // Works on a copy, so the level and thread count set here do not leak into the shared
        // plug-in object.
        TLzma2CompressPlugin lzma2 = lzma2CompressPlugin;
        lzma2.compressLevel = 9;
        lzma2.threadNumber = threads;
        Bytes v;
        TVectorAsStreamOutput out(v);
        TDiffStream diff(&out);
        // Both slots come before both sections, as in a header, so each size is filled in only
        // after its section has been written.
        const TPlaceholder textSlot = diff.packUInt_reserve(text.size());
        const TPlaceholder randomSlot = diff.packUInt_reserve(random.size());
        const zmend_StreamPos_t textBegin = diff.getWritePos();
        zmend_TStreamInput inText = ztest::inputOf(text), inRandom = ztest::inputOf(random);
        const zmend_StreamPos_t textCode = diff.pushStream(&inText, &lzma2.base, textSlot);
        EXPECT_LT(textCode, text.size() / 4);
        EXPECT_EQ(diff.pushStream(&inRandom, &lzma2.base, randomSlot), random.size());
        EXPECT_EQ(v.size(), textBegin + textCode + random.size());
        EXPECT_EQ(Bytes(v.end() - random.size(), v.end()), random);

        const unsigned char* p = v.data();
        zmend_StreamPos_t stored = 0;
        ASSERT_TRUE(zmend_unpackUInt(&p, v.data() + v.size(), &stored));
        EXPECT_EQ(stored, textCode);
        ASSERT_TRUE(zmend_unpackUInt(&p, v.data() + v.size(), &stored));
        EXPECT_EQ(stored, 0u);  // stored raw

        zmend_TStreamInput code = ztest::inputOf(v);
        TStreamClip clip;
        // The unpacked size is passed in by the caller, and the range covers only the text
        // section, not the raw random bytes behind it.
        clip.reset(&code, textBegin, textBegin + textCode, &lzma2DecompressPlugin, text.size());
        EXPECT_EQ(readAll(&clip), text);
        EXPECT_EQ(lzma2DecompressPlugin.errorCode, 0);
    }
}

TEST(DoCompress, KeepsOnlyAUsableResult) {
    const Bytes runs = runData(1000);
    const Bytes empty;
    zmend_TStreamInput in = ztest::inputOf(runs);
    zmend_TStreamInput inEmpty = ztest::inputOf(empty);
    struct Case {
        const char* name;
        std::function<FakeResult(const Bytes&)> fake;
        bool mustCompress;
        // An empty result means that no usable compressed form exists. The last case claims 3000
        // bytes for an input of 1000, above the bound of 2002, and must be refused even though
        // compression is demanded.
        Bytes expect;
    } cases[] = {
        {"compresses", pairs, false, pairsEncode(runs)},
        {"equal size", sameSize, false, {}},
        {"equal size, must compress", sameSize, true, runs},
        {"fails", fails, true, {}},
        {"returns more than it could write", [](const Bytes& b) { return FakeResult{Bytes(), 3 * b.size()}; },
         true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_fake = c.fake;
        // Starts with old contents to show that do_compress() replaces them and does not append,
        // also when the result is empty.
        Bytes code{9, 9};
        do_compress(code, &in, &kFakePlugin, c.mustCompress);
        EXPECT_EQ(code, c.expect);
    }
    g_fake = pairs;
    Bytes code{9};
    do_compress(code, &in, nullptr, true);
    EXPECT_TRUE(code.empty());
    do_compress(code, &inEmpty, &kFakePlugin, true);
    EXPECT_TRUE(code.empty());
    zelta_TCompress noRoom = kFakePlugin;
    // A bound no larger than the input is taken as unusable: the result is empty and the
    // compressor is not called, even with mustCompress set.
    noRoom.maxCompressedSize = [](zmend_StreamPos_t n) { return n; };
    g_compressCalls = 0;
    do_compress(code, &in, &noRoom, true);
    EXPECT_TRUE(code.empty());
    EXPECT_EQ(g_compressCalls, 0);
}
