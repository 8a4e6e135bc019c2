// The suffix array's lower bound against a brute-force search, its caches and
// the bloom filter in front of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "diff/sais.h"
#include "diff/sort_threads.h"
#include "diff/suffix_string.h"
#include "support/support.h"

using zelta_private::TSuffixString;
using Bytes = ztest::Bytes;

namespace {

// suffix(p) < key, bytes compared unsigned, a proper prefix sorting first.
bool suffixLess(const Bytes& d, int64_t p, const unsigned char* k, const unsigned char* kEnd) {
    return std::lexicographical_compare(d.begin() + p, d.end(), k, kEnd);
}

// Suffixes before lo are less than the key, those from hi on are not. The result is SASize() when
// every suffix is less. This relies on the array being in order, which is why expectSorted runs
// first.
int64_t bruteLowerBound(const TSuffixString& ss, const Bytes& d, const unsigned char* k, const unsigned char* kEnd) {
    int64_t lo = 0, hi = (int64_t)ss.SASize();
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (suffixLess(d, ss.SA((size_t)mid), k, kEnd))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void expectSorted(const TSuffixString& ss, const Bytes& d) {
    ASSERT_EQ(ss.SASize(), d.size());
    for (size_t i = 1; i < ss.SASize(); ++i) {
        const int64_t a = ss.SA(i - 1), b = ss.SA(i);
        // The comparison is strict, so a position listed twice in a row fails as well as a wrong
        // order.
        ASSERT_TRUE(std::lexicographical_compare(d.begin() + a, d.end(), d.begin() + b, d.end())) << i;
    }
}

// Keys of several kinds: taken from the data (present), taken and then
// changed, taken near the end (short suffixes), and random.
std::vector<Bytes> keysFor(const Bytes& d, uint64_t seed, int count) {
    ztest::Rng r(seed);
    std::vector<Bytes> keys;
    for (int i = 0; i < count; ++i) {
        // Keys have at least 5 bytes, the window length the bloom filter works with. The shorter
        // ones cut from the data are filled up to that below.
        const size_t len = 5 + r.below(40);
        Bytes k;
        switch (i % 4) {
            case 0:
            case 1: {
                // The data must be longer than 5 bytes, or the bound drops to zero or wraps. The
                // "tiny" case with its 6 bytes is the smallest that works.
                const size_t at = r.below((uint32_t)(d.size() - 5));
                k.assign(d.begin() + at, d.begin() + std::min(d.size(), at + len));
                while (k.size() < 5) k.push_back((unsigned char)r.next());
                // XOR with a value from 1 to 255 can't leave the byte as it was, so the key
                // differs from its source in exactly one place.
                if (i % 4 == 1) k[r.below((uint32_t)k.size())] ^= (unsigned char)(1 + r.below(255));
                break;
            }
            case 2: {
                // Starts at one of the last eight bytes. A suffix of fewer than 5 bytes gets
                // random bytes appended, so the key runs on past the end of the data and that
                // suffix is a proper prefix of it.
                const size_t at = d.size() - 1 - r.below((uint32_t)std::min<size_t>(8, d.size()));
                k.assign(d.begin() + at, d.end());
                while (k.size() < 5) k.push_back((unsigned char)r.next());
                break;
            }
            default:
                k = ztest::randomBytes(len, r.next());
        }
        keys.push_back(k);
    }
    return keys;
}

void expectMatchesBruteForce(const Bytes& d, uint64_t seed, int keyCount) {
    // No bloom filter here: it may answer -1 for an absent key, where the brute-force search gives
    // an insertion point.
    TSuffixString ss(d.data(), d.data() + d.size(), false);
    expectSorted(ss, d);
    for (const Bytes& k : keysFor(d, seed, keyCount)) {
        ASSERT_EQ(ss.lower_bound(k.data(), k.data() + k.size()), bruteLowerBound(ss, d, k.data(), k.data() + k.size()))
            << "key size " << k.size();
    }
}

}  // namespace

TEST(SuffixString, LowerBoundAgreesWithBruteForce) {
    Bytes twoSymbols = ztest::randomBytes(30000, 4);
    // Two byte values in random order give many suffixes with the same first bytes, so the search
    // has to look deeper into them.
    for (unsigned char& b : twoSymbols) b = (b & 1) ? 'a' : 'b';
    const struct {
        const char* name;
        Bytes data;
    } cases[] = {
        {"random", ztest::randomBytes(50000, 1)},
        {"text", ztest::textBytes(50000, 2)},
        {"two symbols", twoSymbols},
        {"zero runs", [] {
             Bytes b = ztest::randomBytes(20000, 3);
             for (size_t i = 0; i < b.size(); i += 1000) std::fill(b.begin() + i, b.begin() + std::min(b.size(), i + 300), 0);
             return b;
         }()},
        {"tiny", {9, 1, 255, 1, 9, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectMatchesBruteForce(c.data, 11, 3000);
    }
}

TEST(SuffixString, PairRangeIsBuiltAbove2MiB) {
    const size_t k2MiB = 2 * 1024 * 1024;
    Bytes d = ztest::randomBytes(k2MiB + 1, 6);
    {
        // Exactly 2 MiB doesn't get the pair range yet. The full buffer, one byte longer, does.
        TSuffixString exact(d.data(), d.data() + k2MiB, false);
        EXPECT_FALSE(exact.isHavePairRange());
    }
    // End the data with 0x41 and plant (0x40, 0xFF) pairs: the one-byte last
    // suffix sorts among the suffixes starting with them.
    d.back() = 0x41;
    // This loop and the next stop short of the last byte, which has to stay 0x41.
    for (size_t i = 1000; i + 2 < d.size(); i += 50000) {
        d[i] = 0x40;
        d[i + 1] = 0xFF;
    }
    // 0xFF 0xFF is the highest possible pair, so no later pair marks where its range ends.
    for (size_t i = 7; i + 8 < d.size(); i += 70001) std::fill(d.begin() + i, d.begin() + i + 8, 0xFF);
    // Built only after the data has its final bytes, since the order of the suffixes depends on
    // them.
    TSuffixString ss(d.data(), d.data() + d.size(), false);
    ASSERT_TRUE(ss.isHavePairRange());
    std::vector<Bytes> keys = keysFor(d, 21, 4000);
    // This key sorts at the upper end of the 0x40 0xFF suffixes, right beside the lone 0x41. The
    // others probe the lower part of that range and the highest and lowest pairs.
    keys.push_back({0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    keys.push_back({0x40, 0xFF, 0x00, 0x00, 0x00});
    keys.push_back({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    keys.push_back({0xFF, 0xFF, 0x00, 0x00, 0x00});
    keys.push_back({0x00, 0x00, 0x00, 0x00, 0x00});
    for (const Bytes& k : keys) {
        ASSERT_EQ(ss.lower_bound(k.data(), k.data() + k.size()), bruteLowerBound(ss, d, k.data(), k.data() + k.size()));
    }
}

TEST(SuffixString, LongSharedPrefixAnswersAnEqualSuffix) {
    // Period 7: every suffix shares thousands of bytes with many others.
    Bytes d(40000);
    for (size_t i = 0; i < d.size(); ++i) d[i] = (unsigned char)("abcdefg"[i % 7]);
    TSuffixString ss(d.data(), d.data() + d.size(), false);
    // Thousands of suffixes begin with this whole key, namely those at 3, 10, 17 and so on while
    // 9000 bytes remain.
    const Bytes key(d.begin() + 3, d.begin() + 3 + 9000);
    const int64_t idx = ss.lower_bound(key.data(), key.data() + key.size());
    ASSERT_GE(idx, 0);
    ASSERT_LT(idx, (int64_t)d.size());
    // The test doesn't ask for the exact lower bound, only for a suffix that equals the key in its
    // first 8192 bytes. The check on p keeps that comparison inside the data.
    const int64_t p = ss.SA((size_t)idx);
    ASSERT_LE(p + 8192, (int64_t)d.size());
    EXPECT_TRUE(std::equal(key.begin(), key.begin() + 8192, d.begin() + p));
}

TEST(SuffixString, BloomFilterRulesOutAbsentKeysOnly) {
    const Bytes d = ztest::randomBytes(65536, 8);
    // 65536 bytes hold 65532 windows of 5 bytes. Four bits each make 262128, and the next power of
    // two is 262144.
    TSuffixString ss(d.data(), d.data() + d.size(), true);
    // 4 bits per 5-byte window, rounded up to a power of two.
    EXPECT_EQ(ss.fastMatch().filter().bitSize, 262144u);
    ztest::Rng r(3);
    for (int i = 0; i < 5000; ++i) {
        const size_t at = r.below((uint32_t)(d.size() - 5));
        const unsigned char* k = d.data() + at;
        // The key is taken from the data, so a negative answer would be a false "absent". The
        // filter must never give one.
        ASSERT_GE(ss.lower_bound(k, k + 5), 0) << at;
    }
    TSuffixString plain(d.data(), d.data() + d.size(), false);
    int ruledOut = 0;
    for (int i = 0; i < 5000; ++i) {
        const Bytes k = ztest::randomBytes(5, r.next());
        const int64_t idx = ss.lower_bound(k.data(), k.data() + 5);
        if (idx >= 0) {
            // A key that gets past the filter, present or not, must get the same index as without
            // a filter.
            ASSERT_EQ(idx, plain.lower_bound(k.data(), k.data() + 5));
            continue;
        }
        ++ruledOut;
        // A ruled-out key occurs nowhere.
        ASSERT_EQ(std::search(d.begin(), d.end(), k.begin(), k.end()), d.end());
    }
    // Three bits out of four per window: about 85% of absent keys stop here.
    EXPECT_GT(ruledOut, 4000);
}

TEST(SuffixString, TinyAndEmptyData) {
    const Bytes four = {1, 2, 3, 4};
    const Bytes key = {1, 2, 3, 4, 5};
    // Four bytes contain no 5-byte window, yet the filter still gets 1024 bits. With none of them
    // set by a window, the key is ruled out with -1.
    TSuffixString fm(four.data(), four.data() + four.size(), true);
    EXPECT_EQ(fm.fastMatch().filter().bitSize, 1024u);
    EXPECT_EQ(fm.lower_bound(key.data(), key.data() + 5), -1);
    TSuffixString plain(four.data(), four.data() + four.size(), false);
    EXPECT_EQ(plain.lower_bound(key.data(), key.data() + 5), 1);  // after "1 2 3 4"

    TSuffixString empty(nullptr, nullptr, false);
    EXPECT_EQ(empty.SASize(), 0u);
    EXPECT_FALSE(empty.isHavePairRange());
    // Without a filter the answer is an insertion point, 0 in an empty array. With one, the key is
    // ruled out and the answer is -1, even though the filter has no bits.
    EXPECT_EQ(empty.lower_bound(key.data(), key.data() + 5), 0);
    TSuffixString emptyFm(nullptr, nullptr, true);
    EXPECT_EQ(emptyFm.fastMatch().filter().bitSize, 0u);
    EXPECT_EQ(emptyFm.lower_bound(key.data(), key.data() + 5), -1);
}

TEST(SuffixString, RebuildAndClear) {
    const Bytes a = ztest::randomBytes(3000, 1);
    const Bytes b = ztest::textBytes(5000, 2);
    TSuffixString ss(a.data(), a.data() + a.size(), true);
    // The rebuild has to replace the filter along with the array. A filter still describing a
    // would most likely rule out the key taken from b.
    ss.resetSuffixString(b.data(), b.data() + b.size());
    expectSorted(ss, b);
    const unsigned char* k = b.data() + 100;
    const int64_t idx = ss.lower_bound(k, k + 20);
    ASSERT_GE(idx, 0);
    EXPECT_EQ(idx, bruteLowerBound(ss, b, k, k + 20));
    ss.clear();
    EXPECT_EQ(ss.SASize(), 0u);
    EXPECT_EQ(ss.fastMatch().filter().bitSize, 0u);
}

// With a progress hook the sort is asked now and then whether to stop: the
// same array when it goes on; a stop ends the build at once, and the sort it
// abandons never touches the caller's data again (freed here at once, which
// the sanitizers' run would catch).
TEST(SuffixString, AHookedBuildIsTheSameAndStops) {
    const Bytes d = ztest::textBytes(6000000, 3);
    struct THook : zmend_TProgress {
        int asked = 0;
        int stopAt = 0;  // 0: never
    } hook;
    hook.report = [](zmend_TProgress* p, int stage, zmend_StreamPos_t, zmend_StreamPos_t) -> zmend_BOOL {
        THook* self = static_cast<THook*>(p);
        EXPECT_EQ(stage, zmend_kStageMatching);
        return ++self->asked != self->stopAt;
    };
    TSuffixString plain(d.data(), d.data() + d.size(), false);
    TSuffixString hooked(false);
    hooked.resetSuffixString(d.data(), d.data() + d.size(), 1, &hook);
    ASSERT_GT(hook.asked, 0);
    for (size_t i = 0; i < d.size(); ++i) ASSERT_EQ(hooked.SA(i), plain.SA(i)) << i;
    // On one thread and, where the sort can, on four: the abandoned sort's
    // helpers must not touch the caller's data either.
    for (size_t threads : {1, 4}) {
        hook.stopAt = 1;
        hook.asked = 0;
        std::unique_ptr<Bytes> own(new Bytes(d));
        try {
            hooked.resetSuffixString(own->data(), own->data() + own->size(), threads, &hook);
            ADD_FAILURE() << "the build was not stopped, " << threads << " threads";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), zmend_kWorkStopped);
        }
        EXPECT_EQ(hook.asked, 1);
        std::fill(own->begin(), own->end(), 0);
        own.reset();
    }
}

// The sort on several threads (a build with the threaded libdivsufsort) gives
// the array of the stoppable sorter, an independent one, on data of every
// shape; 16 threads leave each a small part of the shared buffer.
TEST(SuffixString, ThreadsSortAsOneDoes) {
    if (!zelta_private::sort_can_use_threads()) GTEST_SKIP() << "this build's libdivsufsort sorts on one thread";
    struct THook : zmend_TProgress {
        int asked = 0;
    } hook;
    hook.report = [](zmend_TProgress* p, int, zmend_StreamPos_t, zmend_StreamPos_t) -> zmend_BOOL {
        ++static_cast<THook*>(p)->asked;
        return 1;
    };
    std::vector<std::string> kinds(std::begin(ztest::kShapes), std::end(ztest::kShapes));
    kinds.push_back("text");
    for (const std::string& kind : kinds) {
        for (size_t n : {(size_t)1 << 20, (size_t)3000001}) {
            const Bytes d = kind == "text" ? ztest::textBytes(n, n) : ztest::shaped(kind, n, n * 31 + 7);
            std::vector<int32_t> want(n);
            zelta_private::sais_sort(d.data(), want.data(), (int32_t)n, zelta_private::TSortStop());
            for (size_t threads : {1, 3, 16}) {
                TSuffixString ss(d.data(), d.data() + d.size(), false, threads);
                for (size_t i = 0; i < n; ++i) ASSERT_EQ(ss.SA(i), want[i]) << kind << ", " << n << " bytes, " << threads << " threads, at " << i;
            }
            TSuffixString hooked(false);
            hooked.resetSuffixString(d.data(), d.data() + d.size(), 4, &hook);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(hooked.SA(i), want[i]) << kind << ", " << n << " bytes, hooked, at " << i;
        }
    }
}
