// encoders.h: the registry of compressors, by the compress type they write.
//
// The diff drivers take their compressor from here, never from a codec by
// name: a codec adds its entry (in its own files) and one line of
// encoders.cpp. The first entry is the one diffs are written with; an entry
// that takes the old data as its dictionary is the dictionary mode's.
#ifndef ZELTAMEND_ENCODERS_H
#define ZELTAMEND_ENCODERS_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "core/plugins.h"
#include "core/progress.h"

struct TEncoderSettings {
    int threads = 1;                      // 1 .. the entry's maxThreads
    zmend_TProgress* progress = nullptr;  // may be null
    // The dictionary of an entry that takes the old data; not owned, must
    // stay unchanged while compressing.
    const unsigned char* oldData = nullptr;
    size_t oldSize = 0;
    // A cheaper search, for trying settings on a sample (an entry that
    // takes the old data: hash chains instead of its binary tree).
    bool trial = false;
};

struct TCompressorRelease {
    void (*release)(zelta_TCompress* compressor);
    void operator()(zelta_TCompress* compressor) const { release(compressor); }
};
// A compressor set up for one diff.
using TCompressor = std::unique_ptr<zelta_TCompress, TCompressorRelease>;

struct TEncoder {
    const char* compressType;  // what its sections are named in diff headers
    bool takesOldData;
    int maxThreads;
    // The most memory compressing holds beside the data, for inputs of these
    // sizes with this many threads.
    uint64_t (*memory)(uint64_t oldSize, uint64_t newSize, int threads);
    TCompressor (*make)(const TEncoderSettings& settings);  // throws std::bad_alloc
    // Sends the notice line a failing compressor prints to standard error
    // (nonzero) or standard output (0); null when it prints none.
    void (*noticesToStderr)(int toStderr);
};

// Every entry, in the registry's order.
struct TEncoderList {
    const TEncoder* const* begin() const { return first; }
    const TEncoder* const* end() const { return last; }
    const TEncoder* const* first;
    const TEncoder* const* last;
};
TEncoderList encoders();
// The entry diffs are written with.
const TEncoder& default_encoder();
// The entry of the dictionary mode, null when none takes the old data.
const TEncoder* old_data_encoder();
// The entry for compressType, null when none writes it.
const TEncoder* find_encoder(const char* compressType);
// Where every entry's notice line goes: standard output (false, the
// default) or standard error, for a process whose standard output carries data.
void encoder_notices_to_stderr(bool toStderr);

#endif
