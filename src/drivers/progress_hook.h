// progress_hook.h: the progress hook of one driver call. It tells a sink
// how far each stage has come, at most every 50 ms, and stops the work when
// asked to from any thread.
#ifndef ZELTAMEND_PROGRESS_HOOK_H
#define ZELTAMEND_PROGRESS_HOOK_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>

#include "core/progress.h"

// Told on the working thread, with the hook's lock held.
struct TProgressSink {
    virtual void onProgress(int stage, uint64_t done, uint64_t total) = 0;

protected:
    ~TProgressSink() = default;
};

// Stages only advance (matching, compressing, verifying; or patching): a
// report of an earlier stage than the current one, as from a stream read
// again by a later stage, only checks for a stop. Within a stage neither
// done nor total goes back (a stage run twice keeps its highest marks), and
// a stage's last report has done == total: given when the next stage
// begins, or by finish().
class TProgressHook : public zmend_TProgress {
public:
    static constexpr std::chrono::milliseconds kMinInterval{50};

    // sink may be null: the hook then only stops.
    explicit TProgressHook(TProgressSink* sink);
    TProgressHook(const TProgressHook&) = delete;
    TProgressHook& operator=(const TProgressHook&) = delete;

    void stop() { m_stopped.store(true); }
    bool isStopped() const { return m_stopped.load(); }
    // The stage in progress is complete.
    void finish();

private:
    static zmend_BOOL reportOf(zmend_TProgress* progress, int stage, zmend_StreamPos_t done,
                               zmend_StreamPos_t total);
    // With the lock held: tell the sink where the stage is; end it with done == total.
    void tell(std::chrono::steady_clock::time_point now);
    void completeStage();

    TProgressSink* m_sink;
    std::atomic<bool> m_stopped{false};
    std::mutex m_mutex;
    int m_stage = -1;
    uint64_t m_done = 0;
    uint64_t m_total = 0;
    uint64_t m_reported = 0;  // the done last told
    std::chrono::steady_clock::time_point m_lastReport;
};

// What a driver throws once its hook said stop, whatever the engine made of it.
struct TWorkStopped : std::exception {
    const char* what() const noexcept override { return "The operation was aborted"; }
};

// Throws TWorkStopped when progress (which may be null) said stop.
void throw_if_stopped(const TProgressHook* progress);

// Runs a driver so that a stop is told apart from a failure: nothing runs
// once progress has said stop, and what the work throws after a stop
// becomes TWorkStopped. Work that completed is kept.
template <class F>
void stoppable(const TProgressHook* progress, F&& work) {
    throw_if_stopped(progress);
    try {
        work();
    } catch (...) {
        throw_if_stopped(progress);
        throw;
    }
}

// The new data a patch writes (newDataSize bytes), told as zmend_kStagePatching.
class TReportedOutput {
public:
    TReportedOutput(const zmend_TStreamOutput* out, zmend_TProgress* progress, uint64_t newDataSize) : m_out(out) {
        if (progress) zmend_TProgressOutput_init(&m_reported, out, progress, zmend_kStagePatching, newDataSize);
        m_isReported = progress != nullptr;
    }
    TReportedOutput(const TReportedOutput&) = delete;
    TReportedOutput& operator=(const TReportedOutput&) = delete;
    const zmend_TStreamOutput* stream() const { return m_isReported ? &m_reported.base : m_out; }

private:
    const zmend_TStreamOutput* m_out;
    zmend_TProgressOutput m_reported{};
    bool m_isReported;
};

#endif
