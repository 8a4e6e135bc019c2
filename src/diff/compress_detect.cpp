/*
 * Estimates how many bytes a region, or its difference from a second one, would take after
 * run-length coding and compression. Both add_chars and cost cut their input into 1024-byte chunks
 * and pass them through getRegionRleCost, which separates run overhead from literal bytes.
 * add_chars feeds the literals to a sliding model of byte and byte-pair counts, while cost prices
 * them against that model without changing it. Estimates therefore depend on what was added since
 * the last clear.
 */
#include "diff/compress_detect.h"

#include <string.h>

#include "core/match_length.h"

namespace zelta_private {

namespace {
const size_t kChunk = 1024;
// Slot 0 counts the bytes held in the ring, the next 256 slots count literals, and the last 65536
// count pairs at previous * 256 + current.
const size_t kCounterCount = 1 + 256 + 256 * 256;
const size_t kRingOffset = kCounterCount * 4;  // 263172
// The rest of the ring needs no clearing: its bytes are read only once the ring is full, when all
// have been rewritten.
const size_t kResetBytes = kRingOffset + 4;
const size_t kReplaceAbove = TCompressDetect::kStorageSize;  // longer regions replace the model
}  // namespace

namespace {

// Length of the run of zero bytes at d, at most n; a word at a time, since
// covers are mostly long stretches of zero differences.
inline size_t zeroRunLength(const unsigned char* d, size_t n) {
    size_t i = 0;
    while (i + 8 <= n) {
        uint64_t x;
        memcpy(&x, d + i, 8);
        if (x != 0) return i + firstNonzeroByte(x);
        i += 8;
    }
    while (i < n && d[i] == 0) ++i;
    return i;
}

// The run-length walk over values v[i] = value(i); zeroRun(i) is the run of
// zero values starting at i.
template <class TValue, class TZeroRun>
inline size_t rleCost(size_t n, TValue value, TZeroRun zeroRun, unsigned char* out_nocompress,
                      size_t* nocompressSize) {
    size_t literals = 0;
    size_t code = 0;
    size_t i = zeroRun(0);  // a leading run of zeros is free
    while (i < n) {
        const unsigned char v = value(i);
        size_t e;
        if (v == 0) {
            e = i + zeroRun(i);
        } else {
            e = i + 1;
            while (e < n && value(e) == v) ++e;
        }
        // Each run costs one byte, plus one for its value if that is neither 0 nor 255 and
        // repeats. For 0 0 5 5 5 255 255 7 the zeros are free and the rest cost 2 + 1 + 1 = 4,
        // with literals 5 and 7.
        ++code;
        if (v != 0 && v != 255) {
            if (e - i > 1) ++code;
            if (out_nocompress) out_nocompress[literals] = v;
            ++literals;
        }
        i = e;
    }
    if (nocompressSize) *nocompressSize = out_nocompress ? literals : 0;
    return code;
}

}  // namespace

size_t getRegionRleCost(const unsigned char* d, size_t n, const unsigned char* sub, unsigned char* out_nocompress,
                        size_t* nocompressSize) {
    // On entry *nocompressSize is the buffer's capacity, on return the literal count. Capacity n
    // suffices, as a run yields at most one literal.
    zmend_assert((nocompressSize==0)||(*nocompressSize>=n));
    if (sub) {
        return rleCost(
            n, [d, sub](size_t i) { return (unsigned char)(d[i] - sub[i]); },
            [d, sub, n](size_t i) { return getEqualLength(d + i, sub + i, n - i); }, out_nocompress, nocompressSize);
    }
    return rleCost(
        n, [d](size_t i) { return d[i]; }, [d, n](size_t i) { return zeroRunLength(d + i, n - i); }, out_nocompress,
        nocompressSize);
}

TCompressDetect::TCompressDetect() : m_mem(kStorageSize) {
    m_table = (uint32_t*)m_mem.data();
    memset(m_mem.data(), 0, kResetBytes);
    m_lastChar = -1;
    m_lastRemoved = -1;
    m_ringRead = 0;
    m_ringWrite = 0;
}

void TCompressDetect::clear() {
    // m_lastChar is negative only while nothing has been added, so an empty model skips the large
    // memset.
    if (m_lastChar >= 0) memset(m_mem.data(), 0, kResetBytes);
    m_lastChar = -1;
    m_lastRemoved = -1;
    m_ringRead = 0;
    m_ringWrite = 0;
}

void TCompressDetect::_add_rle(const unsigned char* literals, size_t count) {
    if (count == 0) return;
    uint32_t* const charCounts = m_table + 1;
    uint32_t* const pairCounts = m_table + 257;
    unsigned char* const ring = m_mem.data() + kRingOffset;
    size_t i = 0;
    // The very first literal has no predecessor, so it enters neither the pair counts nor the
    // ring.
    if (m_lastChar < 0) {
        m_lastChar = literals[0];
        ++charCounts[m_lastChar];
        i = 1;
    }
    for (; i < count; ++i) {
        const unsigned a = literals[i];
        ++charCounts[a];
        ++pairCounts[(unsigned)m_lastChar * 256 + a];
        m_lastChar = (int32_t)a;
        // In a full ring the read and write positions coincide, so the oldest byte must be taken
        // out and uncounted before its slot is overwritten.
        if (m_table[0] == kRingSize) {
            m_table[0] = kRingSize - 1;
            const unsigned r = ring[m_ringRead];
            m_ringRead = (uint32_t)((m_ringRead + 1) % kRingSize);
            --charCounts[r];
            if (m_lastRemoved >= 0) --pairCounts[(unsigned)m_lastRemoved * 256 + r];
            m_lastRemoved = (int32_t)r;
        }
        ++m_table[0];
        ring[m_ringWrite] = (unsigned char)a;
        m_ringWrite = (uint32_t)((m_ringWrite + 1) % kRingSize);
    }
}

void TCompressDetect::add_chars(const unsigned char* d, size_t n, const unsigned char* sub) {
    if (n >= kReplaceAbove + 1) {
        // So long a region displaces the old model: only its last kRingSize bytes are counted.
        clear();
        const size_t skip = n - kRingSize;
        d += skip;
        if (sub) sub += skip;
        n = kRingSize;
    }
    unsigned char literals[kChunk];
    while (n > 0) {
        const size_t len = n < kChunk ? n : kChunk;
        size_t count = len;
        getRegionRleCost(d, len, sub, literals, &count);
        _add_rle(literals, count);
        d += len;
        if (sub) sub += len;
        n -= len;
    }
}

size_t TCompressDetect::_cost_rle(const unsigned char* literals, size_t count) const {
    if (count == 0) return 0;
    if (m_lastChar < 0) return count;
    const uint32_t* const charCounts = m_table + 1;
    const uint32_t* const pairCounts = m_table + 257;
    unsigned b = (unsigned)m_lastChar;
    uint64_t t = 0;
    for (size_t i = 0; i < count; ++i) {
        const unsigned c = literals[i];
        const uint64_t D = (uint64_t)charCounts[b] + 1;
        const uint64_t P = pairCounts[b * 256 + c];
        // An unseen pair has P = 0 and always lands here, costing a whole byte, so P is at least 1
        // in the other branch. There, D = 100 and P = 10 give 1, then 2 for Q * 4 = 40 < 100, then
        // 1 for 80 < 100: 4 twelfths.
        if (D >= P * 2048) {
            t += 12;
        } else {
            // 1 + a stepwise log2(D/P), in twelfths of a byte
            t += 1;
            uint64_t Q = P;
            if (Q * 256 < D) { t += 8; Q *= 256; }
            if (Q * 16 < D) { t += 4; Q *= 16; }
            if (Q * 4 < D) { t += 2; Q *= 4; }
            if (Q * 2 < D) t += 1;
        }
        b = c;
    }
    // Rounds to whole bytes, up from a remainder of 5 twelfths: t = 16 gives 1 and t = 17 gives 2.
    return (size_t)((t + 7) / 12);
}

size_t TCompressDetect::cost(const unsigned char* d, size_t n, const unsigned char* sub) const {
    size_t total = 0;
    unsigned char literals[kChunk];
    while (n > 0) {
        const size_t len = n < kChunk ? n : kChunk;
        size_t count = len;
        const size_t r = getRegionRleCost(d, len, sub, literals, &count);
        // Replaces the flat byte each literal cost in r with the model's price. The subtraction
        // cannot go below zero, because each literal added at least one to r.
        total += (r - count) + _cost_rle(literals, count);
        d += len;
        if (sub) sub += len;
        n -= len;
    }
    return total;
}

}  // namespace zelta_private
