// What the drivers' errors carry: how any exception becomes a DriverError,
// and which stream records are the file's fault.
#include <errno.h>
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "drivers/driver_error.h"
#include "support/driver_failure.h"
#include "support/support.h"

using namespace ztest;

TEST(DriverError, EveryExceptionBecomesOneWithACode) {
    struct Case {
        const char* name;
        void (*raise)();
        Failure failure;
    } cases[] = {
        {"allocation failure", [] { throw std::bad_alloc(); }, coded("Out of memory.", ErrorCode::kOutOfMemory)},
        {"vector too long", [] { throw std::length_error("vector::reserve"); },
         coded("Out of memory.", ErrorCode::kOutOfMemory)},
        {"engine message", [] { throw std::runtime_error("engine text"); },
         coded("engine text", ErrorCode::kInternal)},
        {"driver error", [] { throw DriverError(ErrorCode::kCorruptDiff, "x"); }, coded("x", ErrorCode::kCorruptDiff)},
        {"file error", [] { throw DriverError("m", ENOSPC, "write", "p"); }, systemFailure("m", ENOSPC, "write", "p")},
    };
    for (const Case& c : cases) EXPECT_EQ(failureOf(c.raise), c.failure) << c.name;
}

// A stream's own refusal (a read past its end, a write past its limit) is
// the data's fault; a failed system call or a file that ended early is the file's.
TEST(DriverError, FileFailuresAreTheStreamsSystemErrorsAndEarlyEnds) {
    struct Case {
        const char* name;
        int lastErrno;
        const char* lastSyscall;
        bool isShortRead;
        Failure failure;
    } cases[] = {
        {"nothing recorded", 0, nullptr, false, Failure{}},
        {"a refusal of the stream", EFBIG, nullptr, false, Failure{}},
        {"a failed system call", EIO, "read", false, systemFailure("m", EIO, "read", "f")},
        {"an early end", 0, nullptr, true, inputChanged("m", "f")},
    };
    for (const Case& c : cases) {
        zmend_TFileStreamInput in{};
        in.lastErrno = c.lastErrno;
        in.lastSyscall = c.lastSyscall;
        in.isShortRead = c.isShortRead;
        EXPECT_EQ(failureOf([&] { throw_if_file_failed("m", in, "f"); }), c.failure) << c.name;
    }
}
