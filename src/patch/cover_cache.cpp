// The old data cover cache: covers about to be applied are collected, the old
// bytes of the short ones are read in one ascending pass, and the patcher's
// reads of those covers are then served from memory.
#include <string.h>

#include <algorithm>

#include "patch/patch_private.h"

namespace {

// cachePos is an offset into the cache memory and not a pointer, so a 32-bit item stays at 16
// bytes.
template <class T>
struct TItem {
    T oldPos;
    T newPos;
    T length;
    T cachePos;
};
typedef TItem<uint32_t> TItem32;
typedef TItem<uint64_t> TItem64;

// Calls f with the items as a typed range.
template <class F>
void withItems(const TArrayCovers* self, F&& f) {
    // The layout was fixed by TArrayCovers_init, and is32 must not change while items are stored.
    // Callers pass generic lambdas, which are instantiated for both item types.
    if (self->is32) {
        TItem32* items = (TItem32*)self->covers;
        f(items, items + self->coverCount);
    } else {
        TItem64* items = (TItem64*)self->covers;
        f(items, items + self->coverCount);
    }
}

// Restores patching order. The reader walks the items by index, so whoever sorts them by another
// key has to call this before returning.
template <class It>
void sortByNewPos(It begin, It end) {
    std::sort(begin, end, [](const auto& a, const auto& b) { return a.newPos < b.newPos; });
}

// Cache positions in item order for the covers of length <= maxCachedLen.
struct TCachePlan {
    zmend_StreamPos_t total = 0;
    zmend_StreamPos_t count = 0;
    zmend_StreamPos_t minOldPos = zmend_kMaxStreamPos;
    zmend_StreamPos_t maxOldEnd = 0;
};

// The items must be in newPos order here, because the reader takes cached bytes front to back
// without looking at cachePos. For lengths 5, 100 and 7 with maxCachedLen 50, the positions are 0,
// none and 5, with total 12 and count 2.
TCachePlan planCachePositions(TArrayCovers* self, size_t maxCachedLen) {
    TCachePlan plan;
    withItems(self, [&](auto* begin, auto* end) {
        for (auto* it = begin; it != end; ++it) {
            if (it->length > maxCachedLen) continue;
            it->cachePos = (decltype(it->cachePos))plan.total;
            plan.total += it->length;
            ++plan.count;
            // The outer bounds of the cached covers limit the pass over the old data. If nothing
            // is cached, they keep their starting values and total is 0.
            plan.minOldPos = std::min<zmend_StreamPos_t>(plan.minOldPos, it->oldPos);
            plan.maxOldEnd = std::max<zmend_StreamPos_t>(plan.maxOldEnd, (zmend_StreamPos_t)it->oldPos + it->length);
        }
    });
    return plan;
}

// Cache positions are stored in item fields, so 32-bit items bound the cache.
size_t clipCacheMem(const TArrayCovers* self, size_t memSize) {
    // Without this limit the cast to a 32-bit cachePos could cut an offset.
    if (self->is32 && (memSize > 0xFFFFFFFFu)) return 0xFFFFFFFFu;
    return memSize;
}

}  // namespace

extern "C" {

static zmend_StreamPos_t _TArrayCovers_leave_cover_count(const zmend_TCovers* covers) {
    const TArrayCovers* self = (const TArrayCovers*)covers;
    return self->coverCount - self->cur_index;
}

// Gives the covers in stored order and fails past the end. cur_index is the sole progress state,
// so a copy of the record can walk the same items independently.
static zmend_BOOL _TArrayCovers_read_cover(zmend_TCovers* covers, zmend_TCover* out_cover) {
    TArrayCovers* self = (TArrayCovers*)covers;
    if (self->cur_index >= self->coverCount) return 0;
    TArrayCovers_get(self, self->cur_index++, out_cover);
    return 1;
}

static zmend_BOOL _TArrayCovers_is_finish(const zmend_TCovers* covers) {
    const TArrayCovers* self = (const TArrayCovers*)covers;
    return self->cur_index == self->coverCount;
}

static zmend_BOOL _TArrayCovers_close(zmend_TCovers*) {
    return 1;
}

// The record does not own the item memory. The caller picks is32 from the data sizes and must keep
// the memory alive as long as the record.
void TArrayCovers_init(TArrayCovers* self, void* covers, zmend_BOOL is32) {
    self->ICovers.leave_cover_count = _TArrayCovers_leave_cover_count;
    self->ICovers.read_cover = _TArrayCovers_read_cover;
    self->ICovers.is_finish = _TArrayCovers_is_finish;
    self->ICovers.close = _TArrayCovers_close;
    self->covers = covers;
    self->coverCount = 0;
    self->cur_index = 0;
    self->is32 = is32;
}

// There is no capacity test here: _patch_cache and _step_cache_old_addCover check the room first.
// With is32 the values must already fit 32 bits, as the casts drop the upper half.
void TArrayCovers_push(TArrayCovers* self, const zmend_TCover* cover) {
    if (self->is32) {
        TItem32* item = (TItem32*)self->covers + self->coverCount;
        item->oldPos = (uint32_t)cover->oldPos;
        item->newPos = (uint32_t)cover->newPos;
        item->length = (uint32_t)cover->length;
        item->cachePos = 0;
    } else {
        TItem64* item = (TItem64*)self->covers + self->coverCount;
        item->oldPos = cover->oldPos;
        item->newPos = cover->newPos;
        item->length = cover->length;
        item->cachePos = 0;
    }
    ++self->coverCount;
}

void TArrayCovers_get(const TArrayCovers* self, zmend_StreamPos_t index, zmend_TCover* out_cover) {
    withItems(self, [&](auto* begin, auto*) {
        out_cover->oldPos = begin[index].oldPos;
        out_cover->newPos = begin[index].newPos;
        out_cover->length = begin[index].length;
    });
}

// Stands in for the old stream while a patch runs. It works for reads that follow the covers in
// order, each continuing where the last one stopped; a cover may be read in several pieces.
zmend_BOOL _cache_old_StreamInput_read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                                       unsigned char* out_data, unsigned char* out_data_end) {
    cache_old* self = (cache_old*)stream->streamContext;
    const size_t len = (size_t)(out_data_end - out_data);
    if (len == 0) return 1;
    TArrayCovers* covers = &self->arrayCovers;
    // A loop and not a single step, so that covers of length zero are passed over. When the items
    // run out, refill may bring the next batch and reset cur_index; without a refill the read
    // fails.
    while (self->readPos == self->readEnd) {
        if (covers->cur_index >= covers->coverCount) {
            if (!self->refill || !self->refill(self->refillContext)) return 0;
            if (covers->cur_index >= covers->coverCount) return 0;
        }
        zmend_TCover cover;
        TArrayCovers_get(covers, covers->cur_index++, &cover);
        // This has to be the same test as in planCachePositions and _cache_old_load. If they
        // differed, the cache pointer would drift away from the covers.
        self->isCached = (cover.length <= self->maxCachedLen);
        self->readPos = cover.oldPos;
        self->readEnd = cover.oldPos + cover.length;
    }
    // A read may not jump or cross the end of a cover. For a cover at 100 of length 50, reading 30
    // bytes at 100 and then 20 at 130 works, while 30 at 130 fails.
    if ((readFromPos != self->readPos) || (len > self->readEnd - self->readPos)) return 0;
    self->readPos += len;
    // Covers above the limit were not preloaded and go to the real stream; the cache pointer does
    // not move for them.
    if (!self->isCached) return self->oldStream->read(self->oldStream, readFromPos, out_data, out_data_end);
    if (len > (size_t)(self->cachesEnd - self->caches)) return 0;
    memcpy(out_data, self->caches, len);
    self->caches += len;
    return 1;
}

// Finds the largest length limit at which the covers up to that length fit together in memSize. It
// sorts by length and adds up from the shortest. The result is 0 when there are no covers or when
// nothing of use fits.
size_t _cache_old_getMaxCachedLen(TArrayCovers* arrayCovers, size_t memSize) {
    size_t result = 0;
    withItems(arrayCovers, [&](auto* begin, auto* end) {
        if (begin == end) return;
        std::sort(begin, end, [](const auto& a, const auto& b) { return a.length < b.length; });
        zmend_StreamPos_t sum = 0;
        result = (size_t)std::min<zmend_StreamPos_t>(end[-1].length, ~(size_t)0);
        for (auto* it = begin; it != end; ++it) {
            // The length is compared first so that memSize - length cannot wrap. The limit drops
            // below the first length that does not fit, which shuts out equal ones too: lengths 3,
            // 5, 5 and 9 with memSize 12 fail at the second 5 and give 4.
            if ((it->length > memSize) || (sum > memSize - it->length)) {
                result = (size_t)(it->length - 1);
                break;
            }
            sum += it->length;
        }
        sortByNewPos(begin, end);
    });
    return result;
}

zmend_BOOL _cache_old_load(const zmend_TStreamInput* oldStream, zmend_StreamPos_t minOldPos,
                           zmend_StreamPos_t maxOldEnd, cache_old* self, size_t maxCachedLen,
                           zmend_StreamPos_t sumCacheLen, unsigned char* caches, unsigned char* cachesEnd,
                           unsigned char* memEnd) {
    // Reads start at multiples of kAlign; a gap of two read buffers or more
    // between wanted bytes is skipped rather than read.
    const zmend_StreamPos_t kAlign = zmend_kStreamCacheSize, kSkipGap = 2 * _kMemForReadOldSize;
    unsigned char* buf = cachesEnd;
    size_t bufSize = (size_t)(memEnd - cachesEnd);
    if (bufSize >= 2 * kAlign) {
        buf = (unsigned char*)(((uintptr_t)cachesEnd + (kAlign - 1)) & ~(uintptr_t)(kAlign - 1));
        unsigned char* bufEnd = buf + std::min<size_t>(_kMemForReadOldSize, (size_t)(memEnd - buf));
        if (bufEnd != buf + _kMemForReadOldSize)
            bufEnd = (unsigned char*)((uintptr_t)memEnd & ~(uintptr_t)(kAlign - 1));
        bufSize = (size_t)(bufEnd - buf);
    }
    if (bufSize == 0) return 0;
    zmend_BOOL result = 1;
    withItems(&self->arrayCovers, [&](auto* items, auto* itemsEnd) {
        std::sort(items, itemsEnd, [](const auto& a, const auto& b) { return a.oldPos < b.oldPos; });
        const size_t n = (size_t)(itemsEnd - items);
        zmend_StreamPos_t readPos = (minOldPos < kSkipGap) ? 0 : (minOldPos & ~(kAlign - 1));
        size_t i = 0;
        while ((readPos < maxOldEnd) && (i < n)) {
            const size_t len = (size_t)std::min<zmend_StreamPos_t>(bufSize, maxOldEnd - readPos);
            if (!oldStream->read(oldStream, readPos, buf, buf + len)) {
                result = 0;
                break;
            }
            const zmend_StreamPos_t windowEnd = readPos + len;
            zmend_StreamPos_t nextReadPos = windowEnd;
            for (size_t j = i; j < n; ++j) {
                const auto& item = items[j];
                const zmend_StreamPos_t oldPos = item.oldPos, oldEnd = oldPos + item.length;
                if ((item.length > maxCachedLen) || (oldEnd <= readPos)) {
                    if (j == i) ++i;
                    continue;
                }
                if (oldPos >= windowEnd) {
                    if ((j == i) && (oldPos - windowEnd >= kSkipGap)) nextReadPos = oldPos & ~(kAlign - 1);
                    break;
                }
                const zmend_StreamPos_t from = std::max(oldPos, readPos), to = std::min(oldEnd, windowEnd);
                memcpy(caches + (size_t)(item.cachePos + (from - oldPos)), buf + (size_t)(from - readPos),
                       (size_t)(to - from));
                sumCacheLen -= to - from;
                if ((j == i) && (oldEnd <= windowEnd)) ++i;
            }
            readPos = nextReadPos;
        }
        sortByNewPos(items, itemsEnd);
    });
    return result && (sumCacheLen == 0);
}

static inline unsigned char* _step_cache_itemsBegin(TPatchStepCacheOld* self) {
    return (unsigned char*)(self + 1);
}

static zmend_StreamPos_t _step_cache_sumCachedLen(const TArrayCovers* covers, size_t maxCachedLen) {
    zmend_StreamPos_t sum = 0;
    withItems(covers, [&](auto* begin, auto* end) {
        for (auto* it = begin; it != end; ++it)
            if (it->length <= maxCachedLen) sum += it->length;
    });
    return sum;
}

// Takes the cover into the current batch if its item and, when short enough, its bytes fit. A
// return of 0 means that the batch is full; the cover is not stored, and the caller has to offer
// it again.
zmend_BOOL _step_cache_old_addCover(TPatchStepCacheOld* self, const zmend_TCover* cover) {
    TArrayCovers* covers = &self->cache.arrayCovers;
    const size_t itemSize = TArrayCovers_itemSize(covers);
    const zmend_StreamPos_t room = (zmend_StreamPos_t)(self->cache.cachesEnd - _step_cache_itemsBegin(self));
    const zmend_StreamPos_t itemsPart = (covers->coverCount + 1) * itemSize;
    for (;;) {
        const zmend_StreamPos_t need =
            itemsPart + self->sumCacheLen + ((cover->length <= self->cache.maxCachedLen) ? cover->length : 0);
        if (need <= room) {
            self->sumCacheLen = need - itemsPart;
            break;
        }
        // Halving the limit gives up the longest cached covers to make room. A cover of 600000
        // bytes that does not fit at 1048576 needs just its item once the limit is 524288. At
        // _kMaxCachedLen_min no more is given up.
        if (self->cache.maxCachedLen <= _kMaxCachedLen_min) return 0;
        self->cache.maxCachedLen >>= 1;
        self->sumCacheLen = _step_cache_sumCachedLen(covers, self->cache.maxCachedLen);
    }
    TArrayCovers_push(covers, cover);
    return 1;
}

// A cover of a diff whose sizes are below 2^32 that does not end below 2^32
// can never apply; refusing it keeps 32-bit items exact.
static zmend_BOOL _step_cache_isCoverStorable(const TArrayCovers* covers, const zmend_TCover* cover) {
    if (!covers->is32) return 1;
    const zmend_StreamPos_t kMax = 0xFFFFFFFFu;
    // The length is tested first, so that kMax - length cannot wrap.
    return (cover->length <= kMax) && (cover->oldPos <= kMax - cover->length) &&
           (cover->newPos <= kMax - cover->length);
}

zmend_BOOL _patch_step_cache_old_update(TPatchStepCacheOld* self) {
    cache_old* cache = &self->cache;
    TArrayCovers* covers = &cache->arrayCovers;
    if ((covers->cur_index < covers->coverCount) || (cache->caches != cache->cachesEnd)) return 0;
    covers->coverCount = 0;
    covers->cur_index = 0;
    self->sumCacheLen = 0;
    unsigned char* itemsBegin = _step_cache_itemsBegin(self);
    cache->cachesEnd = self->memEnd - _kMemForReadOldSize;
    cache->caches = cache->cachesEnd;
    const size_t room = (size_t)(cache->cachesEnd - itemsBegin);
    // Covers up to half the room are cached, between the smallest and largest lengths.
    cache->maxCachedLen = _kMaxCachedLen_min;
    while ((cache->maxCachedLen < _kMaxCachedLen_max) && (room > 2 * cache->maxCachedLen)) cache->maxCachedLen *= 2;

    if (self->isHaveACover) {
        self->isHaveACover = 0;
        if (!_step_cache_old_addCover(self, &self->covers.cover)) return 0;
    }
    while (sspatch_covers_isHaveNextCover(&self->covers)) {
        if (!sspatch_covers_nextCover(&self->covers)) return 0;
        const zmend_TCover* cover = &self->covers.cover;
        if (cover->length == 0) continue;
        if (!_step_cache_isCoverStorable(covers, cover)) return 0;
        if (!_step_cache_old_addCover(self, cover)) {
            self->isHaveACover = 1;
            break;
        }
    }
    const size_t itemsPart = (size_t)covers->coverCount * TArrayCovers_itemSize(covers);
    cache->maxCachedLen = _cache_old_getMaxCachedLen(covers, clipCacheMem(covers, room - itemsPart));
    const TCachePlan plan = planCachePositions(covers, cache->maxCachedLen);
    self->sumCacheLen = plan.total;
    unsigned char* caches = itemsBegin + itemsPart;
    cache->caches = caches;
    cache->cachesEnd = caches + (size_t)plan.total;
    if (plan.total == 0) return 1;
    return _cache_old_load(cache->oldStream, plan.minOldPos, plan.maxOldEnd, cache, cache->maxCachedLen,
                           plan.total, caches, caches + (size_t)plan.total, self->memEnd);
}

zmend_BOOL _patch_step_cache_old_onStepCovers(TPatchStepCacheOld* self, const unsigned char* covers,
                                              const unsigned char* coversEnd) {
    // Covers from the step before must be used up first, including one carried over. A null covers
    // pointer asks for this check alone. The given buffer must stay valid while its covers are in
    // use, because refills go on decoding from it.
    if (sspatch_covers_isHaveNextCover(&self->covers) || self->isHaveACover) return 0;
    if (!covers) return 1;
    sspatch_covers_setCoversCache(&self->covers, covers, coversEnd);
    return _patch_step_cache_old_update(self);
}

size_t _patch_step_cache_old_canUsedSize(size_t stepMemSize, size_t minCacheSize, size_t memSize) {
    if ((memSize < stepMemSize) || (memSize - stepMemSize < minCacheSize) ||
        (memSize - stepMemSize - minCacheSize < _kStepCacheMinSurplus))
        return 0;
    const size_t c = memSize - stepMemSize - minCacheSize - 8;  // 8: the record's alignment
    const size_t q = c / _kStepCacheShareUnit(minCacheSize);
    return c - ((std::max<size_t>(q, 4) - 4) * (minCacheSize + _kMemForReadOldSize)) / 8;
}

static zmend_BOOL _patch_step_cache_old_refill(void* context) {
    return _patch_step_cache_old_update((TPatchStepCacheOld*)context);
}

void _patch_step_cache_old_init(TPatchStepCacheOld* self, const zmend_TStreamInput* oldStream,
                                zmend_StreamPos_t newDataSize, size_t memSize) {
    zmend_assert(((uintptr_t)self & 7) == 0);
    zmend_assert(memSize >= _kStepCacheMinMemSize);
    // Zeroing makes the read range, the item list and the cache range empty, so the first read or
    // update starts a batch.
    memset(self, 0, sizeof(*self));
    const zmend_BOOL is32 = (oldStream->streamSize >> 32 == 0) && (newDataSize >> 32 == 0);
    TArrayCovers_init(&self->cache.arrayCovers, _step_cache_itemsBegin(self), is32);
    self->cache.oldStream = oldStream;
    // The record holds pointers to itself, here and in the stream, so it must not be moved or
    // copied after this.
    self->cache.refillContext = self;
    self->cache.refill = _patch_step_cache_old_refill;
    self->memEnd = (unsigned char*)self + memSize;
    sspatch_covers_init(&self->covers);
    self->stream.streamContext = &self->cache;
    self->stream.streamSize = oldStream->streamSize;
    self->stream.read = _cache_old_StreamInput_read;
}

zmend_BOOL _patch_step_cache_old(const zmend_TStreamInput** pOldStream, zmend_StreamPos_t newDataSize,
                                 size_t stepMemSize, size_t minCacheSize, unsigned char** pTemp_cache,
                                 unsigned char** pTemp_cacheEnd) {
    const size_t memSize = (size_t)(*pTemp_cacheEnd - *pTemp_cache);
    const size_t S = _patch_step_cache_old_canUsedSize(stepMemSize, minCacheSize, memSize);
    // Aligning the start may cost up to 7 bytes, which the extra 8 allow for. A return of 0 leaves
    // the caller's stream and memory as they were.
    if ((S == 0) || (S + 8 > memSize)) return 0;
    TPatchStepCacheOld* self = (TPatchStepCacheOld*)_zmend_align8(*pTemp_cache);
    // The original stream has to be passed on before *pOldStream is replaced, or the cache would
    // read from itself.
    _patch_step_cache_old_init(self, *pOldStream, newDataSize, S);
    *pOldStream = &self->stream;
    *pTemp_cache = (unsigned char*)self + S;
    return 1;
}

zmend_BOOL _cache_old_byCovers(const zmend_TStreamInput** pOldStream, const zmend_TStreamInput* oldStream,
                               TArrayCovers* arrayCovers, zmend_BOOL* out_isReadError, unsigned char* mem,
                               unsigned char** pMemLimit, unsigned char* temp_cacheEnd) {
    unsigned char* memLimit = *pMemLimit;
    static_assert(sizeof(zmend_TStreamInput) + 8 <= _kMemStreamRoom, "a stream record outgrew its room");
    if ((memLimit < mem) || ((size_t)(memLimit - mem) < _kMemStreamRoom)) return 0;
    unsigned char* start = _zmend_align8(mem);
    if ((memLimit < start) || ((size_t)(memLimit - start) < sizeof(zmend_TStreamInput) + sizeof(cache_old)))
        return 0;
    zmend_TStreamInput* stream = (zmend_TStreamInput*)start;
    cache_old* self = (cache_old*)(stream + 1);
    unsigned char* caches = (unsigned char*)(self + 1);
    const size_t m = _cache_old_getMaxCachedLen(arrayCovers, clipCacheMem(arrayCovers, (size_t)(memLimit - caches)));
    if (m == 0) return 0;
    const TCachePlan plan = planCachePositions(arrayCovers, m);
    if ((arrayCovers->coverCount / 8 >= plan.count) || (plan.total == 0)) return 0;
    memset(self, 0, sizeof(*self));
    self->arrayCovers = *arrayCovers;
    self->arrayCovers.cur_index = 0;
    self->maxCachedLen = m;
    self->caches = caches;
    self->cachesEnd = caches + (size_t)plan.total;
    self->oldStream = oldStream;
    if (!_cache_old_load(oldStream, plan.minOldPos, plan.maxOldEnd, self, m, plan.total, caches,
                         caches + (size_t)plan.total, temp_cacheEnd)) {
        *out_isReadError = 1;
        return 0;
    }
    stream->streamContext = self;
    stream->streamSize = oldStream->streamSize;
    stream->read = _cache_old_StreamInput_read;
    *pOldStream = stream;
    *pMemLimit = caches + (size_t)plan.total;
    return 1;
}

}  // extern "C"
