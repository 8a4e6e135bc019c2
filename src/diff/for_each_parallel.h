// for_each_parallel.h: independent pieces of work on a few threads.
#ifndef ZELTAMEND_FOR_EACH_PARALLEL_H
#define ZELTAMEND_FOR_EACH_PARALLEL_H

#include <stddef.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zelta_private {

// Runs work(i) for i in [begin, end) on up to 4 threads; the first failure is rethrown.
template <class F>
void forEachParallel(size_t begin, size_t end, F work) {
    std::atomic<size_t> next(begin);
    std::exception_ptr failure;
    std::mutex failureLock;
    auto run = [&] {
        try {
            for (size_t i; (i = next++) < end;) work(i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(failureLock);
            if (!failure) failure = std::current_exception();
            next = end;
        }
    };
    const size_t left = (end > begin) ? end - begin : 0;
    const size_t threads = std::min<size_t>({4, std::max(1u, std::thread::hardware_concurrency()), left});
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(run);
    run();
    for (std::thread& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

// One piece of work on a thread of its own, or at once where threads cannot
// be had; joined before it goes.
class TBeside {
public:
    bool isStarted = false;
    template <class F>
    void start(F work) {
        isStarted = true;
        auto run = [this, work] {
            try {
                work();
            } catch (...) {
                failure_ = std::current_exception();
            }
        };
        try {
            thread_ = std::thread(run);
        } catch (const std::system_error&) {
            run();
        }
    }
    // Waits for the work; what it threw, if anything.
    std::exception_ptr join() {
        if (thread_.joinable()) thread_.join();
        return failure_;
    }
    ~TBeside() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
    std::exception_ptr failure_;
};

}  // namespace zelta_private

#endif
