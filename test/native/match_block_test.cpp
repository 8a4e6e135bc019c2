// Match blocks: block covers cut out of old and new data, the packed copy the
// search sees, and found covers mapped back; loading window stretches.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "diff/match_block.h"
#include "support/support.h"

using namespace zelta_private;
using ztest::Bytes;

namespace {

// Fields print in the order old position, new position, length, the same order as the brace
// initialisers. So {71,60,20} covers old 71..91 and new 60..80, and the expected strings in the
// tests read the same way.
std::string str(const zmend_TCover& c) {
    return "{" + std::to_string(c.oldPos) + "," + std::to_string(c.newPos) + "," + std::to_string(c.length) + "}";
}
// Prints the position in the full data, the position in the packed copy, then the length:
// {91,16,29} says full bytes 91..120 sit at packed 16..45.
std::string str(const TPackSegment& s) {
    return "{" + std::to_string(s.pos) + "," + std::to_string(s.packedPos) + "," + std::to_string(s.length) + "}";
}
// Joins the elements with no separator, as the braces already keep them apart. An empty list gives
// an empty string. It serves covers and segments alike through the two overloads above.
template <class T>
std::string str(const std::vector<T>& v) {
    std::string s;
    for (const T& x : v) s += str(x);
    return s;
}

// A stream over bytes that records every read and can be told to fail.
struct TTestStream : public zmend_TStreamInput {
    // The stream keeps a reference to b and stores its own address as context, so the bytes must
    // outlive it and the object must stay where it was built. A copy would still report its reads
    // to the first object.
    explicit TTestStream(const Bytes& b) : data(b) {
        streamContext = this;
        streamSize = b.size();
        read = _read;
        reserved = nullptr;
    }
    static zmend_BOOL _read(const zmend_TStreamInput* s, zmend_StreamPos_t pos, unsigned char* out,
                            unsigned char* out_end) {
        TTestStream* self = (TTestStream*)s->streamContext;
        const size_t n = (size_t)(out_end - out);
        // Testing pos against the size first keeps the subtraction from wrapping. With 100 bytes,
        // a read of 2 at 99 is refused because only 1 is left, while an empty read at 100 passes.
        if (self->isFail || pos > self->data.size() || n > self->data.size() - pos) return 0;
        // Reached only by reads that succeed, so refused ones leave no entry in the list.
        self->reads.push_back({pos, n});
        std::copy(self->data.begin() + (ptrdiff_t)pos, self->data.begin() + (ptrdiff_t)(pos + n), out);
        return 1;
    }
    const Bytes& data;
    bool isFail = false;
    std::vector<std::pair<zmend_StreamPos_t, size_t>> reads;
};

// old (120 bytes) and new (100 bytes) with three block covers: old gaps of 15
// (20..35, dropped) and 16 (55..71, kept) bytes and a 29-byte tail (91..120, kept);
// in new the gaps 20..30 and 50..60 and the tail 80..100.
const TOutputCovers kBlocks = {{71, 60, 20}, {0, 0, 20}, {35, 30, 20}};
const Bytes kOld = ztest::randomBytes(120, 1);
const Bytes kNew = ztest::randomBytes(100, 2);
// Each packed position is the sum of the lengths before it. The old side packs to 16 + 29 = 45
// bytes and the new side to 10 + 10 + 20 = 40. The new gaps of 10 bytes stay, as the minimum
// length applies to old gaps only.
const std::string kOldSegments = "{55,0,16}{91,16,29}";
const std::string kNewSegments = "{20,0,10}{50,10,10}{80,20,20}";

// Builds the expected packed copy straight from the full data, so the packing under test is
// compared with a result it had no part in.
Bytes concat(const Bytes& data, const TPackSegments& segments) {
    Bytes out;
    for (const TPackSegment& s : segments)
        out.insert(out.end(), data.begin() + (ptrdiff_t)s.pos, data.begin() + (ptrdiff_t)(s.pos + s.length));
    return out;
}
// The data as unpacking leaves it: kept segments, zero elsewhere.
Bytes keptOnly(const Bytes& data, const TPackSegments& segments) {
    Bytes out(data.size(), 0);
    for (const TPackSegment& s : segments)
        std::copy(data.begin() + (ptrdiff_t)s.pos, data.begin() + (ptrdiff_t)(s.pos + s.length),
                  out.begin() + (ptrdiff_t)s.pos);
    return out;
}

// Runs pack and unpack on both match block kinds and hands back the covers.
enum TKind { kMem, kStream };
// The found covers come in with packed positions and are taken by value, so the caller's list is
// untouched. What returns has full positions, with the block covers merged in by new position. An
// error thrown by unpackData passes through to the caller.
TOutputCovers packAndUnpack(TKind kind, const TOutputCovers& blocks, const Bytes& oldData, const Bytes& newData,
                            TOutputCovers found, std::string* segments = nullptr) {
    if (kind == kMem) {
        // The memory kind moves bytes inside the buffers it is given and leaves zeros behind, so
        // it works on copies. The callers reuse the same const data for further cases.
        Bytes o = oldData, n = newData;
        TMatchBlockMem mb(n.data(), n.data() + n.size(), o.data(), o.data() + o.size(), 0, 1);
        mb.blockCovers = blocks;
        // Has to run after blockCovers is set and before packData, which works from the segments
        // computed here. The new size is passed first, then the old.
        mb._getPackedCover(n.size(), o.size());
        // The segments are noted before unpackData, which empties the lists.
        if (segments) *segments = str(mb.oldSegments) + "|" + str(mb.newSegments);
        mb.packData();
        mb.unpackData(found);
    } else {
        TTestStream o(oldData), n(newData);
        // The block holds pointers to both streams, new before old. They are declared first so
        // that they are destroyed after it.
        TMatchBlockStream mb(&n, &o, 0, 1, 1);
        mb.blockCovers = blocks;
        mb._getPackedCover(n.streamSize, o.streamSize);
        if (segments) *segments = str(mb.oldSegments) + "|" + str(mb.newSegments);
        mb.packData();
        mb.unpackData(found);
    }
    return found;
}

}  // namespace

TEST(MatchBlock, OldGapsBelowSixteenBytesAreNotKept) {
    // The base class is enough here: the segments depend only on the block covers and the two
    // sizes, so no data is supplied.
    TMatchBlockBase mb(0, 1);
    mb.blockCovers = kBlocks;
    mb._getPackedCover(kNew.size(), kOld.size());
    EXPECT_EQ(str(mb.oldSegments), kOldSegments);
    EXPECT_EQ(str(mb.newSegments), kNewSegments);
    // kBlocks starts with the cover at new 60, so this order shows that _getPackedCover sorts the
    // member list itself.
    EXPECT_EQ(str(mb.blockCovers), "{0,0,20}{35,30,20}{71,60,20}");  // left in new order

    // overlapping old ranges, a short old tail, and new data ending in a block
    mb.blockCovers = {{0, 0, 30}, {10, 40, 30}, {70, 70, 30}};
    // The old ranges 0..30 and 10..40 join to 0..40, so the gap 40..70 is kept with 30 bytes,
    // while the tail 100..115 has 15 and is dropped. In new, the blocks touching at 70 and the one
    // ending at 100 must not yield empty segments.
    mb._getPackedCover(100, 115);
    EXPECT_EQ(str(mb.oldSegments), "{40,0,30}");
    EXPECT_EQ(str(mb.newSegments), "{30,0,10}");
}

TEST(MatchBlock, MemPackingMovesTheKeptBytesTogether) {
    Bytes o = kOld, n = kNew;
    TMatchBlockMem mb(n.data(), n.data() + n.size(), o.data(), o.data() + o.size(), 0, 1);
    mb.blockCovers = kBlocks;
    mb._getPackedCover(n.size(), o.size());
    mb.packData();
    ASSERT_EQ(mb.curOldDataSize(), 45u);
    ASSERT_EQ(mb.curNewDataSize(), 40u);
    // After packing, oldData and oldData_end bound the packed copy instead of the full buffer, and
    // the same goes for the new pair.
    EXPECT_EQ(Bytes(mb.oldData, mb.oldData_end), concat(kOld, mb.oldSegments));
    EXPECT_EQ(Bytes(mb.newData, mb.newData_end), concat(kNew, mb.newSegments));

    // Copies, because unpackData clears both lists and the checks below still need them.
    const TPackSegments oldSegments = mb.oldSegments, newSegments = mb.newSegments;
    TOutputCovers found;
    mb.unpackData(found);
    EXPECT_EQ(mb.curOldDataSize(), kOld.size());
    EXPECT_EQ(mb.curNewDataSize(), kNew.size());
    // Unpacking puts the kept bytes back at their full positions in the caller's buffer. Bytes of
    // the blocks and of dropped gaps are not restored but read as zero.
    EXPECT_EQ(o, keptOnly(kOld, oldSegments));
    EXPECT_EQ(n, keptOnly(kNew, newSegments));
    EXPECT_TRUE(mb.oldSegments.empty() && mb.newSegments.empty() && mb.blockCovers.empty());
    // Even with nothing found, the block covers are handed back.
    EXPECT_EQ(str(found), "{0,0,20}{35,30,20}{71,60,20}");
}

TEST(MatchBlock, FoundCoversMapBackAndSplitAtSegmentJunctions) {
    struct Case {
        const char* name;
        TOutputCovers found;  // packed positions
        std::string expect;   // full positions, block covers included
    };
    // A cover is cut wherever either side passes from one segment to the next. In the first case
    // packed old 17 is 1 into {91,16,29}, giving 92, and packed new 21 is 1 into {80,20,20},
    // giving 81. In the last case old reaches 16 and new reaches 10 after the same 2 bytes, so one
    // cut serves both and two pieces result, not three.
    const std::vector<Case> cases = {
        {"inside one segment on both sides", {{17, 21, 6}}, "{0,0,20}{35,30,20}{71,60,20}{92,81,6}"},
        // packed new 5..15 crosses 10: new 25..30 and 50..55, old 55..60 and 60..65
        {"across a new junction", {{0, 5, 10}}, "{0,0,20}{55,25,5}{35,30,20}{60,50,5}{71,60,20}"},
        // packed old 12..20 crosses 16: old 67..71 and 91..95
        {"across an old junction", {{12, 22, 8}}, "{0,0,20}{35,30,20}{71,60,20}{67,82,4}{91,86,4}"},
        {"across both", {{14, 8, 4}}, "{0,0,20}{69,28,2}{35,30,20}{91,50,2}{71,60,20}"},
    };
    for (TKind kind : {kMem, kStream}) {
        for (const Case& c : cases) {
            std::string segments;
            EXPECT_EQ(str(packAndUnpack(kind, kBlocks, kOld, kNew, c.found, &segments)), c.expect)
                << c.name << (kind == kMem ? " (memory)" : " (stream)");
            EXPECT_EQ(segments, kOldSegments + "|" + kNewSegments);
        }
    }
}

TEST(MatchBlock, CoverOutsideTheKeptDataIsAnError) {
    // The packed sizes are 45 old and 40 new bytes. The second cover would end at new 45 and the
    // third at old 50.
    const std::vector<TOutputCovers> cases = {
        {{0, 40, 1}},   // starts at the packed new end
        {{0, 35, 10}},  // runs over it
        {{40, 0, 10}},  // runs over the packed old end
    };
    for (TKind kind : {kMem, kStream}) {
        for (const TOutputCovers& found : cases) {
            try {
                packAndUnpack(kind, kBlocks, kOld, kNew, found);
                ADD_FAILURE() << str(found);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "error clip cover");
            }
        }
    }
    // with every old byte in blocks nothing can map into old
    const Bytes shortOld(kOld.begin(), kOld.begin() + 50);
    // The block takes all 50 old bytes, so the old side has no segments and even a cover at packed
    // old 0 has nowhere to go.
    for (TKind kind : {kMem, kStream})
        EXPECT_THROW(packAndUnpack(kind, {{0, 0, 50}}, shortOld, kNew, {{0, 0, 5}}), std::runtime_error);
}

TEST(MatchBlock, WithoutBlockCoversMemDataAndCoversStayAsTheyAre) {
    // 10 old bytes are below the kept-gap size, yet the search saw them unpacked
    Bytes o = ztest::randomBytes(10, 3), n = ztest::randomBytes(50, 4);
    const Bytes o0 = o, n0 = n;
    // With no block covers, packing leaves the data whole. If the rule for short old gaps applied
    // here, these 10 old bytes would vanish and the cover below could not be mapped.
    TMatchBlockMem mb(n.data(), n.data() + n.size(), o.data(), o.data() + o.size(), 0, 1);
    mb._getPackedCover(n.size(), o.size());
    mb.packData();
    EXPECT_EQ(mb.curOldDataSize(), 10u);
    // Ends exactly at the old end, 2 + 8 = 10, so the last old byte must still count as available.
    TOutputCovers found = {{2, 30, 8}};
    mb.unpackData(found);
    EXPECT_EQ(str(found), "{2,30,8}");
    EXPECT_EQ(o, o0);
    EXPECT_EQ(n, n0);
}

TEST(MatchBlock, StreamPackingReadsOnlyTheKeptSegments) {
    TTestStream o(kOld), n(kNew);
    TMatchBlockStream mb(&n, &o, 0, 1, 1);
    mb.blockCovers = kBlocks;
    mb._getPackedCover(n.streamSize, o.streamSize);
    // Computing the segments loads nothing; the stream kind has no old data until packData reads
    // it.
    EXPECT_EQ(mb.curOldDataSize(), 0u);
    mb.packData();
    using Reads = std::vector<std::pair<zmend_StreamPos_t, size_t>>;
    // One read for each segment, in order. The dropped old gap 20..35 and the block ranges are not
    // requested at all.
    EXPECT_EQ(o.reads, (Reads{{55, 16}, {91, 29}}));
    EXPECT_EQ(n.reads, (Reads{{20, 10}, {50, 10}, {80, 20}}));
    EXPECT_EQ(mb.curOldDataSize(), 45u);
    EXPECT_EQ(mb.curNewDataSize(), 40u);
    EXPECT_EQ(Bytes(mb.oldData, mb.oldData_end), concat(kOld, mb.oldSegments));
    EXPECT_EQ(Bytes(mb.newData, mb.newData_end), concat(kNew, mb.newSegments));

    TOutputCovers found;
    mb.unpackData(found);
    // After unpacking, the sizes are those of the full streams again, although only the kept bytes
    // were loaded.
    EXPECT_EQ(mb.curOldDataSize(), kOld.size());
    EXPECT_EQ(mb.curNewDataSize(), kNew.size());
    EXPECT_EQ(o.reads.size(), 2u);  // mapping back reads nothing
    EXPECT_EQ(n.reads.size(), 3u);

    // One stream fails at a time, so the message must tell which side could not be loaded.
    for (bool failOld : {true, false}) {
        TTestStream o2(kOld), n2(kNew);
        (failOld ? o2 : n2).isFail = true;
        TMatchBlockStream mb2(&n2, &o2, 0, 1, 1);
        mb2.blockCovers = kBlocks;
        mb2._getPackedCover(n2.streamSize, o2.streamSize);
        try {
            // Only this call is inside the try. The segment computation before it does not touch
            // the streams, so the failure first shows here.
            mb2.packData();
            ADD_FAILURE() << failOld;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), failOld ? "loadPackData(oldStream)" : "loadPackData(newStream)");
        }
    }
}

TEST(MatchBlock, CachedStreamsReadZeroOutsideTheKeptSegments) {
    TTestStream o(kOld), n(kNew);
    TMatchBlockStream mb(&n, &o, 0, 1, 1);
    mb.blockCovers = kBlocks;
    mb._getPackedCover(n.streamSize, o.streamSize);
    mb.packData();
    // Taken before unpackData, as the expected contents below are built from these lists.
    const TPackSegments oldSegments = mb.oldSegments, newSegments = mb.newSegments;
    TOutputCovers found = {{0, 5, 10}};
    mb.unpackData(found);  // the packed copy outlives the search

    const zmend_TStreamInput *newIn = nullptr, *oldIn = nullptr;
    // Fills in the new stream first, then the old. Both present the full sizes while serving bytes
    // from the packed copy.
    mb.cachedStreams(newIn, oldIn);
    ASSERT_EQ(newIn->streamSize, kNew.size());
    ASSERT_EQ(oldIn->streamSize, kOld.size());
    const Bytes oldKept = keptOnly(kOld, oldSegments), newKept = keptOnly(kNew, newSegments);
    // every start and length, so reads begin before, inside and between segments
    for (const auto& side : {std::make_tuple(oldIn, &oldKept), std::make_tuple(newIn, &newKept)}) {
        const zmend_TStreamInput* in = std::get<0>(side);
        const Bytes& expect = *std::get<1>(side);
        // Both loops include their upper limit, so empty reads are tried at every position, the
        // very end included.
        for (size_t pos = 0; pos <= expect.size(); ++pos) {
            for (size_t len = 0; pos + len <= expect.size(); ++len) {
                // The filler is neither zero nor left to chance: a read that skipped the gaps
                // instead of writing zeros there would leave 0xAA and fail the comparison.
                Bytes got(len, 0xAA);
                ASSERT_TRUE(in->read(in, pos, got.data(), got.data() + len)) << pos << " " << len;
                ASSERT_EQ(got, Bytes(expect.begin() + (ptrdiff_t)pos, expect.begin() + (ptrdiff_t)(pos + len)))
                    << pos << " " << len;
            }
        }
        unsigned char b[2];
        // Two bytes from the last position run one past the end. The next read is empty but starts
        // beyond the end, which is refused too, unlike an empty read exactly at the end.
        EXPECT_FALSE(in->read(in, expect.size() - 1, b, b + 2));
        EXPECT_FALSE(in->read(in, expect.size() + 1, b, b));
    }
}

TEST(MatchBlock, RandomCoversMapBackByteForByte) {
    ztest::Rng rng(7);
    for (int round = 0; round < 40; ++round) {
        const size_t oldSize = 200 + rng.below(3000), newSize = 200 + rng.below(3000);
        const Bytes oldData = ztest::randomBytes(oldSize, rng.next()), newData = ztest::randomBytes(newSize, rng.next());
        // block covers: ordered and apart in new, anywhere (overlapping too) in old
        TOutputCovers blocks;
        for (size_t pos = rng.below(40); pos < newSize;) {
            const size_t len = 1 + rng.below(120);
            if (pos + len > newSize || len > oldSize) break;
            // The + 1 counts the possible starts: 200 old bytes and a block of 50 leave 151, from
            // 0 to 150, so a block may end right at the old end.
            blocks.push_back({rng.below((uint32_t)(oldSize - len + 1)), pos, len});
            // The step past each block may be zero, so blocks can touch in new but not overlap.
            // The inner draw mixes short gaps with occasional long ones.
            pos += len + rng.below(rng.below(3) ? 30 : 200);
        }
        // Computes only the segments, to learn the packed sizes before any covers are invented.
        // The last segment's packed position plus its length is the packed size.
        TMatchBlockBase shape(0, 1);
        shape.blockCovers = blocks;
        shape._getPackedCover(newSize, oldSize);
        const auto packedSize = [](const TPackSegments& s) {
            return s.empty() ? (zmend_StreamPos_t)0 : s.back().packedPos + s.back().length;
        };
        const zmend_StreamPos_t pNew = packedSize(shape.newSegments), pOld = packedSize(shape.oldSegments);
        // With one side packed down to nothing, no cover can be found, so the round has nothing to
        // map.
        if (pNew == 0 || pOld == 0) continue;
        // Maps one packed position to its full one by a plain search, independent of the code
        // under test. With the old segments of kBlocks, packed 20 gives 20 - 16 + 91 = 95. The
        // all-ones value marks a position in no segment and equals no real one.
        const auto fullOf = [](const TPackSegments& segs, zmend_StreamPos_t p) {
            for (const TPackSegment& s : segs)
                if (p >= s.packedPos && p < s.packedPos + s.length) return p - s.packedPos + s.pos;
            return ~(zmend_StreamPos_t)0;
        };
        // covers the search could find in packed data, in new order
        TOutputCovers found;
        // Comparing byte by byte makes the check independent of where covers are split or joined.
        std::set<std::pair<zmend_StreamPos_t, zmend_StreamPos_t>> pairs;  // full (new, old) per byte
        for (zmend_StreamPos_t p = rng.below(20); p < pNew;) {
            // Limited by what is left of packed new and by the whole of packed old, so each cover
            // lies inside the packed data on both sides.
            const zmend_StreamPos_t len = std::min<zmend_StreamPos_t>(1 + rng.below(60), std::min(pNew - p, pOld));
            const zmend_StreamPos_t op = rng.below((uint32_t)(pOld - len + 1));
            found.push_back({op, p, len});
            for (zmend_StreamPos_t k = 0; k < len; ++k)
                pairs.insert({fullOf(shape.newSegments, p + k), fullOf(shape.oldSegments, op + k)});
            p += len + rng.below(30);
        }
        // The blocks' bytes belong to the expected result as well, since unpackData returns the
        // block covers along with the found ones.
        for (const zmend_TCover& b : blocks)
            for (zmend_StreamPos_t k = 0; k < b.length; ++k) pairs.insert({b.newPos + k, b.oldPos + k});

        for (TKind kind : {kMem, kStream}) {
            const TOutputCovers result = packAndUnpack(kind, blocks, oldData, newData, found);
            std::set<std::pair<zmend_StreamPos_t, zmend_StreamPos_t>> got;
            size_t bytes = 0;
            for (size_t i = 0; i < result.size(); ++i) {
                const zmend_TCover& c = result[i];
                ASSERT_GT(c.length, 0u);
                ASSERT_LE(c.newPos + c.length, newSize);
                ASSERT_LE(c.oldPos + c.length, oldSize);
                if (i) {
                    // The result must be in new order without overlap; covers that touch are
                    // allowed.
                    ASSERT_LE(result[i - 1].newPos + result[i - 1].length, c.newPos) << "round " << round;
                }
                for (zmend_StreamPos_t k = 0; k < c.length; ++k) got.insert({c.newPos + k, c.oldPos + k});
                bytes += c.length;
            }
            // Blocks and found covers are apart in new, so every covered byte has its own pair.
            // Comparing the byte count catches a byte covered twice, which the set would hide.
            ASSERT_EQ(bytes, pairs.size()) << "round " << round;
            ASSERT_TRUE(got == pairs) << "round " << round;
        }
    }
}

TEST(MatchBlock, LoadOldAndNewStreamReadsOldThenNew) {
    const Bytes oldData = ztest::randomBytes(300, 11), newData = ztest::randomBytes(200, 12);
    TTestStream o(oldData), n(newData);
    TAutoMem mem;
    // Each stream is followed by a start and a length: old 100..150, then new 20..50, giving 80
    // bytes in one buffer.
    loadOldAndNewStream(mem, &o, 100, 50, &n, 20, 30);
    Bytes expect(oldData.begin() + 100, oldData.begin() + 150);
    expect.insert(expect.end(), newData.begin() + 20, newData.begin() + 50);
    EXPECT_EQ(Bytes(mem.data(), mem.data_end()), expect);

    // The buffer is used again, and each call replaces its contents instead of appending to them.
    loadOldAndNewStream(mem, nullptr, &n);  // no old stream: only new
    EXPECT_EQ(Bytes(mem.data(), mem.data_end()), newData);
    loadOldAndNewStream(mem, &o, &n);
    expect = oldData;
    expect.insert(expect.end(), newData.begin(), newData.end());
    EXPECT_EQ(Bytes(mem.data(), mem.data_end()), expect);

    for (bool failOld : {true, false}) {
        (failOld ? o : n).isFail = true;
        try {
            loadOldAndNewStream(mem, &o, 0, 10, &n, 0, 10);
            ADD_FAILURE() << failOld;
        } catch (const std::runtime_error& e) {
            ztest::expectNamesFailedStream(e.what(), failOld);
        }
        // Both flags are cleared so the next round fails on its own side only. An old stream still
        // failing would hide the failure of the new one.
        o.isFail = n.isFail = false;
    }
}

TEST(MatchBlock, DigestBlockCoversAreTakenOutOfBothKinds) {
    const Bytes oldData = ztest::randomBytes(64 << 10, 21);
    Bytes newData(oldData.begin(), oldData.begin() + (30 << 10));
    const Bytes inserted = ztest::randomBytes(700, 22);
    // New is the old data with 700 random bytes put in at 30K, so it matches with equal positions
    // before the insert and shifted by 700 after it.
    newData.insert(newData.end(), inserted.begin(), inserted.end());
    newData.insert(newData.end(), oldData.begin() + (30 << 10), oldData.end());

    for (TKind kind : {kMem, kStream}) {
        Bytes o = oldData, n = newData;
        TTestStream os(oldData), ns(newData);
        // Passes 64 where the tests with hand-set blocks pass 0, because here getBlockCovers has
        // to find the covers from the data.
        TMatchBlockMem mem(n.data(), n.data() + n.size(), o.data(), o.data() + o.size(), 64, 1);
        TMatchBlockStream stream(&ns, &os, 64, 1, 1);
        TMatchBlockBase& mb = kind == kMem ? (TMatchBlockBase&)mem : (TMatchBlockBase&)stream;
        if (kind == kMem) mem.getBlockCovers();
        else stream.getBlockCovers();
        ASSERT_FALSE(mb.blockCovers.empty());
        zmend_StreamPos_t covered = 0, lastEnd = 0;
        for (const zmend_TCover& c : mb.blockCovers) {
            // lastEnd starts at 0 and follows each cover, so this demands new order and no overlap
            // at once.
            ASSERT_GE(c.newPos, lastEnd);
            ASSERT_LE(c.newPos + c.length, newData.size());
            ASSERT_LE(c.oldPos + c.length, oldData.size());
            // A block cover is taken out of the search for good, so its bytes must be truly equal
            // on both sides.
            ASSERT_TRUE(std::equal(newData.begin() + (ptrdiff_t)c.newPos,
                                   newData.begin() + (ptrdiff_t)(c.newPos + c.length),
                                   oldData.begin() + (ptrdiff_t)c.oldPos));
            covered += c.length;
            lastEnd = c.newPos + c.length;
        }
        EXPECT_GE(covered, oldData.size() - 128);  // all but the blocks around the insert
        const TOutputCovers blocks = mb.blockCovers;
        mb._getPackedCover(newData.size(), oldData.size());
        TOutputCovers found;
        if (kind == kMem) {
            mem.packData();
            // Exact, because new gaps of any length are kept. The old side has no such sum, as
            // short gaps are dropped there and blocks may share old bytes.
            EXPECT_EQ(mem.curNewDataSize(), newData.size() - covered);
            mem.unpackData(found);
        } else {
            stream.packData();
            EXPECT_EQ(stream.curNewDataSize(), newData.size() - covered);
            stream.unpackData(found);
        }
        // With nothing found by a search, the list consists of the block covers, unchanged and in
        // the same order.
        EXPECT_EQ(str(found), str(blocks));
    }
}

TEST(MatchBlock, SearchOnPackedDataComesBackInFullPositions) {
    // new: old 0..8K (known block), 1K of new bytes, then old 12K..20K with a few changes
    const Bytes oldData = ztest::textBytes(20 << 10, 31);
    Bytes newData(oldData.begin(), oldData.begin() + (8 << 10));
    const Bytes fresh = ztest::randomBytes(1 << 10, 32);
    newData.insert(newData.end(), fresh.begin(), fresh.end());
    newData.insert(newData.end(), oldData.begin() + (12 << 10), oldData.end());
    // Alters five bytes, at 10240, 11740 and so on up to 16240. The XOR with a non-zero value
    // makes sure each one really differs.
    for (size_t i = 10 << 10; i < newData.size(); i += 1500) newData[i] ^= 0x5A;
    const TOutputCovers blocks = {{0, 0, 8 << 10}};

    for (TKind kind : {kMem, kStream}) {
        Bytes o = oldData, n = newData;
        TTestStream os(oldData), ns(newData);
        TMatchBlockMem mem(n.data(), n.data() + n.size(), o.data(), o.data() + o.size(), 0, 1);
        TMatchBlockStream stream(&ns, &os, 0, 1, 1);
        TMatchBlockBase& mb = kind == kMem ? (TMatchBlockBase&)mem : (TMatchBlockBase&)stream;
        mb.blockCovers = blocks;
        mb._getPackedCover(newData.size(), oldData.size());
        TOutputCovers covers = {{1, 2, 3}};  // earlier covers of the list stay as they are
        if (kind == kMem) {
            mem.packData();
            // get_diff is handed the packed ranges, and the listener ties the search back to the
            // match block. The full sizes in diff afterwards show that unpacking took place within
            // the call.
            TCoversOptim<TMatchBlockMem> listener(&mem);
            TDiffData diff = {mem.newData, mem.newData_end, mem.oldData, mem.oldData_end};
            get_diff(diff, covers, 3, false, 1, true, &listener);
            EXPECT_EQ(diff.newSize(), newData.size());
            EXPECT_EQ(diff.oldSize(), oldData.size());
        } else {
            stream.packData();
            TCoversOptim<TMatchBlockStream> listener(&stream);
            TDiffData diff = {stream.newData, stream.newData_end, stream.oldData, stream.oldData_end};
            get_diff(diff, covers, 3, false, 1, true, &listener);
            EXPECT_EQ(diff.newSize(), newData.size());
        }
        // At least the cover put in beforehand, the known block and one found by the search.
        ASSERT_GE(covers.size(), 3u);
        EXPECT_EQ(str(covers[0]), "{1,2,3}");
        EXPECT_EQ(str(covers[1]), str(blocks[0]));
        // the rest lies on the diagonal of old 12K at new 9K and covers most of it
        zmend_StreamPos_t onDiagonal = 0;
        for (size_t i = 2; i < covers.size(); ++i) {
            const zmend_TCover& c = covers[i];
            EXPECT_GE(c.newPos, 8u << 10);
            // New 9K corresponds to old 12K, so a cover on this diagonal has an old position 3K
            // above its new one.
            if (c.oldPos == c.newPos + (3 << 10)) onDiagonal += c.length;
        }
        // The matching stretch is 8K long, so at most 64 of its 8192 bytes may be missing, despite
        // the altered bytes.
        EXPECT_GE(onDiagonal, (8u << 10) - 64) << kind;
    }
}
