// Window diffs: the header reader, the checksum streams, old window loading
// and the patcher.
#include <string.h>

#include "patch/patch_private.h"

extern "C" {

// Caps the whole header, prefix included, in both callers: _getWindowDiffInfo refuses a header
// that does not fit the buffer it is given.
static const size_t kHeadBufSize = 4096;
// The writer leaves no bytes before the first window; skipping more than
// this would cost work that produces nothing.
static const zmend_StreamPos_t kMaxExtraSize = 4096;
// A window's description and cover count, as packed integers.
static const zmend_StreamPos_t kMaxWindowHeadSize = 3 * zmend_kMaxPackedUIntBytes;

// Unpacks one integer at *p and advances it. The limit is the nearer of end and the longest legal
// encoding; comparing the remaining length first avoids forming a pointer beyond the buffer.
static zmend_BOOL _unpackAt(const unsigned char** p, const unsigned char* end, zmend_StreamPos_t* out_value) {
    const unsigned char* limit = ((size_t)(end - *p) < zmend_kMaxPackedUIntBytes) ? end : *p + zmend_kMaxPackedUIntBytes;
    return zmend_unpackUInt(p, limit, out_value);
}

// Copies the text before the first endTag within the next maxLen bytes into out_str and moves past the tag.
static zmend_BOOL _readStrAt(const unsigned char** p, const unsigned char* end, unsigned char endTag, char* out_str,
                             size_t maxLen) {
    // The tag itself must lie within maxLen bytes, which leaves room for the terminator. With
    // maxLen 4, "abc&" gives k = 3 and the zero goes to out_str[3], while "abcd&" is refused
    // because the tag is the fifth byte.
    const size_t m = ((size_t)(end - *p) < maxLen) ? (size_t)(end - *p) : maxLen;
    const unsigned char* tag = (const unsigned char*)memchr(*p, endTag, m);
    if (!tag) return 0;
    const size_t k = (size_t)(tag - *p);
    memcpy(out_str, *p, k);
    out_str[k] = '\0';
    *p = tag + 1;
    return 1;
}

// Reads the fixed prefix, then the rest whose length the prefix gives, then parses and
// cross-checks the fields. *headBufSize is the buffer's capacity on entry and the header's size on
// success. The positions stored in out_diffInfo count from the start of the header, not of the
// stream. On failure out_diffInfo may be partly filled and must not be used.
zmend_BOOL _getWindowDiffInfo(zmend_windowDiffInfo* out_diffInfo, const zmend_TStreamInput* windowDiff,
                              zmend_StreamPos_t diffInfo_pos, unsigned char* headBuf, size_t* headBufSize) {
    const size_t kPrefix = zmend_kWindowDiffHeadPrefixSize;
    const size_t bufSize = *headBufSize;
    if (bufSize < kPrefix) return 0;
    // Comparing by subtraction after the position test keeps diffInfo_pos + kPrefix from wrapping
    // for a huge position.
    if ((diffInfo_pos > windowDiff->streamSize) || (windowDiff->streamSize - diffInfo_pos < kPrefix)) return 0;
    if (!windowDiff->read(windowDiff, diffInfo_pos, headBuf, headBuf + kPrefix)) return 0;
    if (memcmp(headBuf, zmend_kWindowDiffMagic, zmend_kWindowDiffMagicSize) != 0) return 0;
    // The length of the rest is little-endian: bytes 0x34 0x01 give 0x134, or 308. It excludes the
    // prefix, so two bounds apply, the buffer's remaining room and the format's own maximum.
    const size_t L = (size_t)headBuf[8] | ((size_t)headBuf[9] << 8);
    if (bufSize - kPrefix < L) return 0;
    if ((L == 0) || (L > zmend_kWindowDiffMaxHeadRest)) return 0;
    if (windowDiff->streamSize - diffInfo_pos - kPrefix < L) return 0;
    if (!windowDiff->read(windowDiff, diffInfo_pos + kPrefix, headBuf + kPrefix, headBuf + kPrefix + L)) return 0;
    const size_t headSize = kPrefix + L;

    const unsigned char* p = headBuf + kPrefix;
    const unsigned char* end = headBuf + headSize;
    if (!_readStrAt(&p, end, '&', out_diffInfo->compressType, sizeof(out_diffInfo->compressType))) return 0;
    if (!_readStrAt(&p, end, '\0', out_diffInfo->checksumType, sizeof(out_diffInfo->checksumType))) return 0;
    zmend_windowDiffInfo* d = out_diffInfo;
    if (!_unpackAt(&p, end, &d->compressedSize)) return 0;
    // Marks the first byte after compressedSize, which is why that integer is unpacked apart from
    // the array below.
    d->sizesPos = (zmend_StreamPos_t)(p - headBuf);
    // The array order is the stored order of the integers, so a reordering here changes the format
    // that is read.
    zmend_StreamPos_t* const ints[] = {&d->uncompressedSize, &d->newDataSize,      &d->oldDataSize,
                                       &d->coverCount,       &d->windowCount,      &d->metaBatchSize,
                                       &d->stepMemSize,      &d->maxWindowCoverCount, &d->windowOldBufSize,
                                       &d->checksumByteSize, &d->extraSize};
    for (zmend_StreamPos_t* v : ints)
        if (!_unpackAt(&p, end, v)) return 0;
    d->intsEndPos = (zmend_StreamPos_t)(p - headBuf);
    d->headSize = headSize;
    // The three checksums fill the last bytes of the header. Dividing the room by 3 avoids an
    // overflowing product: with headSize 100 and intsEndPos 40 the room is 60, so a checksum may
    // take up to 20 bytes. One of 16 puts checksumsPos at 52, and bytes 40 to 51 are simply not
    // interpreted.
    const zmend_StreamPos_t checksumsRoom = headSize - d->intsEndPos;
    if ((d->checksumByteSize > checksumsRoom / 3)) return 0;
    d->checksumsPos = headSize - 3 * d->checksumByteSize;

    const zmend_StreamPos_t batch = d->metaBatchSize;
    // _patch_windows needs these limits: at least 2 so that half a batch is not zero, which would
    // make its modulo divide by zero, and at most the maximum because its ring is a fixed array of
    // that size. The last test accepts powers of two: 8 & 7 is 0, 6 & 5 is 4.
    if ((batch < 2) || (batch > zmend_kWindowDiffMaxMetaBatchSize) || ((batch & (batch - 1)) != 0)) return 0;
    // A checksum name and a nonzero checksum size must come together or both be absent.
    if ((d->checksumType[0] == '\0') != (d->checksumByteSize == 0)) return 0;
    if (d->windowOldBufSize > d->oldDataSize) return 0;
    if ((d->windowOldBufSize > 0) && (d->windowCount == 0)) return 0;
    if (d->extraSize > kMaxExtraSize) return 0;
    // Each window costs at least three body bytes.
    if (d->windowCount > d->uncompressedSize / 3) return 0;
    // The last entry bounds the body bytes that are not steps: the skipped extra bytes plus, for
    // each window, its length, its position delta and its cover count at their longest encoding.
    const TStepsBodySizes sizes = {d->compressType,
                                   d->newDataSize,
                                   d->oldDataSize,
                                   d->coverCount,
                                   d->stepMemSize,
                                   d->uncompressedSize,
                                   d->compressedSize,
                                   d->windowCount,
                                   _zmend_addSat(d->extraSize, _zmend_mulSat(d->windowCount, kMaxWindowHeadSize))};
    if (!_sspatch_isStepsBodySound(&sizes)) return 0;
    *headBufSize = headSize;
    return 1;
}

// For callers that need the fields but not the raw header bytes; the buffer is dropped on return.
zmend_BOOL getWindowDiffInfo(zmend_windowDiffInfo* out_diffInfo, const zmend_TStreamInput* windowDiff,
                             zmend_StreamPos_t diffInfo_pos) {
    unsigned char headBuf[kHeadBufSize];
    size_t headSize = sizeof(headBuf);
    return _getWindowDiffInfo(out_diffInfo, windowDiff, diffInfo_pos, headBuf, &headSize);
}

// Forwards a read and feeds the bytes to the checksum once they have arrived, so a failed read
// adds nothing. Bytes are hashed in the order they are requested: a caller that skips or repeats a
// range changes the result. nextPos is the end of the latest successful read, where
// _checkDiffChecksum later resumes.
static zmend_BOOL _checksum_in_read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                                    unsigned char* out_data, unsigned char* out_data_end) {
    TChecksumInputStream* self = (TChecksumInputStream*)stream->streamContext;
    if (!self->realIn->read(self->realIn, readFromPos, out_data, out_data_end)) return 0;
    self->checksumPlugin->append(self->checksumHandle, out_data, out_data_end);
    self->nextPos = readFromPos + (zmend_StreamPos_t)(out_data_end - out_data);
    return 1;
}

// Stores a pointer to self as the stream context, so the object must stay at its address and
// outlive the use of base. The plugin and handle are borrowed and closed by the caller. startPos
// matters if nothing gets read, since nextPos then still names where the hashing has to begin.
void TChecksumInputStream_init(TChecksumInputStream* self, const zmend_TStreamInput* realIn,
                               zmend_TChecksum* checksumPlugin, zmend_TChecksumHandle checksumHandle,
                               zmend_StreamPos_t startPos) {
    zmend_assert(realIn && checksumPlugin && checksumHandle);
    self->base.streamContext = self;
    self->base.streamSize = realIn->streamSize;
    self->base.read = _checksum_in_read;
    self->realIn = realIn;
    self->checksumPlugin = checksumPlugin;
    self->checksumHandle = checksumHandle;
    self->nextPos = startPos;
}

// Reads back earlier output without hashing it, as those bytes were already added when they were
// written.
static zmend_BOOL _checksum_out_read_writed(const zmend_TStreamOutput* stream, zmend_StreamPos_t readFromPos,
                                            unsigned char* out_data, unsigned char* out_data_end) {
    const TChecksumOutputStream* self = (const TChecksumOutputStream*)stream->streamContext;
    return self->realOut->read_writed(self->realOut, readFromPos, out_data, out_data_end);
}

// Hashes after a successful write, so the checksum covers what the real stream accepted. nextPos
// then tells patch_window_diff how far the output got.
static zmend_BOOL _checksum_out_write(const zmend_TStreamOutput* stream, zmend_StreamPos_t writeToPos,
                                      const unsigned char* data, const unsigned char* data_end) {
    TChecksumOutputStream* self = (TChecksumOutputStream*)stream->streamContext;
    if (!self->realOut->write(self->realOut, writeToPos, data, data_end)) return 0;
    self->checksumPlugin->append(self->checksumHandle, data, data_end);
    self->nextPos = writeToPos + (zmend_StreamPos_t)(data_end - data);
    return 1;
}

void TChecksumOutputStream_init(TChecksumOutputStream* self, const zmend_TStreamOutput* realOut,
                                zmend_TChecksum* checksumPlugin, zmend_TChecksumHandle checksumHandle,
                                zmend_StreamPos_t startPos) {
    zmend_assert(realOut && checksumPlugin && checksumHandle);
    self->base.streamContext = self;
    self->base.streamSize = realOut->streamSize;
    // The callback stays null when the real stream has none; installing the forwarder regardless
    // would end in a call through a null pointer.
    self->base.read_writed = realOut->read_writed ? _checksum_out_read_writed : 0;
    self->base.write = _checksum_out_write;
    self->realOut = realOut;
    self->checksumPlugin = checksumPlugin;
    self->checksumHandle = checksumHandle;
    self->nextPos = startPos;
}

// Describes how a buffer holding [prevOldPos, prevOldEnd) can be reused for the current range:
// keepLen bytes at keepFrom move to headLen. From [100, 200) to [150, 260) it gives keepFrom 50,
// keepLen 50, headLen 0. Going back to [60, 160) it gives keepFrom 0, keepLen 60, headLen 40.
void _compute_window_overlap(TWindowOverlap* out_overlap, zmend_StreamPos_t prevOldPos, zmend_StreamPos_t prevOldEnd,
                             zmend_StreamPos_t currOldPos, zmend_StreamPos_t currOldEnd) {
    const zmend_StreamPos_t begin = (prevOldPos > currOldPos) ? prevOldPos : currOldPos;
    const zmend_StreamPos_t end = (prevOldEnd < currOldEnd) ? prevOldEnd : currOldEnd;
    if (begin >= end) {  // nothing to keep: the whole window is read behind an empty head
        out_overlap->keepFrom = 0;
        out_overlap->keepLen = 0;
        out_overlap->headLen = 0;
        return;
    }
    out_overlap->keepFrom = (size_t)(begin - prevOldPos);
    out_overlap->keepLen = (size_t)(end - begin);
    out_overlap->headLen = (size_t)(begin - currOldPos);
}

// Turns the buffer's copy of [*pPrevPos, *pPrevEnd) into [pos, pos + len), reading only what it lacks.
static zmend_BOOL _load_old_window(const zmend_TStreamInput* oldData, unsigned char* buf, zmend_StreamPos_t* pPrevPos,
                                   zmend_StreamPos_t* pPrevEnd, zmend_StreamPos_t pos, zmend_StreamPos_t len) {
    TWindowOverlap ov;
    _compute_window_overlap(&ov, *pPrevPos, *pPrevEnd, pos, pos + len);
    // The buffer no longer holds a valid window until the reads are done.
    *pPrevPos = *pPrevEnd = 0;
    // The move must precede the reads, because the head read may overwrite bytes that are to be
    // kept. Source and target can overlap, hence memmove.
    if (ov.keepLen && (ov.keepFrom != ov.headLen)) memmove(buf + ov.headLen, buf + ov.keepFrom, ov.keepLen);
    if (ov.headLen && !oldData->read(oldData, pos, buf, buf + ov.headLen)) return 0;
    // What follows the kept part is read last. From [100, 200) to [150, 260) tailBegin is 50, so
    // 60 bytes are read from old position 200. Without an overlap it is 0 and the whole window is
    // read; an empty window reads nothing.
    const size_t tailBegin = ov.headLen + ov.keepLen;
    if ((tailBegin < len) && !oldData->read(oldData, pos + tailBegin, buf + tailBegin, buf + (size_t)len)) return 0;
    *pPrevPos = pos;
    *pPrevEnd = pos + len;
    return 1;
}

// The temp cache holds windowOldBufSize + stepMemSize + 12288 bytes.
static zmend_BOOL _isTempCacheEnough(const zmend_windowDiffInfo* info, const unsigned char* temp_cache,
                                     const unsigned char* temp_cacheEnd) {
    // An absent or empty cache is refused even if the sizes below would ask for little. The sizes
    // are then subtracted one at a time, since adding header values could wrap.
    if (!temp_cache || (temp_cache >= temp_cacheEnd)) return 0;
    const zmend_StreamPos_t memSize = (zmend_StreamPos_t)(temp_cacheEnd - temp_cache);
    if (info->windowOldBufSize > memSize) return 0;
    const zmend_StreamPos_t rest = memSize - info->windowOldBufSize;
    return (info->stepMemSize <= rest) && (rest - info->stepMemSize >= zmend_kWindowPatchMinTempCacheExtra);
}

// One old window as an absolute range, already checked against the old data's size and the window
// buffer.
typedef struct TOldWindowDesc {
    zmend_StreamPos_t oldPos;
    zmend_StreamPos_t oldLength;
} TOldWindowDesc;

// Reads count descriptions into the ring, continuing from *pLastOldEnd.
static zmend_BOOL _read_window_descs(TStreamCacheClip* body, const zmend_windowDiffInfo* info,
                                     zmend_StreamPos_t oldSize, TOldWindowDesc* ring, zmend_StreamPos_t* pReadCount,
                                     zmend_StreamPos_t count, zmend_StreamPos_t* pLastOldEnd) {
    for (zmend_StreamPos_t i = 0; i < count; ++i) {
        zmend_StreamPos_t len, delta, pos;
        if (!_TStreamCacheClip_unpackUInt(body, &len)) return 0;
        // _load_old_window relies on this bound, as it writes len bytes into a buffer of
        // windowOldBufSize.
        if (len > info->windowOldBufSize) return 0;
        // The top bit of the delta's first byte gives the direction, and the call below unpacks
        // the value from the bits beside it. The delta counts from the end of the previous window:
        // after an end of 500, 100 backwards gives position 400, and a length of 150 makes the
        // next base 550.
        const unsigned char* tagByte = _TStreamCacheClip_accessData(body, 1);
        if (!tagByte) return 0;
        const zmend_BOOL isBack = (*tagByte) >> 7;
        if (!_TStreamCacheClip_unpackUIntWithTag(body, &delta, 1)) return 0;
        if (isBack) {
            if (delta > *pLastOldEnd) return 0;
            pos = *pLastOldEnd - delta;
        } else {
            // Checked before the addition so that pos cannot wrap and pass the range test below.
            if (delta > zmend_kMaxStreamPos - *pLastOldEnd) return 0;
            pos = *pLastOldEnd + delta;
        }
        if ((pos > oldSize) || (len > oldSize - pos)) return 0;
        // The count runs on over the whole diff and the modulo picks the slot, so a new
        // description replaces the one read a full batch earlier.
        TOldWindowDesc* desc = &ring[*pReadCount % info->metaBatchSize];
        desc->oldPos = pos;
        desc->oldLength = len;
        ++*pReadCount;
        *pLastOldEnd = pos + len;
    }
    return 1;
}

// Walks the windows in order. The body interleaves batches of window descriptions with each
// window's cover count and steps, so the reads here must keep exactly that order. The output cache
// and body reader carry on from window to window, which makes the new data one continuous stream.
static zmend_BOOL _patch_windows(TOutStreamCache* out, const zmend_TStreamInput* oldData, TStreamCacheClip* body,
                                 const zmend_windowDiffInfo* info, zmend_TChecksum* checksumPlugin,
                                 zmend_TChecksumHandle checksumHandle_old, unsigned char* oldBuf, unsigned char* stepMem,
                                 unsigned char* decodeBuf, size_t decodeBufSize) {
    TOldWindowDesc ring[zmend_kWindowDiffMaxMetaBatchSize];
    const zmend_StreamPos_t batch = info->metaBatchSize;
    const zmend_StreamPos_t halfBatch = batch / 2;
    const zmend_StreamPos_t windowCount = info->windowCount;
    const zmend_StreamPos_t oldSize = oldData->streamSize;
    zmend_StreamPos_t readCount = 0, lastOldEnd = 0;
    zmend_StreamPos_t prevPos = 0, prevEnd = 0;
    for (zmend_StreamPos_t w = 0; w < windowCount; ++w) {
        // The first refill takes a full batch, later ones half, keeping descriptions ahead of the
        // current window. With a batch of 4, window 0 reads descriptions 0 to 3, and window 2
        // reads 4 and 5 into slots 0 and 1, whose windows are done. Near the end n shrinks to what
        // is left.
        if ((w % halfBatch == 0) && (readCount < windowCount)) {
            zmend_StreamPos_t n = (w == 0) ? batch : halfBatch;
            if (n > windowCount - readCount) n = windowCount - readCount;
            if (!_read_window_descs(body, info, oldSize, ring, &readCount, n, &lastOldEnd)) return 0;
        }
        if (readCount <= w) return 0;
        const TOldWindowDesc desc = ring[w % batch];
        zmend_StreamPos_t coverCount;
        if (!_TStreamCacheClip_unpackUInt(body, &coverCount)) return 0;
        if (coverCount > info->maxWindowCoverCount) return 0;
        if (!_load_old_window(oldData, oldBuf, &prevPos, &prevEnd, desc.oldPos, desc.oldLength)) return 0;
        // The old checksum runs over the windows' contents in window order, not over the whole old
        // file. Bytes shared by two windows are hashed twice, including those kept in the buffer
        // rather than read again.
        if (checksumHandle_old) checksumPlugin->append(checksumHandle_old, oldBuf, oldBuf + (size_t)desc.oldLength);
        zmend_TStreamInput oldWindow;
        // The window poses as the entire old stream, so the step loop sees positions relative to
        // the window's start and a size equal to its length.
        mem_as_hStreamInput(&oldWindow, oldBuf, oldBuf + (size_t)desc.oldLength);
        if (!_patch_single_stream_loop(out, &oldWindow, body, coverCount, stepMem, (size_t)info->stepMemSize, 0,
                                       decodeBuf, decodeBufSize, 0))
            return 0;
    }
    return 1;
}

// Sets up the body reader and output cache over the caller's temp_cache and runs the windows.
// Success requires the body to be used up and the output to have exactly the size in the header.
// The checksum handle is borrowed and is neither ended nor closed here.
zmend_BOOL _patch_window_diff(const zmend_TStreamOutput* out_newData, const zmend_TStreamInput* oldData,
                              const zmend_TStreamInput* windowDiff, zmend_StreamPos_t body_pos,
                              const zmend_windowDiffInfo* diffInfo, zmend_TDecompress* decompressPlugin,
                              zmend_TChecksum* checksumPlugin, zmend_TChecksumHandle checksumHandle_old,
                              unsigned char* temp_cache, unsigned char* temp_cacheEnd) {
    zmend_assert((checksumPlugin == 0) == (checksumHandle_old == 0));
    const zmend_windowDiffInfo* info = diffInfo;
    // A compressedSize of 0 means the body is stored as is, so a plugin handed in is ignored;
    // otherwise a plugin is required.
    if (info->compressedSize == 0) decompressPlugin = 0;
    else if (!decompressPlugin) return 0;
    const zmend_StreamPos_t storedSize = decompressPlugin ? info->compressedSize : info->uncompressedSize;
    if ((body_pos > windowDiff->streamSize) || (windowDiff->streamSize - body_pos < storedSize)) return 0;
    const zmend_StreamPos_t bodyEnd = body_pos + storedSize;

    // old window buffer | body reader's buffer | output buffer | step buffer | decode buffer
    if (!_isTempCacheEnough(info, temp_cache, temp_cacheEnd)) return 0;
    const size_t rest = (size_t)(temp_cacheEnd - temp_cache) - (size_t)info->windowOldBufSize;
    const size_t stepMemSize = (size_t)info->stepMemSize;
    // Three equal buffers share what the old window and the step buffer leave. For a cache of
    // 100000 with a 40000 window and 20000 of step memory, M is 40000 / 3 = 13333, and the odd
    // byte stays unused.
    const size_t M = (rest - stepMemSize) / 3;
    unsigned char* oldBuf = temp_cache;
    unsigned char* bodyCache = oldBuf + (size_t)info->windowOldBufSize;
    unsigned char* outCache = bodyCache + M;
    unsigned char* stepMem = outCache + M;
    unsigned char* decodeBuf = stepMem + stepMemSize;

    // Works on a copy so that the size can be narrowed to newDataSize without altering the
    // caller's stream.
    zmend_TStreamOutput newData = *out_newData;
    if (newData.streamSize < info->newDataSize) return 0;
    newData.streamSize = info->newDataSize;

    TUncompressedStream uncompressed;
    // The close below also runs for a body stored as is, where nothing else sets the handle.
    uncompressed._decompressHandle = 0;
    TStreamCacheClip body;
    if (decompressPlugin) {
        if (!compressed_stream_as_uncompressed(&uncompressed, info->uncompressedSize, decompressPlugin, windowDiff,
                                               body_pos, bodyEnd))
            return 0;
        _TStreamCacheClip_init(&body, &uncompressed.base, 0, info->uncompressedSize, bodyCache, M);
    } else {
        _TStreamCacheClip_init(&body, windowDiff, body_pos, bodyEnd, bodyCache, M);
    }
    TOutStreamCache out;
    _TOutStreamCache_init(&out, &newData, 0, outCache, M);
    // The order matters: the extra bytes precede the first window, and the flush has to push out
    // the last cached output before the written size is compared. A failure at one step skips the
    // following ones.
    zmend_BOOL result = _TStreamCacheClip_skipData(&body, info->extraSize) &&
                        _patch_windows(&out, oldData, &body, info, checksumPlugin, checksumHandle_old, oldBuf,
                                       stepMem, decodeBuf, M) &&
                        _TOutStreamCache_flush(&out);
    result = result && _TStreamCacheClip_isFinish(&body) && (_TOutStreamCache_writedSize(&out) == info->newDataSize);
    close_compressed_stream_as_uncompressed(&uncompressed);
    return result;
}

// Picks a window cache size: twice base at first, then half of whatever memory remains beyond a
// second reserveB, capped at limit. With base 1000, reserveA 500, reserveB 2000, memSize 10000 and
// limit 8000, e starts at 2000, rest is 5500, grow is 1750 and the result is 3750. Zero means
// there is no base or not enough memory.
size_t _patch_is_can_cache_window_old_canUsedSize(size_t base, size_t reserveA, size_t reserveB, size_t memSize,
                                                  size_t limit) {
    if (base == 0) return 0;
    // Comparing with limit / 2 avoids overflow in the doubling.
    size_t e = (base > limit / 2) ? limit : 2 * base;
    if ((memSize < reserveA) || (memSize - reserveA < reserveB) || (memSize - reserveA - reserveB < e)) return 0;
    const size_t rest = memSize - reserveA - reserveB - e;
    if (rest > reserveB) {
        const size_t grow = (rest - reserveB) / 2;
        e = (grow > limit - e) ? limit : e + grow;
    }
    return e;
}

// ---- patch_window_diff ----

enum { kCheckOld = 0, kCheckNew = 1, kCheckDiff = 2 };

// Ends the checksum, so it is called at most once per handle. scratch receives the computed value
// and needs size bytes.
static zmend_BOOL _isChecksumEqual(zmend_TChecksum* plugin, zmend_TChecksumHandle handle, const unsigned char* stored,
                                   unsigned char* scratch, size_t size) {
    plugin->end(handle, scratch, scratch + size);
    return memcmp(scratch, stored, size) == 0;
}

// The diff checksum: the rest of the diff from where the patch stopped
// reading, then the header up to the stored diff checksum.
static int _checkDiffChecksum(TChecksumInputStream* diffIn, zmend_TChecksum* plugin, zmend_TChecksumHandle handle,
                              const unsigned char* head, const zmend_windowDiffInfo* info, unsigned char* buf,
                              size_t bufSize) {
    const size_t cbs = (size_t)info->checksumByteSize;
    zmend_StreamPos_t pos = diffIn->nextPos;
    const zmend_StreamPos_t size = diffIn->base.streamSize;
    while (pos < size) {
        const size_t n = (size - pos < bufSize) ? (size_t)(size - pos) : bufSize;
        // Reading through diffIn is what hashes these bytes; the data left in buf is not used.
        if (!diffIn->base.read(&diffIn->base, pos, buf, buf + n)) return zmend_kWindowPatchError;
        pos += n;
    }
    // The header goes in last and stops short of the diff checksum, which cannot cover itself.
    // With headSize 100 and 16-byte checksums, bytes 0 to 83 are hashed, including the stored old
    // and new checksums, and compared with bytes 84 to 99.
    plugin->append(handle, head, head + (size_t)info->headSize - cbs);
    if (!_isChecksumEqual(plugin, handle, head + (size_t)info->headSize - cbs, buf, cbs))
        return zmend_kWindowPatchDiffChecksumError;
    return zmend_kWindowPatchOk;
}

// Parses the header, lets the listener choose plugins, checks and memory, patches, then turns the
// checksums into a status. Once onDiffInfo has accepted, every exit passes through finish, so
// onPatchFinish, if set, gets the temp cache back on errors too. Failures before that return
// directly without calling it.
int patch_window_diff(wpatch_TListener* listener, const zmend_TStreamOutput* out_newData,
                      const zmend_TStreamInput* oldData, const zmend_TStreamInput* windowDiff,
                      zmend_StreamPos_t diffInfo_pos) {
    zmend_assert(listener && listener->onDiffInfo && out_newData && out_newData->write && oldData && oldData->read &&
                 windowDiff && windowDiff->read);
    // Kept until the end, because the stored checksums are compared from here and the header is
    // hashed after the body.
    unsigned char head[kHeadBufSize];
    size_t headSize = sizeof(head);
    zmend_windowDiffInfo info;
    if (!_getWindowDiffInfo(&info, windowDiff, diffInfo_pos, head, &headSize)) return zmend_kWindowPatchHeadError;
    zmend_TStreamOutput newData = *out_newData;
    if (newData.streamSize < info.newDataSize) return zmend_kWindowPatchOutSizeError;
    newData.streamSize = info.newDataSize;

    zmend_TDecompress* decompressPlugin = 0;
    zmend_TChecksum* checksumPlugin = 0;
    // By default the new data is checked if the diff has checksums, and the old data and diff are
    // not. The listener may change each flag.
    zmend_BOOL isCheck[3] = {0, info.checksumByteSize != 0, 0};
    unsigned char* temp_cache = 0;
    unsigned char* temp_cacheEnd = 0;
    if (!listener->onDiffInfo(listener, &info, &decompressPlugin, &checksumPlugin, &isCheck[kCheckNew],
                              &isCheck[kCheckOld], &isCheck[kCheckDiff], &temp_cache, &temp_cacheEnd))
        return zmend_kWindowPatchDiffInfoRefused;

    int status = zmend_kWindowPatchOk;
    zmend_TChecksumHandle handles[3] = {0, 0, 0};
    const size_t cbs = (size_t)info.checksumByteSize;
    // Without stored checksums there is nothing to compare, so requested checks are turned off
    // below instead of failing.
    const zmend_BOOL isAnyCheck = (cbs != 0) && (isCheck[0] || isCheck[1] || isCheck[2]);
    const zmend_StreamPos_t bodyPos = diffInfo_pos + info.headSize;
    TChecksumInputStream diffIn;
    TChecksumOutputStream newOut;
    const zmend_TStreamInput* diffStream = windowDiff;
    const zmend_TStreamOutput* newStream = &newData;
    zmend_BOOL isPatched;

    if (!_isTempCacheEnough(&info, temp_cache, temp_cacheEnd)) {
        status = zmend_kWindowPatchTempCacheError;
        goto finish;
    }
    if (isAnyCheck) {
        if (!checksumPlugin || (checksumPlugin->checksumByteSize(checksumPlugin) != cbs)) {
            status = zmend_kWindowPatchChecksumPluginError;
            goto finish;
        }
        // Opens a handle for the chosen checks alone. If one fails to open, the zeros in the other
        // slots let finish close just those already opened.
        for (int i = 0; i < 3; ++i) {
            if (!isCheck[i]) continue;
            handles[i] = checksumPlugin->open(checksumPlugin);
            if (!handles[i]) {
                status = zmend_kWindowPatchChecksumOpenError;
                goto finish;
            }
            checksumPlugin->begin(handles[i]);
        }
        // The wrappers slip hashing into the patcher's own reads and writes, so the body and the
        // output need no second pass for it.
        if (isCheck[kCheckDiff]) {
            TChecksumInputStream_init(&diffIn, windowDiff, checksumPlugin, handles[kCheckDiff], bodyPos);
            diffStream = &diffIn.base;
        }
        if (isCheck[kCheckNew]) {
            TChecksumOutputStream_init(&newOut, &newData, checksumPlugin, handles[kCheckNew], 0);
            newStream = &newOut.base;
        }
    } else {
        isCheck[0] = isCheck[1] = isCheck[2] = 0;
    }

    // The plugin is passed along with the old handle or not at all, as the callee asserts. The
    // result is not returned at once: the checksums below decide first, and complete output with a
    // matching checksum counts as success whatever isPatched says.
    isPatched = _patch_window_diff(newStream, oldData, diffStream, bodyPos, &info, decompressPlugin,
                                   handles[kCheckOld] ? checksumPlugin : 0, handles[kCheckOld], temp_cache,
                                   temp_cacheEnd);
    {
        // With checksumsPos 52 and 16-byte checksums, old is at 52, new at 68 and diff at 84. The
        // temp cache is free for scratch use now that patching has ended.
        const unsigned char* stored = head + (size_t)info.checksumsPos;  // old, new, diff
        unsigned char* scratch = temp_cache;
        // Only the checksum of all the new data vouches for it: a patch that
        // stopped early may have written a prefix whose checksum is the stored one.
        if (isCheck[kCheckNew] && (newOut.nextPos == info.newDataSize) &&
            _isChecksumEqual(checksumPlugin, handles[kCheckNew], stored + cbs, scratch, cbs))
            goto finish;
        // The diff is judged before the old data, so a damaged diff is reported as such and not
        // blamed on the old file.
        if (isCheck[kCheckDiff]) {
            status = _checkDiffChecksum(&diffIn, checksumPlugin, handles[kCheckDiff], head, &info, temp_cache,
                                        (size_t)(temp_cacheEnd - temp_cache));
            if (status != zmend_kWindowPatchOk) goto finish;
        }
        // Sorts out a failed patch. A wrong old size is the first explanation; then, without a
        // new-data check, the general error; then output that stopped short. A full-length output
        // with a wrong checksum falls through to the old-data check.
        if (!isPatched) {
            if (oldData->streamSize != info.oldDataSize) status = zmend_kWindowPatchOldSizeError;
            else if (!isCheck[kCheckNew]) status = zmend_kWindowPatchError;
            else if (newOut.nextPos < info.newDataSize) status = zmend_kWindowPatchNewChecksumError;
            if (status != zmend_kWindowPatchOk) goto finish;
        }
        // An old-data mismatch takes precedence, as it explains wrong output. If the old data
        // matches or was not checked, a requested new-data check that got this far has failed.
        if (isCheck[kCheckOld] && !_isChecksumEqual(checksumPlugin, handles[kCheckOld], stored, scratch, cbs))
            status = zmend_kWindowPatchOldChecksumError;
        else if (isCheck[kCheckNew])
            status = zmend_kWindowPatchNewChecksumError;
    }

finish:
    // Handles are closed before the listener's finish call, which may be where it releases what it
    // supplied.
    for (int i = 0; i < 3; ++i)
        if (handles[i]) checksumPlugin->close(checksumPlugin, handles[i]);
    if (listener->onPatchFinish) listener->onPatchFinish(listener, temp_cache, temp_cacheEnd);
    return status;
}

}  // extern "C"
