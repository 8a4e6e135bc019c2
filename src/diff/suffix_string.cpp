/*
 * Builds a suffix array over a block of bytes and answers lower-bound searches in it.
 * resetSuffixString picks 32- or 64-bit entries by data size, sorts, then calls build_cache, which
 * derives the lookup tables and the optional filter from the finished array. lower_bound uses them
 * in the opposite order: the filter rejects a key, a table narrows the range by the key's first
 * one or two bytes, and a binary search finishes. The tables point into the array and the searches
 * read the caller's data, so both must stay in place while searches run.
 */
#include "diff/suffix_string.h"

#include <divsufsort.h>
#include <divsufsort64.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "diff/fast_hash.h"
#include "core/zmend_assert.h"
#include "diff/sais.h"
#include "diff/sort_threads.h"

namespace zelta_private {

// ---- bloom filter ----

namespace {

// The three bit positions of a 5-byte string with hash h.
inline uint64_t bloomBit1(uint32_t h, uint64_t mask) { return (uint32_t)(h ^ (h >> 11)) & mask; }
inline uint64_t bloomBit2(uint32_t h, uint64_t mask) { return (uint32_t)(~h + (h << 12)) & mask; }
// Works in 64 bits without cutting back to 32, so with a large mask this position can go beyond
// the first 2^32 bits, which the other two cannot.
inline uint64_t bloomBit3(uint32_t h, uint64_t mask) {
    uint64_t x = (uint64_t)h;
    x = x ^ (x >> 16) ^ 0x3D;
    x = x * 9;
    x = x ^ (x >> 4);
    x = x * 0x27D4EB2D;
    x = x ^ (x >> 15);
    return x & mask;
}

}  // namespace

// Enters every 5-byte window of the data into the filter, sliding the hash by one byte instead of
// recomputing it. Data shorter than a window enters nothing.
void TFastMatchForSString::buildMatchCache(const unsigned char* src_begin, const unsigned char* src_end,
                                           size_t threadNum) {
    (void)threadNum;
    const size_t n = (size_t)(src_end - src_begin);
    if (n < kMatchLen) {
        if (src_begin == nullptr && src_end == nullptr) {
            m_filter.release();
        } else {
            m_filter.reset(1024);
        }
        return;
    }
    const uint64_t count = (uint64_t)n - (kMatchLen - 1);
    // The filter is sized from count * 4, which would overflow 64 bits from 2^62 windows on.
    if ((count >> 62) != 0) throw std::runtime_error("TBloomFilter::getMask() bitSize too large error!");
    // Asks for four bits per window: 1000 bytes have 996 windows, so 3984 bits.
    m_filter.reset(bloomBitSizeFor(count * 4));
    const uint64_t mask = m_filter.mask;
    const uint16_t* const T32 = _private_fast_adler32_table;
    uint32_t h = fast_adler32_append(1, src_begin, kMatchLen);
    for (const unsigned char* p = src_begin;; ++p) {
        m_filter.set(bloomBit1(h, mask));
        m_filter.set(bloomBit2(h, mask));
        m_filter.set(bloomBit3(h, mask));
        // Leaves after the last window is entered and before p[kMatchLen] would read at src_end.
        if (p + kMatchLen >= src_end) break;
        const uint32_t out = T32[p[0]];
        const uint32_t in = T32[p[kMatchLen]];
        // Low half: one plus the sum of the window's table values, so the entering value is added
        // and the leaving one taken off.
        const uint32_t low = (h & 0xFFFF) + in - out;
        // High half: the leaving value was counted five times, and 65531 is -5 modulo 65536, so
        // this multiplier is tied to a window of 5. Adding low counts each remaining value once
        // more.
        const uint32_t high = (h >> 16) + 65531u * out + low;
        // low includes the checksum's starting 1, which must not be added to the high half again;
        // subtracting 0x10000 removes it. The result equals a fresh fast_adler32_append(1, ...)
        // over the next window, as isHit computes it.
        h = ((high << 16) | (low & 0xFFFF)) - 0x10000;
    }
}

// Reads kMatchLen bytes at str. False means the string does not occur in the data; true may be a
// coincidence of bits, so the array must still be searched.
bool TFastMatchForSString::isHit(const unsigned char* str) const {
    if (m_filter.bitSize == 0) return false;  // nothing indexed
    const uint32_t h = fast_adler32_append(1, str, kMatchLen);
    const uint64_t mask = m_filter.mask;
    return m_filter.test(bloomBit1(h, mask)) && m_filter.test(bloomBit2(h, mask)) &&
           m_filter.test(bloomBit3(h, mask));
}

// ---- range search ----

namespace {

// Finds the first entry in [lo_, hi_) whose suffix is not less than the key, or hi_ when there is
// none. The caller vouches that suffixes in the range share their first eqLen bytes with the key,
// apart from the short last suffix handled below.
template <class T>
const void* searchRangeT(const void* lo_, const void* hi_, const unsigned char* str, const unsigned char* str_end,
                         const unsigned char* src_begin, const unsigned char* src_end, size_t eqLen) {
    const T* lo = (const T*)lo_;
    const T* hi = (const T*)hi_;
    const size_t keyLen = (size_t)(str_end - str);
    size_t leftEq = eqLen;
    size_t rightEq = eqLen;
    while (lo != hi) {
        const T* mid = lo + (size_t)(hi - lo) / 2;
        // In sorted order, whatever prefix both borders share with the key is shared by everything
        // between them, so comparison resumes after the shorter of the two matches.
        size_t eq = leftEq < rightEq ? leftEq : rightEq;
        const unsigned char* s = src_begin + *mid;
        const size_t left = (size_t)(src_end - s);
        // The one-byte last suffix "c" sorts among the suffixes beginning with
        // (c-1, 0xFF), so it can sit in a two-byte range without sharing both
        // bytes: compare it from its start.
        if (left < eq) eq = 0;
        size_t limit = left < keyLen ? left : keyLen;
        if (limit > TSuffixString::kMaxSearchEqual) limit = TSuffixString::kMaxSearchEqual;
        while (eq < limit && s[eq] == str[eq]) ++eq;
        // A match this long is accepted at once, which bounds the work on repetitive data; the
        // entry returned then need not be the first with that prefix.
        if (eq >= TSuffixString::kMaxSearchEqual) return mid;
        // A suffix that starts with the key counts as not less and moves hi. One that ends before
        // the key does (eq == left) is less and moves lo.
        if (eq == keyLen || (eq < left && s[eq] >= str[eq])) {
            hi = mid;
            rightEq = eq;
        } else {
            lo = mid + 1;
            leftEq = eq;
        }
    }
    return lo;
}

}  // namespace

// ---- suffix string ----

TSuffixString::TSuffixString(bool useFastMatch)
    : m_src_begin(nullptr),
      m_src_end(nullptr),
      m_useSA64(false),
      m_useFastMatch(useFastMatch),
      m_cachedSABegin(nullptr),
      m_cachedSAEnd(nullptr),
      m_pairRange(nullptr),
      m_searchRange(searchRangeT<TInt32>) {
    memset(m_charRange, 0, sizeof(m_charRange));
}

TSuffixString::TSuffixString(const unsigned char* src_begin, const unsigned char* src_end, bool useFastMatch,
                             size_t threadNum)
    : TSuffixString(useFastMatch) {
    // Delegation makes the object complete here, so a throw below runs the destructor.
    resetSuffixString(src_begin, src_end, threadNum);
}

TSuffixString::~TSuffixString() { clear(); }

// Must run before the suffix array is changed or freed, because m_charRange and the cached bounds
// are pointers into it.
void TSuffixString::clear_cache() {
    if (m_useFastMatch && m_fastMatch.filter().bitSize != 0) m_fastMatch.clear();
    ::free(m_pairRange);
    m_pairRange = nullptr;
    m_cachedSABegin = nullptr;
    m_cachedSAEnd = nullptr;
    memset(m_charRange, 0, sizeof(m_charRange));
    m_searchRange = searchRangeT<TInt32>;
}

void TSuffixString::clear() {
    clear_cache();
    m_src_begin = nullptr;
    m_src_end = nullptr;
    // Swapping with an empty temporary gives the memory back, which clearing a vector would not.
    decltype(m_sa32)().swap(m_sa32);
    decltype(m_sa64)().swap(m_sa64);
}

namespace {

// The hook returning zero means stop; it is passed zeros for both progress numbers.
bool hookSaysStop(void* progress) {
    zmend_TProgress* p = static_cast<zmend_TProgress*>(progress);
    return !p->report(p, zmend_kStageMatching, 0, 0);
}

// How often a sort on a thread of its own asks the hook.
const std::chrono::milliseconds kSortPollInterval(20);
const size_t kSortCopyPiece = (size_t)16 << 20;

// Below this the sort takes a few milliseconds: threads would only cost.
const size_t kThreadedSortMinSize = (size_t)1 << 20;

// An empty vector's data() may be null, which libdivsufsort answers with an error, so empty input
// succeeds here without the call. The 64-bit overload is chosen only for large data and needs no
// such test.
int divsufsortOf(const unsigned char* t, int32_t* sa, size_t n) { return n == 0 ? 0 : divsufsort(t, sa, (saidx_t)n); }
int divsufsortOf(const unsigned char* t, int64_t* sa, size_t n) { return divsufsort64(t, sa, (saidx64_t)n); }

// The array is the same whatever the thread count: the suffix order is unique.
template <class TIdx>
int runDivsufsort(const unsigned char* t, TIdx* sa, size_t n, size_t threadNum) {
    // The limit is thread-local and lasts until this object ends, so it has to be set on the very
    // thread that calls the sort.
    TSortThreads threads(n >= kThreadedSortMinSize ? threadNum : 1);
    return divsufsortOf(t, sa, n);
}

// libdivsufsort cannot be stopped, so with a hook it sorts on a thread of its
// own and a stop abandons it: the thread owns a copy of the data and its
// array, freed when it ends, so the caller may free its data at once. Where
// no thread can be had, the stoppable sorter does the work (slower).
template <class TVec>
void sortStoppable(const unsigned char* src, size_t n, TVec& sa, size_t threadNum, zmend_TProgress* progress) {
    typedef typename TVec::value_type TIdx;
    struct TJob {
        std::mutex lock;
        std::condition_variable doneCond;
        bool done = false;
        int result = 0;
        std::vector<unsigned char> text;
        TVec sa;
    };
    // Shared by the caller and the sorting thread; whichever lets go last frees it, so an
    // abandoned sort never writes to freed memory.
    std::shared_ptr<TJob> job = std::make_shared<TJob>();
    // Copied a piece at a time, the hook asked between: a gigabyte takes a
    // good part of a second.
    job->text.reserve(n);
    // For 40 MiB the pieces are 16, 16 and 8 MiB, and the hook is asked before the second and the
    // third.
    for (size_t at = 0; at < n; at += kSortCopyPiece) {
        if (at != 0 && hookSaysStop(progress)) throw std::runtime_error(zmend_kWorkStopped);
        job->text.insert(job->text.end(), src + at, src + std::min(n, at + kSortCopyPiece));
    }
    job->sa.resize(n);
    std::thread sorter;
    try {
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
        // Without thread support, takes the same path as a failed thread start.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
#endif
        sorter = std::thread([job, n, threadNum] {
            const int r = runDivsufsort(job->text.data(), job->sa.data(), n, threadNum);
            std::lock_guard<std::mutex> g(job->lock);
            job->result = r;
            job->done = true;
            job->doneCond.notify_all();
        });
    } catch (const std::system_error&) {
        // The fallback sorts the caller's data directly, so the copy and its array are released
        // before another array is allocated.
        job.reset();
        sa.resize(n);
        TSortStop stop;
        stop.isStopped = hookSaysStop;
        stop.context = progress;
        sais_sort(src, sa.data(), (TIdx)n, stop);
        return;
    }
    for (;;) {
        {
            // The lock is held only in this block, so a slow hook does not keep the sorter from
            // storing its result.
            std::unique_lock<std::mutex> g(job->lock);
            if (job->doneCond.wait_for(g, kSortPollInterval, [&] { return job->done; })) break;
        }
        if (hookSaysStop(progress)) {
            // A joinable std::thread must not be destroyed, and joining would wait for the whole
            // sort.
            sorter.detach();
            throw std::runtime_error(zmend_kWorkStopped);
        }
    }
    sorter.join();
    if (job->result != 0) throw std::runtime_error("suffixString_create() error.");
    sa.swap(job->sa);
}

}  // namespace

// Keeps pointers to the data, not a copy, so the data must outlive the searches. Passing progress
// makes the sort stoppable, at the cost of a temporary copy of the data.
void TSuffixString::resetSuffixString(const unsigned char* src_begin, const unsigned char* src_end,
                                      size_t threadNum, zmend_TProgress* progress) {
    zmend_assert(src_begin<=src_end);
    clear_cache();
    m_src_begin = src_begin;
    m_src_end = src_end;
    const size_t n = (size_t)(src_end - src_begin);
    m_useSA64 = (n > kMaxSA32Size);
    if (!m_useSA64) {
        decltype(m_sa64)().swap(m_sa64);
        if (progress) {
            // Frees the previous array first, so that it does not take up memory beside the new
            // one during the sort.
            decltype(m_sa32)().swap(m_sa32);
            sortStoppable(src_begin, n, m_sa32, threadNum, progress);
        } else {
            m_sa32.resize(n);
            if (runDivsufsort(src_begin, m_sa32.data(), n, threadNum) != 0) throw std::runtime_error("suffixString_create() error.");
        }
    } else {
        decltype(m_sa32)().swap(m_sa32);
        if ((uint64_t)n > (uint64_t)INT64_MAX) throw std::runtime_error("suffixString_create() error.");
        if (progress) {
            decltype(m_sa64)().swap(m_sa64);
            sortStoppable(src_begin, n, m_sa64, threadNum, progress);
        } else {
            m_sa64.resize(n);
            if (runDivsufsort(src_begin, m_sa64.data(), n, threadNum) != 0) throw std::runtime_error("suffixString_create() error.");
        }
    }
    build_cache(threadNum);
}

namespace {

// Entry v becomes the index of the first suffix not less than the two bytes of v. For "abab" the
// sorted suffixes are ab, abab, b, bab: entry 24930 ("ab") is 0 and entry 24931 is 2, so "ab" owns
// indexes 0 and 1.
template <class T>
void fillPairRange(T* pairRange, const T* saBegin, const T* saEnd, TSuffixString::TSearchRange searchRange,
                   const unsigned char* src_begin, const unsigned char* src_end) {
    const void* pos = saBegin;
    for (unsigned v = 0; v < 65536; ++v) {
        const unsigned char key[2] = {(unsigned char)(v >> 8), (unsigned char)(v & 0xFF)};
        // Keys ascend, so each search can start where the previous one ended.
        pos = searchRange(pos, saEnd, key, key + 2, src_begin, src_end, 0);
        pairRange[v] = (T)((const T*)pos - saBegin);
    }
    // Closes the range of the last key, so v + 1 is valid for v = 65535 too.
    pairRange[65536] = (T)(saEnd - saBegin);
}

}  // namespace

void TSuffixString::build_cache(size_t threadNum) {
    clear_cache();
    if (m_useFastMatch) m_fastMatch.buildMatchCache(m_src_begin, m_src_end, threadNum);
    const size_t n = SASize();
    if (n > kPairRangeMinSize) {
        m_pairRange = ::malloc(65537 * entrySize());
        if (!m_pairRange) throw std::bad_alloc();
    }
    m_searchRange = m_useSA64 ? searchRangeT<TInt64> : searchRangeT<TInt32>;
    // Leaves m_cachedSABegin null, which lower_bound takes as the sign of an empty array.
    if (n == 0) return;
    m_cachedSABegin = m_useSA64 ? (const void*)m_sa64.data() : (const void*)m_sa32.data();
    m_cachedSAEnd = entryAt(n);
    const void* pos = m_cachedSABegin;
    for (unsigned c = 0; c < 256; ++c) {
        const unsigned char key = (unsigned char)c;
        pos = m_searchRange(pos, m_cachedSAEnd, &key, &key + 1, m_src_begin, m_src_end, 0);
        m_charRange[c] = pos;
    }
    // The end sentinel gives byte 255 an upper bound, as the extra entry does in the pair table.
    m_charRange[256] = m_cachedSAEnd;
    if (m_pairRange) {
        if (m_useSA64)
            fillPairRange((TInt64*)m_pairRange, m_sa64.data(), m_sa64.data() + n, m_searchRange, m_src_begin,
                          m_src_end);
        else
            fillPairRange((TInt32*)m_pairRange, m_sa32.data(), m_sa32.data() + n, m_searchRange, m_src_begin,
                          m_src_end);
    }
}

// Returns an index into the suffix array, not a data position, or -1 when the filter rules the key
// out. Any other result is only the place where the key would sort, possibly one past the last
// entry, so the caller must compare the bytes there.
TSuffixString::TInt64 TSuffixString::lower_bound(const unsigned char* str, const unsigned char* str_end) const {
    zmend_assert((size_t)(str_end-str)>=kMinStrLen);
    if (m_useFastMatch && !m_fastMatch.isHit(str)) return -1;
    if (m_cachedSABegin == nullptr) return 0;  // nothing indexed: every key goes before the (empty) array
    const void* lo;
    const void* hi;
    size_t eq;
    if (m_pairRange) {
        const size_t v = (size_t)str[0] * 256 + str[1];
        if (m_useSA64) {
            const TInt64* pr = (const TInt64*)m_pairRange;
            lo = entryAt((size_t)pr[v]);
            hi = entryAt((size_t)pr[v + 1]);
        } else {
            const TInt32* pr = (const TInt32*)m_pairRange;
            lo = entryAt((size_t)pr[v]);
            hi = entryAt((size_t)pr[v + 1]);
        }
        // The table has already matched two bytes, so the search skips them; with the one-byte
        // table it skips one.
        eq = 2;
    } else {
        lo = m_charRange[str[0]];
        hi = m_charRange[str[0] + 1];
        eq = 1;
    }
    return indexOf(m_searchRange(lo, hi, str, str_end, m_src_begin, m_src_end, eq));
}

}  // namespace zelta_private
