// The progress hook of a driver call.
#include "drivers/progress_hook.h"

// Turns the engine's frequent progress reports into spaced, forward-only calls to a sink, and
// hands a stop request back to the engine as a return value of 0. reportOf, installed here as the
// callback, keeps the highest marks of the current stage under the mutex, and tell passes them on.
// The last stage is closed only by finish(), so it has to follow the work.
TProgressHook::TProgressHook(TProgressSink* sink) : m_sink(sink) {
    report = reportOf;
}

zmend_BOOL TProgressHook::reportOf(zmend_TProgress* progress, int stage, zmend_StreamPos_t done,
                                   zmend_StreamPos_t total) {
    TProgressHook* self = static_cast<TProgressHook*>(progress);
    if (self->isStopped()) return 0;
    if (!self->m_sink) return 1;
    std::lock_guard<std::mutex> lock(self->m_mutex);
    if (stage < self->m_stage) return 1;
    const auto now = std::chrono::steady_clock::now();
    if (stage != self->m_stage) {
        self->completeStage();
        self->m_stage = stage;
        self->m_done = 0;
        self->m_total = 0;
        self->m_reported = ~(uint64_t)0;
        // Backdated by exactly the interval, so the >= test below passes for this very report.
        self->m_lastReport = now - kMinInterval;  // the new stage shows at once
    }
    // A stage run twice (diff()'s dictionary search, say) keeps to its highest marks.
    if (total > self->m_total) self->m_total = total;
    if (done > total) done = total;
    if (done > self->m_done) self->m_done = done;
    if (now - self->m_lastReport >= kMinInterval) self->tell(now);
    // Asked again because the sink may have called stop() from onProgress.
    return !self->isStopped();
}

void TProgressHook::tell(std::chrono::steady_clock::time_point now) {
    m_lastReport = now;
    m_reported = m_done;
    m_sink->onProgress(m_stage, m_done, m_total);
}

void TProgressHook::completeStage() {
    // Nothing to close before the first stage (-1), or when the final marks were already told.
    if (m_stage < 0 || (m_reported == m_total && m_done == m_total)) return;
    m_done = m_total;
    tell(std::chrono::steady_clock::now());
}

void TProgressHook::finish() {
    if (!m_sink) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    completeStage();
}

void throw_if_stopped(const TProgressHook* progress) {
    if (progress && progress->isStopped()) throw TWorkStopped();
}
