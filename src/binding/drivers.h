// drivers.h: the engine entry points behind the seven JavaScript functions.
//
// Each driver runs one whole diff or patch on the calling thread and reports
// failure by throwing std::runtime_error whose text is the message the caller
// sees. None of them keeps state between calls. The drivers print nothing of
// their own; below them, a file stream prints one line on standard error the
// first time each errno value fails it, the LZMA2 decoder one when memory
// runs out, and a verification that fails prints the check that failed.
#ifndef ZELTAMEND_DRIVERS_H
#define ZELTAMEND_DRIVERS_H

#include <stdint.h>

#include <string>
#include <vector>

// diff(): a single compressed diff of new against old, proven by patching.
void zelta(const unsigned char* oldData, uint64_t oldSize, const unsigned char* newData, uint64_t newSize,
           std::vector<unsigned char>& out_diff, uint64_t compressionThreads);

// patch(): applies a single compressed diff held in memory. A header that
// declares more than maxNewDataSize bytes of new data is refused before
// anything is allocated (the result could never be handed over).
void zmend(const unsigned char* oldData, uint64_t oldSize, const unsigned char* diffData, uint64_t diffSize,
           std::vector<unsigned char>& out_newData, uint64_t maxNewDataSize = ~(uint64_t)0);

// diffStream() / patchStream(): the compressed diff format between files.
void zelta_stream(const char* oldPath, const char* newPath, const char* outDiffPath, uint64_t compressionThreads);
void zmend_stream(const char* oldPath, const char* diffPath, const char* outNewPath);

// diffSingleStream() / patchSingleStream(): single compressed diffs between files.
void zelta_single_stream(const char* oldPath, const char* newPath, const char* outDiffPath,
                         uint64_t compressionThreads);
void zmend_single_stream(const char* oldPath, const char* diffPath, const char* outNewPath);

// diffWindow(): a single compressed diff whose covers come from a search in
// windows of old data; windowSize 0 selects 2 MiB.
void zelta_window(const char* oldPath, const char* newPath, const char* outDiffPath, uint64_t windowSize,
                  uint64_t compressionThreads);

#endif
