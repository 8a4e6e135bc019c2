// Window planning over base covers: splitting, cutting, flagging, border,
// absorb and join passes, big covers per window and window widening.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "diff/window_matcher.h"
#include "support/support.h"

using namespace zelta_private;
using ztest::str;

namespace {

const zmend_StreamPos_t kUnlimited = ~(zmend_StreamPos_t)0;

bool operator==(const zmend_TCover& a, const zmend_TCover& b) {
    return a.oldPos == b.oldPos && a.newPos == b.newPos && a.length == b.length;
}
bool operator==(const zmend_TWindow& a, const zmend_TWindow& b) {
    return a.oldPos == b.oldPos && a.newPos == b.newPos && a.oldLength == b.oldLength && a.newLength == b.newLength;
}

TWindows plan(TOutputCovers covers, zmend_StreamPos_t oldWindowSize, zmend_StreamPos_t kSegSize,
              zmend_StreamPos_t newWindowSize = kUnlimited, zmend_StreamPos_t newSize = 1 << 30,
              zmend_StreamPos_t oldSize = 1 << 30) {
    TWindowMatcher matcher(newSize, oldSize, newWindowSize, oldWindowSize, kSegSize, covers);
    TWindows windows;
    matcher.search_windows(windows);
    return windows;
}

}  // namespace

TEST(WindowMatcher, SplitsLongCoversIntoEqualPiecesAlongTheirDiagonal) {
    struct Case {
        zmend_StreamPos_t length, newWindowSize, kSegSize;
        std::vector<zmend_StreamPos_t> pieces;
    };
    const std::vector<Case> cases = {
        {30, kUnlimited, 30, {30}},
        {100, kUnlimited, 30, {25, 25, 25, 25}},
        {101, kUnlimited, 30, {26, 26, 26, 23}},
        {50, 20, 30, {17, 17, 16}},  // the smaller of both limits
        {10 << 20, kUnlimited, 32 << 10, std::vector<zmend_StreamPos_t>(320, 32 << 10)},
    };
    for (const Case& c : cases) {
        // the long cover sits between two short ones, which keep their place
        TOutputCovers covers = {{7, 0, 3}, {1000, 10, c.length}, {5, c.length + 20, 2}};
        TWindowMatcher matcher(1 << 30, 1 << 30, c.newWindowSize, 1 << 30, c.kSegSize, covers);
        ASSERT_EQ(covers.size(), c.pieces.size() + 2) << c.length;
        EXPECT_TRUE(covers.front() == (zmend_TCover{7, 0, 3}));
        EXPECT_TRUE(covers.back() == (zmend_TCover{5, c.length + 20, 2}));
        zmend_StreamPos_t at = 0;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const zmend_TCover expect = {1000 + at, 10 + at, c.pieces[i]};
            ASSERT_TRUE(covers[i + 1] == expect) << c.length << " piece " << i << " " << str(covers[i + 1]);
            at += c.pieces[i];
        }
    }
}

TEST(WindowMatcher, PlansHandDerivedWindows) {
    struct Case {
        const char* name;
        zmend_StreamPos_t oldWindowSize, kSegSize;
        TOutputCovers covers;
        TWindows windows;
    };
    const std::vector<Case> cases = {
        {"no covers", 4096, 1024, {}, {}},
        {"one diagonal within a segment: its bounding box",
         4096, 1024,
         {{10000, 0, 100}, {10200, 200, 100}, {10400, 400, 50}},
         {{10000, 0, 450, 450}}},
        // z of the last cover is 40000 away: outside the flag radius (512) and too far to absorb
        {"a light far diagonal is left out",
         4096, 1024,
         {{10000, 0, 100}, {10200, 200, 100}, {10400, 400, 100}, {50600, 600, 50}},
         {{10000, 0, 500, 500}}},
        // z exactly 512 (the radius) from the best diagonal: not flagged, and 612 bytes
        // from the box in old is too far for 10 bytes to be absorbed
        {"a cover exactly at the flag radius is left out",
         4096, 1024,
         {{10000, 0, 100}, {10200, 200, 100}, {10400, 400, 100}, {11112, 600, 10}},
         {{10000, 0, 500, 500}}},
        // the last cover is 1100 bytes from the box: 1100*1024/250 = 4505, over 4096, within 8192
        {"a near diagonal is absorbed by the second pass",
         4096, 1024,
         {{10000, 0, 100}, {10200, 200, 100}, {10400, 400, 100}, {11600, 600, 250}},
         {{10000, 0, 1850, 850}}},
        // span 1800 over kSegSize: the cut between the diagonals scores 23778401, the others
        // 2842001 and 9690801; boxes 80000 apart do not join
        {"two far diagonals over a segment are cut apart",
         4096, 1024,
         {{10000, 0, 400}, {10400, 400, 400}, {90000, 1000, 400}, {90400, 1400, 400}},
         {{10000, 0, 800, 800}, {90000, 1000, 800, 800}}},
        // cut into three ranges (first cut after one cover, then at the 200-byte gap),
        // which join back because their boxes fit one old window together
        {"one diagonal over a segment is cut and joined again",
         4096, 1024,
         {{10000, 0, 400}, {10400, 400, 400}, {11000, 1000, 400}, {11400, 1400, 400}},
         {{10000, 0, 1800, 1800}}},
        // the cut falls after the odd cover {689700, 800, 100}; it is unflagged in the first
        // range but 100 bytes before the second range's box, so the border moves before it
        // and the second range absorbs it
        {"the border pass hands a cover to the range it is near in old",
         4096, 1024,
         {{10000, 0, 400}, {10400, 400, 400}, {689700, 800, 100}, {689900, 600900, 400}, {690300, 601300, 400}},
         {{10000, 0, 800, 800}, {689700, 800, 1000, 600900}}},
    };
    for (const Case& c : cases) {
        const TWindows windows = plan(c.covers, c.oldWindowSize, c.kSegSize);
        EXPECT_EQ(str(windows), str(c.windows)) << c.name;
    }
}

TEST(WindowMatcher, CutsFallIntoNewGapsAndTheFirstBestWins) {
    // one diagonal, three covers of 400: both cuts leave the same imbalance, so the
    // first wins unless the new gap before the third cover adds to the second
    for (zmend_StreamPos_t gap : {0, 1}) {
        TOutputCovers covers = {{5000, 0, 400}, {5400, 400, 400}, {5800 + gap, 800 + gap, 400}};
        std::vector<unsigned char> flags(covers.size(), 0);
        std::vector<TCoversRange> ranges = {TCoversRange(covers.data(), covers.data() + 3, flags.data())};
        _get_best_clips(ranges, 4096, 1024);
        ASSERT_EQ(ranges.size(), 2u);
        EXPECT_EQ(ranges[0].size(), gap ? 2u : 1u) << gap;
        EXPECT_EQ(ranges[1].cover_begin, ranges[0].cover_end);
        EXPECT_EQ(ranges[1].flags, flags.data() + ranges[0].size());
    }
}

TEST(WindowMatcher, BorderCoversWeighTheirOldDistanceToEachBox) {
    const zmend_TWindow box = {1000, 0, 200, 200};
    struct Case {
        zmend_TCover cover;
        zmend_StreamPos_t weight;
    };
    const std::vector<Case> cases = {
        {{1050, 0, 100}, 100},  // inside
        {{1150, 0, 100}, 75},   // 50 inside, half of the rest
        {{900, 0, 400}, 300},   // around the box
        {{1200, 0, 100}, 50},   // touching: 100 * 4000 / 8000
        {{1300, 0, 100}, 46},   // 100 bytes away: 100 * 3700 / 8000
        {{1900, 0, 200}, 0},    // together over the window
    };
    for (const Case& c : cases) EXPECT_EQ(_coverWeightForBox(c.cover, box, 1000), c.weight) << str(c.cover);
    EXPECT_EQ(_coverWeightForBox({1050, 0, 100}, zmend_TWindow{0, 0, 0, 0}, 1000), 0u);

    // zone z1 z2 | z3 between box A (old 10000..11000) and box B (13000..14000): weights
    // for A 50 32 45, for B 32 50 37; giving only z1 to A weighs most (50 + 50 + 37)
    TOutputCovers covers = {{10000, 0, 1000}, {11000, 1000, 100}, {12900, 1100, 100}, {11500, 1200, 100},
                            {13000, 1300, 1000}};
    std::vector<unsigned char> flags = {1, 0, 0, 0, 1};
    std::vector<TCoversRange> ranges = {TCoversRange(covers.data(), covers.data() + 3, flags.data()),
                                        TCoversRange(covers.data() + 3, covers.data() + 5, flags.data() + 3)};
    for (TCoversRange& r : ranges) r.updateBox();
    _moveRangeBorders(ranges, 4096);
    EXPECT_EQ(ranges[0].size(), 2u);
    EXPECT_EQ(ranges[1].cover_begin, covers.data() + 2);
    EXPECT_EQ(ranges[1].flags, flags.data() + 2);
    EXPECT_TRUE(ranges[1].box == (zmend_TWindow{13000, 1300, 1000, 1000}));
}

TEST(WindowMatcher, ClipRangeByNewHalvesBoxesAtTheirMiddleCover) {
    // eight flagged covers of 10 bytes every 100 bytes, windows of at most 300 new bytes
    TOutputCovers covers;
    for (zmend_StreamPos_t i = 0; i < 8; ++i) covers.push_back({5000 + i * 100, i * 100, 10});
    std::vector<unsigned char> flags(covers.size(), 1);
    std::vector<TCoversRange> ranges = {TCoversRange(covers.data(), covers.data() + covers.size(), flags.data())};
    ranges[0].updateBox();
    clipRangeByNew(ranges, 300);
    TWindows windows;
    rangesToWindows(windows, ranges);
    EXPECT_EQ(str(windows), str(TWindows{{5000, 0, 110, 110}, {5200, 200, 110, 110},
                                         {5400, 400, 110, 110}, {5600, 600, 110, 110}}));

    // the middle falls before the last cover; a cut keeps m = 16 / 8 = 2 covers behind it
    TOutputCovers skewed;
    for (zmend_StreamPos_t i = 0; i < 15; ++i) skewed.push_back({100 + i, i, 1});
    skewed.push_back({2000, 1000, 10});
    std::vector<unsigned char> allFlags(skewed.size(), 1);
    ranges = {TCoversRange(skewed.data(), skewed.data() + skewed.size(), allFlags.data())};
    ranges[0].updateBox();
    clipRangeByNew(ranges, 600);
    rangesToWindows(windows, ranges);
    EXPECT_EQ(str(windows), str(TWindows{{100, 0, 14, 14}, {114, 14, 1, 1}, {2000, 1000, 10, 10}}));

    // a part without flagged covers keeps an empty box and gives no window
    std::fill(flags.begin(), flags.end(), 0);
    flags[0] = flags[1] = 1;
    ranges = {TCoversRange(covers.data(), covers.data() + 2, flags.data()),
              TCoversRange(covers.data() + 2, covers.data() + covers.size(), flags.data() + 2)};
    for (TCoversRange& r : ranges) r.updateBox();
    clipRangeByNew(ranges, 50);
    rangesToWindows(windows, ranges);
    EXPECT_EQ(str(windows), str(TWindows{{5000, 0, 10, 10}, {5100, 100, 10, 10}}));
}

TEST(WindowMatcher, FlaggingThatCannotFitTheWindowThrows) {
    // a segment larger than the window: one diagonal of 120 bytes never fits 100
    TOutputCovers covers = {{0, 0, 60}, {60, 60, 60}};
    std::vector<unsigned char> flags(covers.size(), 0);
    std::vector<TCoversRange> ranges;
    try {
        clipRangeByOld(ranges, 100, covers.data(), covers.data() + 2, flags.data(), 1000);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "kSegSize error!");
    }
}

TEST(WindowMatcher, SegmentSizeOutsideTheWindowEndsWithAnError) {
    struct Case {
        zmend_StreamPos_t kSegSize, oldWindowSize, expect;  // expect 0: error
    };
    const std::vector<Case> cases = {
        {0, 2 << 20, 32 << 10}, {0, 64, 1}, {0, 63, 0}, {0, 0, 0}, {99, 99, 99}, {100, 99, 0},
    };
    for (const Case& c : cases) {
        if (c.expect) {
            EXPECT_EQ(getWindowSegSize(c.kSegSize, c.oldWindowSize), c.expect);
            continue;
        }
        TOutputCovers base = {{0, 0, 10}};
        TWindows windows;
        std::vector<TOutputCovers> big;
        try {
            get_match_windows_from_baseCovers(100, 100, kUnlimited, c.oldWindowSize, c.kSegSize, base, windows, big,
                                              16);
            FAIL() << c.kSegSize << " " << c.oldWindowSize;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "check (kSegSize>0)&&(kSegSize<=oldWindowSize) error!");
        }
    }
}

TEST(WindowMatcher, BigCoversAreClippedIntoTheWindowsTheyReach) {
    const TWindows apart = {{1000, 0, 500, 500}, {5000, 600, 500, 500}};
    const TWindows aligned = {{1000, 0, 500, 500}, {1600, 600, 500, 500}};  // one diagonal through both
    struct Case {
        const char* name;
        const TWindows& windows;
        TOutputCovers covers;
        std::vector<TOutputCovers> expect;
    };
    const std::vector<Case> cases = {
        {"inside", apart, {{1100, 100, 200}}, {{{1100, 100, 200}}, {}}},
        {"too short", apart, {{1100, 100, 15}}, {{}, {}}},
        // leaves the first window at its ends; the rest lies outside the second one's old stretch
        {"cut at the window end", apart, {{1300, 300, 400}}, {{{1300, 300, 200}}, {}}},
        {"starts before the window in new", apart, {{4900, 500, 300}}, {{}, {{5000, 600, 200}}}},
        // enters the second window in new at 600 (old 4800), its old reaches the window at 5000
        {"starts before the window in old", apart, {{4700, 500, 400}}, {{}, {{5000, 800, 100}}}},
        {"piece shorter than the minimum", apart, {{4985, 585, 30}}, {{}, {}}},
        {"the cover spans both windows in new only", apart, {{1000, 0, 1100}}, {{{1000, 0, 500}}, {}}},
        {"the rest goes on into the next window", aligned, {{1000, 0, 1100}}, {{{1000, 0, 500}}, {{1600, 600, 500}}}},
        {"after the last window", apart, {{6000, 2000, 100}}, {{}, {}}},
        {"several in order",
         apart,
         {{1000, 0, 50}, {1200, 200, 50}, {5100, 700, 300}, {5400, 1050, 100}},
         {{{1000, 0, 50}, {1200, 200, 50}}, {{5100, 700, 300}, {5400, 1050, 50}}}},
    };
    for (const Case& c : cases) {
        std::vector<TOutputCovers> big = {{{1, 2, 3}}};  // emptied first
        getBigCoversInWindows(big, c.covers, c.windows, 16);
        ASSERT_EQ(big.size(), c.windows.size()) << c.name;
        for (size_t i = 0; i < c.windows.size(); ++i) EXPECT_EQ(str(big[i]), str(c.expect[i])) << c.name << " " << i;
    }
}

TEST(WindowMatcher, WidensWindowsWithinRoomAndNeighbours) {
    struct Case {
        const char* name;
        zmend_StreamPos_t newWindowSize, oldWindowSize, e;
        TWindows in, out;
    };
    const std::vector<Case> cases = {
        {"by e in old and new, cut at zero",
         kUnlimited, 1000, 100,
         {{50, 100, 400, 400}, {5000, 1000, 900, 300}},
         // old room of the second is (1000 - 900) / 2 = 50 per side
         {{0, 0, 550, 600}, {4950, 900, 1000, 500}}},
        {"neighbours meet at the midpoint of their gap",
         kUnlimited, 1000, 100,
         {{2000, 100, 200, 400}, {3000, 520, 200, 100}},
         {{1900, 0, 400, 510}, {2900, 510, 400, 210}}},
        {"new room is limited by the new window size",
         500, 1000, 100,
         {{2000, 1000, 200, 400}},
         {{1900, 950, 400, 500}}},
        {"data ends limit both sides",
         kUnlimited, 100000, 100,
         {{9950, 9900, 50, 100}},
         {{9850, 9800, 150, 200}}},
        {"a window without old data stays and does not move the new limit",
         kUnlimited, 1000, 100,
         {{0, 0, 0, 50}, {2000, 60, 200, 100}},
         {{0, 0, 0, 50}, {1900, 0, 400, 260}}},
    };
    for (const Case& c : cases) {
        TWindows w = c.in;
        extenWindowsForMatch(w, 10000, 10000, c.newWindowSize, c.oldWindowSize, c.e);
        EXPECT_EQ(str(w), str(c.out)) << c.name;
    }
}

TEST(WindowMatcher, CoversMoveIntoAndOutOfWindows) {
    const zmend_TWindow window = {1000, 200, 500, 300};
    TOutputCovers covers = {{1000, 200, 10}, {1490, 250, 10}, {1200, 490, 10}};
    const TOutputCovers original = covers;
    updateCoversPosIntoWindows(covers, window);
    EXPECT_EQ(str(covers), str(TOutputCovers{{0, 0, 10}, {490, 50, 10}, {200, 290, 10}}));
    updateCoversPosFromWindows(covers, window);
    EXPECT_EQ(str(covers), str(original));

    zmend_TWindow box = {1, 2, 3, 4};
    getWindowBoxByCovers(box, TOutputCovers{{7, 7, 0}});
    EXPECT_TRUE(box == (zmend_TWindow{0, 0, 0, 0}));
    getWindowBoxByCovers(box, TOutputCovers{{500, 10, 5}, {9999, 0, 0}, {100, 40, 20}});
    EXPECT_TRUE(box == (zmend_TWindow{100, 10, 405, 50}));
}

namespace {

// Covers that mostly follow a drifting diagonal, with jumps elsewhere, long
// covers to split and gaps of every size.
TOutputCovers randomBaseCovers(ztest::Rng& rng, zmend_StreamPos_t newSize, zmend_StreamPos_t oldSize) {
    TOutputCovers covers;
    zmend_StreamPos_t pos = 0;
    int64_t diag = 0;
    for (;;) {
        pos += rng.below(4) == 0 ? rng.below(20000) : rng.below(300);
        zmend_StreamPos_t len = rng.below(20) == 0 ? 16000 + rng.below(100000) : 1 + rng.below(3000);
        if (pos + len > newSize) break;
        switch (rng.below(10)) {
            case 0: diag = (int64_t)rng.below((uint32_t)oldSize) - (int64_t)pos; break;
            case 1: diag += (int64_t)rng.below(6000) - 3000; break;
            default: break;
        }
        int64_t old = (int64_t)pos + diag;
        if (old < 0) old = 0;
        if ((zmend_StreamPos_t)old + len > oldSize) old = (int64_t)(oldSize - len);
        covers.push_back({(zmend_StreamPos_t)old, pos, len});
        pos += len;
    }
    return covers;
}

}  // namespace

TEST(WindowMatcher, RandomPlansKeepTheirGuarantees) {
    struct Params {
        zmend_StreamPos_t oldWindowSize, kSegSize, newWindowSize;
    };
    const std::vector<Params> params = {
        {64 << 10, 0, kUnlimited}, {16 << 10, 4 << 10, kUnlimited}, {32 << 10, 0, 20000}, {4096, 4096, kUnlimited},
        {2 << 20, 0, kUnlimited},
    };
    const zmend_StreamPos_t newSize = 3 << 20, oldSize = 2 << 20;
    ztest::Rng rng(42);
    for (int round = 0; round < 6; ++round) {
        const TOutputCovers original = randomBaseCovers(rng, newSize, oldSize);
        for (const Params& p : params) {
            SCOPED_TRACE("round " + std::to_string(round) + " window " + std::to_string(p.oldWindowSize));
            const zmend_StreamPos_t seg = getWindowSegSize(p.kSegSize, p.oldWindowSize);
            const zmend_StreamPos_t minBig = seg / 4;  // split pieces reach up to seg
            TOutputCovers covers = original;
            TWindows windows;
            std::vector<TOutputCovers> big;
            get_match_windows_from_baseCovers(newSize, oldSize, p.newWindowSize, p.oldWindowSize, p.kSegSize, covers,
                                              windows, big, minBig);

            // the split list covers the same bytes, in pieces no longer than a segment
            zmend_StreamPos_t total = 0, splitTotal = 0;
            for (const zmend_TCover& c : original) total += c.length;
            for (size_t i = 0; i < covers.size(); ++i) {
                splitTotal += covers[i].length;
                ASSERT_LE(covers[i].length, std::min(seg, p.newWindowSize));
                if (i) {
                    ASSERT_LE(covers[i - 1].newPos + covers[i - 1].length, covers[i].newPos);
                }
            }
            ASSERT_EQ(total, splitTotal);
            ASSERT_FALSE(windows.empty());

            zmend_StreamPos_t lastEnd = 0;
            for (const zmend_TWindow& w : windows) {
                ASSERT_GE(w.newPos, lastEnd);
                ASSERT_GT(w.oldLength, 0u);
                ASSERT_GT(w.newLength, 0u);
                ASSERT_LE(w.oldLength, p.oldWindowSize);
                ASSERT_LE(w.newLength, p.newWindowSize);
                ASSERT_LE(w.oldPos + w.oldLength, oldSize);
                ASSERT_LE(w.newPos + w.newLength, newSize);
                lastEnd = w.newPos + w.newLength;
            }
            // a cover lies inside the new stretch of one window or of none
            for (const zmend_TCover& c : covers) {
                int inside = 0, touching = 0;
                for (const zmend_TWindow& w : windows) {
                    const bool overlaps = c.newPos < w.newPos + w.newLength && w.newPos < c.newPos + c.length;
                    touching += overlaps;
                    inside += overlaps && c.newPos >= w.newPos && c.newPos + c.length <= w.newPos + w.newLength;
                }
                ASSERT_LE(touching, 1);
                ASSERT_EQ(inside, touching) << str(c);
            }
            // big covers: pieces of big base covers, inside their window; a big cover inside a
            // window in new contributes its whole intersection with the window's old stretch
            ASSERT_EQ(big.size(), windows.size());
            for (size_t wi = 0; wi < windows.size(); ++wi) {
                const zmend_TWindow& w = windows[wi];
                for (size_t k = 0; k < big[wi].size(); ++k) {
                    const zmend_TCover& b = big[wi][k];
                    ASSERT_GE(b.length, minBig);
                    ASSERT_TRUE(b.oldPos >= w.oldPos && b.oldPos + b.length <= w.oldPos + w.oldLength);
                    ASSERT_TRUE(b.newPos >= w.newPos && b.newPos + b.length <= w.newPos + w.newLength);
                    if (k) {
                        ASSERT_LE(big[wi][k - 1].newPos + big[wi][k - 1].length, b.newPos);
                    }
                    auto it = std::upper_bound(covers.begin(), covers.end(), b.newPos,
                                               [](zmend_StreamPos_t v, const zmend_TCover& c) { return v < c.newPos; });
                    ASSERT_TRUE(it != covers.begin());
                    const zmend_TCover& c = *(it - 1);
                    ASSERT_GE(c.length, minBig);
                    ASSERT_EQ(c.oldPos - c.newPos, b.oldPos - b.newPos);
                    ASSERT_LE(b.newPos + b.length, c.newPos + c.length);
                }
                for (const zmend_TCover& c : covers) {
                    if (c.length < minBig || c.newPos < w.newPos || c.newPos + c.length > w.newPos + w.newLength)
                        continue;
                    const zmend_StreamPos_t ob = std::max(c.oldPos, w.oldPos);
                    const zmend_StreamPos_t oe = std::min(c.oldPos + c.length, w.oldPos + w.oldLength);
                    if (oe <= ob || oe - ob < minBig) continue;
                    const zmend_TCover expect = {ob, c.newPos + (ob - c.oldPos), oe - ob};
                    ASSERT_TRUE(std::any_of(big[wi].begin(), big[wi].end(),
                                            [&](const zmend_TCover& b) { return b == expect; }))
                        << str(expect);
                }
            }
            // widening: the old stretch grows by at most e per side and stays within the window
            const zmend_StreamPos_t e = std::max(std::min(p.newWindowSize, p.oldWindowSize) / 16, (zmend_StreamPos_t)2048);
            TWindows wide = windows;
            extenWindowsForMatch(wide, newSize, oldSize, p.newWindowSize, p.oldWindowSize, e);
            lastEnd = 0;
            for (size_t i = 0; i < wide.size(); ++i) {
                const zmend_TWindow &a = windows[i], &b = wide[i];
                const zmend_StreamPos_t room = std::min((p.oldWindowSize - a.oldLength) / 2, e);
                ASSERT_TRUE(b.oldPos <= a.oldPos && a.oldPos - b.oldPos <= room);
                ASSERT_TRUE(b.oldPos + b.oldLength >= a.oldPos + a.oldLength &&
                            b.oldPos + b.oldLength - (a.oldPos + a.oldLength) <= room);
                ASSERT_LE(b.oldLength, p.oldWindowSize);
                ASSERT_LE(b.oldPos + b.oldLength, oldSize);
                ASSERT_TRUE(b.newPos <= a.newPos && b.newPos + b.newLength >= a.newPos + a.newLength);
                ASSERT_LE(b.newLength, p.newWindowSize);
                ASSERT_GE(b.newPos, lastEnd);
                lastEnd = b.newPos + b.newLength;
            }
            ASSERT_LE(lastEnd, newSize);
        }
    }
}
