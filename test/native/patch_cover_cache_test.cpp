// The old data cover cache: cacheable lengths, the loader's reads, the
// step cache and the one-time cache over a whole cover array.
#include <gtest/gtest.h>

#include "patch/patch_private.h"
#include "support/single_diff_builder.h"
#include "support/support.h"

using namespace ztest;

namespace {

// A cover array in a vector of 64-bit (or 32-bit) items.
struct Array {
    // The vector counts 64-bit words, so 32 per cover is far more than the four items a cover
    // takes, and the extra 8 keep the buffer non-empty for an empty list. The items of `a` live in
    // mem, which must not be resized afterwards.
    explicit Array(const Covers& covers, bool is32 = false) : mem(covers.size() * 32 + 8) {
        TArrayCovers_init(&a, mem.data(), is32);
        for (const zmend_TCover& c : covers) TArrayCovers_push(&a, &c);
    }
    std::vector<uint64_t> mem;
    TArrayCovers a;
};

// Lays the covers end to end with equal old and new positions: {10, 20, 30} starts them at 0, 10
// and 30.
Covers byLength(std::initializer_list<uint64_t> lengths) {
    Covers covers;
    uint64_t pos = 0;
    for (uint64_t len : lengths) {
        covers.push_back({pos, pos, len});
        pos += len;
    }
    return covers;
}

}  // namespace

// The limit is a length, so covers of equal length are all in or all out. Lengths 30, 10, 20 in 59
// bytes: all three need 60, without the 30 they need 30, so the answer is 29. Three tens do not
// fit in 25 bytes, which leaves 9. When everything fits, the answer is the longest length and not
// the memory size.
TEST(CoverCache, MaxCachedLenIsTheLargestLengthWhoseCoversAllFit) {
    struct Case {
        Covers covers;
        size_t memSize;
        size_t expect;
    } cases[] = {
        {{}, 1000, 0},
        {byLength({10, 20, 30}), 1000, 30},
        {byLength({30, 10, 20}), 59, 29},
        {byLength({30, 10, 20}), 29, 19},
        {byLength({30, 10, 20}), 60, 30},
        {byLength({10, 10, 10}), 25, 9},
        {byLength({100}), 50, 99},
    };
    for (bool is32 : {false, true}) {
        for (const Case& c : cases) {
            Array arr(c.covers, is32);
            // The list 30, 10, 20 is not in order of length, so an array left sorted by length
            // would show in the loop below.
            EXPECT_EQ(_cache_old_getMaxCachedLen(&arr.a, c.memSize), c.expect);
            // new-position order is back
            for (size_t i = 0; i < c.covers.size(); ++i) {
                zmend_TCover got;
                TArrayCovers_get(&arr.a, i, &got);
                EXPECT_EQ(got.newPos, c.covers[i].newPos);
                EXPECT_EQ(got.length, c.covers[i].length);
            }
        }
    }
}

TEST(CoverCache, CanUsedSize) {
    const size_t kMin = 3 * 65536;
    EXPECT_EQ(_patch_step_cache_old_canUsedSize(1000, kMin, 1000 + kMin + 3407871), 0u);
    EXPECT_EQ(_patch_step_cache_old_canUsedSize(1000, kMin, 1000 + kMin + 3407872), 3407864u);
    // The first two arguments add up past the range of size_t, and the wrapped sum would look
    // small enough to fit in 1 GiB.
    EXPECT_EQ(_patch_step_cache_old_canUsedSize(~(size_t)0 - 10, kMin, 1 << 30), 0u);
    // Below five quarters' worth of surplus the cache gets everything; above, a share is left.
    const size_t q = (kMin + 3538944) / 4;
    // c5 is 4669440. One byte below it the answer is all 4669439 bytes; at c5 itself 327680 / 8 =
    // 40960 bytes are left over, so the answer drops to 4628480.
    const size_t c5 = 5 * q;
    EXPECT_EQ(_patch_step_cache_old_canUsedSize(0, kMin, c5 - 1 + kMin + 8), c5 - 1);
    EXPECT_EQ(_patch_step_cache_old_canUsedSize(0, kMin, c5 + kMin + 8), c5 - (kMin + 131072) / 8);
}

namespace {

// A cache_old over an array, loaded from old data, as the patchers set it up.
struct Loaded {
    // Places are assigned first because their sum is the size of the cache. The buffer then holds
    // total bytes of cache followed by memForRead bytes of read space. cache and stream keep
    // pointers into this object, so it must stay where it was built.
    Loaded(const Bytes& old, const Covers& covers, size_t maxCachedLen, size_t memForRead = 131072)
        : arr(covers), in(old) {
        uint64_t total = 0, lo = ~(uint64_t)0, hi = 0;
        withPositions(maxCachedLen, total, lo, hi);
        mem.resize(total + memForRead);
        TArrayCovers* a = &arr.a;
        cache = cache_old();
        cache.arrayCovers = *a;
        cache.maxCachedLen = maxCachedLen;
        cache.caches = mem.data();
        cache.cachesEnd = mem.data() + total;
        cache.oldStream = &in;
        // With nothing to cache, lo and hi still have their starting values, which form no range,
        // so the load is left out and counts as a success.
        ok = total == 0 || _cache_old_load(&in, lo, hi, &cache, maxCachedLen, total, mem.data(), mem.data() + total,
                                           mem.data() + mem.size());
        stream.streamContext = &cache;
        stream.streamSize = old.size();
        stream.read = _cache_old_StreamInput_read;
    }
    // Needs the 64-bit layout with four items per cover: [0] is the old position, [2] the length,
    // [3] the place in the cache. Places follow array order, not old order: lengths 300, 50 and
    // 5000 get 0, 300 and 350. lo and hi become the old range that spans the cached covers.
    void withPositions(size_t maxCachedLen, uint64_t& total, uint64_t& lo, uint64_t& hi) {
        uint64_t* items = arr.mem.data();
        for (size_t i = 0; i < arr.a.coverCount; ++i) {
            uint64_t* it = items + 4 * i;
            if (it[2] > maxCachedLen) continue;
            it[3] = total;
            total += it[2];
            lo = std::min(lo, it[0]);
            hi = std::max(hi, it[0] + it[2]);
        }
    }
    Array arr;
    RecordingInput in;
    Bytes mem;
    cache_old cache;
    zmend_TStreamInput stream;
    bool ok;
};

}  // namespace

TEST(CoverCache, LoaderSkipsLargeGapsAndReadsSmallOnesThrough) {
    const Bytes old = randomBytes(10 * 1048576 + 200, 1);
    Loaded far(old, {{0, 0, 100}, {10 * 1048576, 100, 100}}, 1000);
    ASSERT_TRUE(far.ok);
    ASSERT_EQ(far.in.reads.size(), 2u);
    EXPECT_EQ(far.in.reads[0].first, 0u);
    EXPECT_EQ(far.in.reads[1].first, 10u * 1048576);
    // The range to load is 200100 bytes, more than the 131072 bytes of read space, so reading
    // through the gap takes two adjoining reads.
    Loaded near(old, {{0, 0, 100}, {200000, 100, 100}}, 1000);
    ASSERT_TRUE(near.ok);
    ASSERT_EQ(near.in.reads.size(), 2u);  // the gap is read through
    EXPECT_EQ(near.in.reads[1].first, near.in.reads[0].second);
    // A high first cover starts the reading at its 4096-aligned position.
    Loaded high(old, {{5000000 + 123, 0, 50}}, 1000);
    ASSERT_TRUE(high.ok);
    // 5000123 and 5000000 share the 4096-byte block that starts at 4997120.
    EXPECT_EQ(high.in.reads[0].first, 5000000u / 4096 * 4096);
}

TEST(CoverCache, CachedAndUncachedCoversReadBackTheOldBytes) {
    const Bytes old = randomBytes(600000, 2);
    // Out of old order, overlapping in old data, one too long to cache, and one spanning several windows.
    const Covers covers = {{500000, 0, 300}, {10, 300, 50}, {20, 350, 5000}, {30, 5350, 400000}, {100, 405350, 300000}};
    // Less read space makes more covers straddle windows, and their pieces must still land one
    // after the other in the cache.
    for (size_t memForRead : {(size_t)131072, (size_t)9000, (size_t)5000}) {
        Loaded l(old, covers, 300000, memForRead);
        ASSERT_TRUE(l.ok) << memForRead;
        // The cached covers have been fetched by now. The 400000-byte cover is above the limit of
        // 300000 and adds two reads later, one per piece.
        const size_t readsAfterLoad = l.in.reads.size();
        for (const zmend_TCover& c : covers) {
            // in two pieces
            Bytes got(c.length);
            // The second piece starts inside the cover, so the stream has to remember how far into
            // it the last read came.
            const size_t half = c.length / 3;
            ASSERT_TRUE(l.stream.read(&l.stream, c.oldPos, got.data(), got.data() + half));
            ASSERT_TRUE(l.stream.read(&l.stream, c.oldPos + half, got.data() + half, got.data() + c.length));
            EXPECT_EQ(got, Bytes(old.begin() + c.oldPos, old.begin() + c.oldPos + c.length));
        }
        // Only the long cover went to the old stream.
        EXPECT_EQ(l.in.reads.size(), readsAfterLoad + 2);
        unsigned char b;
        EXPECT_FALSE(l.stream.read(&l.stream, 0, &b, &b + 1));  // nothing left and no refill
    }
}

TEST(CoverCache, ReadsMustContinueTheCurrentCover) {
    const Bytes old = randomBytes(1000, 3);
    Loaded l(old, {{10, 0, 20}, {500, 20, 20}}, 100);
    ASSERT_TRUE(l.ok);
    Bytes buf(30);
    EXPECT_FALSE(l.stream.read(&l.stream, 11, buf.data(), buf.data() + 5));  // not the cover's start
    // A fresh object, so that the refused read above cannot affect this one.
    Loaded l2(old, {{10, 0, 20}, {500, 20, 20}}, 100);
    EXPECT_FALSE(l2.stream.read(&l2.stream, 10, buf.data(), buf.data() + 21));  // longer than the cover
}

TEST(CoverCache, CoverPastTheOldDataFailsTheLoad) {
    const Bytes old = randomBytes(1000, 4);
    Loaded l(old, {{10, 0, 20}, {990, 20, 20}}, 100);
    EXPECT_FALSE(l.ok);
}

namespace {

struct StepCache {
    // The step cache object sits at the start of the buffer it is given. 64-bit words align it,
    // and the + 1 makes up for a memSize that is not a multiple of 8.
    StepCache(const Bytes& old, uint64_t newSize, size_t memSize) : in(old), mem(memSize / 8 + 1) {
        self = (TPatchStepCacheOld*)mem.data();
        _patch_step_cache_old_init(self, &in, newSize, memSize);
    }
    RecordingInput in;
    std::vector<uint64_t> mem;
    TPatchStepCacheOld* self;
};

}  // namespace

TEST(StepCache, ZeroLengthOnlyStepLoadsNothing) {
    const Bytes old = randomBytes(5000, 5);
    StepCache sc(old, 100, 1 << 20);
    const Bytes step = coverBytes({{5000, 100, 0}});
    ASSERT_TRUE(_patch_step_cache_old_onStepCovers(sc.self, step.data(), step.data() + step.size()));
    EXPECT_TRUE(sc.in.reads.empty());
    EXPECT_EQ(sc.self->cache.arrayCovers.coverCount, 0u);
}

TEST(StepCache, CoversLongerThanMaxCachedLenGoToTheOldStream) {
    const Bytes old = randomBytes(3 << 20, 6);
    StepCache sc(old, 3 << 20, 1 << 20);  // about 900 KiB of room
    const Covers covers = {{0, 0, 1 << 20}, {1 << 20, 1 << 20, 1 << 20}};
    const Bytes step = coverBytes(covers);
    ASSERT_TRUE(_patch_step_cache_old_onStepCovers(sc.self, step.data(), step.data() + step.size()));
    EXPECT_TRUE(sc.in.reads.empty());
    for (const zmend_TCover& c : covers) {
        Bytes got(c.length);
        ASSERT_TRUE(sc.self->stream.read(&sc.self->stream, c.oldPos, got.data(), got.data() + got.size()));
        EXPECT_EQ(got, Bytes(old.begin() + c.oldPos, old.begin() + c.oldPos + c.length));
    }
    EXPECT_EQ(sc.in.reads.size(), 2u);
}

TEST(StepCache, ManyShortCoversComeInBatches) {
    const CoveredPair p = makeCoveredPair(7, 2 << 20, 300, 30000);
    StepCache sc(p.oldData, p.newData.size(), 1 << 20);
    const Bytes step = coverBytes(p.covers);
    ASSERT_TRUE(_patch_step_cache_old_onStepCovers(sc.self, step.data(), step.data() + step.size()));
    const uint64_t firstBatch = sc.self->cache.arrayCovers.coverCount;
    EXPECT_LT(firstBatch, p.covers.size());
    EXPECT_GT(firstBatch, 0u);
    const size_t readsAfterFirst = sc.in.reads.size();
    // Reading in cover order is what moves the cache on: once a batch is used up the next one is
    // loaded, so the read count grows past readsAfterFirst.
    for (const zmend_TCover& c : p.covers) {
        Bytes got(c.length);
        ASSERT_TRUE(sc.self->stream.read(&sc.self->stream, c.oldPos, got.data(), got.data() + got.size()));
        ASSERT_EQ(got, Bytes(p.oldData.begin() + c.oldPos, p.oldData.begin() + c.oldPos + c.length));
    }
    EXPECT_GT(sc.in.reads.size(), readsAfterFirst);
    // The step is used up: a new one may start.
    const Bytes next = coverBytes({});
    EXPECT_TRUE(_patch_step_cache_old_onStepCovers(sc.self, next.data(), next.data()));
}

TEST(StepCache, NewStepBeforeThePreviousIsUsedUpFails) {
    const Bytes old = randomBytes(10000, 8);
    StepCache sc(old, 10000, 1 << 20);
    const Bytes step = coverBytes({{0, 0, 100}, {200, 100, 100}});
    ASSERT_TRUE(_patch_step_cache_old_onStepCovers(sc.self, step.data(), step.data() + step.size()));
    // Neither cover has been read yet, so moving on would drop bytes the patch still needs.
    EXPECT_FALSE(_patch_step_cache_old_update(sc.self));
}

TEST(StepCache, CoversThatCannotFit32BitItemsFail) {
    const Bytes old = randomBytes(10000, 9);
    StepCache sc(old, 10000, 1 << 20);
    ASSERT_TRUE(sc.self->cache.arrayCovers.is32);
    // 2^32 needs 33 bits. Cut to 32 it would turn into position 0, so the step has to be refused.
    const Bytes step = coverBytes({{0, 0, 100}, {200, (uint64_t)1 << 32, 100}});
    EXPECT_FALSE(_patch_step_cache_old_onStepCovers(sc.self, step.data(), step.data() + step.size()));
}

TEST(CacheByCovers, BuildsOnlyWhenEnoughCoversAreShort) {
    const Bytes old = randomBytes(1 << 20, 10);
    Covers mostlyShort, fewShort;
    for (uint64_t i = 0; i < 100; ++i) {
        mostlyShort.push_back({i * 5000, i * 5000, (i % 10 == 0) ? 200000u : 100u});
        fewShort.push_back({i * 5000, i * 5000, (i % 10 == 0) ? 100u : 200000u});
    }
    struct Case {
        const Covers* covers;
        bool built;
    } cases[] = {{&mostlyShort, true}, {&fewShort, false}};
    for (const Case& c : cases) {
        Array arr(*c.covers);
        RecordingInput in(old);
        std::vector<uint64_t> mem(((1 << 20) + 65536 * 6) / 8);
        unsigned char* begin = (unsigned char*)mem.data();
        unsigned char* end = begin + mem.size() * 8;
        unsigned char* limit = end - 6 * 65536;
        const zmend_TStreamInput* oldStream = &in;
        zmend_BOOL readError = 0;
        // begin + 1 is unaligned; the structures are placed from begin + 8, as the limit check
        // below shows. On success limit comes down to the end of the cache.
        const bool built = _cache_old_byCovers(&oldStream, &in, &arr.a, &readError, begin + 1, &limit, end);
        EXPECT_EQ(built, c.built);
        EXPECT_FALSE(readError);
        if (!built) continue;
        EXPECT_NE(oldStream, &in);
        // The 90 short covers take 9000 bytes behind the two structures. The ten long ones get no
        // room there.
        EXPECT_EQ(limit, begin + 8 + sizeof(zmend_TStreamInput) + sizeof(cache_old) + 90 * 100);
        for (const zmend_TCover& cv : *c.covers) {
            Bytes got(cv.length);
            ASSERT_TRUE(oldStream->read(oldStream, cv.oldPos, got.data(), got.data() + got.size()));
            ASSERT_EQ(got, Bytes(old.begin() + cv.oldPos, old.begin() + cv.oldPos + cv.length));
        }
    }
}

TEST(CacheByCovers, ReadErrorIsReported) {
    const Bytes old = randomBytes(100000, 11);
    Covers covers;
    // The covers reach old byte 76100, past the 50000 given to the input. With 100 bytes each they
    // are all short, so the cache is attempted, and readError tells this failure from a cache that
    // was just not worth building.
    for (uint64_t i = 0; i < 20; ++i) covers.push_back({i * 4000, i * 100, 100});
    Array arr(covers);
    RecordingInput in(old, 50000);
    std::vector<uint64_t> mem(1 << 16);
    unsigned char* begin = (unsigned char*)mem.data();
    unsigned char* end = begin + mem.size() * 8;
    unsigned char* limit = begin + 100000;
    const zmend_TStreamInput* oldStream = &in;
    zmend_BOOL readError = 0;
    EXPECT_FALSE(_cache_old_byCovers(&oldStream, &in, &arr.a, &readError, begin, &limit, end));
    EXPECT_TRUE(readError);
    EXPECT_EQ(oldStream, &in);
}
