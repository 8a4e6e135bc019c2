// The in-memory cover search: its prices, the passes over its cover lists,
// the listener hooks, and whole searches on edited data.
#include <gtest/gtest.h>

#include <algorithm>

#include "diff/cover_search.h"
#include "support/support.h"

using namespace zelta_private;
using Bytes = ztest::Bytes;
using ztest::str;

namespace {

// The lists must agree in order as well as content. The size check comes first because the loop
// indexes b by a's size.
bool sameCovers(const std::vector<zmend_TCover>& a, const std::vector<zmend_TCover>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].oldPos != b[i].oldPos || a[i].newPos != b[i].newPos || a[i].length != b[i].length) return false;
    return true;
}

// Appends part to data and answers where it starts.
uint64_t append(Bytes& data, const Bytes& part) {
    // The size has to be read before the insert, since afterwards it is the end of part. The
    // result is an offset, so it stays usable when later appends reallocate data, as an iterator
    // would not.
    const uint64_t at = data.size();
    data.insert(data.end(), part.begin(), part.end());
    return at;
}

// Runs one search with the settings most tests share: score 3 and a single thread. TDiffData takes
// the new range first and the old range second. The covers start out empty, so the result holds
// only what this search produced.
TOutputCovers diffOf(const Bytes& oldData, const Bytes& newData, bool canExtendCover = true,
                     ICoverLinesListener* listener = nullptr) {
    TDiffData diff = {newData.data(), newData.data() + newData.size(), oldData.data(),
                      oldData.data() + oldData.size()};
    TOutputCovers covers;
    get_diff(diff, covers, 3, false, 1, canExtendCover, listener);
    return covers;
}

// Covers must be ordered, inside both buffers, mostly equal to the old bytes
// they point at; new data must come back from old + differences + gaps.
// Returns the number of covered new bytes.
size_t checkCovers(const Bytes& oldData, const Bytes& newData, const TOutputCovers& covers) {
    // This must run first. It aborts on an empty, overlapping or out-of-range cover, and the loops
    // below index both buffers by cover positions without checks of their own.
    assert_covers_safe(TInputCovers(covers), newData.size(), oldData.size());
    Bytes diffBytes(newData.size());
    std::vector<bool> covered(newData.size(), false);
    size_t coveredBytes = 0;
    for (const zmend_TCover& c : covers) {
        size_t equal = 0;
        for (uint64_t i = 0; i < c.length; ++i) {
            // The difference is taken modulo 256, and the rebuild below undoes it the same way.
            // New byte 5 over old byte 250 stores 11, and 250 + 11 wraps back to 5.
            diffBytes[c.newPos + i] = (unsigned char)(newData[c.newPos + i] - oldData[c.oldPos + i]);
            covered[c.newPos + i] = true;
            equal += diffBytes[c.newPos + i] == 0;
        }
        // At least half the bytes must be equal. Doubling the count avoids the rounding of a
        // division: a cover of 5 bytes needs 3 equal ones, because 2 * 2 is below 5.
        EXPECT_GE(equal * 2, c.length) << "cover {" << c.oldPos << "," << c.newPos << "," << c.length << "}";
        coveredBytes += c.length;
    }
    size_t gapAt = 0;
    Bytes gaps;
    for (size_t i = 0; i < newData.size(); ++i)
        if (!covered[i]) gaps.push_back(newData[i]);
    Bytes rebuilt(newData.size());
    size_t ci = 0;
    // The loop header has no step because each branch advances i itself, by a whole cover or by
    // one gap byte. It relies on covers being ordered by newPos. With one cover at 3 of length 4
    // and 10 new bytes, positions 0 to 2 come from gaps, 3 to 6 from the cover and 7 to 9 from
    // gaps again.
    for (size_t i = 0; i < newData.size();) {
        if (ci < covers.size() && covers[ci].newPos == i) {
            for (uint64_t k = 0; k < covers[ci].length; ++k)
                rebuilt[i + k] = (unsigned char)(oldData[covers[ci].oldPos + k] + diffBytes[i + k]);
            i += covers[ci].length;
            ++ci;
        } else {
            // The gap bytes were collected in ascending new position, so taking them in the same
            // order puts each one back where it came from.
            rebuilt[i++] = gaps[gapAt++];
        }
    }
    EXPECT_EQ(gapAt, gaps.size());
    EXPECT_TRUE(rebuilt == newData);
    return coveredBytes;
}

}  // namespace

// The unsigned rows sit on both sides of the steps of a code with 7 bits per byte: 127 takes one
// byte, 128 two, 2^14 three. Eight bytes hold 56 bits, and from 2^56 up to the largest value the
// cost stays at 9.
TEST(CoverCost, PackedIntegerSizes) {
    const struct {
        uint64_t u;
        size_t cost;
    } ucases[] = {{0, 1},  {127, 1},           {128, 2},           {(1u << 14) - 1, 2}, {1u << 14, 3},
                  {1u << 21, 4}, {(1ull << 56) - 1, 8}, {1ull << 56, 9}, {~0ull, 9}};
    for (const auto& c : ucases) EXPECT_EQ(uintCost(c.u), c.cost) << c.u;
    // The sign costs one bit, so the steps come at half the unsigned values: 63 fits one byte and
    // 64 needs two. Cost goes by magnitude, the same for 64 and -64. INT64_MIN is listed because
    // its magnitude, 2^63, does not fit an int64_t.
    const struct {
        int64_t v;
        size_t cost;
    } icases[] = {{0, 1},   {63, 1}, {-63, 1}, {64, 2}, {-64, 2}, {8191, 2}, {8192, 3},
                  {(1ll << 55) - 1, 8}, {1ll << 55, 9}, {-(1ll << 55), 9}, {INT64_MIN, 9}};
    for (const auto& c : icases) EXPECT_EQ(intCost(c.v), c.cost) << c.v;
    // old delta 100 - 5000 (2 bytes), length 300 (2), new delta 200 - 10 (2)
    EXPECT_EQ(coverCtrlCost(zmend_TCover{100, 200, 300}, zmend_TCover{5000, 10, 7}), 6u);
}

// The rows fit 254 + 36 * score held between 200 and 800. Score 3 gives 362, score 16 would give
// 830 and is cut to 800, and -7 would give 2 and is raised to 200. From -8 on the sum is negative,
// and the expected result is then the upper limit, not the lower one.
TEST(CoverCost, ExtensionRatioOfScore) {
    const struct {
        int score;
        uint64_t ratio;
    } cases[] = {{3, 362}, {0, 254}, {15, 794}, {16, 800}, {1000, 800}, {-1, 218}, {-7, 200}, {-8, 800}, {INT32_MIN, 800}};
    for (const auto& c : cases) EXPECT_EQ(extendRatioOf(c.score), c.ratio) << c.score;
}

TEST(LimitCoverLength, CutsLongCoversByHalving) {
    // 2.5 GiB against the 1 GiB default: halved twice, then the rest halved once.
    TOutputCovers big = {{7, 100, 2684354560ull}};
    // The first piece goes 2684354560, 1342177280, 671088640, the first value within 1073741824.
    // That leaves 2013265920, whose half of 1006632960 fits, and the last piece is the same size.
    // Each piece starts in old and new data where the one before it ends.
    _limitCoverLenth(big, kDefaultMaxCoverLength);
    EXPECT_TRUE(sameCovers(big, {{7, 100, 671088640ull},
                                 {7 + 671088640ull, 100 + 671088640ull, 1006632960ull},
                                 {7 + 1677721600ull, 100 + 1677721600ull, 1006632960ull}}))
        << str(big);

    // Mixed list: order kept, short covers untouched, pieces on the diagonal.
    TOutputCovers mixed = {{0, 0, 10}, {50, 20, 25}, {3, 60, 4}, {9, 70, 11}};
    // Halving rounds up: 25 becomes 13 and then 7, the remaining 18 becomes 9, and 9 is left.
    // Likewise 11 splits into 6 and 5. The limit is inclusive, so the cover of exactly 10 stays
    // whole.
    _limitCoverLenth(mixed, 10);
    EXPECT_TRUE(sameCovers(mixed, {{0, 0, 10}, {50, 20, 7}, {57, 27, 9}, {66, 36, 9}, {3, 60, 4}, {9, 70, 6}, {15, 76, 5}}))
        << str(mixed);

    // Covers before coverBegin belong to someone else.
    TOutputCovers tail = {{0, 0, 25}, {0, 30, 25}};
    // The first cover is 25 long, over the limit, and still has to come out whole because the pass
    // starts at index 1. A search that appends to a list already holding covers depends on this.
    _limitCoverLenth(tail, 10, 1);
    EXPECT_TRUE(sameCovers(tail, {{0, 0, 25}, {0, 30, 7}, {7, 37, 9}, {16, 46, 9}})) << str(tail);

    TOutputCovers fits = {{0, 0, 10}};
    _limitCoverLenth(fits, 10);
    EXPECT_TRUE(sameCovers(fits, {{0, 0, 10}}));
}

TEST(CollateCovers, ResolvesOverlapsOfJoinedResults) {
    // Covers are taken in order of newPos, then length. A cover wholly inside the previous one in
    // new data is dropped even if it lies on another diagonal. On the same diagonal, touching or
    // overlapping covers merge. On different diagonals the later one wins the overlap, and the
    // earlier one is kept only if at least 5 bytes of it remain.
    const struct {
        const char* name;
        TOutputCovers in, out;
    } cases[] = {
        {"sorts by newPos then length", {{9, 50, 5}, {1, 0, 10}, {4, 20, 3}}, {{1, 0, 10}, {4, 20, 3}, {9, 50, 5}}},
        {"contained cover is dropped", {{100, 0, 50}, {500, 10, 20}}, {{100, 0, 50}}},
        {"adjacent collinear covers join", {{100, 0, 50}, {150, 50, 30}}, {{100, 0, 80}}},
        {"adjacent on another diagonal stay", {{100, 0, 50}, {300, 50, 30}}, {{100, 0, 50}, {300, 50, 30}}},
        {"overlapping collinear covers join", {{100, 0, 50}, {130, 30, 40}}, {{100, 0, 70}}},
        {"other diagonal trims the earlier", {{100, 0, 50}, {900, 30, 40}}, {{100, 0, 30}, {900, 30, 40}}},
        {"trimmed to 4 bytes is replaced", {{100, 0, 50}, {900, 4, 60}}, {{900, 4, 60}}},
        {"trimmed to 5 bytes stays", {{100, 0, 50}, {900, 5, 60}}, {{100, 0, 5}, {900, 5, 60}}},
        {"same start, longer one wins", {{100, 0, 50}, {900, 0, 60}}, {{900, 0, 60}}},
        {"chain", {{0, 0, 10}, {2, 2, 3}, {10, 10, 5}, {500, 12, 20}, {600, 40, 1}},
         {{0, 0, 12}, {500, 12, 20}, {600, 40, 1}}},
    };
    // The chain case uses several rules in turn: {2,2,3} lies inside {0,0,10} and goes, {10,10,5}
    // extends it to length 15, {500,12,20} trims that to 12, and {600,40,1} starts past the end at
    // 32 and stays as it is.
    for (const auto& c : cases) {
        TOutputCovers v = c.in;
        collate_covers(v, true);
        EXPECT_TRUE(sameCovers(v, c.out)) << c.name << ": " << str(v);
    }
    // With the flag false the list is still sorted, as this reversed input shows. The two covers
    // touch at new position 10 but lie on different diagonals, so they do not overlap and are
    // accepted.
    TOutputCovers ordered = {{5, 10, 5}, {0, 0, 10}};
    collate_covers(ordered, false);
    EXPECT_TRUE(sameCovers(ordered, {{0, 0, 10}, {5, 10, 5}}));
    TOutputCovers one = {{3, 3, 3}};
    collate_covers(one, false);
    EXPECT_TRUE(sameCovers(one, {{3, 3, 3}}));
}

// EXPECT_DEATH runs its statement in a child process and matches the pattern against what the
// child writes to stderr. The test itself therefore goes on after each abort.
TEST(CoverSafetyDeathTest, RefusesUnsafeCovers) {
    const zmend_TCover ok[] = {{0, 0, 10}, {90, 10, 10}};
    // The accepted list touches each limit exactly: the second cover starts in new data where the
    // first ends, and it finishes at new position 20 and old position 100, the sizes passed in.
    assert_covers_safe(TInputCovers(ok, 2), 20, 100);
    const struct {
        const char* name;
        zmend_TCover c[2];
        // Counts the entries of c in use. A row that gives one cover leaves the second zeroed, and
        // passing that along would trip the check for empty covers instead of the fault the row is
        // about.
        size_t n;
    } bad[] = {
        {"empty cover", {{0, 0, 0}}, 1},
        {"overlap in new data", {{0, 0, 10}, {0, 9, 5}}, 2},
        {"beyond new data", {{0, 15, 6}}, 1},
        {"beyond old data", {{95, 0, 6}}, 1},
        // Both ends wrap to small values inside the data.
        {"length wrapping past 2^64", {{50, 5, ~0ull - 2}}, 1},
    };
    // In the wrapping row the length is 2^64 - 3, so the old end 50 + length wraps to 47 and the
    // new end 5 + length to 2. A check that only compared the sums with 100 and 20 would accept
    // it.
    for (const auto& b : bad) {
        EXPECT_DEATH(assert_covers_safe(TInputCovers(b.c, b.n), 20, 100), "assert_cover_safe") << b.name;
    }
    // The covers share new positions 5 to 9. With the flag true the first would be trimmed to its
    // 5 leading bytes and kept; with false an overlap is a broken precondition and aborts.
    TOutputCovers overlap = {{0, 0, 10}, {50, 5, 10}};
    EXPECT_DEATH(collate_covers(overlap, false), "isCollateMergeCover");
}

// The rows of 5 and 6 bytes mark the shortest new data that is searched at all under the shared
// settings: both are exact copies of old bytes, yet only the longer one yields a cover.
TEST(GetDiff, EdgeCases) {
    const Bytes rnd = ztest::randomBytes(100000, 1);
    Bytes zeroed = ztest::randomBytes(50000, 2);
    // Puts 2000 zeros at the start of every 5000 bytes, so the row with only zeros in new data has
    // long runs it could match. It still expects no cover.
    for (size_t i = 0; i < zeroed.size(); i += 5000) std::fill(zeroed.begin() + i, zeroed.begin() + i + 2000, 0);
    const struct {
        const char* name;
        Bytes oldData, newData;
        TOutputCovers expected;
    } cases[] = {
        {"empty new data", rnd, {}, {}},
        {"5 bytes of new data", rnd, Bytes(rnd.begin(), rnd.begin() + 5), {}},
        {"6 bytes of new data", rnd, Bytes(rnd.begin() + 10, rnd.begin() + 16), {{10, 0, 6}}},
        {"empty old data", {}, rnd, {}},
        {"identical data", rnd, rnd, {{0, 0, 100000}}},
        {"only zeros are new", zeroed, Bytes(20000, 0), {}},
        {"unrelated data", rnd, ztest::randomBytes(30000, 3), {}},
    };
    for (const auto& c : cases) {
        const TOutputCovers covers = diffOf(c.oldData, c.newData);
        EXPECT_TRUE(sameCovers(covers, c.expected)) << c.name << ": " << str(covers);
    }
}

TEST(GetDiff, CollinearMatchesLinkAcrossShortGaps) {
    const Bytes oldData = ztest::randomBytes(65536, 4);
    const struct {
        size_t gap;
        size_t covers;
    } cases[] = {{1, 1}, {300, 1}, {511, 1}, {512, 2}, {900, 2}};
    // Linking stops between 511 and 512 bytes of gap: the first still gives one cover, the second
    // gives two.
    for (const auto& c : cases) {
        // Old [1000, 3000) and [3000 + gap, 5000 + gap) with new bytes in between.
        Bytes newData(oldData.begin() + 1000, oldData.begin() + 3000);
        const Bytes filler = ztest::randomBytes(c.gap, 100 + c.gap);
        newData.insert(newData.end(), filler.begin(), filler.end());
        // The second half skips as many old bytes as the filler adds to new data, which keeps both
        // halves on one diagonal. With a gap of 300 it starts at old 3300 and new 2300, again 1000
        // apart.
        newData.insert(newData.end(), oldData.begin() + 3000 + c.gap, oldData.begin() + 5000 + c.gap);
        const TOutputCovers covers = diffOf(oldData, newData);
        EXPECT_EQ(covers.size(), c.covers) << "gap " << c.gap << ": " << str(covers);
        for (const zmend_TCover& cv : covers) EXPECT_EQ(cv.oldPos - cv.newPos, 1000u) << "gap " << c.gap;
        checkCovers(oldData, newData, covers);
    }
}

TEST(GetDiff, CoversGrowWhereMatchesStayDense) {
    // new = [200 bytes, every density-th equal to old on the cover's diagonal]
    //       old[1000, 3000) [the same kind of 200 bytes] unrelated bytes
    const Bytes oldData = ztest::randomBytes(20000, 19);
    // Taken as roughly thousandths, the ratios of extendRatioOf explain the rows. Every second
    // byte equal is about 500, above the 362 of score 3 but below the 800 of score 16. Every third
    // is about 333, below 362 but above the 254 of score 0.
    const struct {
        int density;
        int score;
        bool grows;
    } cases[] = {{2, 3, true}, {3, 3, false}, {3, 0, true}, {2, 16, false}};
    for (const auto& c : cases) {
        Bytes newData(oldData.begin() + 800, oldData.begin() + 3200);
        for (size_t j = 0; j < 200; ++j) {
            // XOR with a nonzero value is certain to change the byte, so exactly the positions
            // with j divisible by the density stay equal. Since j = 0 is one of them, new bytes
            // 199 and 2200 still match, and the exact match is 2002 bytes long, not 2000.
            if (j % c.density != 0) newData[199 - j] ^= 0x5A;  // before the block, counted backwards
            if (j % c.density != 0) newData[2200 + j] ^= 0x5A;
        }
        const Bytes tail = ztest::randomBytes(2000, 20);
        newData.insert(newData.end(), tail.begin(), tail.end());
        TDiffData diff = {newData.data(), newData.data() + newData.size(), oldData.data(),
                          oldData.data() + oldData.size()};
        TOutputCovers covers;
        get_diff(diff, covers, c.score, false, 1, true);
        ASSERT_EQ(covers.size(), 1u) << str(covers);
        const zmend_TCover cv = covers[0];
        EXPECT_EQ(cv.oldPos - cv.newPos, 800u);
        if (c.grows) {
            EXPECT_LE(cv.newPos, 2u) << "density " << c.density << " score " << c.score;
            EXPECT_GE(cv.newPos + cv.length, 2398u) << "density " << c.density << " score " << c.score;
            // The new bytes from 2400 on are unrelated, so the cover may run only a little past
            // them by chance.
            EXPECT_LE(cv.newPos + cv.length, 2410u);
        } else {
            // Only the exact match, which takes in the equal byte on each side.
            EXPECT_EQ(cv.newPos, 199u) << "density " << c.density << " score " << c.score;
            EXPECT_EQ(cv.length, 2002u) << "density " << c.density << " score " << c.score;
        }
    }
}

TEST(GetDiff, CoverMovesOntoItsSuccessorsDiagonalOnATie) {
    // Old holds D twice, the second copy followed by a byte and then E; new
    // is D, another byte, E. The first copy of D sorts first and is found;
    // it codes as cheaply next to E, so it moves there.
    const Bytes D = ztest::randomBytes(500, 21);
    const Bytes E = ztest::randomBytes(1000, 22);
    Bytes oldData = ztest::randomBytes(3000, 23);
    append(oldData, D);
    // The bytes after the two copies of D and the one in new data, 0x80, 0x90 and 0x10, all
    // differ. Both copies therefore match for exactly 500 bytes, and length alone cannot decide
    // between them.
    oldData.push_back(0x80);
    append(oldData, ztest::randomBytes(3000, 24));
    const uint64_t d2 = append(oldData, D);
    oldData.push_back(0x90);
    append(oldData, E);
    append(oldData, ztest::randomBytes(3000, 25));
    Bytes newData = D;
    newData.push_back(0x10);
    append(newData, E);

    const TOutputCovers exact = diffOf(oldData, newData, false);
    EXPECT_TRUE(sameCovers(exact, {{d2, 0, 500}, {d2 + 501, 501, 1000}})) << str(exact);
    // Extending, the two then join across the changed byte.
    const TOutputCovers joined = diffOf(oldData, newData, true);
    // The length is 500 bytes of D, the one changed byte and 1000 bytes of E. This is possible
    // only because D was moved to the copy at d2, which puts it on E's diagonal.
    EXPECT_TRUE(sameCovers(joined, {{d2, 0, 1501}})) << str(joined);
}

TEST(GetDiff, EditedDataIsCoveredPlausibly) {
    const struct {
        const char* name;
        Bytes oldData;
        int edits;
    } cases[] = {
        {"random", ztest::randomBytes(300000, 5), 40},
        {"text", ztest::textBytes(300000, 6), 40},
        {"binary with zero runs", [] {
             Bytes b = ztest::randomBytes(200000, 7);
             for (size_t i = 0; i < b.size(); i += 3000) std::fill(b.begin() + i, b.begin() + i + 700, 0);
             return b;
         }(), 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes newData = ztest::mutate(c.oldData, 42, c.edits);
        const TOutputCovers covers = diffOf(c.oldData, newData);
        const size_t coveredBytes = checkCovers(c.oldData, newData, covers);
        EXPECT_GT(coveredBytes, newData.size() * 95 / 100);
        // Without extension every cover is an exact copy.
        const TOutputCovers exact = diffOf(c.oldData, newData, false);
        // Goes before the direct comparison because it aborts on covers outside either buffer,
        // which std::equal would otherwise read past.
        checkCovers(c.oldData, newData, exact);
        for (const zmend_TCover& cv : exact)
            ASSERT_TRUE(std::equal(newData.begin() + cv.newPos, newData.begin() + cv.newPos + cv.length,
                                   c.oldData.begin() + cv.oldPos));
    }
}

TEST(GetDiff, MovedBlocksAreFound) {
    // old = A B C, new = A C B with a few changed bytes.
    const Bytes oldData = ztest::randomBytes(90000, 8);
    Bytes newData(oldData.begin(), oldData.begin() + 30000);
    newData.insert(newData.end(), oldData.begin() + 60000, oldData.end());
    newData.insert(newData.end(), oldData.begin() + 30000, oldData.begin() + 60000);
    // The 13 changed bytes are 7000 apart and each at least 500 bytes from a block edge, so none
    // can blur where one block ends and the next begins.
    for (size_t i = 500; i < newData.size(); i += 7000) newData[i] ^= 0x5A;
    const TOutputCovers covers = diffOf(oldData, newData);
    // Full coverage counts the changed bytes too: a cover carries them as differences, not as
    // gaps.
    EXPECT_EQ(checkCovers(oldData, newData, covers), newData.size()) << str(covers);
    // Isolated changed bytes sit inside covers: one per block.
    EXPECT_EQ(covers.size(), 3u) << str(covers);
}

// Compares three routes to one result: an index built beforehand and passed in, the call that
// takes plain ranges, and the search given no index. The score, flags and thread count must be the
// same in all three, or the lists could rightly differ.
TEST(GetDiff, GivenSuffixStringGivesTheSameCovers) {
    const Bytes oldData = ztest::textBytes(100000, 9);
    const Bytes newData = ztest::mutate(oldData, 10, 30);
    const TSuffixString ss(oldData.data(), oldData.data() + oldData.size(), false);
    TDiffData diff = {newData.data(), newData.data() + newData.size(), oldData.data(),
                      oldData.data() + oldData.size()};
    TOutputCovers withIndex;
    get_diff(diff, withIndex, 3, false, 1, true, nullptr, &ss);
    TOutputCovers exported;
    get_match_covers_by_sstring(newData.data(), newData.data() + newData.size(), oldData.data(),
                                oldData.data() + oldData.size(), exported, 3, false, 1, true);
    EXPECT_TRUE(sameCovers(withIndex, diffOf(oldData, newData)));
    EXPECT_TRUE(sameCovers(exported, withIndex));
}

namespace {

// A listener whose hooks record what they see and act as configured.
struct HookListener {
    // Must stay the first member, because the hooks cast the ICoverLinesListener pointer they
    // receive back to HookListener. The braces set the hooks to null, and a test fills in just
    // those it needs.
    ICoverLinesListener base{};
    size_t maxLen = 0;
    size_t seenCount = ~(size_t)0;
    zmend_TCover* seenFirst = nullptr;
    TOutputCovers toInsert;
    size_t grownNewSize = 0;
    size_t finishCount = ~(size_t)0;
    size_t finishSize = 0;

    HookListener() {
        base.maxCoverLength = [](ICoverLinesListener* l) { return ((HookListener*)l)->maxLen; };
    }
};

}  // namespace

TEST(GetDiff, ListenerHooks) {
    const Bytes oldData = ztest::randomBytes(20000, 11);
    const Bytes newData = oldData;

    // maxCoverLength: each piece is the rest halved until it fits.
    HookListener limit;
    limit.maxLen = 6000;
    // The 20000 bytes halve to 10000 and 5000, the remaining 15000 to 7500 and 3750, the remaining
    // 11250 to 5625, and the last 5625 fit.
    const TOutputCovers pieces = diffOf(oldData, newData, true, &limit.base);
    EXPECT_TRUE(sameCovers(pieces, {{0, 0, 5000}, {5000, 5000, 3750}, {8750, 8750, 5625}, {14375, 14375, 5625}}))
        << str(pieces);

    // insert_cover sees only this call's covers; what it appends and the
    // sizes it sets are checked against the new sizes.
    HookListener ins;
    ins.maxLen = kDefaultMaxCoverLength;
    ins.toInsert = {{12000, 12000, 8000}};
    ins.grownNewSize = 20000;
    ins.base.insert_cover = [](ICoverLinesListener* l, IDiffInsertCover* inserter, zmend_TCover* covers, size_t n,
                               size_t* newSize, size_t* oldSize) {
        HookListener* self = (HookListener*)l;
        // The list already holds {1, 2, 3} when the search starts, yet the expected count is 1:
        // the hook is shown only the cover found by this call.
        self->seenCount = n;
        self->seenFirst = covers;
        EXPECT_EQ(*oldSize, 20000u);
        EXPECT_EQ(*newSize, 12000u);
        // The returned pointer is to this call's first cover, not to the appended one: its newPos
        // is 0, while the appended cover starts at 12000.
        zmend_TCover* first = inserter->appendCovers(inserter, self->toInsert.data(), self->toInsert.size());
        EXPECT_EQ(first->newPos, 0u);
        *newSize = self->grownNewSize;
    };
    // Runs after insert_cover, so the count includes the appended cover. The count and both sizes
    // are passed in and out, and what the hook leaves in them becomes the result.
    ins.base.finishCovers = [](ICoverLinesListener* l, zmend_TCover*, size_t* count, size_t* newSize,
                               size_t* oldSize) {
        EXPECT_EQ(*count, 2u);
        *count = ((HookListener*)l)->finishCount;
        *newSize = *oldSize = ((HookListener*)l)->finishSize;
    };
    ins.finishCount = 2;
    ins.finishSize = 20000;
    // Offers only the first 12000 bytes of new data. The buffer really holds 20000, so the larger
    // size set by insert_cover still describes readable bytes.
    TDiffData diff = {newData.data(), newData.data() + 12000, oldData.data(), oldData.data() + oldData.size()};
    TOutputCovers covers = {{1, 2, 3}};  // earlier elements are left alone
    get_diff(diff, covers, 3, false, 1, true, &ins.base);
    EXPECT_EQ(ins.seenCount, 1u);
    EXPECT_TRUE(sameCovers(covers, {{1, 2, 3}, {0, 0, 12000}, {12000, 12000, 8000}})) << str(covers);
    EXPECT_EQ(diff.newSize(), 20000u);

    // finishCovers may drop covers from the end and shrink the data.
    ins.finishCount = 1;
    ins.finishSize = 12000;
    // The previous search wrote the grown size back into diff, so the ranges are set afresh.
    // insert_cover is still installed and appends its cover again; finishCovers then cuts it off
    // by lowering the count to 1.
    diff = {newData.data(), newData.data() + 12000, oldData.data(), oldData.data() + oldData.size()};
    covers.clear();
    get_diff(diff, covers, 3, false, 1, true, &ins.base);
    EXPECT_TRUE(sameCovers(covers, {{0, 0, 12000}})) << str(covers);
    EXPECT_EQ(diff.oldSize(), 12000u);
}

namespace {

// Researches configured stretches of covers; its limiter refuses covers that
// come from a given old range.
struct ResearchListener;
// The limiter hooks get only an ICoverLimiter pointer. With base as the first member it can be
// cast back to this struct, and owner then leads to the listener's settings.
struct OwnedLimiter {
    ICoverLimiter base;
    ResearchListener* owner;
};
// Do not copy or move an object of this type: limiter.owner is set to its address in the
// constructor, and a copy would still point to the original. base has to stay first for the casts
// in the hooks.
struct ResearchListener {
    ICoverLinesListener base{};
    OwnedLimiter limiter{};
    // A stretch is measured from the start of its cover. List stretches of one cover together and
    // in ascending order, because the research hook passes on where the previous one ended.
    struct Stretch {
        size_t coverIndex;
        uint64_t hitPos, hitLen;
    };
    std::vector<Stretch> stretches;
    int depth = 6;
    uint64_t refuseFrom = 0, refuseTo = 0;
    size_t clipCalls = 0;

    explicit ResearchListener(std::vector<Stretch> researched) : stretches(std::move(researched)) {
        base.needResearch = [](ICoverLinesListener*, const zmend_TCover*, size_t n) { return n > 0; };
        base.research = [](ICoverLinesListener* l, ICoverResearch* r, const zmend_TCover*, size_t) {
            ResearchListener* self = (ResearchListener*)l;
            size_t index = ~(size_t)0;
            uint64_t endPosBack = 0;
            // endPosBack is the end of the previous stretch in the same cover and restarts at 0
            // for a new cover. For {0, 500, 500} and {0, 1000, 1000} it is 0 and then 1000. The
            // starting index matches no real cover, so the first stretch also begins at 0.
            for (const Stretch& s : self->stretches) {
                if (s.coverIndex != index) endPosBack = 0;
                index = s.coverIndex;
                r->doResearchCover(r, &self->limiter.base, s.coverIndex, endPosBack, s.hitPos, s.hitLen);
                endPosBack = s.hitPos + s.hitLen;
            }
        };
        base.maxMatchDepth = [](ICoverLinesListener* l) { return ((ResearchListener*)l)->depth; };
        limiter.owner = this;
        limiter.base.clipCover = [](ICoverLimiter* lim, const zmend_TCover* c, uint64_t* leave) {
            ResearchListener* self = ((OwnedLimiter*)lim)->owner;
            ++self->clipCalls;
            // An overlap test on half-open ranges, so a cover ending exactly at refuseFrom is
            // accepted. With the default range 0 to 0 nothing is refused, since no unsigned oldPos
            // is below 0.
            const bool refused = c->oldPos < self->refuseTo && c->oldPos + c->length > self->refuseFrom;
            if (refused && leave) *leave = 0;
            return !refused;
        };
        limiter.base.clipCoverFront = [](ICoverLimiter*, const zmend_TCover*, uint64_t*) {};
    }
};

}  // namespace

TEST(GetDiff, ResearchReplacesStretchesOfCovers) {
    // Block B twice in old; new holds B twice between unrelated bytes.
    const Bytes B = ztest::randomBytes(3000, 12);
    Bytes oldData = ztest::randomBytes(5000, 13);
    const uint64_t copy1 = append(oldData, B);
    append(oldData, ztest::randomBytes(5000, 14));
    const uint64_t copy2 = append(oldData, B);
    append(oldData, ztest::randomBytes(5000, 15));
    Bytes newData = ztest::randomBytes(2000, 16);
    const uint64_t n1 = append(newData, B);
    append(newData, ztest::randomBytes(1500, 17));
    const uint64_t n2 = append(newData, B);
    append(newData, ztest::randomBytes(700, 18));

    const TOutputCovers plain = diffOf(oldData, newData);
    // This has to be an ASSERT, since the two elements are read right after it.
    ASSERT_EQ(plain.size(), 2u) << str(plain);
    const zmend_TCover k1 = plain[0], k2 = plain[1];
    ASSERT_EQ(k1.newPos, n1);
    ASSERT_EQ(k2.newPos, n2);
    ASSERT_EQ(k1.length, 3000u);
    ASSERT_EQ(k2.length, 3000u);
    // Old data holds B at two places, and the test does not fix which one the plain search picks.
    // Expected positions are therefore written relative to the covers it returned.
    auto other = [&](uint64_t oldPos) { return oldPos == copy1 ? copy2 : copy1; };

    // Cover 0: its middle third comes from the other copy; cover 1 wholly.
    ResearchListener both({{0, 1000, 1000}, {1, 0, 3000}});
    const TOutputCovers researched = diffOf(oldData, newData, true, &both.base);
    EXPECT_TRUE(sameCovers(researched, {{k1.oldPos, n1, 1000},
                                        {other(k1.oldPos) + 1000, n1 + 1000, 1000},
                                        {k1.oldPos + 2000, n1 + 2000, 1000},
                                        {other(k2.oldPos), n2, 3000}}))
        << str(researched);
    EXPECT_GT(both.clipCalls, 0u);
    checkCovers(oldData, newData, researched);

    // Two stretches of one cover, and a limiter that refuses the other copy:
    // the stretches stay uncovered, the rest of the cover is kept.
    ResearchListener refused({{0, 500, 500}, {0, 1000, 1000}});
    refused.refuseFrom = other(k1.oldPos);
    refused.refuseTo = other(k1.oldPos) + 3000;
    const TOutputCovers kept = diffOf(oldData, newData, true, &refused.base);
    EXPECT_TRUE(sameCovers(kept, {{k1.oldPos, n1, 500}, {k1.oldPos + 2000, n1 + 2000, 1000}, k2})) << str(kept);

    // A research depth below 1 finds nothing.
    ResearchListener shallow({{1, 0, 3000}});
    // Cover 1 is missing from the result altogether: a stretch handed over for research is given
    // up first and is not restored if the lookup brings nothing.
    shallow.depth = 0;
    EXPECT_TRUE(sameCovers(diffOf(oldData, newData, true, &shallow.base), {k1})) << "depth 0";
}

// Helper threads only look up matches ahead of the search: the covers are
// those of one thread whatever the data does to the walk (long covers that
// skip blocks of look-ups, stretches nothing matches, dense short matches),
// and a stop asked mid-search ends it with the helpers.
TEST(GetDiff, ThreadsGiveTheCoversOfOneThread) {
    const Bytes text = ztest::textBytes(1300000, 31);
    Bytes longCopy = ztest::randomBytes(1 << 20, 32);
    Bytes longNew = longCopy;
    append(longNew, ztest::randomBytes(300000, 33));
    append(longNew, Bytes(longCopy.begin() + 1000, longCopy.begin() + 700000));
    Bytes shuffled;
    for (size_t i = 0; i < 19; ++i) {
        // Since 7 and 19 share no factor, i * 7 % 19 visits each of the 19 blocks once, in the
        // order 0, 7, 14, 2 and so on. The blocks span 1245184 bytes, within the 1300000 of text.
        const size_t at = (i * 7 % 19) * 65536;
        shuffled.insert(shuffled.end(), text.begin() + (ptrdiff_t)at, text.begin() + (ptrdiff_t)(at + 65536));
    }
    const struct {
        const char* name;
        Bytes oldData, newData;
    } cases[] = {
        {"edited text", text, ztest::mutate(text, 34, 2000)},
        {"a long copy, new bytes, a copy again", longCopy, longNew},
        {"unrelated data", ztest::randomBytes(1 << 20, 35), ztest::randomBytes(1100000, 36)},
        {"blocks moved", text, shuffled},
    };
    for (const auto& c : cases) {
        for (const bool near : {false, true}) {
            TDiffData diff = {c.newData.data(), c.newData.data() + c.newData.size(), c.oldData.data(),
                              c.oldData.data() + c.oldData.size()};
            diff.preferNearMatches = near;
            TOutputCovers one;
            // The single-threaded result is the reference, computed anew for each setting of
            // preferNearMatches because that setting may change which covers are chosen.
            get_diff(diff, one, 3, false, 1, true);
            for (const size_t threads : {2, 5}) {
                TOutputCovers many;
                get_diff(diff, many, 3, false, threads, true);
                EXPECT_TRUE(sameCovers(one, many)) << c.name << ", threads " << threads << ", near " << near;
            }
        }
    }

    struct THook : zmend_TProgress {
        int asked = 0;
    } hook;
    hook.report = [](zmend_TProgress* p, int, zmend_StreamPos_t done, zmend_StreamPos_t) -> zmend_BOOL {
        THook* self = static_cast<THook*>(p);
        // Reports with done at 0 are let through without counting. Of the others the first 49
        // return true and the 50th returns false, so the stop falls after work has begun.
        return done == 0 || ++self->asked < 50;
    };
    const Bytes edited = ztest::mutate(text, 37, 2000);
    TDiffData diff = {edited.data(), edited.data() + edited.size(), text.data(), text.data() + text.size()};
    diff.progress = &hook;
    TOutputCovers covers;
    try {
        get_diff(diff, covers, 3, false, 4, true);
        // Reached only if get_diff returns normally; a stop is expected to leave it by an
        // exception carrying zmend_kWorkStopped.
        ADD_FAILURE() << "the search was not stopped";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), zmend_kWorkStopped);
    }
    // Exactly 50 means that no further progress was reported after the refusal.
    EXPECT_EQ(hook.asked, 50);
}
