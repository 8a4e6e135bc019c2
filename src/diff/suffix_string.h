// suffix_string.h: a suffix array over the old data, with caches that narrow
// each search to the suffixes sharing the key's first one or two bytes.
//
// The index never copies the data: the caller keeps the indexed bytes alive
// and unchanged while the index is in use.
#ifndef ZELTAMEND_SUFFIX_STRING_H
#define ZELTAMEND_SUFFIX_STRING_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <utility>
#include <vector>

#include "diff/bloom_filter.h"
#include "core/progress.h"

namespace zelta_private {

// Leaves new elements uninitialised: the sorter writes every entry, and
// zeroing hundreds of megabytes first would take a stop's whole allowance.
template <class T>
struct TNoInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        typedef TNoInitAllocator<U> other;
    };
    TNoInitAllocator() = default;
    template <class U>
    TNoInitAllocator(const TNoInitAllocator<U>&) {}
    template <class U>
    void construct(U* p) {
        ::new ((void*)p) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new ((void*)p) U(std::forward<Args>(args)...);
    }
};

// A bloom filter over every 5-byte string of the indexed data: rules out most
// keys that occur nowhere before the suffix array is searched.
class TFastMatchForSString {
public:
    static constexpr size_t kMatchLen = 5;

    void buildMatchCache(const unsigned char* src_begin, const unsigned char* src_end, size_t threadNum);
    // False when the key's first 5 bytes are certainly absent from the data.
    bool isHit(const unsigned char* str) const;
    void clear() { m_filter.release(); }
    const TBloomFilter& filter() const { return m_filter; }

private:
    TBloomFilter m_filter;
};

class TSuffixString {
public:
    typedef int32_t TInt32;
    typedef int64_t TInt64;
    static constexpr size_t kMinStrLen = 5;
    // A probe that shares this many bytes with the key ends the search.
    static constexpr size_t kMaxSearchEqual = 8192;
    // The two-byte table only pays for itself above this size.
    static constexpr size_t kPairRangeMinSize = 2 * 1024 * 1024;
    // Data larger than this is indexed by 64-bit entries, else by 32-bit ones.
    static constexpr size_t kMaxSA32Size = INT32_MAX;

    explicit TSuffixString(bool useFastMatch);
    TSuffixString(const unsigned char* src_begin, const unsigned char* src_end, bool useFastMatch,
                  size_t threadNum = 1);
    ~TSuffixString();
    TSuffixString(const TSuffixString&) = delete;
    TSuffixString& operator=(const TSuffixString&) = delete;

    // (Re)builds the suffix array of [src_begin, src_end) and the caches.
    // The sort takes up to threadNum threads where the libdivsufsort linked
    // can (sort_threads.h); the array is the same whatever their number.
    // Throws "suffixString_create() error." when the sorter fails. With a
    // progress hook the hook is asked (stage matching, 0 of 0 done) every
    // 20 ms during the sort and std::runtime_error(zmend_kWorkStopped) is
    // thrown once it says stop: libdivsufsort then sorts a copy of the data
    // on a thread of its own that a stop abandons (it frees both when it
    // ends), or, where no thread can be had, the stoppable sorter of sais.h
    // (2 to 4 times slower) sorts in place.
    void resetSuffixString(const unsigned char* src_begin, const unsigned char* src_end, size_t threadNum = 1,
                           zmend_TProgress* progress = nullptr);
    void build_cache(size_t threadNum = 1);
    void clear_cache();
    void clear();

    // The first suffix-array index whose suffix is not less than [str, str_end)
    // (the key must be at least kMinStrLen bytes), or -1 when the bloom filter
    // rules the key out. A probe sharing kMaxSearchEqual bytes with the key is
    // answered at once, so for such keys the index need not be the lowest.
    TInt64 lower_bound(const unsigned char* str, const unsigned char* str_end) const;

    const unsigned char* src_begin() const { return m_src_begin; }
    const unsigned char* src_end() const { return m_src_end; }
    size_t SASize() const { return (size_t)(m_src_end - m_src_begin); }
    bool isHavePairRange() const { return m_pairRange != nullptr; }
    // The old position named by suffix-array index i.
    TInt64 SA(size_t i) const { return m_useSA64 ? m_sa64[i] : (TInt64)m_sa32[i]; }
    const TFastMatchForSString& fastMatch() const { return m_fastMatch; }

    // Answers lo of a range search over [lo, hi) of the array in use.
    typedef const void* (*TSearchRange)(const void* lo, const void* hi, const unsigned char* str,
                                        const unsigned char* str_end, const unsigned char* src_begin,
                                        const unsigned char* src_end, size_t eqLen);

private:
    size_t entrySize() const { return m_useSA64 ? sizeof(TInt64) : sizeof(TInt32); }
    TInt64 indexOf(const void* p) const {
        return (TInt64)(((const char*)p - (const char*)m_cachedSABegin) / (ptrdiff_t)entrySize());
    }
    const void* entryAt(size_t i) const { return (const char*)m_cachedSABegin + i * entrySize(); }

    const unsigned char* m_src_begin;
    const unsigned char* m_src_end;
    std::vector<TInt32, TNoInitAllocator<TInt32>> m_sa32;
    std::vector<TInt64, TNoInitAllocator<TInt64>> m_sa64;
    bool m_useSA64;
    bool m_useFastMatch;
    TFastMatchForSString m_fastMatch;
    const void* m_cachedSABegin;
    const void* m_cachedSAEnd;
    const void* m_charRange[257];
    void* m_pairRange;  // 65537 indexes as wide as the array in use, or null
    TSearchRange m_searchRange;
};

}  // namespace zelta_private

#endif
