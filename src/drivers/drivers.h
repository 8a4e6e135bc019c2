// drivers.h: the engine entry points behind the seven JavaScript functions.
//
// Each driver runs one whole diff or patch on the calling thread (with
// compressionThreads 2 the encoder adds two threads of its own, ended before
// the driver returns) and reports failure by throwing a DriverError
// (driver_error.h) whose text is the message the caller sees and whose code
// says what failed, with the errno, system call and path of a failing file;
// or std::bad_alloc (or std::length_error) when memory cannot be had, which
// current_driver_error() turns into its DriverError. compressionThreads must
// be 1 or 2, else "compressionThreads must be 1 or 2." is thrown. None of them
// keeps state between calls. Once a progress hook says stop, a driver fails
// at its next check as the engine makes it fail; stoppable() (progress_hook.h)
// tells that from a failure of the work. A file driver writes its output
// beside its path and puts it there only once it is complete and verified;
// one that fails (or is stopped) leaves a file already at the path as it was
// (output_file.h). The
// drivers print nothing of their own; below them a file stream prints a
// line on standard error for each failed system call other than a repeat of
// its first error number, the LZMA2 decoder one when memory runs out, the
// LZMA2 encoder a NOTICE line on standard output when it fails for any
// reason but a full output, and a verification that fails prints the checks
// that failed.
#ifndef ZELTAMEND_DRIVERS_H
#define ZELTAMEND_DRIVERS_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TProgressHook;
namespace zelta_private {
class TSuffixString;
}

// What a diff driver is asked for beyond its files or buffers.
struct TDiffOptions {
    uint64_t compressionThreads = 1;  // LZMA2 encoder threads: 1 or 2
    // Threads of the in-memory search (zelta, and each window of
    // zelta_window) over new data of 1 MiB or more; the covers are those of
    // one thread. 0: the machine's cores, at most kDefaultSearchThreads.
    uint64_t searchThreads = 0;
    uint64_t windowSize = 0;          // zelta_window only: 0 selects 2 MiB
    // Single compressed diffs: a checksum record after the body (XXH3-128).
    // zelta_stream refuses it (kChecksumRefusedByDiffStream).
    bool checksum = false;
    // zelta only: also the diff whose body is compressed with the old data as
    // dictionary where that can pay (create_single_compressed_diff_dict),
    // and the smaller of the two.
    bool dictionary = false;
    // With dictionary: the score trials sample the new data where it changed
    // (TSingleDiffOptions::sampleChanges); diffDirectory's bodies, whose
    // edits are sparse.
    bool sampleChanges = false;
    // zelta, zelta_single_stream, zelta_window: when the new data is a gzip
    // stream or a zip archive whose deflate streams zlib reproduces, the diff
    // of the archive transform (archive/archive.h), made in memory as zelta
    // makes it; else the diff they make without it.
    bool archive = false;
    // zelta, zelta_single_stream, zelta_window: when old and new are x86-64
    // ELF programs, also the diff of their labelled forms (the x86
    // transform, exe/x86_transform.h), made in memory, and the smaller kept.
    bool executable = false;
    // zelta with dictionary: its score trials two at a time, which holds two
    // trial encoders at once (TSearcher::bestScore).
    bool trialsBeside = false;
    // zelta: TSingleDiffOptions::presortedOld of its search.
    std::function<std::unique_ptr<zelta_private::TSuffixString>()> presortedOld;
    // zelta with dictionary: TSingleDiffOptions::onPlainSized of its search.
    std::function<void(size_t plainSize, uint64_t gapSize)> onPlainSized;
    // Told how far matching, compressing and verifying are, and able to stop
    // them (progress_hook.h); may be null.
    TProgressHook* progress = nullptr;
};

// Beyond 4 threads the search gains little (node binary: 2.2 s at 4,
// 1.9 s at 8, 3.6 s at 1), and the threads of other work are the caller's.
const uint64_t kDefaultSearchThreads = 4;
// options.searchThreads, 0 resolved.
size_t search_threads_of(const TDiffOptions& options);

// What a patch driver is asked for beyond its files or buffers.
struct TPatchOptions {
    // zmend only: a header that declares more new data is refused before
    // anything is allocated (the result could never be handed over).
    uint64_t maxNewDataSize = ~(uint64_t)0;
    // The most memory the patch may take (single_diff_memory_need and the
    // like): a diff that needs more is refused (kMemoryLimit) before any of it
    // is allocated or the old data read.
    uint64_t maxMemory = ~(uint64_t)0;
    // A diff without a sound checksum record is refused (kNoChecksum) before
    // anything is written; a compressed diff, which cannot carry one, always.
    bool requireChecksum = false;
    // Told how much new data is written, and able to stop it; may be null.
    TProgressHook* progress = nullptr;
};

// A compressed diff is read to its very end, so it has no room for a record.
extern const char* const kChecksumRefusedByDiffStream;

// diff(): a single compressed diff of new against old, proven by patching.
void zelta(const unsigned char* oldData, uint64_t oldSize, const unsigned char* newData, uint64_t newSize,
           std::vector<unsigned char>& out_diff, const TDiffOptions& options = {});

// patch(): applies a single compressed diff held in memory. A header that
// declares more than maxNewDataSize bytes of new data is refused before
// anything is allocated (the result could never be handed over). A checksum
// record after the body is checked: the old data before any new data is
// made, the new data as it is made (see record_check.h for the messages).
void zmend(const unsigned char* oldData, uint64_t oldSize, const unsigned char* diffData, uint64_t diffSize,
           std::vector<unsigned char>& out_newData, const TPatchOptions& options = {});
// patch() into memory the caller owns: the new data size the diff declares,
// its header checked as zmend checks it (every option included), then the
// patch written into newData, newSize bytes, which must be that size.
uint64_t zmend_new_data_size(uint64_t oldSize, const unsigned char* diffData, uint64_t diffSize,
                             const TPatchOptions& options);
void zmend_into(const unsigned char* oldData, uint64_t oldSize, const unsigned char* diffData, uint64_t diffSize,
                unsigned char* newData, uint64_t newSize, TProgressHook* progress = nullptr);

// diff() of an archive (options.archive): the diff of the archive transform
// into out_diff, or false, out_diff untouched, when new is no archive or
// none of its deflate streams can be rebuilt. When some cannot, the plain
// diff is made too and the smaller kept (the old view holds no stream's
// compressed bytes for the kept ones to match).
bool zelta_archive(const unsigned char* oldData, uint64_t oldSize, const unsigned char* newData, uint64_t newSize,
                   std::vector<unsigned char>& out_diff, const TDiffOptions& options);

// diff() of two programs (options.executable): the smaller of the diff of
// the x86 transform and the one zelta makes without it, into out_diff; or
// false, out_diff untouched, when old or new is no x86-64 ELF program whose
// code ranges the transform block can carry.
bool zelta_executable(const unsigned char* oldData, uint64_t oldSize, const unsigned char* newData, uint64_t newSize,
                      std::vector<unsigned char>& out_diff, const TDiffOptions& options);

// diffStream() / patchStream(): the compressed diff format between files.
void zelta_stream(const char* oldPath, const char* newPath, const char* outDiffPath,
                  const TDiffOptions& options = {});
void zmend_stream(const char* oldPath, const char* diffPath, const char* outNewPath,
                  const TPatchOptions& options = {});

// diffSingleStream() / patchSingleStream(): single compressed diffs between
// files. zmend_single_stream checks a checksum record as zmend does, the
// old file in one read of its own before the new file is created.
void zelta_single_stream(const char* oldPath, const char* newPath, const char* outDiffPath,
                         const TDiffOptions& options = {});
void zmend_single_stream(const char* oldPath, const char* diffPath, const char* outNewPath,
                         const TPatchOptions& options = {});

// diffWindow(): a single compressed diff whose covers come from a search in
// windows of old data of options.windowSize bytes.
void zelta_window(const char* oldPath, const char* newPath, const char* outDiffPath,
                  const TDiffOptions& options = {});

#endif
