// Covers found by block digests: exact, ordered, found where the data agrees,
// and found through bounded stream reads only.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "diff/digest_match_private_types.h"
#include "diff/digest_matcher.h"
#include "support/support.h"

bool operator==(const zmend_TCover& a, const zmend_TCover& b) {
    return a.oldPos == b.oldPos && a.newPos == b.newPos && a.length == b.length;
}
std::ostream& operator<<(std::ostream& os, const zmend_TCover& c) {
    return os << "{" << c.oldPos << ", " << c.newPos << ", " << c.length << "}";
}

using zelta_private::TDigestMatcher;
using ztest::Bytes;

namespace {

// An input stream that counts what is read through it and can be told to fail.
struct CountingInput {
    explicit CountingInput(const Bytes& data, long failAtRead = -1) : failAtRead(failAtRead) {
        src = ztest::inputOf(data);
        stream.streamContext = this;
        stream.streamSize = src.streamSize;
        stream.read = readThrough;
    }
    static zmend_BOOL readThrough(const zmend_TStreamInput* s, zmend_StreamPos_t pos, unsigned char* out,
                                  unsigned char* out_end) {
        CountingInput* self = (CountingInput*)s->streamContext;
        const uint64_t len = (uint64_t)(out_end - out);
        if (self->failAtRead >= 0 && self->reads == (uint64_t)self->failAtRead) return 0;
        ++self->reads;
        self->total += len;
        self->largest = std::max(self->largest, len);
        return self->src.read(&self->src, pos, out, out_end);
    }
    zmend_TStreamInput src{};
    zmend_TStreamInput stream{};
    long failAtRead;
    uint64_t reads = 0, total = 0, largest = 0;
};

std::vector<zmend_TCover> findCovers(const Bytes& oldData, const Bytes& newData, size_t blockSize = 64) {
    zmend_TStreamInput o = ztest::inputOf(oldData), n = ztest::inputOf(newData);
    TDigestMatcher matcher(&o, &n, blockSize, zelta_TMTSets_s());
    std::vector<zmend_TCover> covers;
    matcher.search_cover(&covers);
    return covers;
}

// Ordered by new position, not overlapping, inside both data, and exact copies.
void expectSoundCovers(const std::vector<zmend_TCover>& covers, const Bytes& oldData, const Bytes& newData) {
    uint64_t newEnd = 0;
    for (size_t i = 0; i < covers.size(); ++i) {
        const zmend_TCover& c = covers[i];
        ASSERT_GT(c.length, 0u) << "cover " << i;
        ASSERT_GE(c.newPos, newEnd) << "cover " << i;
        ASSERT_LE(c.newPos + c.length, newData.size()) << "cover " << i;
        ASSERT_LE(c.oldPos + c.length, oldData.size()) << "cover " << i;
        ASSERT_EQ(0, memcmp(oldData.data() + c.oldPos, newData.data() + c.newPos, c.length)) << "cover " << i;
        newEnd = c.newPos + c.length;
    }
}

uint64_t coveredBytes(const std::vector<zmend_TCover>& covers) {
    uint64_t n = 0;
    for (const zmend_TCover& c : covers) n += c.length;
    return n;
}

// The cover holding new bytes [newPos, newPos + len), or null.
const zmend_TCover* coverOver(const std::vector<zmend_TCover>& covers, uint64_t newPos, uint64_t len) {
    for (const zmend_TCover& c : covers)
        if (c.newPos <= newPos && c.newPos + c.length >= newPos + len) return &c;
    return nullptr;
}

void append(Bytes& to, const Bytes& from, size_t begin, size_t end) {
    to.insert(to.end(), from.begin() + begin, from.begin() + end);
}

}  // namespace

TEST(DigestMatcher, BlockGeometry) {
    struct Case {
        size_t oldSize, requested, blockSize;
        uint64_t blocks;
    } cases[] = {
        {100, 64, 64, 2},     {1000, 64, 64, 16},  {1000, 1, 4, 250},    {1000, 3, 4, 250},
        {1000, 4, 4, 250},    {63, 64, 64, 0},     {0, 64, 4, 0},       {5000, 4096, 128, 40},
        {4097, 1 << 20, 128, 33}, {1 << 20, 64, 64, 16384},
    };
    for (const Case& c : cases) {
        const Bytes oldData = ztest::randomBytes(c.oldSize, 7);
        const Bytes newData = ztest::randomBytes(100, 8);
        zmend_TStreamInput o = ztest::inputOf(oldData), n = ztest::inputOf(newData);
        TDigestMatcher m(&o, &n, c.requested, zelta_TMTSets_s());
        EXPECT_EQ(m.blockSize(), c.blockSize) << c.oldSize << "/" << c.requested;
        EXPECT_EQ(m.blockCount(), c.blocks) << c.oldSize << "/" << c.requested;
        EXPECT_EQ(m.getSearchThreadNum(), 1u);
    }
}

TEST(DigestMatcher, LastBlockIsTheLastBlockSizeBytes) {
    const Bytes oldData = ztest::randomBytes(100, 11);
    // Only [36, 100) can find new data that equals old bytes 36..99.
    const Bytes tail(oldData.begin() + 36, oldData.end());
    EXPECT_EQ(findCovers(oldData, tail), (std::vector<zmend_TCover>{{36, 0, 64}}));
    const Bytes head(oldData.begin(), oldData.begin() + 64);
    EXPECT_EQ(findCovers(oldData, head), (std::vector<zmend_TCover>{{0, 0, 64}}));
}

TEST(DigestMatcher, NothingToMatch) {
    const Bytes big = ztest::randomBytes(10000, 21);
    const Bytes small(big.begin() + 100, big.begin() + 163);  // 63 bytes
    EXPECT_TRUE(findCovers(small, big).empty()) << "old data shorter than a block";
    EXPECT_TRUE(findCovers(big, small).empty()) << "new data shorter than a block";
    EXPECT_TRUE(findCovers(Bytes(), big).empty());
    EXPECT_TRUE(findCovers(big, Bytes()).empty());
    EXPECT_TRUE(findCovers(big, ztest::randomBytes(10000, 22)).empty()) << "unrelated data";
}

TEST(DigestMatcher, IdenticalDataIsOneCover) {
    for (size_t size : {64u, 100u, 4096u, 65537u, (1u << 20) + 13u}) {
        const Bytes data = ztest::randomBytes(size, size);
        EXPECT_EQ(findCovers(data, data), (std::vector<zmend_TCover>{{0, 0, size}})) << size;
    }
    // Runs of one byte make every block a candidate; the diagonal still wins.
    const Bytes zeros(300000, 0);
    EXPECT_EQ(findCovers(zeros, zeros), (std::vector<zmend_TCover>{{0, 0, zeros.size()}}));
}

TEST(DigestMatcher, MinimumMatchLengthIsSixteen) {
    // With 8-byte blocks an old stretch of 15 or 16 bytes around block 100
    // reaches its full length only by extension both ways.
    const Bytes oldData = ztest::randomBytes(4096, 31);
    for (size_t len : {15u, 16u}) {
        const size_t from = 796;
        Bytes newData = ztest::randomBytes(500, 32);
        newData.back() = (unsigned char)(oldData[from - 1] ^ 0x5A);
        const size_t at = newData.size();
        append(newData, oldData, from, from + len);
        Bytes tail = ztest::randomBytes(500, 33);
        tail[0] = (unsigned char)(oldData[from + len] ^ 0x5A);
        newData.insert(newData.end(), tail.begin(), tail.end());

        const auto covers = findCovers(oldData, newData, 8);
        if (len < 16)
            EXPECT_TRUE(covers.empty()) << len;
        else
            EXPECT_EQ(covers, (std::vector<zmend_TCover>{{from, at, len}}));
    }
}

TEST(DigestMatcher, RepeatedBlockGoesToTheNearestCandidate) {
    // One 64-byte block B stands at five places of the old data; the new data
    // has B after copies of old stretches, so the last cover tells which
    // occurrence continues the data best.
    const size_t bs = 64;
    Bytes oldData = ztest::randomBytes(1000 * bs, 41);
    const Bytes B = ztest::randomBytes(bs, 42);
    const size_t planted[] = {10, 200, 400, 600, 800};
    for (size_t k : planted) std::copy(B.begin(), B.end(), oldData.begin() + k * bs);

    struct Occurrence {
        size_t target;     // block B should be matched to
        size_t copyBegin;  // old stretch copied before it
    };
    std::vector<Occurrence> plan;
    ztest::Rng rng(43);
    for (int round = 0; round < 3; ++round)
        for (size_t k : {600u, 10u, 800u, 400u, 200u}) {
            // A stretch just before block k (the expected block is within a
            // few of k) or up to 30 blocks after it (k is only the nearest).
            if (k >= 100 && rng.below(2))
                plan.push_back({k, k * bs - rng.below(4 * bs) - 1500});
            else
                plan.push_back({k, (k + 1) * bs + rng.below(30 * bs)});
        }
    Bytes newData;
    std::vector<size_t> at;
    for (const Occurrence& o : plan) {
        append(newData, oldData, o.copyBegin, o.copyBegin + 1500);
        Bytes sep = ztest::randomBytes(20, newData.size());
        sep[0] = (unsigned char)(oldData[o.copyBegin + 1500] ^ 0x5A);
        newData.insert(newData.end(), sep.begin(), sep.end());
        at.push_back(newData.size());
        newData.insert(newData.end(), B.begin(), B.end());
        sep = ztest::randomBytes(20, newData.size());
        newData.insert(newData.end(), sep.begin(), sep.end());
    }

    const auto covers = findCovers(oldData, newData);
    expectSoundCovers(covers, oldData, newData);
    for (size_t i = 0; i < plan.size(); ++i) {
        const zmend_TCover* c = coverOver(covers, at[i], bs);
        ASSERT_NE(c, nullptr) << "occurrence " << i;
        EXPECT_EQ(c->oldPos + (at[i] - c->newPos), plan[i].target * bs) << "occurrence " << i;
    }
}

TEST(DigestMatcher, FollowingBlocksDecideBeforeTheDiagonal) {
    // B stands at five places, each followed by different data; the new data
    // continues like the occurrence at block 600 although the last cover
    // points near block 200.
    const size_t bs = 64;
    Bytes oldData = ztest::randomBytes(1000 * bs, 51);
    const Bytes B = ztest::randomBytes(bs, 52);
    for (size_t k : {10u, 200u, 400u, 600u, 800u}) std::copy(B.begin(), B.end(), oldData.begin() + k * bs);
    Bytes newData(oldData.begin() + 150 * bs, oldData.begin() + 190 * bs);
    newData.push_back((unsigned char)(oldData[190 * bs] ^ 0x5A));
    const size_t at = newData.size();
    append(newData, oldData, 600 * bs, 605 * bs);

    const auto covers = findCovers(oldData, newData);
    expectSoundCovers(covers, oldData, newData);
    const zmend_TCover* c = coverOver(covers, at, 5 * bs);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->oldPos + (at - c->newPos), 600 * bs);
}

TEST(DigestMatcher, DigestCollisionFallsBackToANeighbour) {
    // Two swaps at equal distances leave the rolling digest unchanged, so
    // block C has the digest of B but other bytes. C sits where the last
    // cover points; only B verifies.
    const size_t bs = 64;
    Bytes oldData = ztest::randomBytes(1000 * bs, 61);
    Bytes B = ztest::randomBytes(bs, 62);
    B[3] = 1, B[9] = 2, B[20] = 2, B[26] = 1;
    Bytes C = B;
    std::swap(C[3], C[9]);
    std::swap(C[20], C[26]);
    ASSERT_NE(B, C);
    ASSERT_EQ(fast_adler64_append(1, B.data(), bs), fast_adler64_append(1, C.data(), bs));
    std::copy(C.begin(), C.end(), oldData.begin() + 300 * bs);
    std::copy(B.begin(), B.end(), oldData.begin() + 700 * bs);

    // the last cover points at block 300
    Bytes newData(oldData.begin() + 280 * bs, oldData.begin() + 299 * bs);
    newData.push_back((unsigned char)(oldData[299 * bs] ^ 0x5A));
    const size_t at = newData.size();
    newData.insert(newData.end(), B.begin(), B.end());
    newData.push_back((unsigned char)(oldData[701 * bs] ^ 0x5A));

    const auto covers = findCovers(oldData, newData);
    expectSoundCovers(covers, oldData, newData);
    const zmend_TCover* c = coverOver(covers, at, bs);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->oldPos + (at - c->newPos), 700 * bs);
}

TEST(DigestMatcher, DiagonalPreferredUnlessClearlyShorter) {
    // Old: A (8 KiB), then at 8192 a copy of the new bytes [1024, 2048 + e).
    // New: A with a changed byte at 1000 and at 2047. At new 1024 the copy
    // agrees on more blocks and wins the narrowing with 1024 + e bytes; the
    // last cover's diagonal gives 1046 bytes from 1001 (23 before the block)
    // and costs 1 byte of old delta against 2 for the copy. The diagonal
    // stays while 1046 + 2 >= 1024 + e + 1.
    struct Case {
        size_t e;
        zmend_TCover expected;
    } cases[] = {{23, {1001, 1001, 1046}}, {24, {8192, 1024, 1048}}, {200, {8192, 1024, 1224}}};
    for (const Case& c : cases) {
        Bytes A = ztest::randomBytes(8192, 71);
        A[8191] = (unsigned char)(A[1023] ^ 0x5A);
        Bytes newData(A.begin(), A.begin() + 4000);
        newData[1000] ^= 0x5A;
        newData[2047] ^= 0x5A;
        Bytes oldData = A;
        append(oldData, newData, 1024, 2048 + c.e);
        Bytes tail = ztest::randomBytes(2000, 72);
        tail[0] = (unsigned char)(newData[2048 + c.e] ^ 0x5A);
        oldData.insert(oldData.end(), tail.begin(), tail.end());

        const auto covers = findCovers(oldData, newData);
        expectSoundCovers(covers, oldData, newData);
        ASSERT_GE(covers.size(), 2u) << c.e;
        EXPECT_EQ(covers[0], (zmend_TCover{0, 0, 1000})) << c.e;
        EXPECT_EQ(covers[1], c.expected) << c.e;
    }
}

TEST(DigestMatcher, CoversEverythingUnchangedInEditedData) {
    struct Case {
        bool text;
        size_t size;
        int edits;
    } cases[] = {{false, 8 << 10, 5}, {true, 8 << 10, 5},   {false, 300 << 10, 20},
                 {true, 300 << 10, 20}, {false, 3 << 20, 40}, {true, 3 << 20, 40}};
    for (const Case& c : cases) {
        const Bytes oldData = c.text ? ztest::textBytes(c.size, c.size) : ztest::randomBytes(c.size, c.size);
        const Bytes newData = ztest::mutate(oldData, c.size + 1, c.edits);
        const auto covers = findCovers(oldData, newData);
        expectSoundCovers(covers, oldData, newData);
        // Each edit changes at most 64 bytes (moved blocks stay findable), and
        // costs at most the partial block around it.
        const uint64_t lost = newData.size() - coveredBytes(covers);
        EXPECT_LE(lost, (uint64_t)c.edits * 160) << (c.text ? "text " : "random ") << c.size;
    }
}

TEST(DigestMatcher, ReadsThroughBoundedCaches) {
    const Bytes oldData = ztest::randomBytes(6 << 20, 81);
    const Bytes newData = ztest::mutate(oldData, 82, 60);
    CountingInput o(oldData), n(newData);
    TDigestMatcher m(&o.stream, &n.stream, 64, zelta_TMTSets_s());
    EXPECT_EQ(n.reads, 0u) << "building the digests reads the old data only";
    EXPECT_LE(o.largest, 512u << 10);
    EXPECT_LE(o.total, oldData.size() + 64);
    std::vector<zmend_TCover> covers;
    m.search_cover(&covers);
    expectSoundCovers(covers, oldData, newData);
    EXPECT_LE(o.largest, 512u << 10);
    EXPECT_LE(n.largest, 256u << 10);
    EXPECT_LE(o.total, 3 * oldData.size());
    EXPECT_LE(n.total, 2 * newData.size());
}

TEST(DigestMatcher, ReadFailuresThrow) {
    const Bytes oldData = ztest::randomBytes(2 << 20, 91);
    const Bytes newData = ztest::mutate(oldData, 92, 10);
    struct Case {
        long oldFailAt, newFailAt;
        const char* message;
    } cases[] = {
        {0, -1, "_getBlocksHash_thread() streamData->read error!"},
        {2, -1, "_getBlocksHash_thread() streamData->read error!"},
        {-1, 0, "TStreamCache::_resetPos_continue() stream->read() error!"},
        {-1, 3, "TStreamCache::_resetPos_continue() stream->read() error!"},
        {5, -1, "TStreamCache::_resetPos_continue() stream->read() error!"},  // during the search
    };
    for (const Case& c : cases) {
        CountingInput o(oldData, c.oldFailAt), n(newData, c.newFailAt);
        try {
            TDigestMatcher m(&o.stream, &n.stream, 64, zelta_TMTSets_s());
            std::vector<zmend_TCover> covers;
            m.search_cover(&covers);
            ADD_FAILURE() << "no error for " << c.oldFailAt << "/" << c.newFailAt;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.oldFailAt << "/" << c.newFailAt;
        }
    }
}

TEST(DigestMatcher, BlockOrderIsTotal) {
    // Few distinct digests, so that most comparisons go to the following blocks.
    std::vector<uint64_t> digests(60);
    ztest::Rng rng(101);
    for (uint64_t& d : digests) d = rng.below(3);
    const zelta_private::TBlockOrder order{digests.data(), digests.size(), 4};
    const uint32_t n = (uint32_t)digests.size();
    for (uint32_t a = 0; a < n; ++a) {
        EXPECT_FALSE(order(a, a));
        for (uint32_t b = 0; b < n; ++b) {
            if (a != b) {
                EXPECT_NE(order(a, b), order(b, a)) << a << " " << b;
            }
            for (uint32_t c = 0; c < n; ++c) {
                if (order(a, b) && order(b, c)) {
                    EXPECT_TRUE(order(a, c)) << a << " " << b << " " << c;
                }
            }
        }
    }
    // Any sort of any permutation gives the same index.
    std::vector<uint32_t> first(n), second(n);
    std::iota(first.begin(), first.end(), 0u);
    std::iota(second.begin(), second.end(), 0u);
    std::sort(first.begin(), first.end(), order);
    std::shuffle(second.begin(), second.end(), std::mt19937(5));
    std::stable_sort(second.begin(), second.end(), order);
    EXPECT_EQ(first, second);
}

TEST(DigestMatcher, BlockOrderTiesAndCompareDepth) {
    struct Case {
        std::vector<uint64_t> digests;
        uint64_t maxCompare;
        std::vector<uint32_t> sorted;
    } cases[] = {
        // Equal runs: the later block first.
        {{5, 5, 5, 5}, 3, {3, 2, 1, 0}},
        // Blocks 0 and 5 differ only in the fourth following digest.
        {{7, 0, 0, 0, 8, 7, 0, 0, 0, 9}, 4, {1, 6, 2, 7, 3, 8, 0, 5, 4, 9}},
        {{7, 0, 0, 0, 8, 7, 0, 0, 0, 9}, 3, {1, 6, 2, 7, 3, 8, 5, 0, 4, 9}},
    };
    for (const Case& c : cases) {
        const zelta_private::TBlockOrder order{c.digests.data(), c.digests.size(), c.maxCompare};
        std::vector<uint32_t> index(c.digests.size());
        std::iota(index.begin(), index.end(), 0u);
        std::sort(index.begin(), index.end(), order);
        EXPECT_EQ(index, c.sorted) << "maxCompare " << c.maxCompare;
    }
}

TEST(DigestMatcher, SortedIndexMatchesAPlainSort) {
    // Digests drawn from a few spread values, with runs of one value about as
    // long as the compare depth (where the shortcut for long runs applies).
    ztest::Rng rng(111);
    uint64_t values[5];
    for (uint64_t& v : values) v = rng.next();
    for (uint64_t maxCompare : {1u, 3u, 8u}) {
        for (int shape = 0; shape < 3; ++shape) {
            std::vector<uint64_t> digests;
            while (digests.size() < 3000) {
                const uint64_t v = values[rng.below(shape == 0 ? 2 : 5)];
                const size_t run = shape == 2 ? 1 : 1 + rng.below((uint32_t)(3 * maxCompare));
                digests.insert(digests.end(), run, v);
            }
            std::vector<uint32_t> expected(digests.size()), got(digests.size());
            std::iota(expected.begin(), expected.end(), 0u);
            std::sort(expected.begin(), expected.end(),
                      zelta_private::TBlockOrder{digests.data(), digests.size(), maxCompare});
            zelta_private::sortBlockIndex(got.data(), digests.data(), digests.size(), maxCompare);
            EXPECT_EQ(got, expected) << "maxCompare " << maxCompare << " shape " << shape;
        }
    }
}
