// Shared helpers of the native tests: deterministic data, mutations that look
// like real edits, stream views over vectors, temporary files.
#ifndef ZELTAMEND_TEST_SUPPORT_H
#define ZELTAMEND_TEST_SUPPORT_H

#include <stdint.h>

#include <exception>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/streams.h"
#include "diff/diff.h"
#include "encode/compress_plugin_demo.h"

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
// Data of the shapes suffix sorts find hard or easy (kShapes names them):
// random, one byte, two letters, period 3, fibonacci, repeated blocks with a
// few changes, descending, ascending with zero ends.
extern const char* const kShapes[8];
Bytes shaped(const std::string& kind, size_t n, uint64_t seed);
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

zmend_TStreamInput inputOf(const Bytes& b);
zmend_TStreamOutput outputOf(Bytes& b);

// An output written front to back into data: a write anywhere else fails.
struct AppendSink {
    AppendSink();
    AppendSink(const AppendSink&) = delete;
    zmend_TStreamOutput stream;
    Bytes data;
};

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

// The window search as the tests run it: digests of 64 bytes, base covers of
// 16 KiB, the default score, windows of oldWindowSize.
inline TWindowDiffOptions windowDiffOptions(zmend_StreamPos_t oldWindowSize) {
    TWindowDiffOptions o;
    o.oldWindowSize = oldWindowSize;
    o.minBigCoverLength = 16384;
    o.digestBlockSize = 64;
    o.packBlockSize = 1024;
    return o;
}

// A failed read of a whole stretch of old or new data stops the search with
// a text of its own choosing that names the stream that failed.
inline void expectNamesFailedStream(const std::string& what, bool isOld) {
    EXPECT_NE(what.find(isOld ? "oldStream" : "newStream"), std::string::npos) << what;
    EXPECT_EQ(what.find(isOld ? "newStream" : "oldStream"), std::string::npos) << what;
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
// The files under any of paths (directories, or single files such as
// /dev/full) that this process holds open, as "fd -> target" read through
// the links of /proc/self/fd: what a case must have closed, whatever else
// the process holds.
std::vector<std::string> openFilesUnder(std::initializer_list<std::string> paths);
const std::vector<std::string> kNothingOpen;
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> dirEntries(const std::string& dir);

}  // namespace ztest

#endif
