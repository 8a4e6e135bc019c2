// Induced sorting: the suffixes are typed S (smaller than the next suffix)
// or L; the leftmost S of each run (LMS) are sorted first, by sorting the
// substrings between them and, where names of those repeat, the string of
// their names at the next level; their order then induces every other.
// An end mark smaller than every byte is implied after the data, never
// stored.
#include "diff/sais.h"

#include <stdexcept>
#include <vector>

#include "core/progress.h"

namespace zelta_private {

namespace {

template <class TIdx, class TChar>
class TSaisLevel {
public:
    TSaisLevel(const TChar* s, TIdx* sa, TIdx n, TIdx alphabet, const TSortStop& stop)
        : m_s(s), m_sa(sa), m_n(n), m_k(alphabet), m_stop(stop) {}

    // work: room the level may use for its buckets (free entries of the
    // array of the level above).
    void sort(TIdx* work, size_t workLen) {
        const TIdx n = m_n;
        if (n <= 1) {
            if (n == 1) m_sa[0] = 0;
            return;
        }
        classify();
        useBuckets(work, workLen);
        // Stage 1: the LMS substrings sorted, by inducing from the LMS positions.
        fill(0, n, -1);
        bucketBounds(true);
        for (TIdx i = 1; i < n; ++i) {
            poll(i);
            if (isLMS(i)) m_sa[--m_bkt[(size_t)m_s[i]]] = i;
        }
        induceL();
        induceS();
        TIdx n1 = 0;
        for (TIdx i = 0; i < n; ++i) {
            poll(i);
            if (isLMS(m_sa[i])) m_sa[n1++] = m_sa[i];
        }
        const TIdx names = nameSubstrings(n1);
        TIdx* s1 = m_sa + n - n1;
        // Stage 2: the order of the LMS suffixes, by recursion where names repeat.
        if (names < n1) {
            releaseBuckets();
            TSaisLevel<TIdx, TIdx> next(s1, m_sa, n1, names, m_stop);
            next.sort(m_sa + n1, (size_t)(n - 2 * n1));
            useBuckets(work, workLen);
        } else {
            for (TIdx i = 0; i < n1; ++i) {
                poll(i);
                m_sa[s1[i]] = i;
            }
        }
        // Stage 3: every suffix, induced from the sorted LMS suffixes.
        for (TIdx i = 1, j = 0; i < n; ++i) {
            poll(i);
            if (isLMS(i)) s1[j++] = i;
        }
        for (TIdx i = 0; i < n1; ++i) {
            poll(i);
            m_sa[i] = s1[m_sa[i]];
        }
        fill(n1, n, -1);
        bucketBounds(true);
        for (TIdx i = n1 - 1; i >= 0; --i) {
            poll(i);
            const TIdx j = m_sa[i];
            m_sa[i] = -1;
            m_sa[--m_bkt[(size_t)m_s[j]]] = j;
        }
        induceL();
        induceS();
    }

private:
    bool isS(TIdx i) const { return i == m_n || ((m_types[(size_t)i >> 3] >> (i & 7)) & 1); }
    bool isLMS(TIdx i) const { return i > 0 && isS(i) && !isS(i - 1); }

    void poll(TIdx i) {
        if (((size_t)i & (kSaisPollStride - 1)) == 0 && m_stop()) throw std::runtime_error(zmend_kWorkStopped);
    }

    void fill(TIdx from, TIdx to, TIdx value) {
        for (TIdx i = from; i < to; ++i) {
            poll(i);
            m_sa[i] = value;
        }
    }

    void classify() {
        const TIdx n = m_n;
        m_types.assign(((size_t)n + 7) / 8, 0);
        bool nextS = false;  // the last suffix is L: greater than the end mark
        for (TIdx i = n - 2; i >= 0; --i) {
            poll(i);
            const bool s = m_s[i] < m_s[i + 1] || (m_s[i] == m_s[i + 1] && nextS);
            if (s) m_types[(size_t)i >> 3] |= (uint8_t)(1u << (i & 7));
            nextS = s;
        }
    }

    void useBuckets(TIdx* work, size_t workLen) {
        if (workLen >= (size_t)m_k) {
            m_bkt = work;
        } else {
            m_ownBkt.resize((size_t)m_k);
            m_bkt = m_ownBkt.data();
        }
    }
    void releaseBuckets() {
        std::vector<TIdx>().swap(m_ownBkt);
        m_bkt = nullptr;
    }

    // Each symbol's bucket start, or its end (one past) with ends. The
    // counts are kept where the alphabet is small, else counted again.
    void bucketBounds(bool ends) {
        const bool keep = m_k <= 65536;
        if (!keep || m_counts.empty()) {
            for (TIdx c = 0; c < m_k; ++c) m_bkt[c] = 0;
            for (TIdx i = 0; i < m_n; ++i) {
                poll(i);
                ++m_bkt[(size_t)m_s[i]];
            }
            if (keep) m_counts.assign(m_bkt, m_bkt + m_k);
        } else {
            for (TIdx c = 0; c < m_k; ++c) m_bkt[c] = m_counts[(size_t)c];
        }
        TIdx sum = 0;
        for (TIdx c = 0; c < m_k; ++c) {
            sum += m_bkt[c];
            m_bkt[c] = ends ? sum : sum - m_bkt[c];
        }
    }

    // The types need no lookup here. While L suffixes are induced, the
    // array holds L and LMS suffixes only, and the suffix before either is L
    // exactly when its symbol is not below the next one. While S suffixes
    // are induced from the right, those of a bucket fill it from its end, so
    // an entry at or past the bucket's fill mark is S.
    void induceL() {
        bucketBounds(false);
        const TIdx n = m_n;
        const TChar* const s = m_s;
        TIdx* const sa = m_sa;
        TIdx* const bkt = m_bkt;
        // The end mark sorts first; the suffix before it is L.
        sa[bkt[(size_t)s[n - 1]]++] = n - 1;
        for (TIdx i = 0; i < n; ++i) {
            poll(i);
            if (i + kPrefetch < n) prefetchSymbol(sa[i + kPrefetch]);
            const TIdx j1 = sa[i];
            if (j1 <= 0) continue;
            const TChar c0 = s[j1 - 1];
            if (c0 >= s[j1]) sa[bkt[(size_t)c0]++] = j1 - 1;
        }
    }

    void induceS() {
        bucketBounds(true);
        const TChar* const s = m_s;
        TIdx* const sa = m_sa;
        TIdx* const bkt = m_bkt;
        for (TIdx i = m_n - 1; i >= 0; --i) {
            poll(i);
            if (i >= kPrefetch) prefetchSymbol(sa[i - kPrefetch]);
            const TIdx j1 = sa[i];
            if (j1 <= 0) continue;
            const TChar c0 = s[j1 - 1];
            const TChar c1 = s[j1];
            if (c0 < c1 || (c0 == c1 && i >= bkt[(size_t)c1])) sa[--bkt[(size_t)c0]] = j1 - 1;
        }
    }

    static constexpr TIdx kPrefetch = 32;
    void prefetchSymbol(TIdx j1) const {
        if (j1 > 0) __builtin_prefetch(m_s + j1 - 1);
    }

    // Names the sorted LMS substrings in sa[0..n1) (equal substrings, equal
    // names) and leaves their names in text order at the end of sa; returns
    // how many names there are.
    TIdx nameSubstrings(TIdx n1) {
        const TIdx n = m_n;
        fill(n1, n, -1);
        TIdx names = 0;
        TIdx prev = -1;
        for (TIdx i = 0; i < n1; ++i) {
            poll(i);
            const TIdx pos = m_sa[i];
            bool differs = false;
            for (TIdx d = 0;; ++d) {
                if (prev < 0 || pos + d == n || prev + d == n || m_s[pos + d] != m_s[prev + d] ||
                    isS(pos + d) != isS(prev + d)) {
                    differs = true;
                    break;
                }
                if (d > 0 && (isLMS(pos + d) || isLMS(prev + d))) break;
            }
            if (differs) {
                ++names;
                prev = pos;
            }
            // LMS positions are at least 2 apart: pos/2 is a free slot of its own.
            m_sa[n1 + pos / 2] = names - 1;
        }
        for (TIdx i = n - 1, j = n - 1; i >= n1; --i) {
            poll(i);
            if (m_sa[i] >= 0) m_sa[j--] = m_sa[i];
        }
        return names;
    }

    const TChar* m_s;
    TIdx* m_sa;
    TIdx m_n;
    TIdx m_k;
    const TSortStop& m_stop;
    std::vector<uint8_t> m_types;  // a bit a position: 1 for S
    std::vector<TIdx> m_ownBkt;
    std::vector<TIdx> m_counts;
    TIdx* m_bkt = nullptr;
};

template <class TIdx>
void sortBytes(const unsigned char* data, TIdx* sa, TIdx n, const TSortStop& stop) {
    TSaisLevel<TIdx, unsigned char> level(data, sa, n, 256, stop);
    level.sort(nullptr, 0);
}

}  // namespace

void sais_sort(const unsigned char* data, int32_t* sa, int32_t n, const TSortStop& stop) {
    sortBytes(data, sa, n, stop);
}

void sais_sort(const unsigned char* data, int64_t* sa, int64_t n, const TSortStop& stop) {
    sortBytes(data, sa, n, stop);
}

}  // namespace zelta_private
