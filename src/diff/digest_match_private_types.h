// digest_match_private_types.h: the pieces the digest matcher is built from:
// the bloom positions of a block digest, the block order of the sorted index
// and the stream caches through which both inputs are read.
#ifndef ZELTAMEND_DIGEST_MATCH_PRIVATE_TYPES_H
#define ZELTAMEND_DIGEST_MATCH_PRIVATE_TYPES_H

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "diff/diff_types.h"
#include "diff/bloom_filter.h"
#include "diff/fast_hash.h"

namespace zelta_private {

// Three bit positions per 64-bit digest; all arithmetic wraps at 64 bits.
inline uint64_t digestBloomHash1(uint64_t x) { return x ^ (x >> 23); }
inline uint64_t digestBloomHash2(uint64_t x) { return (~x) + (x << 20); }
inline uint64_t digestBloomHash3(uint64_t x) {
    uint64_t y = (~x) + (x << 18);
    y ^= y >> 31;
    y *= 21;
    y ^= y >> 11;
    y += y << 6;
    y ^= y >> 22;
    return y;
}

inline void digestBloomInsert(TBloomFilter& bloom, uint64_t x) {
    bloom.set(digestBloomHash1(x) & bloom.mask);
    bloom.set(digestBloomHash2(x) & bloom.mask);
    bloom.set(digestBloomHash3(x) & bloom.mask);
}
inline bool digestBloomMayHave(const TBloomFilter& bloom, uint64_t x) {
    return bloom.test(digestBloomHash1(x) & bloom.mask) && bloom.test(digestBloomHash2(x) & bloom.mask) &&
           bloom.test(digestBloomHash3(x) & bloom.mask);
}

// Order of old blocks in the sorted index: by digest, then by the digests of
// the blocks that follow (at most kMaxCompare of them); a block whose run of
// following digests is a prefix of the other's, or equal to it, comes first
// when it is the later block. This is a total order, so the index does not
// depend on the sort algorithm.
struct TBlockOrder {
    const uint64_t* digests;
    uint64_t blockCount;
    uint64_t kMaxCompare;
    // Optional: bit i set when the kMaxCompare blocks after block i all exist
    // and have its digest; two such blocks compare equal up to their index,
    // which keeps long runs of one block (zero padding) cheap to sort.
    const uint64_t* flatBits = nullptr;

    bool isFlat(uint64_t i) const { return (flatBits[i >> 6] >> (i & 63)) & 1; }

    template <class TIndex>
    bool operator()(TIndex a, TIndex b) const {
        const uint64_t da = digests[a], db = digests[b];
        if (da != db) return da < db;
        if (a == b) return false;
        if (flatBits && isFlat(a) && isFlat(b)) return a > b;
        const uint64_t last = (uint64_t)(a > b ? a : b);
        uint64_t n = blockCount - last - 1;
        if (n > kMaxCompare) n = kMaxCompare;
        const uint64_t* pa = digests + (uint64_t)a + 1;
        const uint64_t* pb = digests + (uint64_t)b + 1;
        for (uint64_t k = 0; k < n; ++k) {
            if (pa[k] != pb[k]) return pa[k] < pb[k];
        }
        return a > b;
    }
};

// Fills index with 0 .. n-1 in block order. The digest is the first key, so
// the blocks are first spread into buckets by the digest's top bits (reading
// the digests in order) and only each bucket is sorted with the full order.
template <class TIndex>
void sortBlockIndex(TIndex* index, const uint64_t* digests, uint64_t n, uint64_t kMaxCompare) {
    std::vector<uint64_t> flat((size_t)(n / 64 + 1), 0);
    uint64_t sameAfter = 0;  // blocks after i with the digest of i, without a break
    for (uint64_t i = n; i-- > 0;) {
        sameAfter = (i + 1 < n && digests[i + 1] == digests[i]) ? sameAfter + 1 : 0;
        if (sameAfter >= kMaxCompare) flat[(size_t)(i >> 6)] |= (uint64_t)1 << (i & 63);
    }
    TBlockOrder order{digests, n, kMaxCompare, flat.data()};

    unsigned bucketBits = 0;
    while (bucketBits < 20 && ((uint64_t)8 << bucketBits) < n) ++bucketBits;
    auto bucketOf = [bucketBits](uint64_t d) { return bucketBits ? (size_t)(d >> (64 - bucketBits)) : (size_t)0; };
    std::vector<TIndex> bucketEnd(((size_t)1 << bucketBits) + 1, 0);
    for (uint64_t i = 0; i < n; ++i) ++bucketEnd[bucketOf(digests[i]) + 1];
    for (size_t b = 1; b < bucketEnd.size(); ++b) bucketEnd[b] += bucketEnd[b - 1];
    std::vector<TIndex> next(bucketEnd.begin(), bucketEnd.end() - 1);
    for (uint64_t i = 0; i < n; ++i) index[(size_t)next[bucketOf(digests[i])]++] = (TIndex)i;
    for (size_t b = 0; b + 1 < bucketEnd.size(); ++b) std::sort(index + bucketEnd[b], index + bucketEnd[b + 1], order);
}

// A window onto a stream, right-aligned in its buffer: the bytes of the stream
// range [rangeBegin, rangeEnd) sit at the end of the active part of the buffer.
// Moving it keeps the bytes it already holds and reads only the rest.
class TStreamCache {
public:
    TStreamCache(const zmend_TStreamInput* stream, unsigned char* buf, size_t bufSize, size_t activeSize)
        : m_stream(stream), m_bufEnd(buf + bufSize), m_bufSize(bufSize), m_activeSize(activeSize) {
        zmend_assert(activeSize <= bufSize);
    }

    zmend_StreamPos_t rangeBegin() const { return m_rangeBegin; }
    zmend_StreamPos_t rangeEnd() const { return m_rangeEnd; }
    size_t activeSize() const { return m_activeSize; }
    bool holds(zmend_StreamPos_t begin, zmend_StreamPos_t end) const {
        return begin >= m_rangeBegin && end <= m_rangeEnd;
    }
    // Where the byte at stream position pos sits; pos in [rangeBegin, rangeEnd].
    const unsigned char* at(zmend_StreamPos_t pos) const { return m_bufEnd - (size_t)(m_rangeEnd - pos); }

    // Changes the part of the buffer in use; a smaller part drops the front
    // of the range so that the rest stays where it is.
    void setActiveSize(size_t activeSize) {
        zmend_assert(activeSize <= m_bufSize);
        m_activeSize = activeSize;
        if (m_rangeEnd - m_rangeBegin > activeSize) m_rangeBegin = m_rangeEnd - activeSize;
    }

    // Holds [begin, min(streamSize, begin + activeSize)) afterwards.
    void _resetPos_continue(zmend_StreamPos_t begin) {
        const zmend_StreamPos_t size = m_stream->streamSize;
        zmend_assert(begin <= size);
        zmend_StreamPos_t end = (size - begin > m_activeSize) ? begin + m_activeSize : size;
        const zmend_StreamPos_t keepBegin = begin > m_rangeBegin ? begin : m_rangeBegin;
        const zmend_StreamPos_t keepEnd = end < m_rangeEnd ? end : m_rangeEnd;
        unsigned char* newAt0 = m_bufEnd - (size_t)(end - begin);  // where begin goes
        if (keepBegin < keepEnd) {
            memmove(newAt0 + (size_t)(keepBegin - begin), at(keepBegin), (size_t)(keepEnd - keepBegin));
            _read(begin, newAt0, keepBegin - begin);
            _read(keepEnd, newAt0 + (size_t)(keepEnd - begin), end - keepEnd);
        } else {
            _read(begin, newAt0, end - begin);
        }
        m_rangeBegin = begin;
        m_rangeEnd = end;
    }

private:
    void _read(zmend_StreamPos_t pos, unsigned char* dst, zmend_StreamPos_t len) {
        if (len == 0) return;
        if (!m_stream->read(m_stream, pos, dst, dst + (size_t)len)) {
            m_rangeBegin = m_rangeEnd = 0;  // the buffer no longer matches any range
            throw std::runtime_error("TStreamCache::_resetPos_continue() stream->read() error!");
        }
    }

    const zmend_TStreamInput* m_stream;
    unsigned char* m_bufEnd;
    size_t m_bufSize;
    size_t m_activeSize;
    zmend_StreamPos_t m_rangeBegin = 0;
    zmend_StreamPos_t m_rangeEnd = 0;
};

// A stream cache that is moved block by block: whenever it is reloaded for a
// position it keeps backupCacheSize bytes behind that position, so that a
// match found there can be extended backwards without another read.
class TBlockStreamCache : public TStreamCache {
public:
    // cacheSize is the part of the buffer in use at first.
    TBlockStreamCache(const zmend_TStreamInput* stream, unsigned char* buf, size_t bufSize, size_t cacheSize,
                      size_t backupCacheSize, size_t kMatchBlockSize)
        : TStreamCache(stream, buf, bufSize, cacheSize),
          backupCacheSize(backupCacheSize),
          kMatchBlockSize(kMatchBlockSize) {
        zmend_assert(cacheSize>=(backupCacheSize+kMatchBlockSize));
    }

    // Where a reload for pos starts: the bytes before pos that a backward
    // extension from pos may use.
    zmend_StreamPos_t backupBegin(zmend_StreamPos_t pos) const {
        return pos > backupCacheSize ? pos - backupCacheSize : 0;
    }
    // Reloads from backupCacheSize bytes behind pos (or from the stream start).
    void reloadAt(zmend_StreamPos_t pos) { _resetPos_continue(backupBegin(pos)); }
    // Makes sure [pos, pos + len) and the backup bytes behind pos are held.
    void need(zmend_StreamPos_t pos, zmend_StreamPos_t len) {
        if (!holds(backupBegin(pos), pos + len)) reloadAt(pos);
        zmend_assert(holds(pos, pos + len));
    }

    const size_t backupCacheSize;
    const size_t kMatchBlockSize;
};

}  // namespace zelta_private

#endif
