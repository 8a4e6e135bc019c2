// diff_compress_plugin.h: the compressor and the checksum of every diff driver.
#ifndef ZELTAMEND_DIFF_COMPRESS_PLUGIN_H
#define ZELTAMEND_DIFF_COMPRESS_PLUGIN_H

#include <stdint.h>

#include "binding/drivers.h"
#include "streams/compress_plugin_demo.h"
#include "streams/plugins.h"
#include "streams/progress.h"

// A copy of the LZMA2 plug-in at level 9 with an 8 MiB dictionary and
// compressionThreads encoder threads. Throws
// "compressionThreads must be 1 or 2." for any other count.
TLzma2CompressPlugin diff_compress_plugin(uint64_t compressionThreads);

// The compressor a diff driver gives the engine: diff_compress_plugin's, and
// with a progress hook its input told as zmend_kStageCompressing; a stop
// throws TWorkStopped out of compress (the encoder throws again what its
// input threw once its threads have ended, so the body is not stored raw
// instead).
class TDiffCompressor {
public:
    TDiffCompressor(uint64_t compressionThreads, zmend_TProgress* progress);
    TDiffCompressor(const TDiffCompressor&) = delete;
    TDiffCompressor& operator=(const TDiffCompressor&) = delete;
    const zelta_TCompress* plugin() const { return m_progress ? &m_reporting.base : &m_lzma2.base; }

private:
    struct TReporting {
        zelta_TCompress base;
        TDiffCompressor* owner;
    };
    static int setThreadNumber(zelta_TCompress* plugin, int threadNum);
    static zmend_StreamPos_t compress(const zelta_TCompress* plugin, const zmend_TStreamOutput* out_code,
                                      const zmend_TStreamInput* in_data);

    TLzma2CompressPlugin m_lzma2;
    TReporting m_reporting;
    zmend_TProgress* m_progress;
};

// The checksum of the record a diff driver appends (XXH3-128), or null when
// options ask for none.
zmend_TChecksum* diff_checksum_plugin(const TDiffOptions& options);

#endif
