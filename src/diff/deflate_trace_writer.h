// deflate_trace_writer.h: the trace record of a deflate stream
// (archive/deflate_trace.h): its blocks and tokens as a decoder sees them,
// the matcher that predicts the most of them, and the record of the rest.
#ifndef ZELTAMEND_DEFLATE_TRACE_WRITER_H
#define ZELTAMEND_DEFLATE_TRACE_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "archive/deflate_trace.h"

namespace zelta_private {

struct TDeflateBlock {
    unsigned isFinal = 0;
    unsigned type = 0;       // zmend_kTraceStored, ...Fixed, ...Dynamic
    unsigned storedPad = 0;  // the bits a stored block skips to its byte boundary
    size_t dataBegin = 0, dataEnd = 0;
    uint64_t bitBegin = 0;   // where its head starts in the stream, in bits
    zmend_TDeflateHeader header;  // dynamic blocks
    std::vector<uint32_t> tokens;
};

struct TDeflateParse {
    std::vector<TDeflateBlock> blocks;
    unsigned endPad = 0;  // the bits after the final block
};

// Parses a raw deflate stream that inflates to data; false when it does not,
// does not end exactly at codeSize, or holds a form the re-encoder does not
// make (a length of 258 written as code 284).
bool parse_deflate(const unsigned char* code, size_t codeSize, const unsigned char* data, size_t dataSize,
                   TDeflateParse& out);

// A stream at least this large, traced by a lazy matcher, is traced in
// runs of blocks on a few threads: the first block of each run.
const size_t kParallelTraceBytes = (size_t)1 << 20;
std::vector<size_t> parallel_trace_runs(const TDeflateParse& parse, size_t dataSize);

// The matchers tried, likeliest first.
const std::vector<zmend_TDeflateMatcher>& deflate_matchers();

struct TTraceRecord {
    std::vector<unsigned char> bytes;  // the recipe record, its tag included
    zmend_TDeflateMatcher matcher;
    uint64_t maxTokens = 0, maxCorrections = 0;
    uint64_t tokens = 0, corrections = 0, explicitHeaders = 0;
};

// The trace record that rebuilds code from data, its matcher chosen by trial
// on the stream's start (hint, when given, first; with isHintKept, hint
// alone); with isProven checked by re-encoding it. False when the stream
// cannot be traced (or the check fails).
bool trace_record(const unsigned char* code, size_t codeSize, const unsigned char* data, size_t dataSize,
                  const zmend_TDeflateMatcher* hint, TTraceRecord& out, bool isProven = true,
                  bool isHintKept = false);

// Re-encodes a trace record (its tag first) into out; false on a fault.
bool run_trace_record(const unsigned char* record, size_t size, const zmend_TTraceLimits& limits,
                      std::vector<unsigned char>& out, size_t codeSizeLimit);

}  // namespace zelta_private

#endif
