// driver_error.h: what a driver throws when it fails, and the stable codes
// callers tell failures apart by.
//
// The message is the failed step's text, unchanged; the code says what
// failed. A failing file adds the system's error number, the call that
// failed and the path as the caller gave it.
#ifndef ZELTAMEND_DRIVER_ERROR_H
#define ZELTAMEND_DRIVER_ERROR_H

#include <stdexcept>
#include <string>

#include "core/file_for_patch.h"

enum class ErrorCode {
    kSystem,            // a system call on a file failed: the code is the error number's name
    kInvalidDiff,       // the diff's header cannot be read, is not of this format, or is too short
    kUnknownCompressor, // the diff names a compressor this module cannot decode
    kUnknownChecksum,   // the diff's checksum record names an algorithm this module does not know
    kOldSizeMismatch,   // the old data is not the size the diff was made from
    kCorruptDiff,       // the diff's body or one of its records is damaged
    kOldDataMismatch,   // the old data is not the data the diff was made from
    kNewDataMismatch,   // the new data produced is not what the diff was made to produce
    kResultTooLarge,    // the result cannot be handed over as a Buffer
    kOutOfMemory,       // memory for the work could not be had
    kVerifyFailed,      // a diff just made failed its own check
    kOutputIsInput,     // the output names one of the inputs
    kInputChanged,      // an input file shrank while the call read it
    kInvalidArgType,    // an argument of the wrong type
    kInvalidArgValue,   // an argument of the right type but a value refused
    kOutOfRange,        // a number outside the accepted range
    kMemoryLimit,       // the patch would need more memory than the caller allows
    kNoChecksum,        // the caller requires a checksum record and the diff has none
    kUnknownTransform,  // the diff names a transform of the data this module does not know
    kInternal,          // the engine failed without a reason from the list above; never expected
};

// "ZELTAMEND_INVALID_DIFF", "ERR_OUT_OF_RANGE", ...; "" for kSystem, whose
// code is the name of its error number.
const char* error_code_name(ErrorCode code);

// The name fs gives a system error number ("ENOENT"), for the numbers a file
// call of the engine may fail with; "UNKNOWN" for others.
const char* errno_name(int errnum);

// The message given to std::bad_alloc and the like.
extern const char* const kOutOfMemoryMessage;
// The message of kOldSizeMismatch.
extern const char* const kOldSizeMismatchMessage;

// Throws kInvalidArgType "Invalid file path." unless all three paths are given.
void require_paths(const char* a, const char* b, const char* c);

// The parts of a diff a kCorruptDiff names: "body", "checksumRecord".
extern const char* const kDamagedBody;
extern const char* const kDamagedRecord;

class DriverError : public std::runtime_error {
public:
    DriverError(ErrorCode code, const std::string& message, const char* damaged = kDamagedBody)
        : std::runtime_error(message), code(code), damaged(code == ErrorCode::kCorruptDiff ? damaged : nullptr) {}
    // A failed system call (errnum > 0, code kSystem) or a file that ended
    // early (errnum 0, code kInputChanged) at path.
    DriverError(const std::string& message, int errnum, const char* syscall, const std::string& path);

    ErrorCode code;
    int errnum = 0;                 // the system's error number; 0 when no call failed
    const char* syscall = nullptr;  // "open", "read", "write", "close", ...; null when no file is involved
    std::string path;               // "" when no file is involved
    // Of kCorruptDiff, the part of the diff found damaged (kDamagedBody
    // unless the thrower says otherwise); null for other codes.
    const char* damaged;
};

// Throws a DriverError for what the stream recorded: its system error, or
// kInputChanged when an input ended early. Returns when neither happened.
void throw_if_file_failed(const char* message, const zmend_TFileStreamInput& file, const char* path);
void throw_if_file_failed(const char* message, const zmend_TFileStreamOutput& file, const char* path);
// The same for a call that failed: kInternal when the stream recorded nothing.
[[noreturn]] void throw_file_failure(const char* message, const zmend_TFileStreamInput& file, const char* path);
[[noreturn]] void throw_file_failure(const char* message, const zmend_TFileStreamOutput& file, const char* path);

// Called inside a catch block: the exception in flight as a DriverError.
// Memory failures become kOutOfMemory with kOutOfMemoryMessage, other
// standard exceptions kInternal with their text.
DriverError current_driver_error();

#endif
