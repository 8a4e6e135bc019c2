// archive_diff.h: the diff side of the archive transform (archive/archive.h):
// the zlib settings that reproduce a deflate stream, and the recipe of a new
// archive.
#ifndef ZELTAMEND_ARCHIVE_DIFF_H
#define ZELTAMEND_ARCHIVE_DIFF_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "archive/archive.h"
#include "archive/deflate_trace.h"

namespace zelta_private {

// What a recipe made of its archive's deflate streams.
struct TArchiveRecipeStats {
    size_t rebuilt = 0;   // streams zlib reproduces: deflate records
    size_t traced = 0;    // streams re-encoded from a trace: trace records
    size_t fellBack = 0;  // streams kept as their bytes
    // What the trace records hold, and the limits their re-encoder needs.
    uint64_t traceBytes = 0, tokens = 0, corrections = 0, explicitHeaders = 0;
    uint64_t maxTokens = 0, maxCorrections = 0;
    unsigned hashBits = 8;
    // The first traced stream's matcher, and whether every other stream was
    // traced with it: where it misses much, the encoder is none of zlib's
    // levels, which then differ from it by chance alone, and one matcher for
    // all lets the old view's traces match the recipe's.
    zmend_TDeflateMatcher matcher = {zmend_kMatcherNone, 0, 0, 0, 0, 0, 0, 0};
    bool isMatcherKept = false;
    int rebuiltLevel = -1;  // the zlib level of the first stream rebuilt by settings
};

// The settings that make code from data, trying the likely ones first
// (*hint, when given, before all): each is run while its output agrees
// with code and dropped at the first byte that differs. False when none does.
bool find_deflate_settings(const unsigned char* data, size_t dataSize, const unsigned char* code, size_t codeSize,
                           zmend_TDeflateSettings* out_settings, const zmend_TDeflateSettings* hint = nullptr);

// The decoded view of a file (archive_decode over memory).
void archive_view(const unsigned char* file, size_t size, std::vector<unsigned char>& out_view);
// The same followed by each deflate stream's trace by matcher m
// (zmend_deflateViewTrace), *out_traceSize bytes.
void archive_view_traced(const unsigned char* file, size_t size, const zmend_TDeflateMatcher& m,
                         std::vector<unsigned char>& out_view, uint64_t* out_traceSize);

// The recipe that rebuilds file exactly: its bytes, with each deflate stream
// that zlib reproduces as a deflate record of its decoded bytes and, with
// isTrace, every other one that parses as a trace record (with
// isTraceProven, only those whose record re-encodes the stream).
void archive_recipe(const unsigned char* file, size_t size, std::vector<unsigned char>& out_recipe,
                    TArchiveRecipeStats* out_stats, bool isTrace = false, bool isTraceProven = true);

// The block of the trace transform (zmend_kArchiveTraceTransformName) for a
// recipe's stats; with an old view followed by traceSize bytes of traces,
// their size and matcher.
void archive_trace_block(const TArchiveRecipeStats& stats, std::vector<unsigned char>& out_block,
                         bool isOldTraced = false, uint64_t traceSize = 0);

}  // namespace zelta_private

#endif
