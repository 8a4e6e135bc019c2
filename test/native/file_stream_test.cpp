// File streams: bounds, error reporting, sequential and random output,
// reopen, truncate, failing devices, and no descriptor left behind.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/file_for_patch.h"
#include "support/support.h"

using ztest::Bytes;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Callers compare captured stderr with this whole string for equality, so the comparison also
// proves that the error was reported once: a second report would make the text longer. strerror
// supplies the message, so the expected text follows the platform's own wording.
std::string errLine(int e) {
    return "call import system api error! errno: " + std::to_string(e) + ", errmsg: " + strerror(e) + ".\n";
}

// The stream takes a half-open range of pointers rather than a length, so n = 0 becomes the empty
// range out to out. Calling through the function pointer in base exercises the same entry that
// users of the stream interface reach.
bool readIn(zmend_TFileStreamInput& in, zmend_StreamPos_t pos, unsigned char* out, size_t n) {
    return in.base.read(&in.base, pos, out, out + n);
}
bool writeOut(zmend_TFileStreamOutput& out, zmend_StreamPos_t pos, const Bytes& data) {
    return out.base.write(&out.base, pos, data.data(), data.data() + data.size());
}
// The size of data decides how many bytes are asked for, so a caller must size the vector before
// the call; it is filled in place and never resized.
bool readBack(zmend_TFileStreamOutput& out, zmend_StreamPos_t pos, Bytes& data) {
    return out.base.read_writed(&out.base, pos, data.data(), data.data() + data.size());
}

// TearDown runs after each test body while dir still exists, so a stream that a test leaves open
// shows up as a failure even if all its own expectations passed. /dev/full is listed because one
// test writes there instead of inside dir.
struct FileStreamTest : testing::Test {
    ztest::TempDir dir;
    void TearDown() override { EXPECT_EQ(ztest::openFilesUnder({dir.path, "/dev/full"}), ztest::kNothingOpen); }
};

}  // namespace

TEST_F(FileStreamTest, ZeroByteReadsSucceedAnywhere) {
    ztest::writeFile(dir.file("a"), Bytes(10, 7));
    zmend_TFileStreamInput in{};
    ASSERT_TRUE(zmend_TFileStreamInput_open(&in, dir.file("a").c_str()));
    EXPECT_EQ(in.base.streamSize, 10u);
    unsigned char b;
    CaptureStderr();
    // With a stream of 10 bytes, 10 is the end itself and the last two positions lie beyond it. An
    // empty range must be accepted there too, without printing or recording an error, so a caller
    // need not special-case a zero length. b is left uninitialised because no byte may be stored
    // in it.
    for (zmend_StreamPos_t pos : {(zmend_StreamPos_t)0, (zmend_StreamPos_t)10, (zmend_StreamPos_t)11, zmend_kMaxStreamPos})
        EXPECT_TRUE(readIn(in, pos, &b, 0)) << pos;
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(in.lastErrno, 0);
    EXPECT_TRUE(zmend_TFileStreamInput_close(&in));
}

// The first refusal prints one line and sets lastErrno; further refusals on the same stream still
// return false but print nothing, so a caller that retries does not flood stderr.
TEST_F(FileStreamTest, ReadPastTheEndFailsWithEFBIGReportedOnce) {
    ztest::writeFile(dir.file("a"), Bytes{1, 2, 3});
    zmend_TFileStreamInput in{};
    ASSERT_TRUE(zmend_TFileStreamInput_open(&in, dir.file("a").c_str()));
    unsigned char b = 0;
    // The last valid byte: 2 + 1 equals the stream size of 3, so the bound is inclusive for the
    // end of a range.
    EXPECT_TRUE(readIn(in, 2, &b, 1));
    EXPECT_EQ(b, 3);
    CaptureStderr();
    EXPECT_FALSE(readIn(in, 3, &b, 1));
    EXPECT_EQ(GetCapturedStderr(), errLine(EFBIG));
    EXPECT_EQ(in.lastErrno, EFBIG);
    EXPECT_EQ(in.lastSyscall, nullptr);  // the stream's own refusal: no system call failed
    CaptureStderr();
    EXPECT_FALSE(readIn(in, 3, &b, 1));
    unsigned char two[2];
    EXPECT_FALSE(readIn(in, zmend_kMaxStreamPos, two, 2));  // no wrap-around of pos + n
    EXPECT_EQ(GetCapturedStderr(), "");
    // the stream stays usable after a failure
    EXPECT_TRUE(readIn(in, 0, two, 2));
    EXPECT_EQ(Bytes(two, two + 2), Bytes({1, 2}));
    EXPECT_TRUE(zmend_TFileStreamInput_close(&in));
    EXPECT_TRUE(zmend_TFileStreamInput_close(&in));  // twice is harmless
}

TEST_F(FileStreamTest, ReadsAcrossPiecesInAnyOrder) {
    // The length is 2 MiB plus an odd remainder, so a read of the whole file cannot be made up of
    // full power-of-two pieces alone and has to end with a partial one.
    const Bytes data = ztest::randomBytes(2 * 1024 * 1024 + 12345, 1);
    ztest::writeFile(dir.file("a"), data);
    zmend_TFileStreamInput in{};
    ASSERT_TRUE(zmend_TFileStreamInput_open(&in, dir.file("a").c_str()));
    Bytes all(data.size());
    ASSERT_TRUE(readIn(in, 0, all.data(), all.size()));
    EXPECT_EQ(all, data);
    ztest::Rng r(2);
    for (int i = 0; i < 50; ++i) {
        const size_t pos = r.below((uint32_t)data.size());
        // n is drawn from what remains after pos, which keeps the range inside the file, and the
        // modulus caps a single read at 69,999 bytes. A draw of 0 is fine, as empty reads succeed.
        const size_t n = r.below((uint32_t)(data.size() - pos)) % 70000;
        Bytes part(n);
        ASSERT_TRUE(readIn(in, pos, part.data(), n));
        EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + pos)) << pos << " " << n;
    }
    EXPECT_EQ(in.lastErrno, 0);
    EXPECT_TRUE(zmend_TFileStreamInput_close(&in));
}

TEST_F(FileStreamTest, OffsetMovesTheStart) {
    ztest::writeFile(dir.file("a"), Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    zmend_TFileStreamInput in{};
    ASSERT_TRUE(zmend_TFileStreamInput_open(&in, dir.file("a").c_str()));
    // Skipping 3 of 10 bytes leaves a stream of 7 whose positions count from the new start:
    // position 5 is file byte 8.
    ASSERT_TRUE(zmend_TFileStreamInput_setOffset(&in, 3));
    EXPECT_EQ(in.base.streamSize, 7u);
    unsigned char b[2];
    EXPECT_TRUE(readIn(in, 5, b, 2));
    EXPECT_EQ(Bytes(b, b + 2), Bytes({8, 9}));
    // Here 6 + 2 = 8 passes the shortened size of 7, although the range would have fitted the
    // original 10 bytes.
    EXPECT_FALSE(readIn(in, 6, b, 2));
    CaptureStderr();
    // Offsets add up instead of counting from the start of the file. With 3 bytes already skipped,
    // 8 more would end at 11, past the file's 10, and the refusal leaves the size at 7. Skipping 7
    // more lands exactly on the end and gives a valid empty stream.
    EXPECT_FALSE(zmend_TFileStreamInput_setOffset(&in, 8));
    GetCapturedStderr();
    EXPECT_EQ(in.lastErrno, EFBIG);
    EXPECT_EQ(in.base.streamSize, 7u);
    EXPECT_TRUE(zmend_TFileStreamInput_setOffset(&in, 7));
    EXPECT_EQ(in.base.streamSize, 0u);
    EXPECT_TRUE(zmend_TFileStreamInput_close(&in));
}

TEST_F(FileStreamTest, ShortReadOfAShrunkFileFailsSilently) {
    // larger than what the library may have buffered at open
    ztest::writeFile(dir.file("a"), Bytes(1 << 20, 1));
    zmend_TFileStreamInput in{};
    ASSERT_TRUE(zmend_TFileStreamInput_open(&in, dir.file("a").c_str()));
    // The stream took its size at open, so after this it still believes in 1,048,576 bytes while
    // the file has only 524,288. The bounds check therefore passes and the shortage appears only
    // in the read itself.
    ASSERT_EQ(truncate(dir.file("a").c_str(), 1 << 19), 0);
    unsigned char b[3];
    CaptureStderr();
    EXPECT_FALSE(in.isShortRead);
    // Only one of the three requested bytes, the one at 524,287, still exists.
    EXPECT_FALSE(readIn(in, (1 << 19) - 1, b, 3));  // within streamSize, beyond the end: errno 0
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(in.lastErrno, 0);
    // With lastErrno still 0, this flag is what tells a file that ended early from a stream
    // without errors; throw_if_file_failed depends on it to report a changed input.
    EXPECT_TRUE(in.isShortRead);
    EXPECT_TRUE(readIn(in, 2, b, 3));
    EXPECT_TRUE(zmend_TFileStreamInput_close(&in));
}

TEST_F(FileStreamTest, OutputRefusesWritesBeyondItsMaximumLength) {
    zmend_TFileStreamOutput out{};
    ASSERT_TRUE(zmend_TFileStreamOutput_open(&out, dir.file("o").c_str(), 100));
    EXPECT_TRUE(writeOut(out, 0, Bytes(100, 5)));
    CaptureStderr();
    // Two ways over the limit of 100: starting at the end, and starting at 0 with one byte too
    // many. The end of the range is what counts, and a refused write stores nothing, so
    // writtenLength stays 100. The two refusals together print one line.
    EXPECT_FALSE(writeOut(out, 100, Bytes(1, 5)));
    EXPECT_FALSE(writeOut(out, 0, Bytes(101, 5)));
    EXPECT_EQ(GetCapturedStderr(), errLine(EFBIG));
    EXPECT_EQ(out.lastErrno, EFBIG);
    EXPECT_EQ(out.writtenLength, 100u);
    EXPECT_TRUE(zmend_TFileStreamOutput_close(&out));
    EXPECT_EQ(ztest::readFile(dir.file("o")), Bytes(100, 5));
}

TEST_F(FileStreamTest, SequentialOutputRefusesGapsRandomOutputFillsThemWithZeros) {
    for (bool random : {false, true}) {
        SCOPED_TRACE(random);
        zmend_TFileStreamOutput out{};
        ASSERT_TRUE(zmend_TFileStreamOutput_open(&out, dir.file("o").c_str(), zmend_kMaxStreamPos));
        // The mode is a plain field that the caller sets between the open and the first write.
        out.isRandomOut = random;
        EXPECT_TRUE(writeOut(out, 0, Bytes{1, 2, 3, 4, 5}));
        CaptureStderr();
        // Five bytes are written so far, so position 10 would leave a gap at 5 to 9. Sequential
        // output can only append and refuses it; random output accepts it, and the gap reads back
        // as zeros.
        EXPECT_EQ((bool)writeOut(out, 10, Bytes{9, 9}), random);
        const std::string err = GetCapturedStderr();
        if (random) {
            EXPECT_EQ(err, "");
            Bytes back(12);
            EXPECT_TRUE(readBack(out, 0, back));
            EXPECT_EQ(back, Bytes({1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 9, 9}));
            EXPECT_EQ(out.writtenLength, 12u);
            // overwrite inside, then continue at the end
            EXPECT_TRUE(writeOut(out, 1, Bytes{7}));
            EXPECT_TRUE(writeOut(out, 12, Bytes{8}));
        } else {
            // ERANGE marks a position that is out of order, whereas EFBIG marks a range beyond the
            // limit. The refusal does not move the end of the output, so appending at 5 still
            // works.
            EXPECT_EQ(err, errLine(ERANGE));
            EXPECT_EQ(out.lastErrno, ERANGE);
            EXPECT_TRUE(writeOut(out, 5, Bytes{6}));  // where the last write ended
        }
        EXPECT_TRUE(zmend_TFileStreamOutput_close(&out));
        EXPECT_EQ(ztest::readFile(dir.file("o")),
                  random ? Bytes({1, 7, 3, 4, 5, 0, 0, 0, 0, 0, 9, 9, 8}) : Bytes({1, 2, 3, 4, 5, 6}));
    }
}

// Reading back moves the position in the file, so a sequential output accepts no further write
// after it, while a random output can seek back and go on.
TEST_F(FileStreamTest, WriteAfterReadBackNeedsRandomOutput) {
    for (bool random : {false, true}) {
        SCOPED_TRACE(random);
        zmend_TFileStreamOutput out{};
        ASSERT_TRUE(zmend_TFileStreamOutput_open(&out, dir.file("o").c_str(), zmend_kMaxStreamPos));
        out.isRandomOut = random;
        EXPECT_TRUE(writeOut(out, 0, Bytes{1, 2, 3}));
        Bytes back(2);
        EXPECT_TRUE(readBack(out, 1, back));
        EXPECT_EQ(back, Bytes({2, 3}));
        // Reading back is bounded by what was written: 2 + 2 = 4 passes the 3 bytes, so the whole
        // read fails although byte 2 exists.
        EXPECT_FALSE(readBack(out, 2, back));  // never written
        EXPECT_TRUE(out.isInReadMode);
        CaptureStderr();
        EXPECT_EQ((bool)writeOut(out, 3, Bytes{4}), random);  // even where writing stopped
        EXPECT_EQ(GetCapturedStderr(), random ? "" : errLine(ERANGE));
        // The attempted write leaves read mode in both rounds, even in the sequential one where it
        // was refused.
        EXPECT_FALSE(out.isInReadMode);
        if (random) {
            // The byte just written must be visible at once, although nothing flushed the stream
            // explicitly in between.
            EXPECT_TRUE(readBack(out, 2, back));
            EXPECT_EQ(back, Bytes({3, 4}));
        }
        EXPECT_TRUE(zmend_TFileStreamOutput_close(&out));
        EXPECT_EQ(ztest::readFile(dir.file("o")), random ? Bytes({1, 2, 3, 4}) : Bytes({1, 2, 3}));
    }
}

TEST_F(FileStreamTest, LargeRandomWritesReadBack) {
    const Bytes data = ztest::randomBytes(3 * 1024 * 1024 + 7, 3);
    zmend_TFileStreamOutput out{};
    ASSERT_TRUE(zmend_TFileStreamOutput_open(&out, dir.file("o").c_str(), data.size()));
    out.isRandomOut = true;
    // the second half first, then the first half
    const size_t half = data.size() / 2;
    // Writing at half first leaves a gap from 0 that the second write then fills exactly, which
    // only random output allows. The calls go through base.write directly because writeOut can
    // pass only a whole vector. The maximum length equals the data size, so the first write also
    // ends right at the limit.
    ASSERT_TRUE(out.base.write(&out.base, half, data.data() + half, data.data() + data.size()));
    ASSERT_TRUE(out.base.write(&out.base, 0, data.data(), data.data() + half));
    Bytes back(data.size());
    ASSERT_TRUE(readBack(out, 0, back));
    EXPECT_EQ(back, data);
    EXPECT_TRUE(zmend_TFileStreamOutput_close(&out));
    EXPECT_EQ(ztest::readFile(dir.file("o")), data);
}

TEST_F(FileStreamTest, ReopenContinuesAtTheEndOrRefusesALongerFile) {
    ztest::writeFile(dir.file("a"), Bytes(50, 3));
    zmend_TFileStreamOutput out{};
    CaptureStderr();
    // The file already holds 50 bytes, more than the 40 allowed, so the reopen fails even though
    // nothing is written.
    EXPECT_FALSE(zmend_TFileStreamOutput_reopen(&out, dir.file("a").c_str(), 40));
    EXPECT_EQ(GetCapturedStderr(), errLine(EFBIG));
    EXPECT_EQ(out.lastErrno, EFBIG);
    EXPECT_EQ(out.m_file, nullptr);
    // Checked here as well as in TearDown because the same struct is opened again below, and that
    // could hide a handle lost by the failed attempt.
    EXPECT_EQ(ztest::openFilesUnder({dir.path}), ztest::kNothingOpen);

    ASSERT_TRUE(zmend_TFileStreamOutput_reopen(&out, dir.file("a").c_str(), 60));
    EXPECT_EQ(out.lastErrno, 0);  // reset by reopen
    // Both the length and the position start at the old end, so the first sequential write has to
    // be at 50; 49 would overwrite existing content and is refused.
    EXPECT_EQ(out.writtenLength, 50u);
    EXPECT_EQ(out.m_filePos, 50u);
    CaptureStderr();
    EXPECT_FALSE(writeOut(out, 49, Bytes{1}));  // sequential: only at the end
    GetCapturedStderr();
    EXPECT_TRUE(writeOut(out, 50, Bytes{4, 4}));
    EXPECT_TRUE(zmend_TFileStreamOutput_close(&out));
    Bytes expect(50, 3);
    expect.push_back(4);
    expect.push_back(4);
    EXPECT_EQ(ztest::readFile(dir.file("a")), expect);
}

TEST_F(FileStreamTest, TruncateShortensTheFile) {
    for (bool flushFirst : {true, false}) {
        SCOPED_TRACE(flushFirst);
        zmend_TFileStreamOutput out{};
        ASSERT_TRUE(zmend_TFileStreamOutput_open(&out, dir.file("o").c_str(), zmend_kMaxStreamPos));
        const Bytes data = ztest::randomBytes(100, 4);
        EXPECT_TRUE(writeOut(out, 0, data));
        // without a flush the buffered bytes must not lengthen the file again later
        if (flushFirst) {
            EXPECT_TRUE(zmend_TFileStreamOutput_flush(&out));
        }
        // Truncating also lowers the limit for reading back: position 29 is now the last readable
        // byte and 30 is refused, although 100 bytes were written.
        EXPECT_TRUE(zmend_TFileStreamOutput_truncate(&out, 30));
        Bytes back(1);
        EXPECT_TRUE(readBack(out, 29, back));
        EXPECT_EQ(back[0], data[29]);
        EXPECT_FALSE(readBack(out, 30, back));
        EXPECT_TRUE(zmend_TFileStreamOutput_close(&out));
        // Compared only after the close, since a close writes out whatever is still buffered and
        // would expose bytes that survived the truncation.
        EXPECT_EQ(ztest::readFile(dir.file("o")), Bytes(data.begin(), data.begin() + 30));
    }
}

TEST_F(FileStreamTest, AFullDeviceNeverReportsSuccess) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // nothing is buffered: a write of any size fails at once
    for (size_t size : {(size_t)10, (size_t)2 * 1024 * 1024}) {
        SCOPED_TRACE(size);
        zmend_TFileStreamOutput out{};
        ASSERT_TRUE(zmend_TFileStreamOutput_open(&out, "/dev/full", zmend_kMaxStreamPos));
        CaptureStderr();
        EXPECT_FALSE(writeOut(out, 0, Bytes(size, 1)));
        EXPECT_TRUE(zmend_TFileStreamOutput_close(&out));
        EXPECT_EQ(GetCapturedStderr(), errLine(ENOSPC));
        EXPECT_EQ(out.lastErrno, ENOSPC);
        EXPECT_STREQ(out.lastSyscall, "write");
        EXPECT_EQ(out.m_file, nullptr);
    }
}

TEST_F(FileStreamTest, StreamsOverOneOpenFileKeepTheirOwnPositions) {
    // Descriptors made by dup share one position; each stream reads and
    // writes at its own, however their transfers interleave.
    const Bytes old = ztest::randomBytes(64 * 1024, 5), data = ztest::randomBytes(64 * 1024, 6);
    ztest::writeFile(dir.file("f"), old);
    const int fd = open(dir.file("f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    zmend_TFileStreamOutput out{};
    zmend_TFileStreamInput in{};
    ASSERT_TRUE(zmend_TFileStreamOutput_openDescriptor(&out, dup(fd), zmend_kMaxStreamPos));
    ASSERT_TRUE(zmend_TFileStreamInput_openDescriptor(&in, fd));
    const size_t piece = 1000;
    Bytes got(piece);
    for (size_t at = 0; at + piece <= data.size() / 2; at += piece) {
        ASSERT_TRUE(out.base.write(&out.base, at, data.data() + at, data.data() + at + piece));
        ASSERT_TRUE(readIn(in, data.size() / 2 + at, got.data(), piece));
        ASSERT_EQ(got, Bytes(old.begin() + data.size() / 2 + at, old.begin() + data.size() / 2 + at + piece)) << at;
        ASSERT_TRUE(readIn(in, at, got.data(), piece));
        ASSERT_EQ(got, Bytes(data.begin() + at, data.begin() + at + piece)) << at;
    }
    EXPECT_TRUE(zmend_TFileStreamOutput_close(&out));
    EXPECT_TRUE(zmend_TFileStreamInput_close(&in));
}

TEST_F(FileStreamTest, FailedOpensLeaveNothingOpen) {
    const std::string missing = dir.file("missing");
    const std::string inMissingDir = dir.file("no/such/dir");
    zmend_TFileStreamInput in{};
    zmend_TFileStreamOutput out{};
    CaptureStderr();
    EXPECT_FALSE(zmend_TFileStreamInput_open(&in, missing.c_str()));
    EXPECT_EQ(in.lastErrno, ENOENT);
    EXPECT_STREQ(in.lastSyscall, "open");
    // Reopen needs an existing file and does not create one, while open creates the file but not
    // the directories above it; both end in ENOENT.
    EXPECT_FALSE(zmend_TFileStreamOutput_reopen(&out, missing.c_str(), zmend_kMaxStreamPos));
    EXPECT_FALSE(zmend_TFileStreamOutput_open(&out, inMissingDir.c_str(), zmend_kMaxStreamPos));
    EXPECT_EQ(out.lastErrno, ENOENT);
    EXPECT_EQ(in.m_file, nullptr);
    EXPECT_EQ(out.m_file, nullptr);

    // A pipe opens but cannot seek: the handle must be closed again.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Opening a pipe through its /proc/self/fd link makes a new descriptor, so the open succeeds
    // and the following lseek fails with ESPIPE. Both original ends stay open until the two
    // attempts are over, since opening a pipe for reading can block while it has no writer.
    const std::string readEnd = "/proc/self/fd/" + std::to_string(fds[0]);
    const std::string writeEnd = "/proc/self/fd/" + std::to_string(fds[1]);
    EXPECT_FALSE(zmend_TFileStreamInput_open(&in, readEnd.c_str()));
    EXPECT_EQ(in.lastErrno, ESPIPE);
    EXPECT_STREQ(in.lastSyscall, "lseek");
    EXPECT_FALSE(zmend_TFileStreamOutput_reopen(&out, writeEnd.c_str(), zmend_kMaxStreamPos));
    EXPECT_EQ(out.lastErrno, ESPIPE);
    // TearDown watches only the temporary directory and /dev/full, so a pipe left open would
    // escape it; the null handles are the check here.
    EXPECT_EQ(in.m_file, nullptr);
    EXPECT_EQ(out.m_file, nullptr);
    close(fds[0]);
    close(fds[1]);
    const std::string err = GetCapturedStderr();
    // Several failures on two streams are captured together, so the text is searched for each
    // message instead of compared whole.
    EXPECT_NE(err.find(errLine(ENOENT)), std::string::npos);
    EXPECT_NE(err.find(errLine(ESPIPE)), std::string::npos);
}

TEST_F(FileStreamTest, ClosedStreamsFailInsteadOfTouchingOtherStreams) {
    zmend_TFileStreamOutput out{};
    ASSERT_TRUE(zmend_TFileStreamOutput_open(&out, dir.file("o").c_str(), zmend_kMaxStreamPos));
    EXPECT_TRUE(zmend_TFileStreamOutput_close(&out));
    EXPECT_TRUE(zmend_TFileStreamOutput_close(&out));
    CaptureStderr();
    // The C library takes a null handle in fflush to mean every open output stream, so a closed
    // stream has to refuse the flush itself. Each call on it fails and EBADF is recorded, whereas
    // a second close counts as success.
    EXPECT_FALSE(zmend_TFileStreamOutput_flush(&out));
    EXPECT_FALSE(zmend_TFileStreamOutput_truncate(&out, 0));
    EXPECT_FALSE(writeOut(out, 0, Bytes{1}));
    GetCapturedStderr();
    EXPECT_EQ(out.lastErrno, EBADF);
}

TEST_F(FileStreamTest, PathHelpers) {
    ztest::writeFile(dir.file("f"), Bytes(17, 0));
    const std::string sub = dir.file("d");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // The types are 0 for a path that does not exist, 1 for a regular file and 2 for a directory.
    // A missing path is an answer rather than an error: the call returns true with type 0.
    struct Case {
        std::string path;
        int type;
        zmend_StreamPos_t size;
    } cases[] = {{dir.file("missing"), 0, 0}, {dir.file("f"), 1, 17}, {sub, 2, 0}};
    for (const Case& c : cases) {
        // Neither start value is an expected result, so an output the function forgot to set fails
        // the comparison, including the size of 0 for a missing path or a directory.
        int type = -1;
        zmend_StreamPos_t size = 99;
        EXPECT_TRUE(_zmend_getPathStat_noEndDirSeparator(c.path.c_str(), &type, &size, nullptr)) << c.path;
        EXPECT_EQ(type, c.type) << c.path;
        EXPECT_EQ(size, c.size) << c.path;
    }
    int type = -1;
    // A device is neither file nor directory, so the call fails. Passing null for the size shows
    // that a caller may leave out outputs it does not need.
    EXPECT_FALSE(_zmend_getPathStat_noEndDirSeparator("/dev/null", &type, nullptr, nullptr));  // a device

    EXPECT_FALSE(zmend_getIsExecuteFile(dir.file("f").c_str()));
    ASSERT_EQ(chmod(dir.file("f").c_str(), 0700), 0);
    EXPECT_TRUE(zmend_getIsExecuteFile(dir.file("f").c_str()));
    // The directory has mode 0700, and on a directory the execute bit means search permission, so
    // testing the bit alone would wrongly accept it.
    EXPECT_FALSE(zmend_getIsExecuteFile(sub.c_str()));  // directories are not executable files
    EXPECT_FALSE(zmend_getIsExecuteFile(dir.file("missing").c_str()));

    FILE* f = fopen(dir.file("f").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(zmend_getIsAtty(f));
    fclose(f);
    EXPECT_FALSE(zmend_getIsAtty(nullptr));
    rmdir(sub.c_str());
}

TEST_F(FileStreamTest, DescriptorsAreNotInheritedByChildProcesses) {
    ztest::writeFile(dir.file("a"), Bytes(10, 7));
    // Without FD_CLOEXEC a program started with exec would inherit the descriptor and keep the
    // file open after this process closed it.
    auto closeOnExec = [](FILE* f) { return (fcntl(fileno(f), F_GETFD) & FD_CLOEXEC) != 0; };
    zmend_TFileStreamInput in{};
    ASSERT_TRUE(zmend_TFileStreamInput_open(&in, dir.file("a").c_str()));
    EXPECT_TRUE(closeOnExec(in.m_file));
    EXPECT_TRUE(zmend_TFileStreamInput_close(&in));
    zmend_TFileStreamOutput out{};
    ASSERT_TRUE(zmend_TFileStreamOutput_open(&out, dir.file("b").c_str(), 100));
    EXPECT_TRUE(closeOnExec(out.m_file));
    EXPECT_TRUE(zmend_TFileStreamOutput_close(&out));
    // Reopen is a separate way to obtain a handle, so the flag is checked again; it relies on the
    // file b that the open above created.
    ASSERT_TRUE(zmend_TFileStreamOutput_reopen(&out, dir.file("b").c_str(), 100));
    EXPECT_TRUE(closeOnExec(out.m_file));
    EXPECT_TRUE(zmend_TFileStreamOutput_close(&out));
}
