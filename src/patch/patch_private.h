/* patch_private.h: the pieces the patchers are built from: buffered stream
 * readers and writers over a caller's memory, the byte additions, the RLE-0
 * decoder, the old data cover cache, the single-stream step loop and the
 * window patcher's checksum streams and old window loading. None of them
 * allocates. */
#ifndef ZELTAMEND_PATCH_PRIVATE_H
#define ZELTAMEND_PATCH_PRIVATE_H

#include "patch/patch.h"

#ifdef __cplusplus
extern "C" {
#endif

/* a + b into *out_sum; false when it wraps. */
static inline zmend_BOOL _zmend_addNoWrap(zmend_StreamPos_t a, zmend_StreamPos_t b, zmend_StreamPos_t* out_sum) {
    if (a > zmend_kMaxStreamPos - b) return 0;
    *out_sum = a + b;
    return 1;
}

/* a + b and n * k, or the largest position when they wrap. */
static inline zmend_StreamPos_t _zmend_addSat(zmend_StreamPos_t a, zmend_StreamPos_t b) {
    return (a > zmend_kMaxStreamPos - b) ? zmend_kMaxStreamPos : a + b;
}
static inline zmend_StreamPos_t _zmend_mulSat(zmend_StreamPos_t n, zmend_StreamPos_t k) {
    return (k != 0 && n > zmend_kMaxStreamPos / k) ? zmend_kMaxStreamPos : n * k;
}

/* a <= b + c, with b + c taken without wrap-around. */
static inline zmend_BOOL _zmend_isNotAbove(zmend_StreamPos_t a, zmend_StreamPos_t b, zmend_StreamPos_t c) {
    return (b > zmend_kMaxStreamPos - c) || (a <= b + c);
}

/* ---- What a body of steps can hold ----
 * No writer emits a step without covers, and a cover of length 0 only ends
 * a body; so every step but the last produces new bytes, and a body's bytes
 * are bounded by what it produces. */

/* A step's two lengths and a coded cover, as packed integers. */
#define sspatch_kMaxStepHeadSize (2 * zmend_kMaxPackedUIntBytes)
#define sspatch_kMaxCoverCodeSize (3 * zmend_kMaxPackedUIntBytes)
/* The RLE-0 code of L covered bytes needs at most 2 L bytes for its runs,
 * plus a leading empty zero run, a last zero run reaching past the step's
 * covers and a few bytes left over: a step holds at most 2 L + this. */
#define sspatch_kMaxStepCodeSlack 16

/* The sizes a header declares for a body of steps. */
typedef struct TStepsBodySizes {
    const char* compressType;
    zmend_StreamPos_t newDataSize;
    zmend_StreamPos_t oldDataSize;
    zmend_StreamPos_t coverCount;
    zmend_StreamPos_t stepMemSize;
    zmend_StreamPos_t uncompressedSize;
    zmend_StreamPos_t compressedSize; /* 0: stored plain */
    zmend_StreamPos_t bodyCount;      /* bodies of steps, each may end with a cover of length 0 */
    zmend_StreamPos_t otherSize;      /* the most body bytes outside the steps */
} TStepsBodySizes;

/* False when no writer could have declared these sizes: more new data than
 * the covers (each at most the old data long) and the body's bytes can make,
 * more covers than new bytes allow, a step larger than the body, a body larger than its steps
 * can be (or than its LZMA2 section can decode to), a compressed body larger
 * than its plain form, or a step of more than newDataSize + 4 MiB. */
zmend_BOOL _sspatch_isStepsBodySound(const TStepsBodySizes* sizes);

/* dst[i] += src[i] (mod 256) for i < len. */
void _zmend_addBytes(unsigned char* dst, const unsigned char* src, size_t len);

/* Buffered reader over [streamPos, streamPos_end) of srcStream. The unread
 * buffered bytes are [cacheBegin, cacheEnd), right-aligned in cacheBuf. */
typedef struct TStreamCacheClip {
    zmend_StreamPos_t streamPos;     /* first byte not yet loaded */
    zmend_StreamPos_t streamPos_end; /* end of the readable range */
    const zmend_TStreamInput* srcStream;
    unsigned char* cacheBuf;
    size_t cacheBegin;
    size_t cacheEnd; /* the buffer's size */
} TStreamCacheClip;

/* streamPos <= streamPos_end <= srcStream->streamSize is required. */
void _TStreamCacheClip_init(TStreamCacheClip* clip, const zmend_TStreamInput* srcStream,
                            zmend_StreamPos_t streamPos, zmend_StreamPos_t streamPos_end,
                            unsigned char* cacheBuf, size_t cacheSize);

static inline size_t _TStreamCacheClip_cachedSize(const TStreamCacheClip* clip) {
    return clip->cacheEnd - clip->cacheBegin;
}
static inline zmend_StreamPos_t _TStreamCacheClip_leaveSize(const TStreamCacheClip* clip) {
    return (clip->streamPos_end - clip->streamPos) + (clip->cacheEnd - clip->cacheBegin);
}
static inline zmend_BOOL _TStreamCacheClip_isFinish(const TStreamCacheClip* clip) {
    return _TStreamCacheClip_leaveSize(clip) == 0;
}

/* Loads as much as fits in front of the unread bytes; true when nothing was left to load. */
zmend_BOOL _TStreamCacheClip_updateCache(TStreamCacheClip* clip);
/* The next readSize buffered bytes (refilling once if needed), not consumed;
 * null when they are not there. readSize must not exceed the buffer. */
const unsigned char* _TStreamCacheClip_accessData(TStreamCacheClip* clip, size_t readSize);
static inline void _TStreamCacheClip_skipCachedData(TStreamCacheClip* clip, size_t len) {
    clip->cacheBegin += len;
}
/* Reads a string ending with endTag within the next maxLen bytes into
 * out_str (which gets its NUL; needs maxLen bytes) and consumes the tag. */
zmend_BOOL _TStreamCacheClip_readStr_end(TStreamCacheClip* clip, unsigned char endTag, char* out_str, size_t maxLen);
zmend_BOOL _TStreamCacheClip_skipData(TStreamCacheClip* clip, zmend_StreamPos_t skipLen);
/* One packed integer with kTagBit tag bits; the tag bits are dropped. */
zmend_BOOL _TStreamCacheClip_unpackUIntWithTag(TStreamCacheClip* clip, zmend_StreamPos_t* out_value, int kTagBit);
#define _TStreamCacheClip_unpackUInt(clip, out_value) _TStreamCacheClip_unpackUIntWithTag(clip, out_value, 0)
zmend_BOOL _TStreamCacheClip_readDataTo(TStreamCacheClip* clip, unsigned char* dst, unsigned char* dstEnd);
/* Adds the next len bytes onto dst; len must not exceed the buffer size. */
zmend_BOOL _TStreamCacheClip_addDataTo(TStreamCacheClip* clip, unsigned char* dst, size_t len);

/* Buffered writer onto dstStream from writeToPos; no buffer when cacheBuf is
 * null. Writes beyond dstStream->streamSize fail. */
typedef struct TOutStreamCache {
    zmend_StreamPos_t writeToPos; /* first byte not yet written to dstStream */
    const zmend_TStreamOutput* dstStream;
    unsigned char* cacheBuf;
    size_t cacheCur; /* bytes held, not yet written */
    size_t cacheEnd; /* the buffer's size */
} TOutStreamCache;

void _TOutStreamCache_init(TOutStreamCache* out, const zmend_TStreamOutput* dstStream, zmend_StreamPos_t writeToPos,
                           unsigned char* cacheBuf, size_t cacheSize);
static inline zmend_StreamPos_t _TOutStreamCache_writedSize(const TOutStreamCache* out) {
    return out->writeToPos + out->cacheCur;
}
zmend_BOOL _TOutStreamCache_flush(TOutStreamCache* out);
zmend_BOOL _TOutStreamCache_write(TOutStreamCache* out, const unsigned char* data, size_t len);
/* These three need a buffer. */
zmend_BOOL _TOutStreamCache_fill(TOutStreamCache* out, unsigned char byte, zmend_StreamPos_t len);
zmend_BOOL _TOutStreamCache_copyFromStream(TOutStreamCache* out, const zmend_TStreamInput* src,
                                           zmend_StreamPos_t srcPos, zmend_StreamPos_t len);
/* Repeats the output from aheadLength bytes back (an overlapping copy repeats
 * the last aheadLength bytes); dstStream must be able to read back. */
zmend_BOOL _TOutStreamCache_copyFromSelf(TOutStreamCache* out, zmend_StreamPos_t aheadLength, zmend_StreamPos_t len);
zmend_BOOL _TOutStreamCache_copyFromClip(TOutStreamCache* out, TStreamCacheClip* clip, zmend_StreamPos_t len);

/* RLE-0 difference code of one step: zero runs and raw runs alternate,
 * starting with a zero run. */
typedef struct TRle0Decoder {
    const unsigned char* code;
    const unsigned char* codeEnd;
    zmend_StreamPos_t zeroLeft; /* bytes left in the current zero run */
    zmend_StreamPos_t rawLeft;  /* difference bytes left in the current raw run */
    zmend_BOOL isZeroNext;      /* the next run length read is a zero run's */
} TRle0Decoder;

void _rle0_decoder_reset(TRle0Decoder* decoder, const unsigned char* code, const unsigned char* codeEnd);
/* Applies the next len difference bytes onto data. */
zmend_BOOL _rle0_decoder_add(TRle0Decoder* decoder, unsigned char* data, size_t len);

/* ---- Old data cover cache ---- */

#define _kMemForReadOldSize ((size_t)1 << 17)
#define _kMaxCachedLen_min ((size_t)1 << 15)
#define _kMaxCachedLen_max ((size_t)1 << 20)
#define _kStepCacheMinMemSize (2 * _kMemForReadOldSize)
/* Room for a memory stream record at the first 8-aligned address of a block. */
#define _kMemStreamRoom 40
/* A step cache is set up only with this much beyond the step and the
 * caller's stream caches: a base share for the covers' bytes and two read
 * buffers. Above five times the sharing unit, a part of the surplus that
 * grows with it is left to the stream caches. */
#define _kStepCacheBaseSize ((size_t)3 << 20)
#define _kStepCacheMinSurplus (_kStepCacheBaseSize + 2 * _kMemForReadOldSize)
#define _kStepCacheShareUnit(minCacheSize) (((minCacheSize) + _kStepCacheBaseSize + 3 * _kMemForReadOldSize) / 4)

/* Covers in memory, in new-position order; an item is four fields (old
 * position, new position, length, cache position), 32-bit each when is32. */
typedef struct TArrayCovers {
    zmend_TCovers ICovers;
    void* covers;
    zmend_StreamPos_t coverCount;
    zmend_StreamPos_t cur_index;
    zmend_BOOL is32;
} TArrayCovers;

static inline size_t TArrayCovers_itemSize(const TArrayCovers* self) {
    return self->is32 ? 4 * sizeof(uint32_t) : 4 * sizeof(uint64_t);
}
/* Sets up the four operations over items at covers (none yet). */
void TArrayCovers_init(TArrayCovers* self, void* covers, zmend_BOOL is32);
/* Appends a cover without checking room; its fields must fit when is32. */
void TArrayCovers_push(TArrayCovers* self, const zmend_TCover* cover);
void TArrayCovers_get(const TArrayCovers* self, zmend_StreamPos_t index, zmend_TCover* out_cover);

typedef zmend_BOOL (*cache_old_refill)(void* refillContext);

/* Serves the old ranges of the covers of arrayCovers, in their order, as a
 * stream: short covers from cached bytes, long ones from oldStream. */
typedef struct cache_old {
    TArrayCovers arrayCovers;
    zmend_BOOL isCached;  /* the current cover comes from caches */
    size_t maxCachedLen;  /* covers up to this length are cached */
    zmend_StreamPos_t readPos;
    zmend_StreamPos_t readEnd;
    const unsigned char* caches; /* cached bytes still to hand out */
    const unsigned char* cachesEnd;
    const zmend_TStreamInput* oldStream;
    void* refillContext; /* asked for more covers when the array is used up; may be null */
    cache_old_refill refill;
} cache_old;

/* The read of a cache's stream (its streamContext is the cache_old record). */
zmend_BOOL _cache_old_StreamInput_read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                                       unsigned char* out_data, unsigned char* out_data_end);
/* The largest length L such that all covers of length <= L fit in memSize. */
size_t _cache_old_getMaxCachedLen(TArrayCovers* arrayCovers, size_t memSize);
/* Loads the covers of length <= maxCachedLen (cache positions set, within
 * [caches, cachesEnd)) from oldStream, reading ascending from minOldPos up to
 * maxOldEnd through a buffer in [cachesEnd, memEnd). */
zmend_BOOL _cache_old_load(const zmend_TStreamInput* oldStream, zmend_StreamPos_t minOldPos,
                           zmend_StreamPos_t maxOldEnd, cache_old* self, size_t maxCachedLen,
                           zmend_StreamPos_t sumCacheLen, unsigned char* caches, unsigned char* cachesEnd,
                           unsigned char* memEnd);

/* The cache of the single-stream patcher: before each step it caches that
 * step's covers, in batches when they do not fit at once. */
typedef struct TPatchStepCacheOld {
    cache_old cache;
    zmend_TStreamInput stream; /* what the patcher reads old data from */
    sspatch_TCovers covers;    /* over the current step's cover bytes */
    zmend_BOOL isHaveACover;   /* covers.cover was decoded but not yet stored */
    zmend_StreamPos_t sumCacheLen;
    unsigned char* memEnd;
} TPatchStepCacheOld;

zmend_BOOL _step_cache_old_addCover(TPatchStepCacheOld* self, const zmend_TCover* cover);
zmend_BOOL _patch_step_cache_old_update(TPatchStepCacheOld* self);
zmend_BOOL _patch_step_cache_old_onStepCovers(TPatchStepCacheOld* self, const unsigned char* covers,
                                              const unsigned char* coversEnd);
/* How much of memSize to give to a step cache; 0 for none. */
size_t _patch_step_cache_old_canUsedSize(size_t stepMemSize, size_t minCacheSize, size_t memSize);
/* self is the 8-aligned start of a region of memSize (>= _kStepCacheMinMemSize) bytes. */
void _patch_step_cache_old_init(TPatchStepCacheOld* self, const zmend_TStreamInput* oldStream,
                                zmend_StreamPos_t newDataSize, size_t memSize);
/* Sets up a step cache at the start of [*pTemp_cache, *pTemp_cacheEnd) when
 * it is worth it: *pOldStream becomes its stream and *pTemp_cache moves past it. */
zmend_BOOL _patch_step_cache_old(const zmend_TStreamInput** pOldStream, zmend_StreamPos_t newDataSize,
                                 size_t stepMemSize, size_t minCacheSize, unsigned char** pTemp_cache,
                                 unsigned char** pTemp_cacheEnd);
/* One cache over a complete cover array, in [mem, *pMemLimit), with the
 * loader's buffer allowed up to temp_cacheEnd. On success *pOldStream is the
 * cache's stream and *pMemLimit the end of the memory used. False without a
 * read error means no cache was worth building. */
zmend_BOOL _cache_old_byCovers(const zmend_TStreamInput** pOldStream, const zmend_TStreamInput* oldStream,
                               TArrayCovers* arrayCovers, zmend_BOOL* out_isReadError, unsigned char* mem,
                               unsigned char** pMemLimit, unsigned char* temp_cacheEnd);

static inline unsigned char* _zmend_align8(unsigned char* p) {
    return p + ((8 - ((uintptr_t)p & 7)) & 7);
}

/* ---- Compressed diffs ---- */

/* The full header of a compressed diff; a compressed size of 0 means the
 * section is stored plain. Positions are offsets in the diff. */
typedef struct TDiffzHead {
    zmend_StreamPos_t coverCount;
    zmend_StreamPos_t coverBufSize;
    zmend_StreamPos_t compressedCoverBufSize;
    zmend_StreamPos_t rleCtrlBufSize;
    zmend_StreamPos_t compressedRleCtrlBufSize;
    zmend_StreamPos_t rleCodeBufSize;
    zmend_StreamPos_t compressedRleCodeBufSize;
    zmend_StreamPos_t newDataDiffSize;
    zmend_StreamPos_t compressedNewDataDiffSize;
    zmend_StreamPos_t typesEndPos;        /* after the compress type's NUL */
    zmend_StreamPos_t compressedSizesPos; /* after coverCount */
    zmend_StreamPos_t headEndPos;         /* where the covers section starts */
    zmend_StreamPos_t coverEndPos;        /* where the control section starts (may wrap for bad input) */
} TDiffzHead;

zmend_BOOL read_diffz_head(zmend_compressedDiffInfo* out_diffInfo, TDiffzHead* out_head,
                           const zmend_TStreamInput* compressedDiff);

/* Decoder of the two-buffer byte RLE: control items (packed, 2 tag bits:
 * 0x00 run, 0xFF run, run of one code byte, literal code bytes; count =
 * value + 1) and the code bytes they take. */
typedef struct TBytesRleDecoder {
    zmend_StreamPos_t memCopyLength; /* literal bytes still to take from the code reader */
    zmend_StreamPos_t memSetLength;  /* bytes left in the current run */
    unsigned char memSetValue;
    TStreamCacheClip ctrlClip;
    TStreamCacheClip rleCodeClip;
} TBytesRleDecoder;

/* The readers must be set up by the caller; this clears the pending state. */
static inline void _bytesRle_decoder_reset(TBytesRleDecoder* decoder) {
    decoder->memCopyLength = 0;
    decoder->memSetLength = 0;
    decoder->memSetValue = 0;
}
/* Takes the next n difference bytes and adds them onto dst[0..n), or drops
 * them when dst is null. */
zmend_BOOL _bytesRle_decoder_add(TBytesRleDecoder* decoder, unsigned char* dst, zmend_StreamPos_t n);
/* Nothing pending and both readers used up. */
static inline zmend_BOOL _bytesRle_decoder_isFinish(const TBytesRleDecoder* decoder) {
    return (decoder->memCopyLength == 0) && (decoder->memSetLength == 0) &&
           _TStreamCacheClip_isFinish(&decoder->ctrlClip) && _TStreamCacheClip_isFinish(&decoder->rleCodeClip);
}

/* Covers decoded from a covers section, as absolute covers. Finished when
 * the reader is used up. */
typedef struct TSectionCovers {
    zmend_TCovers ICovers;
    TStreamCacheClip* clip;
    zmend_StreamPos_t coverCountLeft;
    sspatch_TCovers cursor; /* over the buffered bytes of the next cover */
} TSectionCovers;

void _TSectionCovers_init(TSectionCovers* self, TStreamCacheClip* clip, zmend_StreamPos_t coverCount);

/* Sets up clip over the section of dataSize bytes (stored in compressedSize
 * bytes when that is not 0, through a handle opened into decompressSlot,
 * which must be closed) that starts at *pPos of diff, and moves *pPos past
 * it. False when the section does not lie within the diff or the handle
 * cannot be opened. With a null clip it only moves *pPos. */
zmend_BOOL getStreamClip(TStreamCacheClip* clip, TUncompressedStream* decompressSlot, zmend_StreamPos_t dataSize,
                         zmend_StreamPos_t compressedSize, const zmend_TStreamInput* diff, zmend_StreamPos_t* pPos,
                         zmend_TDecompress* decompressPlugin, unsigned char* cacheBuf, size_t cacheSize);

/* The cover loop: all covers of covers, the gaps from newDataClip, the
 * covered bytes from oldData plus the decoder's differences, through
 * decodeBuf. True only when every source is used up exactly and outCache
 * received exactly its stream's size. */
zmend_BOOL patchByClip(TOutStreamCache* outCache, const zmend_TStreamInput* oldData, zmend_TCovers* covers,
                       TStreamCacheClip* newDataClip, TBytesRleDecoder* rleDecoder, unsigned char* decodeBuf,
                       size_t decodeBufSize);

/* The patch proper. coverList, when given, replaces the covers section as
 * the covers source (the section is skipped); the block is cut into 5
 * buffers then, else 6, each at least 264 bytes. */
zmend_BOOL _patch_decompress_cache(const zmend_TStreamOutput* out_newData, const zmend_TStreamInput* oldData,
                                   const zmend_TStreamInput* compressedDiff, zmend_TDecompress* decompressPlugin,
                                   zmend_TCovers* coverList, unsigned char* temp_cache, unsigned char* temp_cacheEnd);

/* The block share that caching leaves for each stream buffer, and the
 * number of those buffers the compressed patcher needs. */
static const size_t kBestACacheSize = 65536;
static const size_t kCacheCount = 6;

/* Loads the whole old data into the end of the block when it fits with
 * minCacheSize + _kMemStreamRoom bytes to spare: *pOldData becomes a memory stream and
 * the block shrinks to what is left. False when it does not fit or the read
 * fails (then *out_isReadError is set). */
zmend_BOOL _patch_cache_all_old(const zmend_TStreamInput** pOldData, size_t minCacheSize, unsigned char** pTemp_cache,
                                unsigned char** pTemp_cacheEnd, zmend_BOOL* out_isReadError);

/* Prepares the block for patching a compressed diff: old data loaded whole,
 * or the covers loaded into an array and the short covers' old bytes
 * cached, or (when the covers do not fit) an open cover list. *out_coverList
 * is the covers source to use (null: the diff's own section); a source left
 * open must be closed by the caller. A read error (or covers that cannot be
 * valid) sets *out_isReadError. */
zmend_BOOL _patch_cache(zmend_TCovers** out_coverList, const zmend_TStreamInput** pOldData,
                        zmend_StreamPos_t newDataSize, const zmend_TStreamInput* diff,
                        zmend_TDecompress* decompressPlugin, size_t cacheCount, unsigned char** pTemp_cache,
                        unsigned char** pTemp_cacheEnd, zmend_BOOL* out_isReadError);

/* An open list over a compressed diff's covers section: the record and a
 * 64 KiB reader. */
static const size_t _kCoverListMemSize = 65536 + 256;

/* ---- The step loop ---- */

/* Applies coverCount covers of single compressed diff steps read from
 * diffClip, writing new data to out: old bytes are read from oldData through
 * decodeBuf, each step is held in stepMem. stepCache and coversListener may
 * be null. The running cover ends start at 0. */
zmend_BOOL _patch_single_stream_loop(TOutStreamCache* out, const zmend_TStreamInput* oldData,
                                     TStreamCacheClip* diffClip, zmend_StreamPos_t coverCount,
                                     unsigned char* stepMem, size_t stepMemSize, TPatchStepCacheOld* stepCache,
                                     unsigned char* decodeBuf, size_t decodeBufSize,
                                     sspatch_TCoversListener* coversListener);

/* ---- Window diffs ---- */

/* Streams that pass every read (write) through to a real stream and, when it
 * succeeds, append the bytes to a checksum handle. nextPos is the position
 * after the last bytes passed; the window patcher reads and writes in order,
 * so the bytes appended are those of [start, nextPos). base comes first. */
typedef struct TChecksumInputStream {
    zmend_TStreamInput base;
    const zmend_TStreamInput* realIn;
    zmend_TChecksum* checksumPlugin;
    zmend_TChecksumHandle checksumHandle;
    zmend_StreamPos_t nextPos;
} TChecksumInputStream;
typedef struct TChecksumOutputStream {
    zmend_TStreamOutput base;
    const zmend_TStreamOutput* realOut;
    zmend_TChecksum* checksumPlugin;
    zmend_TChecksumHandle checksumHandle;
    zmend_StreamPos_t nextPos;
} TChecksumOutputStream;

/* nextPos starts at startPos, where the first read (write) is expected. */
void TChecksumInputStream_init(TChecksumInputStream* self, const zmend_TStreamInput* realIn,
                               zmend_TChecksum* checksumPlugin, zmend_TChecksumHandle checksumHandle,
                               zmend_StreamPos_t startPos);
void TChecksumOutputStream_init(TChecksumOutputStream* self, const zmend_TStreamOutput* realOut,
                                zmend_TChecksum* checksumPlugin, zmend_TChecksumHandle checksumHandle,
                                zmend_StreamPos_t startPos);

/* How an old window buffer that holds the previous old window [prevOldPos,
 * prevOldEnd) at its start turns into the current one [currOldPos,
 * currOldEnd): keepLen bytes move from keepFrom to headLen (memmove), the
 * first headLen bytes are read from currOldPos, and the bytes behind the
 * kept ones are read from currOldPos + headLen + keepLen to currOldEnd. */
typedef struct TWindowOverlap {
    size_t keepFrom;
    size_t keepLen;
    size_t headLen;
} TWindowOverlap;
void _compute_window_overlap(TWindowOverlap* out_overlap, zmend_StreamPos_t prevOldPos, zmend_StreamPos_t prevOldEnd,
                             zmend_StreamPos_t currOldPos, zmend_StreamPos_t currOldEnd);

#ifdef __cplusplus
}
#endif

#endif /* ZELTAMEND_PATCH_PRIVATE_H */
