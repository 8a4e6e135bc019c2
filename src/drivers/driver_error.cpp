#include "drivers/driver_error.h"

#include <errno.h>

#include <exception>
#include <new>

namespace {

// In the order of ErrorCode.
const char* const kCodeNames[] = {
    "",
    "ZELTAMEND_INVALID_DIFF",
    "ZELTAMEND_UNKNOWN_COMPRESSOR",
    "ZELTAMEND_UNKNOWN_CHECKSUM",
    "ZELTAMEND_OLD_SIZE_MISMATCH",
    "ZELTAMEND_CORRUPT_DIFF",
    "ZELTAMEND_OLD_DATA_MISMATCH",
    "ZELTAMEND_NEW_DATA_MISMATCH",
    "ZELTAMEND_RESULT_TOO_LARGE",
    "ZELTAMEND_OUT_OF_MEMORY",
    "ZELTAMEND_VERIFY_FAILED",
    "ZELTAMEND_OUTPUT_IS_INPUT",
    "ZELTAMEND_INPUT_CHANGED",
    "ERR_INVALID_ARG_TYPE",
    "ERR_INVALID_ARG_VALUE",
    "ERR_OUT_OF_RANGE",
    "ZELTAMEND_MEMORY_LIMIT",
    "ZELTAMEND_NO_CHECKSUM",
    "ZELTAMEND_UNKNOWN_TRANSFORM",
    "ZELTAMEND_INTERNAL_ERROR",
};
static_assert(sizeof(kCodeNames) / sizeof(kCodeNames[0]) == (size_t)ErrorCode::kInternal + 1,
              "one name per code");

#define ZM_ERRNO(name) {name, #name},
const struct {
    int number;
    const char* name;
} kErrnoNames[] = {
    ZM_ERRNO(EPERM) ZM_ERRNO(ENOENT) ZM_ERRNO(EINTR) ZM_ERRNO(EIO) ZM_ERRNO(ENXIO) ZM_ERRNO(EBADF)
    ZM_ERRNO(EAGAIN) ZM_ERRNO(ENOMEM) ZM_ERRNO(EACCES) ZM_ERRNO(EFAULT) ZM_ERRNO(EBUSY) ZM_ERRNO(EEXIST)
    ZM_ERRNO(EXDEV) ZM_ERRNO(ENODEV) ZM_ERRNO(ENOTDIR) ZM_ERRNO(EISDIR) ZM_ERRNO(EINVAL) ZM_ERRNO(ENFILE)
    ZM_ERRNO(EMFILE) ZM_ERRNO(EFBIG) ZM_ERRNO(ENOSPC) ZM_ERRNO(ESPIPE) ZM_ERRNO(EROFS) ZM_ERRNO(EMLINK)
    ZM_ERRNO(EPIPE) ZM_ERRNO(ERANGE) ZM_ERRNO(ENAMETOOLONG) ZM_ERRNO(ENOSYS) ZM_ERRNO(ENOTEMPTY)
    ZM_ERRNO(ELOOP) ZM_ERRNO(ENOTSUP) ZM_ERRNO(ETIMEDOUT)
// Not every C library has these (Windows' lacks EDQUOT).
#ifdef ETXTBSY
    ZM_ERRNO(ETXTBSY)
#endif
#ifdef EDQUOT
    ZM_ERRNO(EDQUOT)
#endif
#ifdef EOVERFLOW
    ZM_ERRNO(EOVERFLOW)
#endif
};
#undef ZM_ERRNO

template <class Stream>
void throwIfFailed(const char* message, const Stream& file, const char* path) {
    // The stream's own refusals (lastSyscall 0) are the diff's fault, not the file's.
    if (file.lastErrno != 0 && file.lastSyscall != nullptr)
        throw DriverError(message, file.lastErrno, file.lastSyscall, path);
    if (file.isShortRead) throw DriverError(message, 0, "read", path);
}

}  // namespace

const char* const kOutOfMemoryMessage = "Out of memory.";
const char* const kOldSizeMismatchMessage = "Old data size mismatch!";
const char* const kDamagedBody = "body";
const char* const kDamagedRecord = "checksumRecord";

void require_paths(const char* a, const char* b, const char* c) {
    if (!a || !b || !c) throw DriverError(ErrorCode::kInvalidArgType, "Invalid file path.");
}

const char* errno_name(int errnum) {
    for (const auto& e : kErrnoNames)
        if (e.number == errnum) return e.name;
    return "UNKNOWN";
}

const char* error_code_name(ErrorCode code) {
    return kCodeNames[(size_t)code];
}

DriverError::DriverError(const std::string& message, int errnum, const char* syscall, const std::string& path)
    : std::runtime_error(message),
      code(errnum != 0 ? ErrorCode::kSystem : ErrorCode::kInputChanged),
      errnum(errnum),
      syscall(syscall),
      path(path),
      damaged(nullptr) {}

void throw_if_file_failed(const char* message, const zmend_TFileStreamInput& file, const char* path) {
    throwIfFailed(message, file, path);
}

void throw_if_file_failed(const char* message, const zmend_TFileStreamOutput& file, const char* path) {
    throwIfFailed(message, file, path);
}

void throw_file_failure(const char* message, const zmend_TFileStreamInput& file, const char* path) {
    throwIfFailed(message, file, path);
    throw DriverError(ErrorCode::kInternal, message);
}

void throw_file_failure(const char* message, const zmend_TFileStreamOutput& file, const char* path) {
    throwIfFailed(message, file, path);
    throw DriverError(ErrorCode::kInternal, message);
}

DriverError current_driver_error() {
    try {
        throw;
    } catch (const DriverError& e) {
        return e;
    } catch (const std::bad_alloc&) {
        return DriverError(ErrorCode::kOutOfMemory, kOutOfMemoryMessage);
    } catch (const std::length_error&) {
        return DriverError(ErrorCode::kOutOfMemory, kOutOfMemoryMessage);
    } catch (const std::exception& e) {
        return DriverError(ErrorCode::kInternal, e.what());
    } catch (...) {
        return DriverError(ErrorCode::kInternal, "Unknown error.");
    }
}
