/* patch.h: reading and applying single compressed diffs, compressed diffs and window diffs.
 *
 * A single compressed diff ("ZELTASF20") is read once from front to back and
 * the new data is written once from front to back, so both may be streams
 * that only go forward. All working memory is one block that the caller
 * hands over after seeing the header; nothing here allocates, prints or
 * keeps state between calls. Functions returning zmend_BOOL report failure
 * by returning false, patch_window_diff by a zmend_kWindowPatch... status (0
 * is success); the output may then hold a prefix of the new data. An
 * exception thrown by a caller's stream passes through unchanged.
 */
#ifndef ZELTAMEND_PATCH_H
#define ZELTAMEND_PATCH_H

#include "core/plugins.h"
#include "core/streams.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The magic at the start of every single compressed diff, followed by '&'. */
#define zmend_kSingleCompressedDiffMagic "ZELTASF20"
/* compressType holds at most this many characters plus its NUL. */
#define zmend_kMaxCompressTypeLength 263
/* Size of the buffers the patch engine reads and writes streams through;
 * a header always lies within the first buffer of a diff. */
#define zmend_kStreamCacheSize 4096
/* A patcher needs at least stepMemSize + this many bytes of temp cache. */
#define sspatch_kMinTempCacheExtra (3 * zmend_kStreamCacheSize)
/* The extra memory the module's patch drivers give on top of stepMemSize. */
#define sspatch_kDriverTempCacheExtra 16384

/* The transform block of a transformed diff's header, after the compress
 * type's terminator: its length (a packed integer) then the block, which
 * starts with the file sizes, new then old (packed integers); the rest
 * belongs to the transform. */
#define zmend_kMaxTransformBlockSize 2048

/* The header of a single compressed diff. */
typedef struct zmend_singleCompressedDiffInfo {
    zmend_StreamPos_t newDataSize;      /* bytes the diff produces */
    zmend_StreamPos_t oldDataSize;      /* bytes of old data it applies to */
    zmend_StreamPos_t uncompressedSize; /* body size before compression */
    zmend_StreamPos_t compressedSize;   /* body size as stored; 0: stored uncompressed */
    zmend_StreamPos_t diffDataPos;      /* offset of the body from the start of the diff */
    zmend_StreamPos_t coverCount;       /* covers in the body, the final one included */
    size_t stepMemSize;                 /* largest cover bytes + code bytes of one step */
    char compressType[zmend_kMaxCompressTypeLength + 1]; /* compressor name, "" for none */
    /* A transformed diff's compress type goes on after '+' with the
     * transform's name ("lzma2+archive"), which lands here ("" for none),
     * and compressType keeps the compressor's name alone. Its body makes
     * the transform's view of the new data from its view of the old data
     * (newDataSize and oldDataSize are the views' sizes); the files are
     * fileNewSize and fileOldSize bytes, equal to those without a transform. */
    char transform[zmend_kMaxCompressTypeLength + 1];
    zmend_StreamPos_t fileNewSize;
    zmend_StreamPos_t fileOldSize;
    /* The transform block's bytes after the two file sizes. */
    size_t transformBlockSize;
    unsigned char transformBlock[zmend_kMaxTransformBlockSize];
} zmend_singleCompressedDiffInfo;


/* Reads the header of the diff that starts at diffInfo_pos of
 * singleCompressedDiff (diffInfo_pos must not exceed its size). diffDataPos
 * is counted from diffInfo_pos. False when the bytes are not a valid header
 * or declare what no writer makes: more covers than new bytes + 1, a step
 * larger than the body, a body larger than its covers and new bytes can
 * need, an LZMA2 body that cannot decode to its size; out_diffInfo is then
 * partly filled and must not be used. Reads at most 4096 bytes, in one read. */
zmend_BOOL getSingleCompressedDiffInfo(zmend_singleCompressedDiffInfo* out_diffInfo,
                                       const zmend_TStreamInput* singleCompressedDiff,
                                       zmend_StreamPos_t diffInfo_pos);

/* The most memory a patch of the single compressed diff with header info
 * takes, from the header alone, before any of it is allocated: the work
 * block (the step and sspatch_kDriverTempCacheExtra) and, for a compressed
 * body, its decoder as the registry's entry counts it (openMemory; the old
 * data too for a dictionary decoder). ~0 for a compressor no entry opens. */
zmend_StreamPos_t zmend_singleDiffPatchMemory(const zmend_singleCompressedDiffInfo* info);

/* A cursor over the cover bytes of one step. The running ends carry over
 * from step to step: zero the cursor once (sspatch_covers_init) and point it
 * at each step's cover bytes in turn. */
typedef struct sspatch_TCovers {
    const unsigned char* covers_cache;
    const unsigned char* covers_cacheEnd;
    zmend_StreamPos_t lastOldEnd;
    zmend_StreamPos_t lastNewEnd;
    zmend_TCover cover; /* the cover decoded last */
} sspatch_TCovers;

static inline void sspatch_covers_init(sspatch_TCovers* covers) {
    covers->covers_cache = 0;
    covers->covers_cacheEnd = 0;
    covers->lastOldEnd = 0;
    covers->lastNewEnd = 0;
    covers->cover.oldPos = 0;
    covers->cover.newPos = 0;
    covers->cover.length = 0;
}
static inline void sspatch_covers_setCoversCache(sspatch_TCovers* covers, const unsigned char* covers_cache,
                                                 const unsigned char* covers_cacheEnd) {
    covers->covers_cache = covers_cache;
    covers->covers_cacheEnd = covers_cacheEnd;
}
static inline zmend_BOOL sspatch_covers_isHaveNextCover(const sspatch_TCovers* covers) {
    return covers->covers_cache < covers->covers_cacheEnd;
}
/* Decodes the next cover into covers->cover. False when a field is cut off
 * by the end of the cover bytes, or a position or an end does not fit in
 * 64 bits; the cursor is then unusable. */
zmend_BOOL sspatch_covers_nextCover(sspatch_TCovers* covers);

/* Supplied by the caller of patch_single_stream. */
typedef struct sspatch_TListener {
    void* import; /* the caller's context */
    /* Called once the header is read and checked against the streams. Set
     * *out_decompressPlugin (needed only when the body is compressed) and the
     * temp cache [*out_temp_cache, *out_temp_cacheEnd): at least stepMemSize
     * + sspatch_kMinTempCacheExtra bytes, 8-aligned is best. The more it
     * holds, the fewer reads of old data: old data is loaded whole when it
     * fits after stepMemSize with 3 * zmend_kStreamCacheSize bytes and a
     * stream record (40 bytes) to spare; else, when at least stepMemSize +
     * 3 * 64 KiB + 3.25 MiB (3 MiB and two 128 KiB read buffers) follow the
     * first stepMemSize, read through a cache of each step's covers; else
     * read directly by position.
     * Return false to stop the patch. */
    zmend_BOOL (*onDiffInfo)(struct sspatch_TListener* listener, const zmend_singleCompressedDiffInfo* info,
                             zmend_TDecompress** out_decompressPlugin, unsigned char** out_temp_cache,
                             unsigned char** out_temp_cacheEnd);
    /* Optional. Called once at the end of every patch whose onDiffInfo
     * succeeded, with the block it gave, so that it can be released. */
    void (*onPatchFinish)(struct sspatch_TListener* listener, unsigned char* temp_cache,
                          unsigned char* temp_cacheEnd);
} sspatch_TListener;

/* Optional: shows each step's covers before they are applied. */
typedef struct sspatch_TCoversListener {
    void* import;
    /* Optional: called before each step with the number of covers not yet decoded. */
    void (*onStepCoversReset)(struct sspatch_TCoversListener* listener, zmend_StreamPos_t leftCoverCount);
    /* The cover bytes of the step about to be applied (walk them with
     * sspatch_TCovers); both null once all steps are done. */
    void (*onStepCovers)(struct sspatch_TCoversListener* listener, const unsigned char* covers,
                         const unsigned char* coversEnd);
} sspatch_TCoversListener;

/* Applies the single compressed diff in singleCompressedDiff to oldData,
 * writing new data to out_newData in order. The diff is read strictly
 * forward from position 0, so diffInfo_pos must be 0 (for a diff inside a
 * larger stream, pass a TStreamInputClip of it). out_newData must hold at least newDataSize bytes;
 * exactly newDataSize are written. oldData must have exactly oldDataSize
 * bytes. listener and its onDiffInfo are required; coversListener may be
 * null, else its onStepCovers is required; threadNum is ignored. A header
 * whose stored body does not lie within singleCompressedDiff fails before
 * onDiffInfo is called. When a stream throws, the exception passes through
 * and onPatchFinish is not called. Callers may use either name. */
zmend_BOOL _patch_single_stream_mt(sspatch_TListener* listener, const zmend_TStreamOutput* out_newData,
                                   const zmend_TStreamInput* oldData, const zmend_TStreamInput* singleCompressedDiff,
                                   zmend_StreamPos_t diffInfo_pos, sspatch_TCoversListener* coversListener,
                                   size_t threadNum);
#define patch_single_stream _patch_single_stream_mt

/* For a caller that read the header itself and owns the temp cache: applies
 * the body that is stored from diffData_pos (the absolute position of its
 * first byte) in singleCompressedDiff. decompressPlugin is used only when
 * compressedSize is not 0, and false is returned when it is then null. The
 * temp cache must hold at least stepMemSize + sspatch_kMinTempCacheExtra
 * bytes. out_newData must have exactly the new data's size; old and new
 * sizes are not checked against a header; threadNum is ignored. */
zmend_BOOL _patch_single_compressed_diff_mt(const zmend_TStreamOutput* out_newData,
                                            const zmend_TStreamInput* oldData,
                                            const zmend_TStreamInput* singleCompressedDiff,
                                            zmend_StreamPos_t diffData_pos, zmend_StreamPos_t uncompressedSize,
                                            zmend_StreamPos_t compressedSize, zmend_TDecompress* decompressPlugin,
                                            zmend_StreamPos_t coverCount, size_t stepMemSize,
                                            unsigned char* temp_cache, unsigned char* temp_cacheEnd,
                                            sspatch_TCoversListener* coversListener, size_t threadNum);

/* Applies an uncompressed body occupying [diffData_pos, diffData_posEnd) of
 * uncompressedDiffData (diffData_posEnd must not exceed its size).
 * out_newData must have exactly the new data's size. The temp cache must
 * hold stepMemSize + (isOutCache ? 3 : 2) * 4096 bytes; isOutCache buffers
 * the writes to out_newData. */
zmend_BOOL patch_single_stream_diff(const zmend_TStreamOutput* out_newData, const zmend_TStreamInput* oldData,
                                    const zmend_TStreamInput* uncompressedDiffData, zmend_StreamPos_t diffData_pos,
                                    zmend_StreamPos_t diffData_posEnd, zmend_StreamPos_t coverCount,
                                    size_t stepMemSize, unsigned char* temp_cache, unsigned char* temp_cacheEnd,
                                    sspatch_TCoversListener* coversListener, zmend_BOOL isOutCache);

/* The decompressed view of a compressed body. Its read ignores the position
 * it is given and returns the next decompressed bytes, so it must be read in
 * order from 0. base comes first. */
typedef struct TUncompressedStream {
    zmend_TStreamInput base;
    zmend_TDecompress* decompressPlugin;
    zmend_TDecompressHandle _decompressHandle; /* null when closed */
} TUncompressedStream;

/* Opens decompressPlugin (non-null) on [code_begin, code_end) of
 * compressedStream and makes self a stream of uncompressedSize bytes. self
 * must be closed (_decompressHandle null: zero it before the first use).
 * False leaves self closed; after true, release it with
 * close_compressed_stream_as_uncompressed. */
zmend_BOOL compressed_stream_as_uncompressed(TUncompressedStream* self, zmend_StreamPos_t uncompressedSize,
                                             zmend_TDecompress* decompressPlugin,
                                             const zmend_TStreamInput* compressedStream,
                                             zmend_StreamPos_t code_begin, zmend_StreamPos_t code_end);
/* Closes the handle if one is open and returns the plug-in's result; self may be null. */
zmend_BOOL close_compressed_stream_as_uncompressed(TUncompressedStream* self);

/* A diff source that only goes forward, seen as a random-access stream
 * starting at position 0: a read at the furthest position continues the
 * source; a read behind it is served only from the bytes of the latest reads
 * of at most 4096 bytes each (a longer read keeps none); anything else
 * fails, and after a failed read the stream is not to be used again. base
 * comes first. */
#define TDiffToSingleStream_kLookBehindSize 4096
typedef struct TDiffToSingleStream {
    zmend_TStreamInput base;
    const zmend_TStreamInput* diffStream;
    zmend_StreamPos_t nextReadPos;
    size_t cacheBegin; /* buffer[cacheBegin, end) are the bytes just before nextReadPos */
    unsigned char buffer[TDiffToSingleStream_kLookBehindSize];
} TDiffToSingleStream;

void TDiffToSingleStream_init(TDiffToSingleStream* self, const zmend_TStreamInput* diffStream);

/* Covers handed to a patcher one by one, as absolute covers. read_cover is
 * false when no cover is left or the next one is malformed; is_finish is
 * true when the source was used up exactly; close is false when the
 * decompressor behind the covers reported an error. */
typedef struct zmend_TCovers {
    zmend_StreamPos_t (*leave_cover_count)(const struct zmend_TCovers* covers);
    zmend_BOOL (*read_cover)(struct zmend_TCovers* covers, zmend_TCover* out_cover);
    zmend_BOOL (*is_finish)(const struct zmend_TCovers* covers);
    zmend_BOOL (*close)(struct zmend_TCovers* covers);
} zmend_TCovers;


/* ---- Compressed diffs ("ZELTA13") ----
 * Four sections (covers, byte RLE control, byte RLE code, uncovered new
 * bytes), each stored plain or compressed on its own, read side by side. */

#define zmend_kCompressedDiffMagic "ZELTA13"

typedef struct zmend_compressedDiffInfo {
    zmend_StreamPos_t newDataSize;
    zmend_StreamPos_t oldDataSize;
    int32_t compressedCount; /* sections stored compressed, 0 to 4 */
    char compressType[zmend_kMaxCompressTypeLength + 1]; /* "" when written without a compressor */
} zmend_compressedDiffInfo;

/* Reads the header of the compressed diff at position 0 of compressedDiff.
 * False when it is not a valid header, or when its sections are larger
 * than newDataSize new bytes can need (more covers than new bytes + 1, 3 to
 * 33 bytes per cover, at most 11 control bytes, one code byte and one new
 * byte per new byte); the sizes are checked against the streams by the
 * patchers. */
zmend_BOOL getCompressedDiffInfo(zmend_compressedDiffInfo* out_diffInfo, const zmend_TStreamInput* compressedDiff);

/* Applies a compressed diff, writing the new data in order. oldData must have
 * exactly oldDataSize bytes and out_newData exactly newDataSize.
 * decompressPlugin may be null when no section is compressed. Works in 6 *
 * zmend_kStreamCacheSize bytes on the stack; the only heap memory is what the decompressor
 * takes for each compressed section it opens. */
zmend_BOOL patch_decompress(const zmend_TStreamOutput* out_newData, const zmend_TStreamInput* oldData,
                            const zmend_TStreamInput* compressedDiff, zmend_TDecompress* decompressPlugin);

/* The same within the caller's block [temp_cache, temp_cacheEnd): old data
 * that fits (with 6 * zmend_kStreamCacheSize bytes and a 40-byte stream
 * record to spare) is loaded whole; larger old
 * data is read through a cache of the short covers' old bytes when the block
 * holds max(3 MiB, old size / 16) + 768 KiB; else it is read by position.
 * Whatever is not used for caching must leave at least 6 x 264 bytes. Like
 * patch_decompress it reads the diff at four places at once (so the diff
 * must be random access), needs a plug-in whose canOpen accepts the
 * header's compressor when a section is compressed, and fails unless the
 * diff ends exactly where its last section ends. */
zmend_BOOL patch_decompress_with_cache(const zmend_TStreamOutput* out_newData, const zmend_TStreamInput* oldData,
                                       const zmend_TStreamInput* compressedDiff, zmend_TDecompress* decompressPlugin,
                                       unsigned char* temp_cache, unsigned char* temp_cacheEnd);

/* ---- Window diffs ---- */

/* A window diff ("ZELTAW26") produces the new data window by window: each
 * window loads one stretch of old data (its old window) into a buffer and
 * applies a single compressed diff body whose covers refer only to that
 * stretch. Descriptions of the old windows come in batches ahead of the
 * windows. Optional checksums of the old data, the new data and the diff
 * come from a checksum plug-in named in the header. */
#define zmend_kWindowDiffMagic "ZELTAW26"
#define zmend_kWindowDiffMagicSize 8
/* Magic and the 16-bit head length. */
#define zmend_kWindowDiffHeadPrefixSize 10
/* The header after its prefix is at most this long. */
#define zmend_kWindowDiffMaxHeadRest 263
#define zmend_kMaxChecksumTypeLength 263
/* Descriptions per batch: a power of two from 2 to this. */
#define zmend_kWindowDiffMaxMetaBatchSize 64
/* A window patcher needs at least windowOldBufSize + stepMemSize + this many
 * bytes of temp cache. */
#define zmend_kWindowPatchMinTempCacheExtra (3 * zmend_kStreamCacheSize)

/* The header of a window diff. Positions are offsets from its first byte. */
typedef struct zmend_windowDiffInfo {
    zmend_StreamPos_t newDataSize;
    zmend_StreamPos_t oldDataSize;
    zmend_StreamPos_t coverCount;          /* covers of all windows */
    zmend_StreamPos_t windowCount;
    zmend_StreamPos_t metaBatchSize;       /* window descriptions per batch */
    zmend_StreamPos_t stepMemSize;         /* largest step of any window */
    zmend_StreamPos_t maxWindowCoverCount; /* most covers of one window */
    zmend_StreamPos_t windowOldBufSize;    /* longest old window */
    zmend_StreamPos_t checksumByteSize;    /* size of one stored checksum; 0: none */
    zmend_StreamPos_t extraSize;           /* body bytes before the first window, skipped */
    zmend_StreamPos_t uncompressedSize;    /* body size before compression */
    zmend_StreamPos_t compressedSize;      /* body size as stored; 0: stored uncompressed */
    zmend_StreamPos_t intsEndPos;          /* first byte after the header's integers */
    zmend_StreamPos_t checksumsPos;        /* the stored checksums: old, new, diff */
    zmend_StreamPos_t headSize;            /* the body starts here */
    zmend_StreamPos_t sizesPos;            /* first byte after compressedSize */
    char compressType[zmend_kMaxCompressTypeLength + 1];
    char checksumType[zmend_kMaxChecksumTypeLength + 1]; /* "" without checksums */
} zmend_windowDiffInfo;

/* Reads the header of the window diff at diffInfo_pos of windowDiff. False
 * when it is not a valid header; out_diffInfo must then not be used. */
zmend_BOOL getWindowDiffInfo(zmend_windowDiffInfo* out_diffInfo, const zmend_TStreamInput* windowDiff,
                             zmend_StreamPos_t diffInfo_pos);
/* The same into the caller's buffer of *headBufSize bytes, which then keeps
 * the raw header (its stored checksums included); on success *headBufSize
 * becomes headSize. False when the buffer is smaller than the header;
 * zmend_kWindowDiffHeadPrefixSize + zmend_kWindowDiffMaxHeadRest bytes
 * always suffice. */
zmend_BOOL _getWindowDiffInfo(zmend_windowDiffInfo* out_diffInfo, const zmend_TStreamInput* windowDiff,
                              zmend_StreamPos_t diffInfo_pos, unsigned char* headBuf, size_t* headBufSize);

/* Results of patch_window_diff. */
#define zmend_kWindowPatchOk 0
#define zmend_kWindowPatchHeadError 1
#define zmend_kWindowPatchOutSizeError 2
#define zmend_kWindowPatchOldSizeError 3     /* the patch failed and the old data has the wrong size */
#define zmend_kWindowPatchDiffInfoRefused 4
#define zmend_kWindowPatchTempCacheError 5
#define zmend_kWindowPatchError 7            /* the patch failed, or reading the diff for its checksum */
#define zmend_kWindowPatchChecksumPluginError 8
#define zmend_kWindowPatchChecksumOpenError 9
#define zmend_kWindowPatchOldChecksumError 10
#define zmend_kWindowPatchNewChecksumError 11  /* also a patch that stopped early while new data is checked */
#define zmend_kWindowPatchDiffChecksumError 12

/* Supplied by the caller of patch_window_diff. */
typedef struct wpatch_TListener {
    void* import; /* the caller's context */
    /* Called once the header is read. Set *out_decompressPlugin (needed when
     * the body is compressed) and the temp cache [*out_temp_cache,
     * *out_temp_cacheEnd) of at least windowOldBufSize + stepMemSize +
     * zmend_kWindowPatchMinTempCacheExtra bytes. To check the stored
     * checksums, set *out_checksumPlugin and the flags: *inout_isCheckNew
     * comes preset to whether the diff has checksums, the other two to false.
     * The old-data and diff checksums are looked at only when the new data's
     * does not match, to tell which input is wrong. Return false to stop the
     * patch. */
    zmend_BOOL (*onDiffInfo)(struct wpatch_TListener* listener, const zmend_windowDiffInfo* info,
                             zmend_TDecompress** out_decompressPlugin, zmend_TChecksum** out_checksumPlugin,
                             zmend_BOOL* inout_isCheckNew, zmend_BOOL* out_isCheckOld, zmend_BOOL* out_isCheckDiff,
                             unsigned char** out_temp_cache, unsigned char** out_temp_cacheEnd);
    /* Optional. Called at the end of every patch whose onDiffInfo succeeded,
     * with the block it gave, so that it can be released. */
    void (*onPatchFinish)(struct wpatch_TListener* listener, unsigned char* temp_cache,
                          unsigned char* temp_cacheEnd);
} wpatch_TListener;

/* Applies the window diff at diffInfo_pos of windowDiff to oldData, writing
 * the new data to out_newData in order (it must hold at least newDataSize
 * bytes). Reads the diff strictly forward and the old data window by window,
 * each old byte at most once per window. Returns a zmend_kWindowPatch...
 * status; with checksums checked, a matching new data checksum is success
 * whatever else went wrong. */
int patch_window_diff(wpatch_TListener* listener, const zmend_TStreamOutput* out_newData,
                      const zmend_TStreamInput* oldData, const zmend_TStreamInput* windowDiff,
                      zmend_StreamPos_t diffInfo_pos);

/* The patch proper, for a caller that read the header and owns the temp
 * cache: applies the body stored from body_pos of windowDiff. out_newData
 * must hold at least newDataSize bytes. checksumPlugin and
 * checksumHandle_old are both null or both set; each old window is then
 * appended to the handle as it is loaded. */
zmend_BOOL _patch_window_diff(const zmend_TStreamOutput* out_newData, const zmend_TStreamInput* oldData,
                              const zmend_TStreamInput* windowDiff, zmend_StreamPos_t body_pos,
                              const zmend_windowDiffInfo* diffInfo, zmend_TDecompress* decompressPlugin,
                              zmend_TChecksum* checksumPlugin, zmend_TChecksumHandle checksumHandle_old,
                              unsigned char* temp_cache, unsigned char* temp_cacheEnd);

/* How much of memSize a caller may give to caching old windows of about base
 * bytes, after reserving reserveA and reserveB, at most limit; 0 for none. */
size_t _patch_is_can_cache_window_old_canUsedSize(size_t base, size_t reserveA, size_t reserveB, size_t memSize,
                                                  size_t limit);

#ifdef __cplusplus
}
#endif

#endif /* ZELTAMEND_PATCH_H */
