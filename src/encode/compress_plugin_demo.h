/* compress_plugin_demo.h: the LZMA2 compressor plug-ins.
 *
 * A section it writes is byte 0, the LZMA2 dictionary-size property byte,
 * followed by a raw LZMA2 chunk stream ending with its end marker; no sizes,
 * no checksum. The dictionary is shrunk to the input size, and the property
 * byte records the size actually used.
 *
 * compress reads in_data strictly in order, one request at a time, and writes
 * out_code in order from position 0. It returns the section size (the
 * property byte included), or 0: when out_code refuses a write it returns 0
 * quietly, on any other failure it also prints a NOTICE line to standard
 * output. An exception thrown by in_data->read or out_code->write passes
 * through compress unchanged, once every encoder thread has ended.
 *
 * With threadNumber 2, inputs of at least two dictionaries are cut into an
 * even number of blocks encoded two at a time on two threads; every block
 * after the first starts with a dictionary reset, so the joined chunk stream
 * decodes with the one dictionary of the property byte.
 */
#ifndef ZELTAMEND_COMPRESS_PLUGIN_DEMO_H
#define ZELTAMEND_COMPRESS_PLUGIN_DEMO_H

#include <stdint.h>

#include "core/plugins.h"
#include "core/progress.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TLzma2CompressPlugin {
    zelta_TCompress base;
    int compressLevel;         /* 0..9, liblzma's presets; below 0 means 5, above 9 means 9 */
    uint32_t dictionarySize;   /* bytes, before shrinking to the input; at least 4 KiB is used */
    int threadNumber;          /* 1, or 2 (or more) for two encoder threads */
    /* May be null. Told the bytes read of the input (zmend_kStageCompressing)
     * between steps of at most 64 KiB (with two threads, every 20 ms); when
     * it says stop, compress throws std::runtime_error(zmend_kWorkStopped)
     * once the encoder threads have ended, printing nothing. */
    zmend_TProgress* progress;
} TLzma2CompressPlugin;

/* Where the NOTICE line goes: standard output (0, the default) or standard
 * error (nonzero), for a process whose standard output carries data. */
void zmend_lzma2NoticesToStderr(int toStderr);

/* Level 7, 8 MiB dictionary, one thread. Read-only: callers copy it and set
 * their own level and thread count. */
extern const TLzma2CompressPlugin lzma2CompressPlugin;

/* The LZMA2 compressor whose dictionary starts with dictData (the old data):
 * a section may refer to any byte of it as if it had just been coded, so it
 * decodes only with the same bytes in the dictionary decompressor. Its
 * sections have the plain layout; typeName is "lzma2dict". The dictionary is
 * dictSize plus the input, but at most 8 MiB of the input (so a decoder
 * needs no more than the plain one on top of the old data) and at most
 * 1.5 GiB in all (of larger data only the tail counts); the encoder takes
 * 6 to 9 times that. The match finder is a hash chain, which indexes the
 * dictionary data cheaply and then searches the input: its depth is
 * searchDepth, or with 0 one that grows with dictSize / input size, so that
 * the effort follows the old data's size. One thread: setThreadNumber keeps
 * 1. Failures as for the plain plug-in. */
typedef struct TLzma2DictCompressPlugin {
    zelta_TCompress base;
    const unsigned char* dictData; /* not owned; must stay unchanged while compressing */
    size_t dictSize;
    uint32_t searchDepth;
    zmend_TProgress* progress; /* as TLzma2CompressPlugin's; null after init */
} TLzma2DictCompressPlugin;

/* Sets up self over the dictionary data, searchDepth 0. */
void lzma2DictCompressPlugin_init(TLzma2DictCompressPlugin* self, const unsigned char* dictData, size_t dictSize);

#ifdef __cplusplus
}

#include "encode/encoders.h"

// The registry's entries (encoders.h). "lzma2" is set up as diffs are
// written: level 9, an 8 MiB dictionary, one or two threads; its memory is
// liblzma's for those settings, a thread, rounded up to whole MiB.
// "lzma2dict" takes the old data, one thread.
extern const TEncoder lzma2Encoder;
extern const TEncoder lzma2DictEncoder;
#endif

#endif
