// The pipe between a diff's producer and the patch thread, and the drivers
// that patch from it.
#include "drivers/patch_pipe.h"

#include <string.h>

#include <algorithm>
#include <stdexcept>

#include "drivers/file_checks.h"
#include "drivers/patch_listener.h"
#include "drivers/transform_patch.h"
#include "drivers/progress_hook.h"
#include "drivers/record_check.h"
#include "patch/patch.h"
#include "core/file_for_patch.h"

// Runs the single-stream patcher on a diff whose bytes are still arriving. A producer thread puts
// chunks, grants, the end or a cancel into state guarded by one mutex, and the patch thread takes
// them out, sleeping on one condition variable when it finds nothing. patchFromPipe reads the
// header block, judges it, patches from that block plus the rest of the source, then drains the
// source for a checksum record. The source cannot be rewound, so each stage has to start where the
// one before it stopped.
TPatchPipe::TPatchPipe(TPatchPipeListener* listener, unsigned initialGrants)
    : m_listener(listener), m_grants(initialGrants) {}

// The capacity is a signal, not a limit: the chunk is queued whole even when it goes past it. With
// 200 KiB waiting, a push of 100 KiB leaves 300 KiB queued and returns false. After a cancel
// nothing is queued and the answer is true.
bool TPatchPipe::push(const unsigned char* data, size_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted even when the bytes are dropped, because waitForProducer() wakes on a change of this
    // count, not on the arrival of data.
    ++m_calls;
    if (!m_ended && !m_cancelled && size > 0) {
        m_queue.emplace_back(data, data + size);
        m_queued += size;
    }
    const bool room = m_queued < kCapacity;
    if (!room) m_producerWaits = true;
    m_changed.notify_all();
    return room;
}

void TPatchPipe::end() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_calls;
    m_ended = true;
    m_changed.notify_all();
}

void TPatchPipe::grant() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_calls;
    ++m_grants;
    m_changed.notify_all();
}

void TPatchPipe::cancel() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_calls;
    // Never reset, so no chunk enters the queue afterwards and read() stops before it looks at the
    // front; m_frontRead may therefore keep its old value.
    m_cancelled = true;
    m_queue.clear();
    m_queued = 0;
    m_changed.notify_all();
}

uint64_t TPatchPipe::calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

bool TPatchPipe::isCancelled() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cancelled;
}

// The count is taken before the lock is given up for onWait. A push made while the listener runs,
// say from 7 calls to 8, already satisfies the wait below, so its notification cannot be lost.
// Returning means only that some call was made, so callers must test their own condition again.
void TPatchPipe::waitForProducer(std::unique_lock<std::mutex>& lock) {
    const uint64_t calls = m_calls;
    if (m_listener && calls != m_toldWaitCalls) {
        m_toldWaitCalls = calls;
        lock.unlock();
        m_listener->onWait(calls);
        lock.lock();
    }
    m_changed.wait(lock, [&] { return m_cancelled || m_calls != calls; });
}

// Gathers bytes across chunk borders and sleeps while the queue is empty, so a short count means
// the input ended or was cancelled, not that data is late.
size_t TPatchPipe::read(unsigned char* out, size_t size) {
    size_t done = 0;
    bool tellRoom = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (done < size && !m_cancelled) {
            if (m_queue.empty()) {
                if (m_ended) break;
                waitForProducer(lock);
                continue;
            }
            std::vector<unsigned char>& front = m_queue.front();
            const size_t n = std::min(size - done, front.size() - m_frontRead);
            memcpy(out + done, front.data() + m_frontRead, n);
            done += n;
            m_frontRead += n;
            m_queued -= n;
            if (m_frontRead == front.size()) {
                m_queue.pop_front();
                m_frontRead = 0;
            }
            // Half the capacity, not just below it, keeps the two sides from signalling at every
            // chunk: after a full report, onRoom waits until at most 128 KiB remain. Clearing the
            // flag gives one onRoom per full report, even if several pushes found the queue full.
            if (m_producerWaits && m_queued <= kCapacity / 2) {
                m_producerWaits = false;
                tellRoom = true;
            }
        }
        // Bytes copied before the cancel are disowned, so the caller sees 0 rather than a partial
        // read.
        if (m_cancelled) done = 0;
    }
    // Called after the lock's scope has closed: the mutex is not recursive, so a listener that
    // pushes from onRoom would otherwise deadlock.
    if (tellRoom && m_listener) m_listener->onRoom();
    return done;
}

bool TPatchPipe::takeGrant() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_cancelled && m_grants == 0) waitForProducer(lock);
    // A cancel wins over grants that are still unused.
    if (m_cancelled) return false;
    --m_grants;
    return true;
}

namespace {

// The diff as the patcher reads it: strictly forward (the patcher's own
// reader serves the look-behind), the header block first, then the source.
struct TPipeDiffInput : zmend_TStreamInput {
    TPipeDiffInput(TDiffSource& source, const std::vector<unsigned char>& head, zmend_StreamPos_t size)
        : source(source), head(head) {
        streamContext = this;
        streamSize = size;
        read = readNext;
        reserved = nullptr;
    }
    // Serves one request from both places when it crosses the end of head: with 4096 bytes in
    // head, 10 bytes at position 4090 take 6 from head and 4 from the source. A position other
    // than nextPos is refused, since the source cannot go back or skip.
    static zmend_BOOL readNext(const zmend_TStreamInput* stream, zmend_StreamPos_t pos, unsigned char* out,
                               unsigned char* outEnd) {
        TPipeDiffInput* self = (TPipeDiffInput*)stream->streamContext;
        if (pos != self->nextPos) return 0;
        size_t size = (size_t)(outEnd - out);
        if (pos < self->head.size()) {
            const size_t n = std::min(size, self->head.size() - (size_t)pos);
            memcpy(out, self->head.data() + pos, n);
            out += n;
            size -= n;
            self->nextPos += n;
        }
        if (size == 0) return 1;
        const size_t got = self->source.read(out, size);
        // Advances by what really came, even when the read then fails, so nextPos stays in step
        // with the source.
        self->nextPos += got;
        return got == size;
    }
    TDiffSource& source;
    const std::vector<unsigned char>& head;
    zmend_StreamPos_t nextPos = 0;
};


// A cancelled source gives short reads just as an ended one does, so patchFromPipe asks this
// before it calls a short header or a failed patch a damaged diff.
void throwIfCancelled(TDiffSource& source) {
    if (source.isCancelled()) throw TWorkStopped();
}

const char* const kPatchFailed = "patch_single_stream() failed!";

// The bytes after the body, as far as a checksum record can reach, seen at
// their place in the diff; the rest of the input is read and dropped.
struct TDiffTrailer : zmend_TStreamInput {
    TDiffTrailer(TDiffSource& source, const TPipeDiffInput& diff, const std::vector<unsigned char>& head,
                 zmend_StreamPos_t bodyEnd)
        : bodyEnd(bodyEnd) {
        if (diff.nextPos > bodyEnd) {
            // Only the header's read goes past the body.
            if (diff.nextPos > head.size()) throw DriverError(ErrorCode::kCorruptDiff, kPatchFailed);
            bytes.assign(head.data() + bodyEnd, head.data() + diff.nextPos);
        }
        unsigned char buf[zmend_kStreamCacheSize];
        // The min keeps the unsigned subtraction from wrapping when the patcher has read past the
        // body; skip is then 0. With bodyEnd 10000 and nextPos 8192, 1808 bytes are dropped.
        for (zmend_StreamPos_t skip = bodyEnd - std::min(bodyEnd, diff.nextPos); skip > 0;) {
            const size_t n = (size_t)std::min<zmend_StreamPos_t>(skip, sizeof(buf));
            // the body is cut short
            if (source.read(buf, n) != n) throw DriverError(ErrorCode::kCorruptDiff, kPatchFailed);
            skip -= n;
        }
        while (bytes.size() < zmend_kChecksumRecordMaxSize) {
            const size_t n = source.read(buf, std::min(sizeof(buf), zmend_kChecksumRecordMaxSize - bytes.size()));
            bytes.insert(bytes.end(), buf, buf + n);
            if (n == 0) break;
        }
        // A full buffer means there may be more; the first short read is the end of the input or a
        // cancel.
        while (source.read(buf, sizeof(buf)) == sizeof(buf)) {
        }
        streamContext = this;
        // Positions stay those of the whole diff: a body ending at 5000 with 20 bytes kept gives a
        // size of 5020.
        streamSize = bodyEnd + bytes.size();
        read = readAfterBody;
        reserved = nullptr;
    }
    static zmend_BOOL readAfterBody(const zmend_TStreamInput* stream, zmend_StreamPos_t pos, unsigned char* out,
                                    unsigned char* outEnd) {
        const TDiffTrailer* self = (const TDiffTrailer*)stream->streamContext;
        // The first test must come first, as the subtractions after it are unsigned and would wrap
        // for a position inside the body.
        if (pos < self->bodyEnd || pos - self->bodyEnd > self->bytes.size() ||
            (size_t)(outEnd - out) > self->bytes.size() - (size_t)(pos - self->bodyEnd))
            return 0;
        memcpy(out, self->bytes.data() + (pos - self->bodyEnd), (size_t)(outEnd - out));
        return 1;
    }
    zmend_StreamPos_t bodyEnd;
    std::vector<unsigned char> bytes;
};

// The pipe's queue and the chunks on their way count towards a patch's memory.
const uint64_t kPipeMemory = TPatchPipe::kCapacity + 4 * 64 * 1024 + zmend_kStreamCacheSize;

// New data flows from the patcher through the progress count, the transform and the checksum to
// the sink. It has all gone out before the record is read, so a checksum failure comes too late to
// hold it back.
void patchFromPipe(const zmend_TStreamInput* oldData, TDiffSource& source, TNewDataSink& sink,
                   zmend_TProgress* progress, const TPatchOptions& limits) {
    // A header lies within the first 4096 bytes; a diff shorter than that is
    // all here once the input ends, and then its size is known.
    std::vector<unsigned char> head(zmend_kStreamCacheSize);
    head.resize(source.read(head.data(), head.size()));
    throwIfCancelled(source);
    // A 900-byte input gets its true size; when the block is full the end is unknown, so the
    // largest position stands in.
    const zmend_StreamPos_t diffSize = head.size() < zmend_kStreamCacheSize ? head.size() : zmend_kMaxStreamPos;
    zmend_TStreamInput headStream;
    mem_as_hStreamInput(&headStream, head.data(), head.data() + head.size());
    zmend_singleCompressedDiffInfo info;
    if (head.empty() || !getSingleCompressedDiffInfo(&info, &headStream, 0))
        throw DriverError(ErrorCode::kInvalidDiff, "getSingleCompressedDiffInfo() failed, invalid diff data!");
    // Tested ahead of check_single_diff_header, which would report the same mismatch with the
    // general patch failure message.
    if (info.fileOldSize != oldData->streamSize)
        throw DriverError(ErrorCode::kOldSizeMismatch, kOldSizeMismatchMessage);
    check_single_diff_header(info, oldData->streamSize, kPatchFailed);
    check_memory_limit(single_diff_memory_need(info, kPipeMemory), limits.maxMemory);
    zmend_StreamPos_t bodyEnd;
    // Worked out before the patch, so a header without a computable end fails before the sink gets
    // a byte.
    if (!zmend_singleDiffBodyEnd(&info, &bodyEnd)) throw DriverError(ErrorCode::kCorruptDiff, kPatchFailed);

    TPipeDiffInput diff(source, head, diffSize);
    TSinkOutput out(sink, info.fileNewSize);
    // Declared outside the block below because the checksum state is needed after the patch, while
    // the transform and the work buffer are freed before the old data may be read again.
    TRecordCheck record(kPatchFailed);
    {
        TTransformPatch transform(info, oldData, kPatchFailed);
        TPatchWork work(transform.oldData());
        TReportedOutput reported(transform.output(record.newDataOutputAhead(&out)), progress, info.newDataSize);
        const bool ok =
            _patch_single_stream_mt(&work.listener, reported.stream(), transform.oldData(), &diff, 0, nullptr, 1);
        throwIfCancelled(source);
        if (ok) transform.finish();
        // A patcher that reports success must still have delivered exactly fileNewSize bytes. The
        // decompressor's own error code separates running out of memory from a damaged diff.
        if (!ok || out.written != info.fileNewSize)
            throw DriverError(work.decompressor.base.errorCode == zmend_kDecompressMemError
                                  ? ErrorCode::kOutOfMemory
                                  : ErrorCode::kCorruptDiff,
                              kPatchFailed);
    }
    TDiffTrailer trailer(source, diff, head, bodyEnd);
    // A cancel during the last reads leaves the trailer short, which the record check would take
    // for a diff without a record.
    throwIfCancelled(source);
    record.checkAfterPatch(oldData, &trailer, info, limits.requireChecksum);
}

}  // namespace

// The file is opened outside the try, so the handlers run only for a file that did open, and each
// closes it before the exception leaves.
void zmend_pipe(const char* oldPath, TDiffSource& source, TNewDataSink& sink, zmend_TProgress* progress,
                const TPatchOptions& limits) {
    zmend_TFileStreamInput oldFile{};
    open_input_file(&oldFile, oldPath, "open old file failed.");
    try {
        patchFromPipe(&oldFile.base, source, sink, progress, limits);
    } catch (const DriverError& e) {
        zmend_TFileStreamInput_close(&oldFile);
        // A patch that failed because the old file did is the file's error.
        if (e.code == ErrorCode::kCorruptDiff) throw_if_file_failed(e.what(), oldFile, oldPath);
        throw;
    } catch (...) {
        zmend_TFileStreamInput_close(&oldFile);
        throw;
    }
    // A failed close is reported even though the sink already has all the new data.
    if (!zmend_TFileStreamInput_close(&oldFile)) throw_file_failure("close old file failed.", oldFile, oldPath);
}

void zmend_pipe(const unsigned char* oldData, uint64_t oldSize, TDiffSource& source, TNewDataSink& sink,
                zmend_TProgress* progress, const TPatchOptions& limits) {
    zmend_TStreamInput oldStream;
    mem_as_hStreamInput(&oldStream, oldData, oldData + oldSize);
    patchFromPipe(&oldStream, source, sink, progress, limits);
}
