// libdivsufsort built with OpenMP (scripts/divsufsort-build.sh) sorts the
// buckets of its first pass on several threads, through the five entry
// points of the OpenMP runtime below. They are given here over std::thread:
// the addon needs no runtime library (which cannot be linked statically into
// a shared object), and each sort takes the thread count of its caller, not
// the process's. Only the sort calls them: its parallel region is one level,
// its one critical section guards the next bucket to take.
#include "diff/sort_threads.h"

#include <limits.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zelta_private {

#ifdef ZELTAMEND_SORT_THREADS

namespace {

thread_local int tMaxThreads = 1;
thread_local int tThreadNum = 0;
std::mutex gCritical;

}  // namespace

bool sort_can_use_threads() { return true; }

TSortThreads::TSortThreads(size_t n) : m_before(tMaxThreads) {
    tMaxThreads = n < 1 ? 1 : (n > (size_t)INT_MAX ? INT_MAX : (int)n);
}

TSortThreads::~TSortThreads() { tMaxThreads = m_before; }

#else

// No thread-local state: the WebAssembly engine has no threads to give.
bool sort_can_use_threads() { return false; }
TSortThreads::TSortThreads(size_t) : m_before(1) {}
TSortThreads::~TSortThreads() {}

#endif

}  // namespace zelta_private

#ifdef ZELTAMEND_SORT_THREADS
using zelta_private::gCritical;
using zelta_private::tMaxThreads;
using zelta_private::tThreadNum;

extern "C" {

int omp_get_max_threads(void) { return tMaxThreads; }
int omp_get_thread_num(void) { return tThreadNum; }

// Runs fn on num_threads threads (0: the caller's count), the caller being
// thread 0. The sort hands out its buckets from a shared counter, so fewer
// threads than asked (none could be started) still sort everything; and
// nothing may throw through its C frames.
void GOMP_parallel(void (*fn)(void*), void* data, unsigned num_threads, unsigned flags) {
    (void)flags;
    const unsigned n = num_threads != 0 ? num_threads : (unsigned)tMaxThreads;
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(n > 0 ? n - 1 : 0);
        for (unsigned i = 1; i < n; ++i) {
            helpers.emplace_back([fn, data, i] {
                tThreadNum = (int)i;
                tMaxThreads = 1;
                fn(data);
            });
        }
    } catch (const std::exception&) {
        // run with the threads that started
    }
    const int before = tThreadNum;
    tThreadNum = 0;
    fn(data);
    tThreadNum = before;
    for (std::thread& t : helpers) t.join();
}

void GOMP_critical_name_start(void** name) {
    (void)name;
    gCritical.lock();
}

void GOMP_critical_name_end(void** name) {
    (void)name;
    gCritical.unlock();
}

}  // extern "C"
#endif
