// Shared helpers of the native tests: deterministic data, mutations that look
// like real edits, stream views over vectors, temporary files.
#ifndef ZELTAMEND_TEST_SUPPORT_H
#define ZELTAMEND_TEST_SUPPORT_H

#include <stdint.h>

#include <exception>
#include <ostream>
#include <string>
#include <vector>

#include "binding/driver_error.h"
#include "streams/compress_plugin_demo.h"
#include "streams/streams.h"

namespace ztest {

using Bytes = std::vector<unsigned char>;

// Small fixed PRNG (splitmix64) so that every run sees the same data.
struct Rng {
    explicit Rng(uint64_t seed) : s(seed) {}
    uint64_t next();
    uint32_t below(uint32_t n) { return (uint32_t)(next() % n); }
    uint64_t s;
};

Bytes randomBytes(size_t n, uint64_t seed);
// Text-like bytes: words from a small vocabulary, compressible like source code.
Bytes textBytes(size_t n, uint64_t seed);
// A copy with byte changes, inserts, deletes and a moved block, as edits between versions do.
Bytes mutate(const Bytes& src, uint64_t seed, int edits = 20);

// The text of what f throws; "" when it returns.
template <class F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// How a driver call failed, as JavaScript will see it: the message, the code
// (empty for a failed system call, whose code is its error number's name),
// and for a file its error number, system call and path. All empty when the
// call returned.
struct Failure {
    std::string message, code;
    int errnum = 0;
    std::string syscall, path;
};
bool operator==(const Failure& a, const Failure& b);
std::ostream& operator<<(std::ostream& os, const Failure& f);
Failure coded(const std::string& message, ErrorCode code);
Failure systemFailure(const std::string& message, int errnum, const std::string& syscall, const std::string& path);
// An input that ended before the length it had when it was opened.
Failure inputChanged(const std::string& message, const std::string& path);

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

zmend_TStreamInput inputOf(const Bytes& b);
zmend_TStreamOutput outputOf(Bytes& b);

// Covers as "{oldPos,newPos,length}", windows as
// "{oldPos,newPos,oldLength,newLength}", a list as its elements one after
// the other: a whole list compares, and shows in a message, as one string.
std::string str(const zmend_TCover& c);
std::string str(const zmend_TWindow& w);
template <class T>
std::string str(const std::vector<T>& v) {
    std::string s;
    for (const T& x : v) s += str(x);
    return s;
}

// The module's LZMA2 compressor at its strongest level, with the given
// encoder threads and dictionary. Inline, so that the patch-side tests, which
// do not link the encoder, can share this header.
inline TLzma2CompressPlugin lzma2Compressor(int threads, uint32_t dictSize = 8u << 20) {
    TLzma2CompressPlugin p = lzma2CompressPlugin;
    p.compressLevel = 9;
    p.dictionarySize = dictSize;
    p.threadNumber = threads;
    return p;
}

// A path in a directory that does not exist: every open of it fails.
const char* const kMissing = "/nonexistent-zeltamend-dir/file";

// A fresh directory under the system's temporary folder, removed with its files by the destructor.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& data);
// Number of open file descriptors of this process.
int openFdCount();

}  // namespace ztest

#endif
