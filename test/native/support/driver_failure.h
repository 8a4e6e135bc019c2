// driver_failure.h: how a driver call failed, for the tests of the drivers
// (which link them; the other tests' support links the patch library only).
#ifndef ZELTAMEND_TEST_DRIVER_FAILURE_H
#define ZELTAMEND_TEST_DRIVER_FAILURE_H

#include <ostream>
#include <string>

#include "drivers/driver_error.h"

namespace ztest {

// How a driver call failed, as JavaScript will see it: the message, the code
// (empty for a failed system call, whose code is its error number's name),
// and for a file its error number, system call and path. All empty when the
// call returned.
struct Failure {
    std::string message, code;
    int errnum = 0;
    std::string syscall, path;
};

template <class F>
Failure failureOf(F&& f) {
    try {
        f();
    } catch (...) {
        const DriverError e = current_driver_error();
        return Failure{e.what(), error_code_name(e.code), e.errnum, e.syscall ? e.syscall : "", e.path};
    }
    return Failure{};
}

inline bool operator==(const Failure& a, const Failure& b) {
    return a.message == b.message && a.code == b.code && a.errnum == b.errnum && a.syscall == b.syscall &&
           a.path == b.path;
}

inline std::ostream& operator<<(std::ostream& os, const Failure& f) {
    return os << "{\"" << f.message << "\" code " << f.code << " errno " << f.errnum << " " << f.syscall << " "
              << f.path << "}";
}

inline Failure coded(const std::string& message, ErrorCode code) {
    return Failure{message, error_code_name(code), 0, "", ""};
}

inline Failure systemFailure(const std::string& message, int errnum, const std::string& syscall,
                             const std::string& path) {
    return Failure{message, "", errnum, syscall, path};
}

// An input that ended before the length it had when it was opened.
inline Failure inputChanged(const std::string& message, const std::string& path) {
    return Failure{message, error_code_name(ErrorCode::kInputChanged), 0, "read", path};
}

}  // namespace ztest

#endif
