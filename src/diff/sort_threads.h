// sort_threads.h: how many threads libdivsufsort's sort may use.
#ifndef ZELTAMEND_SORT_THREADS_H
#define ZELTAMEND_SORT_THREADS_H

#include <stddef.h>

namespace zelta_private {

// True when the libdivsufsort linked sorts on several threads (a build with
// ZELTAMEND_DIVSUFSORT_DIR); else every sort runs on its caller's thread.
bool sort_can_use_threads();

// The sorts that the calling thread starts use up to n threads (1: none
// beside it) until the object ends.
class TSortThreads {
public:
    explicit TSortThreads(size_t n);
    ~TSortThreads();
    TSortThreads(const TSortThreads&) = delete;
    TSortThreads& operator=(const TSortThreads&) = delete;

private:
    int m_before;
};

}  // namespace zelta_private

#endif
