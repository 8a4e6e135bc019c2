// The pipe between a diff's producer and the patch thread, and patching from
// it: the queue's room and wait signals, cancel waking every wait, and real
// diffs fed in pieces from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "drivers/drivers.h"
#include "drivers/patch_pipe.h"
#include "drivers/progress_hook.h"
#include "support/support.h"

using namespace ztest;

namespace {

// The counters are atomic because the test thread polls them while a reader on another thread sets
// them off.
struct TCountingListener : TPatchPipeListener {
    void onRoom() override { ++rooms; }
    void onWait(uint64_t calls) override {
        lastWaitCalls = calls;  // before the count a waiting test reads it by
        ++waits;
    }
    std::atomic<int> rooms{0}, waits{0};
    std::atomic<uint64_t> lastWaitCalls{0};
};

// Accepts every write, so a failed patch never comes from the sink. Pieces are appended in call
// order, so comparing out with the new data also checks the order of writing.
struct TCollect : TNewDataSink {
    bool write(const unsigned char* data, size_t size) override {
        out.insert(out.end(), data, data + size);
        return true;
    }
    Bytes out;
};

// Pushes data (which must outlive the thread) in pieces of 1 to 5000 bytes,
// then ends (unless told not to).
std::thread producer(TPatchPipe& pipe, const Bytes& data, uint64_t seed, bool end = true) {
    return std::thread([&pipe, &data, seed, end] {
        Rng rng(seed);
        for (size_t at = 0; at < data.size();) {
            // The last piece is cut to what is left: with 3 bytes remaining and a draw of 100, n
            // is 3.
            const size_t n = std::min(data.size() - at, (size_t)1 + rng.below(5000));
            // The result can be ignored, because false only reports that the pipe is full; the
            // bytes are still taken.
            pipe.push(data.data() + at, n);
            at += n;
            if (rng.below(16) == 0) std::this_thread::yield();
        }
        if (end) pipe.end();
    });
}

}  // namespace

TEST(PatchPipe, ReportsFullThenRoomAtHalf) {
    TCountingListener listener;
    TPatchPipe pipe(&listener, 0);
    Bytes piece(TPatchPipe::kCapacity / 4);
    for (int i = 0; i < 3; i++) EXPECT_TRUE(pipe.push(piece.data(), piece.size()));
    // The fourth quarter fills the pipe. It is kept despite the false, which the reads below
    // confirm: a quarter, a quarter and then a half add up to all four pushes.
    EXPECT_FALSE(pipe.push(piece.data(), piece.size()));
    Bytes out(TPatchPipe::kCapacity / 4);
    EXPECT_EQ(pipe.read(out.data(), out.size()), out.size());
    EXPECT_EQ(listener.rooms, 0);  // three quarters still wait
    // This read takes the content from three quarters to half, the level at which onRoom is
    // called.
    EXPECT_EQ(pipe.read(out.data(), out.size()), out.size());
    EXPECT_EQ(listener.rooms, 1);
    pipe.end();
    const unsigned char late = 1;
    pipe.push(&late, 1);  // dropped
    Bytes rest(TPatchPipe::kCapacity);
    // After end() a read for more than is left returns the rest instead of waiting. Had the late
    // byte been kept, the count would be one higher.
    EXPECT_EQ(pipe.read(rest.data(), rest.size()), TPatchPipe::kCapacity / 2);
    EXPECT_EQ(listener.waits, 0);  // never had to wait
}

TEST(PatchPipe, WaitsAreToldOnceAndCancelWakesThem) {
    TCountingListener listener;
    TPatchPipe pipe(&listener, 1);
    EXPECT_TRUE(pipe.takeGrant());
    std::thread waiter([&] {
        unsigned char b[10];
        EXPECT_EQ(pipe.read(b, sizeof(b)), 0u);  // cancelled: nothing given
        // Once the pipe is cancelled, asking for a grant returns false at once instead of blocking
        // this thread.
        EXPECT_FALSE(pipe.takeGrant());
    });
    while (listener.waits == 0) std::this_thread::yield();
    const unsigned char few[3] = {1, 2, 3};
    pipe.push(few, 3);  // not enough: waits again, told again
    while (listener.waits < 2) std::this_thread::yield();
    EXPECT_EQ(listener.lastWaitCalls, 1u);
    // Must come before the join: the waiter still lacks 7 of its 10 bytes, and nothing else would
    // wake it. The 3 bytes already pushed are not handed out, so its read returns 0.
    pipe.cancel();
    waiter.join();
    EXPECT_TRUE(pipe.isCancelled());
}

TEST(PatchPipe, PatchesRealDiffsFedInPieces) {
    const Bytes oldData = textBytes(300000, 1);
    const Bytes newData = mutate(oldData, 2, 40);
    Bytes diff;
    zelta(oldData.data(), oldData.size(), newData.data(), newData.size(), diff);
    Bytes withTail = diff;
    // Bytes after the end of a diff must not disturb patching, so this input has to give the same
    // new data as the plain diff.
    withTail.insert(withTail.end(), 9000, 0x5a);
    Bytes checksummed;
    TDiffOptions withChecksum;
    withChecksum.checksum = true;
    zelta(oldData.data(), oldData.size(), newData.data(), newData.size(), checksummed, withChecksum);
    TempDir dir;
    writeFile(dir.file("old"), oldData);
    for (const Bytes* input : {&diff, &withTail, &checksummed}) {
        for (bool fromFile : {false, true}) {
            TPatchPipe pipe(nullptr, 0);
            TCollect sink;
            // Adding fromFile to the seed gives the memory and file rounds different piece sizes.
            std::thread feed = producer(pipe, *input, input->size() + fromFile);
            if (fromFile)
                zmend_pipe(dir.file("old").c_str(), pipe, sink);
            else
                zmend_pipe(oldData.data(), oldData.size(), pipe, sink);
            feed.join();
            EXPECT_TRUE(sink.out == newData) << (fromFile ? "file" : "memory") << ", " << input->size();
        }
    }
}

TEST(PatchPipe, FailuresAndCancel) {
    const Bytes oldData = randomBytes(20000, 3);
    const Bytes newData = mutate(oldData, 4, 10);
    Bytes diff, checksummed;
    zelta(oldData.data(), oldData.size(), newData.data(), newData.size(), diff);
    TDiffOptions withChecksum;
    withChecksum.checksum = true;
    zelta(oldData.data(), oldData.size(), newData.data(), newData.size(), checksummed, withChecksum);
    Bytes otherOld = oldData;
    // One flipped bit leaves the size right, so the size check passes and only the checksum can
    // tell the difference.
    otherOld[7] ^= 1;
    // A set oldPath selects the overload that opens a file, and oldSize is then unused. Otherwise
    // old data comes from old, or from oldData when old is null. oldSize is passed apart from the
    // buffer so that a case can claim one byte less than there is.
    struct Case {
        const char* name;
        Bytes input;
        size_t oldSize;
        const char* oldPath;
        std::string message;
        const Bytes* old = nullptr;
    } cases[] = {
        {"empty", {}, oldData.size(), nullptr, "getSingleCompressedDiffInfo() failed, invalid diff data!"},
        {"garbage", randomBytes(6000, 5), oldData.size(), nullptr,
         "getSingleCompressedDiffInfo() failed, invalid diff data!"},
        {"old size", diff, oldData.size() - 1, nullptr, "Old data size mismatch!"},
        {"cut", Bytes(diff.begin(), diff.end() - 1), oldData.size(), nullptr, "patch_single_stream() failed!"},
        {"old missing", diff, 0, kMissing, "open old file failed."},
        {"checksummed, other old", checksummed, oldData.size(), nullptr, "Old data checksum mismatch!", &otherOld},
        {"record cut", Bytes(checksummed.begin(), checksummed.end() - 1), oldData.size(), nullptr,
         "Checksum record damaged!"},
    };
    for (const Case& c : cases) {
        TPatchPipe pipe(nullptr, 0);
        TCollect sink;
        std::thread feed = producer(pipe, c.input, 6);
        const std::string message = messageOf([&] {
            if (c.oldPath)
                zmend_pipe(c.oldPath, pipe, sink);
            else
                zmend_pipe((c.old ? *c.old : oldData).data(), c.oldSize, pipe, sink);
        });
        pipe.cancel();  // a producer still pushing is not waited for
        feed.join();
        EXPECT_EQ(message, c.message) << c.name;
    }
    // The case with a missing old file must not leave a handle behind.
    EXPECT_EQ(openFilesUnder({kMissing}), kNothingOpen);

    // Cancelled while waiting for the rest of the diff.
    TPatchPipe pipe(nullptr, 0);
    TCollect sink;
    const Bytes half(diff.begin(), diff.begin() + diff.size() / 2);
    // Without end() the patcher can't take the half for a complete, damaged diff; it has to wait
    // for more, which is the state to cancel from.
    std::thread feed = producer(pipe, half, 7, false);
    std::thread cancel([&] {
        // Joining the feed first ensures that the whole half is in the pipe before the cancel,
        // while the main thread is inside zmend_pipe.
        feed.join();
        pipe.cancel();
    });
    EXPECT_THROW(zmend_pipe(oldData.data(), oldData.size(), pipe, sink), TWorkStopped);
    cancel.join();
}
