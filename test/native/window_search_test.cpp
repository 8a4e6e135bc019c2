// Windowed cover search: base covers, windows searched one by one with their
// big covers cut out, results joined; the block match over streams and buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "diff/cover_search.h"
#include "diff/diff.h"
#include "diff/window_search.h"
#include "encode/compress_plugin_demo.h"
#include "decode/decompress_plugin_demo.h"
#include "diff/vector_stream.h"
#include "support/single_diff_builder.h"
#include "support/support.h"

using namespace zelta_private;
using ztest::Bytes;
using ztest::str;

namespace {

const zmend_StreamPos_t kUnlimited = ~(zmend_StreamPos_t)0;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes slice(const Bytes& b, size_t pos, size_t len) {
    return Bytes(b.begin() + (ptrdiff_t)pos, b.begin() + (ptrdiff_t)(pos + len));
}

// Over bytes, recording its reads; failFrom 0 fails every read.
using TTestStream = ztest::RecordingInput;
const uint64_t kFailAll = 0;

struct TWindowResult {
    TOutputCovers covers;
    TWindows windows;
};

TWindowResult searchWindows(const Bytes& oldData, const Bytes& newData, zmend_StreamPos_t oldWindowSize,
                            zmend_StreamPos_t minBigCoverLength = 16384, size_t digestBlockSize = 64,
                            size_t packBlockSize = 1024, zmend_StreamPos_t kSegSize = 0) {
    const zmend_TStreamInput o = ztest::inputOf(oldData), n = ztest::inputOf(newData);
    TWindowResult r;
    r.windows.push_back({1, 2, 3, 4});  // both lists are cleared first
    r.covers.push_back({1, 2, 3});
    get_match_covers_and_window(&n, &o, kUnlimited, oldWindowSize, kSegSize, true, r.covers, r.windows,
                                minBigCoverLength, digestBlockSize, packBlockSize, 3, false, nullptr, true);
    return r;
}

zmend_StreamPos_t coveredBytes(const TOutputCovers& covers) {
    zmend_StreamPos_t n = 0;
    for (const zmend_TCover& c : covers) n += c.length;
    return n;
}

// The single compressed diff these covers make (body compressed when that is
// smaller, as the writer stores it), after checking that it rebuilds newData.
size_t diffSizeOf(const Bytes& oldData, const Bytes& newData, const TOutputCovers& covers) {
    assert_covers_safe(TInputCovers(covers), newData.size(), oldData.size());
    ztest::SingleDiff diff = ztest::planSingleDiff(oldData, newData, ztest::splitSteps(covers, 256));
    if (ztest::lzma2Section(diff.body).size() < diff.body.size()) ztest::compressBody(diff);
    const Bytes bytes = diff.bytes();
    Bytes out;
    EXPECT_TRUE(ztest::applySingleDiff(bytes, oldData, out));
    EXPECT_TRUE(out == newData);
    return bytes.size();
}

// Windows come in new order and lie inside the data. (Covers may reach past
// their window's box once collation has joined collinear neighbours.)
void expectWindowsInOrder(const TWindows& windows, size_t newSize, size_t oldSize) {
    zmend_StreamPos_t lastEnd = 0;
    for (const zmend_TWindow& w : windows) {
        EXPECT_GE(w.newPos, lastEnd) << str(windows);
        EXPECT_GT(w.oldLength, 0u);
        EXPECT_LE(w.newPos + w.newLength, newSize);
        EXPECT_LE(w.oldPos + w.oldLength, oldSize);
        lastEnd = w.newPos + w.newLength;
    }
}

}  // namespace

TEST(WindowSearch, GeneratedPairsRoundTripAndStayCovered) {
    const Bytes text = ztest::textBytes(600 << 10, 1);
    const Bytes rnd = ztest::randomBytes(1 << 20, 2);
    // far moves: the new data takes old stretches from both ends of old, many windows apart
    const Bytes farMoves = cat({slice(rnd, 900 << 10, 100 << 10), ztest::randomBytes(3000, 3),
                                slice(rnd, 0, 200 << 10), slice(rnd, 500 << 10, 50 << 10)});
    struct Case {
        const char* name;
        const Bytes& oldData;
        Bytes newData;
        zmend_StreamPos_t oldWindowSize;
        double minCovered;  // of the new size
    };
    const Case cases[] = {
        {"edited text, small windows", text, ztest::mutate(text, 4, 60), 64 << 10, 0.97},
        {"edited text, one window", text, ztest::mutate(text, 5, 60), 2 << 20, 0.97},
        {"edited random", rnd, ztest::mutate(rnd, 6, 80), 128 << 10, 0.98},
        {"far moves", rnd, farMoves, 128 << 10, 0.99},
        {"grown new", text, cat({ztest::mutate(text, 7), ztest::mutate(text, 8)}), 256 << 10, 0.95},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TWindowResult r = searchWindows(c.oldData, c.newData, c.oldWindowSize);
        ASSERT_FALSE(r.windows.empty());
        expectWindowsInOrder(r.windows, c.newData.size(), c.oldData.size());
        EXPECT_GE((double)coveredBytes(r.covers), c.minCovered * (double)c.newData.size());
        diffSizeOf(c.oldData, c.newData, r.covers);
    }
}

TEST(WindowSearch, DiffStaysCloseToTheWholeDataSearch) {
    // what windows cost against one search over all old data, on data that fits a window
    const Bytes oldData = ztest::textBytes(400 << 10, 11);
    const Bytes newData = ztest::mutate(oldData, 12, 100);
    TOutputCovers whole;
    get_match_covers_by_sstring(newData.data(), newData.data() + newData.size(), oldData.data(),
                                oldData.data() + oldData.size(), whole, 3, false, 1, true);
    const size_t wholeSize = diffSizeOf(oldData, newData, whole);
    for (zmend_StreamPos_t window : {64u << 10, 2u << 20}) {
        const TWindowResult r = searchWindows(oldData, newData, window);
        EXPECT_LE((double)diffSizeOf(oldData, newData, r.covers), 1.15 * (double)wholeSize) << window;
    }
}

TEST(WindowSearch, DataAgainstItselfIsOneCover) {
    const Bytes data = ztest::randomBytes(300 << 10, 21);
    for (zmend_StreamPos_t window : {32u << 10, 1u << 20}) {
        const TWindowResult r = searchWindows(data, data, window);
        // with small windows several windows join their covers into one
        if (window == (32u << 10)) {
            EXPECT_GT(r.windows.size(), 1u);
        }
        EXPECT_EQ(str(r.covers), str(TOutputCovers{{0, 0, data.size()}})) << window;
    }
}

TEST(WindowSearch, OneWindowIsNotCollated) {
    // segments of 64 KiB cut the one base cover into five big covers of 60 KiB
    // that leave nothing to search: one window hands them on as they are
    const Bytes data = ztest::randomBytes(300 << 10, 22);
    const TWindowResult r = searchWindows(data, data, 1 << 20, 16384, 64, 1024, 64 << 10);
    ASSERT_EQ(r.windows.size(), 1u);
    TOutputCovers pieces;
    for (zmend_StreamPos_t at = 0; at < data.size(); at += 60 << 10) pieces.push_back({at, at, 60 << 10});
    EXPECT_EQ(str(r.covers), str(pieces));
}

TEST(WindowSearch, NothingToMatch) {
    const Bytes oldData = ztest::randomBytes(50 << 10, 31);
    const Bytes newData = ztest::randomBytes(40 << 10, 32);
    const Bytes none;
    struct Case {
        const char* name;
        const Bytes& oldData;
        const Bytes& newData;
        std::string windows;
    };
    const Case cases[] = {
        {"unrelated data", oldData, newData, "{0,0,0,40960}"},
        {"empty old", none, newData, "{0,0,0,40960}"},
        {"empty new", oldData, none, ""},
        {"both empty", none, none, ""},
    };
    for (const Case& c : cases) {
        for (size_t digestBlockSize : {64, 0}) {
            const TWindowResult r = searchWindows(c.oldData, c.newData, 16 << 10, 16384, digestBlockSize);
            EXPECT_TRUE(r.covers.empty()) << c.name << " " << digestBlockSize << " " << str(r.covers);
            EXPECT_EQ(str(r.windows), c.windows) << c.name << " " << digestBlockSize;
        }
    }
}

TEST(WindowSearch, SegmentSizeOutsideTheWindowIsRefused) {
    const Bytes oldData = ztest::randomBytes(4096, 41);
    const Bytes newData = ztest::mutate(oldData, 42);
    const std::string message = "check (kSegSize>0)&&(kSegSize<=oldWindowSize) error!";
    struct Case {
        zmend_StreamPos_t oldWindowSize, kSegSize;
        bool isRefused;
    };
    const Case cases[] = {{1, 0, true}, {63, 0, true}, {64, 0, false}, {1024, 1025, true}, {1024, 1024, false}};
    for (const Case& c : cases) {
        std::string what;
        try {
            const TWindowResult r = searchWindows(oldData, newData, c.oldWindowSize, 16384, 64, 1024, c.kSegSize);
            diffSizeOf(oldData, newData, r.covers);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        EXPECT_EQ(what, c.isRefused ? message : "") << c.oldWindowSize << " " << c.kSegSize;
    }
}

// A copy of src with one byte changed every 20 to 40 bytes: no 64-byte block
// of it is left as it was, so block digests find nothing there.
Bytes sparselyEdited(const Bytes& src, uint64_t seed) {
    ztest::Rng r(seed);
    Bytes b = src;
    for (size_t i = r.below(20); i < b.size(); i += 20 + r.below(21)) b[i] = (unsigned char)(b[i] + 1 + r.below(255));
    return b;
}

// New bytes of [newPos, newPos + length) that covers take from old data
// moved by diagonal (old = new + diagonal).
zmend_StreamPos_t coveredOnDiagonal(const TOutputCovers& covers, zmend_StreamPos_t newPos, zmend_StreamPos_t length,
                                    int64_t diagonal) {
    zmend_StreamPos_t n = 0;
    for (const zmend_TCover& c : covers) {
        if ((int64_t)c.oldPos - (int64_t)c.newPos != diagonal) continue;
        const zmend_StreamPos_t b = std::max(c.newPos, newPos), e = std::min(c.newPos + c.length, newPos + length);
        if (e > b) n += e - b;
    }
    return n;
}

TEST(WindowSearch, StretchesWithoutBlockMatchesAreFollowedAlongTheirDiagonal) {
    // old: 300 KiB, then P | S | Q, then 100 KiB. New keeps P and Q as they are
    // and S with a changed byte every 20 to 40 bytes, somewhere else than in old.
    // Windows of 64 KiB widen 4 KiB into S from P's and Q's windows; the rest of
    // S is reached only by following the match along its diagonal.
    const size_t kP = 32 << 10, kS = 400 << 10, kQ = 32 << 10, kAt = 300 << 10;
    const Bytes oldData = ztest::randomBytes(kAt + kP + kS + kQ + (100 << 10), 101);
    const Bytes P = slice(oldData, kAt, kP), S = slice(oldData, kAt + kP, kS), Q = slice(oldData, kAt + kP + kS, kQ);
    const Bytes edited = sparselyEdited(S, 102);
    const Bytes before = ztest::randomBytes(100 << 10, 103), after = ztest::randomBytes(50 << 10, 104);
    struct Case {
        const char* name;
        Bytes newData;
        size_t editedAt;  // where the edited S starts in new
    };
    const Case cases[] = {
        {"between two block matches", cat({before, P, edited, Q, after}), before.size() + kP},
        {"after a block match", cat({before, P, edited, after}), before.size() + kP},
        {"before a block match", cat({before, edited, Q, after}), before.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TWindowResult r = searchWindows(oldData, c.newData, 64 << 10);
        expectWindowsInOrder(r.windows, c.newData.size(), oldData.size());
        for (const zmend_TWindow& w : r.windows) EXPECT_LE(w.oldLength, 64u << 10) << str(w);
        const int64_t diagonal = (int64_t)(kAt + kP) - (int64_t)c.editedAt;
        EXPECT_GE((double)coveredOnDiagonal(r.covers, c.editedAt, kS, diagonal), 0.95 * kS);
        diffSizeOf(oldData, c.newData, r.covers);
    }
}

TEST(WindowSearch, FollowingAMatchStopsWhereItEnds) {
    // new: P, a sparsely edited S that follows P in old, 1 MiB of fresh bytes,
    // Q. S is followed to its end, where the match stops short of its window;
    // nothing is followed into the fresh bytes.
    const Bytes oldData = ztest::randomBytes(1 << 20, 111);
    const size_t kP = 32 << 10, kS = 96 << 10, kFresh = 1 << 20;
    const Bytes newData = cat({slice(oldData, 100 << 10, kP), sparselyEdited(slice(oldData, (100 << 10) + kP, kS), 112),
                               ztest::randomBytes(kFresh, 113), slice(oldData, 600 << 10, 32 << 10)});
    TTestStream o(oldData), n(newData);
    TOutputCovers covers;
    TWindows windows;
    get_match_covers_and_window(&n, &o, kUnlimited, 64 << 10, 0, true, covers, windows, 16384, 64, 1024, 3, false,
                                nullptr, true);
    EXPECT_GE((double)coveredOnDiagonal(covers, kP, kS, 100 << 10), 0.95 * kS);
    EXPECT_LE(coveredOnDiagonal(covers, kP + kS, kFresh, 0) + coveredBytes(covers), kP + kS + (32u << 10));
    uint64_t oldRead = 0;
    for (const auto& read : o.reads) oldRead += read.second;
    // the block digests read old data once; then windows of at most 64 KiB: two
    // planned, a few along S, and some to spare
    EXPECT_LE(oldRead, oldData.size() + 12 * (64u << 10)) << str(windows);
    diffSizeOf(oldData, newData, covers);
}

TEST(WindowSearch, BaseCoversOutsideEveryWindowAreKept) {
    // new: P, then 4 KiB X copied exactly from far away in old, then Q; in
    // old, P and Q are 12 KiB apart. X's block match is no window's: P's and
    // Q's plan one window whose old data holds none of X's bytes, or, in the
    // second case, another version of X (a byte changed every 24 bytes) that
    // the window's search finds. Either way the covers-only search takes X as
    // the block digests found it.
    const size_t kP = 96 << 10, kX = 4096, kFarX = 900 << 10, kQ = 96 << 10;
    const Bytes oldData = ztest::randomBytes(1 << 20, 121);
    const Bytes X = slice(oldData, kFarX, kX);
    Bytes otherX = X;
    for (size_t i = 3; i < kX; i += 24) otherX[i] ^= 0x81;
    Bytes withOtherX = oldData;
    std::copy(otherX.begin(), otherX.end(), withOtherX.begin() + (ptrdiff_t)kP + 4096);
    const Bytes newData = cat({slice(oldData, 0, kP), X, slice(oldData, kP + 12288, kQ)});
    const Bytes* olds[] = {&oldData, &withOtherX};
    for (const Bytes* old : olds) {
        SCOPED_TRACE(old == &oldData ? "nothing else" : "another version in the window");
        const zmend_TStreamInput o = ztest::inputOf(*old), n = ztest::inputOf(newData);
        TOutputCovers covers;
        get_match_covers_by_window(&n, &o, kUnlimited, 256 << 10, 256 << 10, covers, 16384, 64, 1024, 3, false,
                                   nullptr, true);
        const auto at = std::find_if(covers.begin(), covers.end(),
                                     [](const zmend_TCover& c) { return c.newPos + c.length > kP; });
        ASSERT_NE(at, covers.end());
        EXPECT_EQ(str(*at), str(zmend_TCover{kFarX, kP, kX})) << str(covers);
        EXPECT_EQ(coveredBytes(covers), newData.size()) << str(covers);
        diffSizeOf(*old, newData, covers);
    }
}

TEST(WindowSearch, BaseCoversFromTheSuffixStringSearch) {
    // digestBlockSize 0: the base covers come from an in-memory search, whole
    // (packBlockSize 0) or after a block match; both reach what digests reach
    const Bytes oldData = ztest::textBytes(300 << 10, 51);
    const Bytes newData = ztest::mutate(oldData, 52, 40);
    const size_t digestSize = diffSizeOf(oldData, newData, searchWindows(oldData, newData, 64 << 10).covers);
    for (size_t packBlockSize : {0, 1024}) {
        const TWindowResult r = searchWindows(oldData, newData, 64 << 10, 16384, 0, packBlockSize);
        expectWindowsInOrder(r.windows, newData.size(), oldData.size());
        EXPECT_LE((double)diffSizeOf(oldData, newData, r.covers), 1.05 * (double)digestSize) << packBlockSize;
    }
}

TEST(WindowSearchInAWindow, WindowThatIsOneBigCoverIsNotRead) {
    const Bytes oldData = ztest::randomBytes(1000, 61), newData = ztest::randomBytes(800, 62);
    TTestStream o(oldData, kFailAll), n(newData, kFailAll);
    zmend_TWindow window = {100, 200, 600, 500};
    TOutputCovers covers = {{0, 0, 1}};  // appended to
    get_match_covers_in_a_window(&n, &o, window, {{150, 200, 500}}, covers, 3, false, 1, true);
    EXPECT_EQ(str(covers), "{0,0,1}{150,200,500}");
    EXPECT_EQ(str(window), "{100,200,600,500}");
    EXPECT_EQ(o.reads.size() + n.reads.size(), 0u);
}

TEST(WindowSearchInAWindow, BigCoversAreKeptAndTheRestIsSearched) {
    // window: new 10K..40K against old 50K..90K. New 10K..26K is old 60K..76K
    // (a big cover), then 2K of fresh bytes, then old 80K..92K edited (searched)
    const Bytes oldData = ztest::randomBytes(100 << 10, 71);
    Bytes newData = cat({ztest::randomBytes(10 << 10, 72), slice(oldData, 60 << 10, 16 << 10),
                         ztest::randomBytes(2 << 10, 73), slice(oldData, 80 << 10, 12 << 10)});
    for (size_t i = 30 << 10; i < newData.size(); i += 700) newData[i] ^= 0x33;
    const TOutputCovers big = {{60 << 10, 10 << 10, 16 << 10}};
    TTestStream o(oldData), n(newData);
    zmend_TWindow window = {50 << 10, 10 << 10, 40 << 10, 30 << 10};
    TOutputCovers covers;
    get_match_covers_in_a_window(&n, &o, window, big, covers, 3, false, 1, true);
    ASSERT_GE(covers.size(), 2u);
    EXPECT_EQ(str(covers[0]), str(big[0]));
    zmend_StreamPos_t onDiagonal = 0;
    for (size_t i = 1; i < covers.size(); ++i) {
        if (covers[i].oldPos == covers[i].newPos + (52u << 10)) onDiagonal += covers[i].length;
    }
    EXPECT_GE(onDiagonal, (10u << 10) - 64);  // up to where the window ends in old
    // the window shrinks to its covers' box: it starts at the big cover
    EXPECT_EQ(window.newPos, 10u << 10);
    EXPECT_EQ(window.oldPos, 60u << 10);
    EXPECT_EQ(window.oldPos + window.oldLength, 90u << 10);
    diffSizeOf(oldData, newData, covers);
}

TEST(WindowSearchInAWindow, WindowWithoutMatchBecomesEmpty) {
    const Bytes oldData = ztest::randomBytes(20 << 10, 81), newData = ztest::randomBytes(20 << 10, 82);
    TTestStream o(oldData), n(newData);
    for (const TOutputCovers& big : {TOutputCovers{}, TOutputCovers{{1000, 2000, 100}}}) {
        zmend_TWindow window = {1000, 2000, 8000, 8000};
        TOutputCovers covers;
        get_match_covers_in_a_window(&n, &o, window, big, covers, 3, false, 1, true);
        if (big.empty()) {
            EXPECT_TRUE(covers.empty()) << str(covers);
            EXPECT_EQ(str(window), "{0,0,0,0}");
        } else {
            // a known cover is taken as given, even where the bytes differ
            EXPECT_EQ(str(covers), str(big));
            EXPECT_EQ(str(window), "{1000,2000,100,100}");
        }
        // a window without old data is left alone
        zmend_TWindow noOld = {0, 2000, 0, 8000};
        get_match_covers_in_a_window(&n, &o, noOld, big, covers, 3, false, 1, true);
        EXPECT_EQ(str(noOld), "{0,2000,0,8000}");
    }
}

TEST(WindowSearchInAWindow, ReadFailureNamesTheStream) {
    const Bytes oldData = ztest::textBytes(20 << 10, 91);
    const Bytes newData = ztest::mutate(oldData, 92);
    for (bool failOld : {true, false}) {
        TTestStream o(oldData, failOld ? kFailAll : ~(uint64_t)0), n(newData, failOld ? ~(uint64_t)0 : kFailAll);
        zmend_TWindow window = {0, 0, 16 << 10, 16 << 10};
        TOutputCovers covers;
        std::string what;
        try {
            get_match_covers_in_a_window(&n, &o, window, {}, covers, 3, false, 1, true);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        ztest::expectNamesFailedStream(what, failOld);
    }
}

TEST(BlockMatchSearch, StreamAndBufferFormsAgree) {
    // a long shared run (block covers), edited text around it, a moved block
    const Bytes oldData = ztest::textBytes(200 << 10, 101);
    const Bytes rnd = ztest::randomBytes(64 << 10, 102);
    const Bytes oldWithRun = cat({oldData, rnd});
    const Bytes newData = cat({slice(rnd, 0, 40 << 10), ztest::mutate(oldData, 103, 30), slice(rnd, 40 << 10, 24 << 10)});
    for (size_t packBlockSize : {0, 1024}) {
        SCOPED_TRACE(packBlockSize);
        TTestStream o(oldWithRun), n(newData);
        TOutputCovers fromStreams = {{1, 2, 3}};  // cleared first
        TCachedNewOldStreams cached;
        get_match_covers_by_stream_and_sstring(&n, &o, fromStreams, packBlockSize, 3, false, nullptr, true, &cached);

        Bytes oldBuf = oldWithRun, newBuf = newData;
        TOutputCovers fromBuffers = {{1, 2, 3}};
        get_match_covers_by_stream_and_sstring(newBuf.data(), newBuf.data() + newBuf.size(), oldBuf.data(),
                                               oldBuf.data() + oldBuf.size(), fromBuffers, packBlockSize, 3, false,
                                               1, true);
        EXPECT_EQ(str(fromStreams), str(fromBuffers));
        EXPECT_GE(coveredBytes(fromStreams), newData.size() * 95 / 100);
        diffSizeOf(oldWithRun, newData, fromStreams);

        // the cached streams read what the search held: all of it without
        // packing, the kept bytes (and zero for the rest, as the buffer form
        // leaves its buffers) with it
        ASSERT_TRUE(cached.newStream && cached.oldStream);
        Bytes cachedNew(newData.size()), cachedOld(oldWithRun.size());
        ASSERT_TRUE(cached.newStream->read(cached.newStream, 0, cachedNew.data(), cachedNew.data() + cachedNew.size()));
        ASSERT_TRUE(cached.oldStream->read(cached.oldStream, 0, cachedOld.data(), cachedOld.data() + cachedOld.size()));
        EXPECT_TRUE(cachedNew == newBuf);
        EXPECT_TRUE(cachedOld == oldBuf);
        if (packBlockSize == 0) {
            EXPECT_TRUE(newBuf == newData);
        } else {
            EXPECT_FALSE(newBuf == newData);
            EXPECT_TRUE(std::all_of(newBuf.begin(), newBuf.begin() + (40 << 10), [](unsigned char b) { return !b; }));
        }
    }
}

TEST(BlockMatchSearch, ReadFailureWhilePackingNamesTheStream) {
    const Bytes oldData = ztest::textBytes(20 << 10, 111);
    const Bytes newData = ztest::mutate(oldData, 112);
    struct Case {
        size_t packBlockSize;
        bool failOld;
    };
    const Case cases[] = {{0, true}, {0, false}};
    for (const Case& c : cases) {
        TTestStream o(oldData, c.failOld ? kFailAll : ~(uint64_t)0), n(newData, c.failOld ? ~(uint64_t)0 : kFailAll);
        TOutputCovers covers;
        std::string what;
        try {
            get_match_covers_by_stream_and_sstring(&n, &o, covers, c.packBlockSize, 3, false, nullptr, true);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        ztest::expectNamesFailedStream(what, c.failOld);
    }
}

TEST(BlockMatchSearch, WholeLoadWithoutOldData) {
    const Bytes newData = ztest::textBytes(5000, 141);
    const zmend_TStreamInput n = ztest::inputOf(newData);
    TOutputCovers covers = {{1, 2, 3}};
    TCachedNewOldStreams cached;
    get_match_covers_by_stream_and_sstring(&n, nullptr, covers, 0, 3, false, nullptr, true, &cached);
    EXPECT_TRUE(covers.empty());
    ASSERT_TRUE(cached.newStream && cached.oldStream);
    EXPECT_EQ(cached.oldStream->streamSize, 0u);
    Bytes got(newData.size());
    ASSERT_TRUE(cached.newStream->read(cached.newStream, 0, got.data(), got.data() + got.size()));
    EXPECT_TRUE(got == newData);
}

TEST(BlockMatchSearch, DigestCoversOverStreamsAndBuffersAgree) {
    const Bytes oldData = ztest::randomBytes(100 << 10, 121);
    const Bytes newData = ztest::mutate(oldData, 122, 30);
    const zmend_TStreamInput o = ztest::inputOf(oldData), n = ztest::inputOf(newData);
    TOutputCovers fromStreams = {{1, 2, 3}}, fromBuffers = {{1, 2, 3}};
    get_match_covers_by_stream(&n, &o, fromStreams, 64, nullptr);
    get_match_covers_by_stream(newData.data(), newData.data() + newData.size(), oldData.data(),
                               oldData.data() + oldData.size(), fromBuffers, 64, 2);
    EXPECT_EQ(str(fromStreams), str(fromBuffers));
    EXPECT_GE(coveredBytes(fromStreams), newData.size() * 9 / 10);
    for (const zmend_TCover& c : fromStreams) {  // exact copies
        ASSERT_TRUE(std::equal(newData.begin() + (ptrdiff_t)c.newPos, newData.begin() + (ptrdiff_t)(c.newPos + c.length),
                               oldData.begin() + (ptrdiff_t)c.oldPos));
    }
}

TEST(CachedNewOldStreams, OwnerIsReleasedOnceWhenReplacedOrDropped) {
    static int released[3];
    auto releaseOwner = [](void* owner) { ++released[(int)(intptr_t)owner]; };
    {
        TCachedNewOldStreams cached;
        cached.set(nullptr, nullptr, (void*)(intptr_t)1, releaseOwner);
        EXPECT_EQ(released[1], 0);
        cached.set(nullptr, nullptr, (void*)(intptr_t)2, releaseOwner);
        EXPECT_EQ(released[1], 1);
        EXPECT_EQ(released[2], 0);
    }
    EXPECT_EQ(released[1], 1);
    EXPECT_EQ(released[2], 1);
}

namespace {

// A windowed single compressed diff as diffWindow makes it (but in memory),
// or a compressed diff from the same search.
enum TFormat { kSingle, kCompressed };
Bytes windowDiff(TFormat format, const Bytes& oldData, const Bytes& newData, zmend_StreamPos_t oldWindowSize,
                 const zelta_TCompress* compressPlugin) {
    const zmend_TStreamInput o = ztest::inputOf(oldData), n = ztest::inputOf(newData);
    Bytes diff;
    TVectorAsStreamOutput out(diff);
    if (format == kSingle)
        create_single_compressed_diff_window(&n, &o, &out, compressPlugin, ztest::windowDiffOptions(oldWindowSize));
    else
        create_compressed_diff_window(&n, &o, &out, compressPlugin, oldWindowSize, 0, 16384, 64, 1024, 3, false,
                                      nullptr, true);
    return diff;
}

}  // namespace

TEST(WindowDiff, WrittenDiffsApplyAndCheck) {
    TLzma2CompressPlugin lzma2 = lzma2CompressPlugin;
    lzma2.compressLevel = 9;
    const Bytes text = ztest::textBytes(500 << 10, 131);
    const Bytes rnd = ztest::randomBytes(700 << 10, 132);
    struct Case {
        const char* name;
        const Bytes& oldData;
        Bytes newData;
        zmend_StreamPos_t oldWindowSize;
        const zelta_TCompress* plugin;
    };
    const Case cases[] = {
        {"edited text", text, ztest::mutate(text, 133, 50), 64 << 10, &lzma2.base},
        {"edited random, no compressor", rnd, ztest::mutate(rnd, 134, 50), 128 << 10, nullptr},
        {"data against itself", rnd, rnd, 2 << 20, &lzma2.base},
        {"unrelated", text, ztest::randomBytes(30 << 10, 135), 2 << 20, &lzma2.base},
        {"empty new", text, Bytes(), 2 << 20, &lzma2.base},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes diff = windowDiff(kSingle, c.oldData, c.newData, c.oldWindowSize, c.plugin);
        EXPECT_TRUE(check_single_compressed_diff(c.newData.data(), c.newData.data() + c.newData.size(),
                                                 c.oldData.data(), c.oldData.data() + c.oldData.size(), diff.data(),
                                                 diff.data() + diff.size(), &lzma2DecompressPlugin));
        Bytes out;
        EXPECT_TRUE(ztest::applySingleDiff(diff, c.oldData, out, 16384, &lzma2DecompressPlugin));
        EXPECT_TRUE(out == c.newData);
        if (c.newData == c.oldData) {
            EXPECT_LT(diff.size(), 200u);
        }
        const Bytes compressed = windowDiff(kCompressed, c.oldData, c.newData, c.oldWindowSize, c.plugin);
        EXPECT_EQ(std::string(compressed.begin(), compressed.begin() + 7), "ZELTA13");
        EXPECT_TRUE(check_compressed_diff(c.newData.data(), c.newData.data() + c.newData.size(), c.oldData.data(),
                                          c.oldData.data() + c.oldData.size(), compressed.data(),
                                          compressed.data() + compressed.size(), &lzma2DecompressPlugin));
    }
}
