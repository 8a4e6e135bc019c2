/* archive.h: the "archive" transform of single compressed diffs.
 *
 * A gzip stream or zip archive is diffed through its decoded view: the
 * deflate streams in it inflated, the bytes around them as they are. The
 * old side's view is a function of the old file alone, so a patcher makes
 * it again (zmend_archiveDecode). The new side travels as a recipe whose
 * records either copy bytes or deflate decoded bytes with zlib settings
 * that were found to reproduce them; the patcher runs the recipe as it is
 * produced (zmend_TArchiveRebuild) and writes the archive's exact bytes.
 * docs/archive-transform.md describes both.
 *
 * Callable from C, needs no C++ runtime; zlib does the inflating and the
 * deflating, with its own allocations (at most zmend_kArchiveZlibMemory).
 */
#ifndef ZELTAMEND_ARCHIVE_H
#define ZELTAMEND_ARCHIVE_H

#include "core/streams.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The transform's name in a diff's compress type ("lzma2+archive"). */
#define zmend_kArchiveTransformName "archive"
/* What zlib may take at once here: a deflater of window 2^15 and memLevel 9
 * (zlib's own bound: 2^17 + 2^18 + 6 KiB and its state), rounded up. */
#define zmend_kArchiveZlibMemory (512 * 1024)

/* Recipe records. */
#define zmend_kArchiveRecordEnd 0
#define zmend_kArchiveRecordCopy 1
#define zmend_kArchiveRecordDeflate 2
/* A deflate stream re-encoded from its data and a trace (archive/deflate_trace.h);
 * read only under the trace transforms (below). */
#define zmend_kArchiveRecordTrace 3

/* The transform whose recipes may hold trace records; its block names the
 * limits of their re-encoder (zmend_TTraceLimits: most tokens and recorded
 * tokens of a block, hash bits). The first form's records name every
 * distance they record (explicitDistances); it is read, no longer written. */
#define zmend_kArchiveTraceTransformName "archive3"
#define zmend_kArchiveTrace1TransformName "archive2"
/* The trace transform whose old view ends with the old streams' traces
 * (zmend_deflateViewTrace); its block also names their size and matcher. */
#define zmend_kArchiveOldTraceTransformName "archive4"

/* One deflate stream found in a file: its bytes [codeBegin, codeEnd) of the
 * file, its inflated bytes [dataBegin, dataEnd) of the decoded view. */
typedef struct zmend_TArchiveSpan {
    zmend_StreamPos_t codeBegin;
    zmend_StreamPos_t codeEnd;
    zmend_StreamPos_t dataBegin;
    zmend_StreamPos_t dataEnd;
} zmend_TArchiveSpan;

typedef struct zmend_TArchiveSpanListener {
    void* import;
    /* Called for each span in file order once it inflated whole; false stops the decode. */
    zmend_BOOL (*onSpan)(struct zmend_TArchiveSpanListener* listener, const zmend_TArchiveSpan* span);
} zmend_TArchiveSpanListener;

/* Writes the decoded view of file into [out, out + outCapacity) (out may be
 * null to only measure it) and its size to *out_size. A file that is neither
 * a gzip stream nor a zip archive is its own view; a deflate stream that
 * fails to inflate, or a zip entry whose stream does not end exactly at its
 * recorded size, stays as its bytes. False when the file cannot be read, the
 * view would exceed outCapacity, or zlib cannot be had; the work is bounded
 * by the file's size plus the view's. listener may be null. */
zmend_BOOL zmend_archiveDecode(const zmend_TStreamInput* file, unsigned char* out, zmend_StreamPos_t outCapacity,
                               zmend_StreamPos_t* out_size, zmend_TArchiveSpanListener* listener);

/* True when the file starts like a gzip stream or ends like a zip archive. */
zmend_BOOL zmend_archiveIsContainer(const zmend_TStreamInput* file);

/* zlib settings of a deflate record. */
typedef struct zmend_TDeflateSettings {
    int level;      /* 0 to 9 */
    int windowBits; /* 9 to 15 */
    int memLevel;   /* 1 to 9 */
    int strategy;   /* 0 to 4 (Z_DEFAULT_STRATEGY .. Z_FIXED) */
} zmend_TDeflateSettings;

/* An output that takes a recipe, in order, and writes the bytes it makes to
 * out, in order from 0. Fails at once on a malformed record, a deflate
 * record whose stream is longer or shorter than recorded, bytes after the
 * end record, or more than the new size in all. base comes first. */
typedef struct zmend_TArchiveRebuild {
    zmend_TStreamOutput base;
    const zmend_TStreamOutput* out;
    zmend_StreamPos_t outPos;    /* bytes written to out */
    zmend_StreamPos_t newSize;   /* bytes the recipe is to make */
    zmend_StreamPos_t inPos;     /* recipe bytes taken */
    int state;
    int field;                   /* which integer of a record is being read */
    zmend_StreamPos_t value;     /* the integer being read */
    int valueBytes;
    zmend_StreamPos_t fields[7]; /* the record's tag and integers */
    zmend_StreamPos_t left;      /* bytes left of the record's payload */
    zmend_StreamPos_t codeLeft;  /* bytes the deflater may still make */
    void* zstream;               /* the deflater of the record being run, or null */
    struct zmend_TTraceEncoder* trace; /* the re-encoder of trace records, or null where they are refused */
    zmend_BOOL isFailed;
    unsigned char buf[16384];
} zmend_TArchiveRebuild;

/* The recipe is recipeSize bytes and makes newSize bytes (out must take them). */
void zmend_archiveRebuild_init(zmend_TArchiveRebuild* self, const zmend_TStreamOutput* out,
                               zmend_StreamPos_t recipeSize, zmend_StreamPos_t newSize);
/* True when the recipe ended with its end record, nothing failed, and
 * exactly newSize bytes were made. */
zmend_BOOL zmend_archiveRebuild_isDone(const zmend_TArchiveRebuild* self);
/* Releases the deflater if one is open (also after a failure). */
void zmend_archiveRebuild_close(zmend_TArchiveRebuild* self);

#ifdef __cplusplus
}
#endif

#endif
