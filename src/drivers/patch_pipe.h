// patch_pipe.h: a single compressed diff patched while it is still arriving.
//
// The single-stream patcher reads its diff strictly forward and writes the
// new data strictly forward, so it can run on a thread of its own while
// another thread hands it the diff piece by piece. TPatchPipe carries the
// diff bytes to the patch thread through a bounded queue, and back the
// permission to hand out more new data; the producer side never blocks, the
// patch thread waits on it. Cancelling wakes every wait.
#ifndef ZELTAMEND_PATCH_PIPE_H
#define ZELTAMEND_PATCH_PIPE_H

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "drivers/drivers.h"
#include "drivers/sink_output.h"
#include "core/progress.h"

// Told on the patch thread, without the pipe's lock held.
struct TPatchPipeListener {
    // The queue is down to half its capacity after push() reported it full.
    virtual void onRoom() = 0;
    // The patch thread is about to wait for the producer, which has made
    // `calls` calls of push, end, grant and cancel so far; told once per value.
    virtual void onWait(uint64_t calls) = 0;

protected:
    ~TPatchPipeListener() = default;
};

// The diff as the pipe drivers read it, strictly forward. A read fills
// [out, out + size) unless the input ends or the work is cancelled first,
// and returns the bytes it gave.
struct TDiffSource {
    virtual size_t read(unsigned char* out, size_t size) = 0;
    virtual bool isCancelled() = 0;

protected:
    ~TDiffSource() = default;
};

class TPatchPipe : public TDiffSource {
public:
    // push() reports the queue full from this many waiting bytes on.
    static constexpr size_t kCapacity = 256 * 1024;

    TPatchPipe(TPatchPipeListener* listener, unsigned initialGrants);
    TPatchPipe(const TPatchPipe&) = delete;
    TPatchPipe& operator=(const TPatchPipe&) = delete;

    // The producer's side. push copies the bytes and answers whether fewer
    // than kCapacity bytes now wait; when not, onRoom follows once the patch
    // thread has read half of them. Bytes pushed after end() are dropped.
    bool push(const unsigned char* data, size_t size);
    void end();
    void grant();
    void cancel();
    uint64_t calls();

    // The patch thread's side. read fills [out, out + size) unless the input
    // ends or the pipe is cancelled first, and returns the bytes it gave.
    size_t read(unsigned char* out, size_t size) override;
    // Takes one grant, waiting for it; false once cancelled.
    bool takeGrant();
    bool isCancelled() override;

private:
    // Waits on the producer under lock; tells the listener first, unlocked.
    void waitForProducer(std::unique_lock<std::mutex>& lock);

    TPatchPipeListener* m_listener;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::vector<unsigned char>> m_queue;
    size_t m_frontRead = 0;  // bytes of m_queue.front() already read
    size_t m_queued = 0;     // unread bytes in m_queue
    unsigned m_grants;
    uint64_t m_calls = 0;
    uint64_t m_toldWaitCalls = ~(uint64_t)0;
    bool m_ended = false;
    bool m_cancelled = false;
    bool m_producerWaits = false;
};

// Thrown by the pipe drivers when the pipe was cancelled.
struct TPatchCancelled : std::exception {
    const char* what() const noexcept override { return "The patch was cancelled."; }
};

// Apply the single compressed diff read from source to the old file or to old
// data in memory (read in place), writing the new data to sink; the input is
// read to its end. A checksum record after the body is checked once the
// input has ended: the new data as it was written, and when that does not
// match, the old data (one more front-to-back read) to say which is wrong;
// other bytes after the body are ignored. Throw "open old file failed.",
// "getSingleCompressedDiffInfo() failed, invalid diff data!" (the input does
// not start with a single compressed diff header), "Old data size
// mismatch!", "patch_single_stream() failed!" (a damaged or cut diff, old
// data other than the diff's, or a sink that refused), the record's
// "Checksum record damaged!", "Unsupported checksum record!", "Old data
// checksum mismatch!", "New data checksum mismatch!", "close old file
// failed.", or TWorkStopped (progress_hook.h) whenever the source was cancelled.
// progress (may be null) is told how much new data was written. limits
// holds maxMemory, judged from the header before anything is allocated
// (kMemoryLimit; the pipe's own queue and chunks count towards it), and
// requireChecksum: a diff whose input ends without a record then fails with
// "Checksum record required!" (kNoChecksum) once the input has ended, the
// new data having gone out as it was made.
void zmend_pipe(const char* oldPath, TDiffSource& source, TNewDataSink& sink, zmend_TProgress* progress = nullptr,
                const TPatchOptions& limits = {});
void zmend_pipe(const unsigned char* oldData, uint64_t oldSize, TDiffSource& source, TNewDataSink& sink,
                zmend_TProgress* progress = nullptr, const TPatchOptions& limits = {});

#endif
