#include "diff/digest_matcher.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "diff/digest_match_private_types.h"
#include "diff/fast_hash.h"
#include "core/match_length.h"

namespace zelta_private {

namespace {

// How far ahead (in bytes) candidates are told apart by their following blocks.
const uint64_t kMaxLinkBytes = 16384;
// Shorter matches cost more to code than the bytes they save.
const uint64_t kMinMatchLength = 16;
// Tries around the expected block before scanning the candidates.
const uint64_t kMaxExpectTries = 64;
const uint64_t kMaxNearestScan = 65536;

inline uint64_t ceilDiv(uint64_t x, uint64_t d) { return x / d + (x % d != 0); }
inline uint64_t roundUp(uint64_t x, uint64_t m) { return ceilDiv(x, m) * m; }

// Bytes of the packed old-position delta that a cover at oldPos costs after `last`.
inline unsigned int oldDeltaCost(uint64_t oldPos, const zmend_TCover& last) {
    const uint64_t lastOldEnd = last.oldPos + last.length;
    const uint64_t delta = oldPos >= lastOldEnd ? oldPos - lastOldEnd : lastOldEnd - oldPos;
    return zmend_packUIntWithTag_size(delta, 1);
}

// One pass of the search over the new data; the caches live only as long as it.
template <class TIndex>
class TDigestSearch {
public:
    TDigestSearch(const uint64_t* digests, uint64_t blockCount, const TIndex* index, const TBloomFilter& bloom,
                  const zmend_TStreamInput* oldData, const zmend_TStreamInput* newData, unsigned char* cacheMem,
                  uint64_t newCacheSize, uint64_t oldCacheSize, uint64_t oldMinCacheSize, uint64_t backupCacheSize,
                  uint64_t kMatchBlockSize, TOutputCovers* out_covers)
        : m_digests(digests),
          m_blockCount(blockCount),
          m_index(index),
          m_bloom(bloom),
          m_bs(kMatchBlockSize),
          m_oldSize(oldData->streamSize),
          m_newSize(newData->streamSize),
          m_maxDepth(ceilDiv(kMaxLinkBytes, kMatchBlockSize)),
          m_order{digests, blockCount, ceilDiv(kMaxLinkBytes, kMatchBlockSize) + 1},
          m_newCache(newData, cacheMem, (size_t)newCacheSize, (size_t)newCacheSize, (size_t)backupCacheSize,
                     (size_t)kMatchBlockSize),
          m_oldCache(oldData, cacheMem + newCacheSize, (size_t)oldCacheSize, (size_t)oldMinCacheSize,
                     (size_t)backupCacheSize, (size_t)kMatchBlockSize),
          m_oldCacheSize(oldCacheSize),
          m_oldMinCacheSize(oldMinCacheSize),
          m_newDigests((size_t)m_maxDepth),
          m_out(out_covers) {}

    void run() {
        if (m_blockCount == 0 || m_newSize < m_bs) return;
        if (!startAt(0)) return;
        bool testCurrent = true;
        for (;;) {
            if (!nextCandidate(testCurrent)) return;
            uint64_t next;
            if (tryMatch(&next)) {
                if (!startAt(next)) return;
                testCurrent = true;
            } else {
                testCurrent = false;
            }
        }
    }

private:
    typedef const TIndex* TIt;

    const uint64_t* m_digests;
    const uint64_t m_blockCount;
    const TIndex* m_index;
    const TBloomFilter& m_bloom;
    const uint64_t m_bs;
    const uint64_t m_oldSize;
    const uint64_t m_newSize;
    const uint64_t m_maxDepth;
    const TBlockOrder m_order;
    TBlockStreamCache m_newCache;
    TBlockStreamCache m_oldCache;
    const uint64_t m_oldCacheSize;
    const uint64_t m_oldMinCacheSize;
    std::vector<uint64_t> m_newDigests;  // digests of the new blocks at L, L + bs, ... while narrowing
    TOutputCovers* m_out;

    zmend_TCover m_last = {0, 0, 0};
    bool m_haveLast = false;
    uint64_t m_L = 0;  // current new position
    uint64_t m_f = 0;  // digest of new bytes [m_L, m_L + bs)

    uint64_t lastNewEnd() const { return m_last.newPos + m_last.length; }
    uint64_t oldBlockPos(uint64_t i) const {
        const uint64_t pos = i * m_bs;
        return pos < m_oldSize - m_bs ? pos : m_oldSize - m_bs;
    }

    bool startAt(uint64_t pos) {
        if (pos > m_newSize || m_newSize - pos < m_bs) return false;
        m_newCache.need(pos, m_bs);
        m_L = pos;
        m_f = fast_adler64_append(1, m_newCache.at(pos), (size_t)m_bs);
        return true;
    }

    // Rolls the digest on (testing the current position first when asked)
    // until the bloom filter may hold it; false at the end of the new data.
    bool nextCandidate(bool testCurrent) {
        if (testCurrent && digestBloomMayHave(m_bloom, m_f)) return true;
        const uint32_t* bits = m_bloom.bits.data();
        const uint64_t mask = m_bloom.mask;
        const uint64_t bs = m_bs;
        for (;;) {
            if (m_L + bs >= m_newSize) return false;
            if (!m_newCache.holds(m_L, m_L + bs + 1)) m_newCache.reloadAt(m_L);
            const unsigned char* const p0 = m_newCache.at(m_L);
            const unsigned char* const pend = m_newCache.at(m_newCache.rangeEnd()) - bs;
            const unsigned char* p = p0;
            uint64_t h = m_f;
            bool hit = false;
            while (p != pend) {
                h = fast_adler64_roll(h, bs, p[0], p[bs]);
                ++p;
#define _zmend_bloom_bit(b) ((bits[(size_t)((b) >> 5)] >> ((b)&31)) & 1)
                if (_zmend_bloom_bit(digestBloomHash1(h) & mask) && _zmend_bloom_bit(digestBloomHash2(h) & mask) &&
                    _zmend_bloom_bit(digestBloomHash3(h) & mask)) {
                    hit = true;
                    break;
                }
#undef _zmend_bloom_bit
            }
            m_L += (uint64_t)(p - p0);
            m_f = h;
            if (hit) return true;
        }
    }

    // The candidate set at one level of narrowing: indexes whose block at
    // offset `depth` has digest g; the range is sorted by that digest there,
    // with blocks that have none (past the last block) first.
    void narrowRange(TIt& rb, TIt& re, uint64_t depth, uint64_t g) const {
        const uint64_t* digests = m_digests;
        const uint64_t n = m_blockCount;
        TIt lo = std::lower_bound(rb, re, g, [digests, n, depth](TIndex i, uint64_t v) {
            return (uint64_t)i + depth >= n || digests[(uint64_t)i + depth] < v;
        });
        TIt hi = std::upper_bound(lo, re, g, [digests, n, depth](uint64_t v, TIndex i) {
            return (uint64_t)i + depth < n && v < digests[(uint64_t)i + depth];
        });
        rb = lo;
        re = hi;
    }

    // Block i belongs to the narrowed range when its digests and those of
    // the blocks after it equal the depth new digests that made the range.
    bool inRange(uint64_t i, uint64_t depth) const {
        if (i + depth > m_blockCount) return false;
        for (uint64_t k = 0; k < depth; ++k)
            if (m_digests[i + k] != m_newDigests[(size_t)k]) return false;
        return true;
    }

    // The candidate nearest to the block that continues the last cover.
    TIt getBestMatch(TIt rb, TIt re, uint64_t depth) const {
        uint64_t expect = ceilDiv(m_last.oldPos + (m_L - m_last.newPos), m_bs);
        if (expect > m_blockCount - 1) expect = m_blockCount - 1;
        const uint64_t size = (uint64_t)(re - rb);
        const uint64_t tries = std::min(kMaxExpectTries, 2 * size + 1);
        TIt best = 0;
        for (uint64_t t = 0; t < tries; ++t) {
            const uint64_t off = (t + 1) / 2;
            uint64_t i;
            if (t & 1) {
                i = expect + off;
                if (i >= m_blockCount) continue;
            } else {
                if (off > expect) continue;
                i = expect - off;
            }
            if (!inRange(i, depth)) continue;
            best = std::lower_bound(rb, re, (TIndex)i, m_order);
            zmend_assert(best != re && (uint64_t)*best == i);
            break;
        }
        if (best == 0) {
            const uint64_t scan = std::min(size, kMaxNearestScan);
            uint64_t bestDist = ~(uint64_t)0;
            for (TIt it = rb; it != rb + scan; ++it) {
                const uint64_t i = *it;
                const uint64_t dist = i >= expect ? i - expect : expect - i;
                if (dist < bestDist) {
                    bestDist = dist;
                    best = it;
                }
            }
        }
        zmend_assert(best!=0);
        return best;
    }

    // Old cache: small for scattered candidates, doubled while an extension runs on.
    void needOld(uint64_t pos) {
        if (m_oldCache.holds(m_oldCache.backupBegin(pos), pos + m_bs)) return;
        m_oldCache.setActiveSize((size_t)m_oldMinCacheSize);
        m_oldCache.reloadAt(pos);
    }

    uint64_t extendForward(uint64_t oldPos, uint64_t newPos) {
        uint64_t len = 0;
        for (;;) {
            if (oldPos >= m_oldSize || newPos >= m_newSize) return len;
            if (!m_oldCache.holds(oldPos, oldPos + 1)) {
                const uint64_t grown = std::min<uint64_t>(2 * (uint64_t)m_oldCache.activeSize(), m_oldCacheSize);
                m_oldCache.setActiveSize((size_t)grown);
                m_oldCache.reloadAt(oldPos);
            }
            if (!m_newCache.holds(newPos, newPos + 1)) m_newCache.reloadAt(newPos);
            const uint64_t n =
                std::min(m_oldCache.rangeEnd() - oldPos, m_newCache.rangeEnd() - newPos);
            const size_t eq = getEqualLength(m_oldCache.at(oldPos), m_newCache.at(newPos), (size_t)n);
            len += eq;
            if (eq < n) return len;
            oldPos += eq;
            newPos += eq;
        }
    }

    // A match of the old block at oldPos with the new block at newPos, extended
    // both ways; false when the blocks differ. Backwards it reaches at most the
    // backup bytes that both caches keep, and never into the last cover.
    bool matchAt(uint64_t oldPos, uint64_t newPos, zmend_TCover* out) {
        m_newCache.need(newPos, m_bs);
        needOld(oldPos);
        const unsigned char* pn = m_newCache.at(newPos);
        const unsigned char* po = m_oldCache.at(oldPos);
        if (memcmp(pn, po, (size_t)m_bs) != 0) return false;
        uint64_t maxBack = newPos - lastNewEnd();
        maxBack = std::min(maxBack, newPos - m_newCache.backupBegin(newPos));
        maxBack = std::min(maxBack, oldPos - m_oldCache.backupBegin(oldPos));
        uint64_t back = 0;
        while (back < maxBack && pn[-1 - (ptrdiff_t)back] == po[-1 - (ptrdiff_t)back]) ++back;
        const uint64_t forward = extendForward(oldPos + m_bs, newPos + m_bs);
        out->oldPos = oldPos - back;
        out->newPos = newPos - back;
        out->length = back + m_bs + forward;
        return true;
    }

    // Steps from a bloom hit at m_L to a cover; false when none is emitted here.
    bool tryMatch(uint64_t* out_next) {
        const uint64_t* digests = m_digests;
        const uint64_t f = m_f;
        const TIt indexEnd = m_index + m_blockCount;
        TIt rb = std::lower_bound(m_index, indexEnd, f, [digests](TIndex i, uint64_t v) { return digests[i] < v; });
        if (rb == indexEnd || digests[*rb] != f) return false;
        // Most digests belong to one block: look for the end of the range near its start.
        TIt re = rb + 1;
        for (uint64_t step = 1; re != indexEnd && digests[*re] == f; step *= 2) {
            const TIt from = re;
            re = (uint64_t)(indexEnd - re) > step ? re + step : indexEnd;
            if (re == indexEnd || digests[*re] != f) {
                re = std::upper_bound(from, re, f, [digests](uint64_t v, TIndex i) { return v < digests[i]; });
                break;
            }
        }

        const uint64_t depthLimit = std::min(m_maxDepth, (m_newCache.rangeEnd() - m_L) / m_bs);
        uint64_t depth = 1;
        TIt chosen = 0;
        m_newDigests[0] = f;
        if (re - rb > 1) {
            if (m_newCache.rangeEnd() - m_L < m_newCache.activeSize() / 2 && m_newCache.rangeEnd() < m_newSize)
                m_newCache.reloadAt(m_L);
            while (depth < depthLimit) {
                const uint64_t g = fast_adler64_append(1, m_newCache.at(m_L + depth * m_bs), (size_t)m_bs);
                TIt nb = rb, ne = re;
                narrowRange(nb, ne, depth, g);
                if (nb == ne) break;
                rb = nb;
                re = ne;
                m_newDigests[(size_t)depth] = g;
                if (re - rb == 1) {
                    chosen = rb;
                    break;
                }
                ++depth;
            }
        } else {
            chosen = rb;
        }
        if (chosen == 0) chosen = getBestMatch(rb, re, depth);

        // The chosen block and up to 4 neighbours in the sorted order.
        zmend_TCover match = {0, 0, 0};
        static const int kNeighbour[5] = {0, 1, -1, 2, -2};
        for (int k = 0; k < 5; ++k) {
            const ptrdiff_t at = (chosen - rb) + kNeighbour[k];
            if (at < 0 || at >= re - rb) continue;
            zmend_TCover m;
            if (!matchAt(oldBlockPos(rb[at]), m_L, &m)) continue;
            if (m.length > match.length) match = m;
            if (match.length >= depth * m_bs) break;
        }
        if (match.length == 0) return false;

        // A match on the last cover's diagonal codes cheaper; prefer it unless
        // it is clearly shorter.
        if (m_haveLast) {
            const uint64_t diag = m_last.oldPos + (match.newPos - m_last.newPos);
            if (diag != match.oldPos && diag <= m_oldSize - m_bs) {
                zmend_TCover d;
                if (matchAt(diag, match.newPos, &d) && d.length >= kMinMatchLength &&
                    d.length + oldDeltaCost(match.oldPos, m_last) >= match.length + oldDeltaCost(d.oldPos, m_last))
                    match = d;
            }
        }
        if (match.length < kMinMatchLength) return false;
        m_out->push_back(match);
        m_last = match;
        m_haveLast = true;
        *out_next = match.newPos + match.length;
        return true;
    }
};

}  // namespace

TDigestMatcher::TDigestMatcher(const zmend_TStreamInput* oldData, const zmend_TStreamInput* newData,
                               size_t kMatchBlockSize_, const zelta_TMTSets_s& threadSets)
    : m_oldData(oldData), m_newData(newData), m_mtsets(threadSets) {
    const uint64_t oldSize = oldData->streamSize;
    // Small old data gets smaller blocks, so that it still has some 64 of them.
    uint64_t bs = std::min<uint64_t>(kMatchBlockSize_, roundUp(ceilDiv(oldSize, 64), 64));
    if (bs <= 4) bs = 4;
    kMatchBlockSize = bs;
    if (oldSize < bs) return;
    try {
        getDigests();
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("TAutoMem::TAutoMem() realloc() error!");
    } catch (const std::length_error&) {
        throw std::runtime_error("TAutoMem::TAutoMem() realloc() error!");
    }
}

void TDigestMatcher::getDigests() {
    const uint64_t bs = kMatchBlockSize;
    const uint64_t blockCount = ceilDiv(m_oldData->streamSize, bs);
    isLargeIndex = (blockCount >> 32) != 0;
    blockDigests.resize((size_t)blockCount);
    if (isLargeIndex)
        m_sorted_larger.resize((size_t)blockCount);
    else
        m_sorted_limit.resize((size_t)blockCount);

    backupCacheSize = std::max<uint64_t>(bs, 256);
    m_newCacheSize = roundUp(backupCacheSize + 2 * bs, 262144);
    m_oldCacheSize = roundUp(bs + backupCacheSize, 262144);
    m_oldMinCacheSize = roundUp(bs + backupCacheSize, 4096);
    zmend_assert(m_oldMinCacheSize<=m_oldCacheSize);
    cacheMem.realloc((size_t)(m_newCacheSize + m_oldCacheSize));

    getBlocksHash_parallel();

    if ((blockCount >> 60) != 0) throw std::runtime_error("TBloomFilter::getMask() bitSize too large error!");
    m_filter.reset(bloomBitSizeFor(blockCount * 16));
    for (uint64_t d : blockDigests) digestBloomInsert(m_filter, d);

    if (isLargeIndex)
        sortIndex(m_sorted_larger);
    else
        sortIndex(m_sorted_limit);
}

// One thread reads the old data in pieces as large as the cache memory.
void TDigestMatcher::getBlocksHash_parallel() {
    const zmend_TStreamInput* streamData = m_oldData;
    const uint64_t bs = kMatchBlockSize;
    const uint64_t size = streamData->streamSize;
    const uint64_t blockCount = blockDigests.size();
    const uint64_t memStep = cacheMem.size() / bs * bs;
    zmend_assert(memStep>0);
    zmend_assert(streamData->streamSize>=kMatchBlockSize);
    unsigned char* buf = cacheMem.data();
    const uint64_t blocksPerStep = memStep / bs;
    for (uint64_t k0 = 0; k0 < blockCount; k0 += blocksPerStep) {
        const uint64_t k1 = std::min(blockCount, k0 + blocksPerStep);
        // The last block is the last bs bytes, so the last piece may start early.
        const uint64_t readPos = std::min(k0 * bs, size - bs);
        const uint64_t readEnd = std::min(k1 * bs, size);
        const uint64_t readLen = readEnd - readPos;
        zmend_assert(readLen>=kMatchBlockSize);
        if (!streamData->read(streamData, readPos, buf, buf + readLen))
            throw std::runtime_error("_getBlocksHash_thread() streamData->read error!");
        for (uint64_t k = k0; k < k1; ++k) {
            const uint64_t pos = std::min(k * bs, size - bs);
            blockDigests[(size_t)k] = fast_adler64_append(1, buf + (pos - readPos), (size_t)bs);
        }
    }
}

template <class TIndex>
void TDigestMatcher::sortIndex(std::vector<TIndex>& index) {
    sortBlockIndex(index.data(), blockDigests.data(), (uint64_t)blockDigests.size(),
                   ceilDiv(kMaxLinkBytes, kMatchBlockSize) + 1);
}

template <class TIndex>
void TDigestMatcher::_search_cover(const std::vector<TIndex>& index, TOutputCovers* out_covers) {
    TDigestSearch<TIndex> search(blockDigests.data(), blockDigests.size(), index.data(), m_filter, m_oldData,
                                 m_newData, cacheMem.data(), m_newCacheSize, m_oldCacheSize, m_oldMinCacheSize,
                                 backupCacheSize, kMatchBlockSize, out_covers);
    search.run();
}

void TDigestMatcher::search_cover(TOutputCovers* out_covers) {
    if (blockDigests.empty() || m_newData->streamSize < kMatchBlockSize) return;
    if (isLargeIndex)
        _search_cover(m_sorted_larger, out_covers);
    else
        _search_cover(m_sorted_limit, out_covers);
}

}  // namespace zelta_private
