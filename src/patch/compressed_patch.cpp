// Compressed diffs: the header reader, the byte RLE decoder, the cover loop
// over four sections read side by side, and the caching in front of it.
#include <string.h>

#include "patch/patch_private.h"

extern "C" {

// Rebuilds new data in one pass: covers name old bytes to which a run-length coded difference is
// added, and the gaps between covers are filled with bytes from the diff. read_diffz_head parses
// and bounds the header, getStreamClip opens a reader for each section, and patchByClip drives the
// readers in step. patch_decompress does this with stack buffers, while
// patch_decompress_with_cache first lets _patch_cache spend spare memory on old data or decoded
// covers and then works in what is left. Failure is reported as 0, and part of the output may have
// been written by then.
static inline zmend_StreamPos_t _clipReadPos(const TStreamCacheClip* clip) {
    return clip->streamPos - _TStreamCacheClip_cachedSize(clip);
}

// A compressed size of 0 marks a section stored as it is: (100, 0) takes 100 bytes in the diff,
// (100, 40) takes 40.
static inline zmend_StreamPos_t _storedSize(zmend_StreamPos_t size, zmend_StreamPos_t compressedSize) {
    return compressedSize ? compressedSize : size;
}

// What the sections of newDataSize new bytes can hold: a cover is 3 to 33
// bytes and, but for the last, covers at least one new byte; a control item
// (at most 11 bytes) and a code byte each stand for at least one difference
// byte; uncovered bytes are new bytes.
static zmend_BOOL _isDiffzHeadSound(const zmend_compressedDiffInfo* info, const TDiffzHead* h) {
    const zmend_StreamPos_t n = info->newDataSize;
    if (!_zmend_isNotAbove(h->coverCount, n, 1)) return 0;
    // Dividing avoids a product that could overflow: 10 covers need at least 30 bytes, and 29 / 3
    // = 9 falls short of 10. The upper bound uses a saturating product for the same reason.
    if ((h->coverBufSize / 3 < h->coverCount) ||
        (h->coverBufSize > _zmend_mulSat(h->coverCount, sspatch_kMaxCoverCodeSize)))
        return 0;
    return (h->rleCtrlBufSize <= _zmend_mulSat(n, zmend_kMaxPackedUIntBytes)) && (h->rleCodeBufSize <= n) &&
           (h->newDataDiffSize <= n);
}

// Reads the header front to back through a small cache of its own and leaves the sections alone.
// Both out structures may be partly filled when it returns 0, so callers use them only on success.
zmend_BOOL read_diffz_head(zmend_compressedDiffInfo* out_diffInfo, TDiffzHead* out_head,
                           const zmend_TStreamInput* compressedDiff) {
    if (compressedDiff->streamSize == 0) return 0;
    unsigned char buf[zmend_kStreamCacheSize];
    TStreamCacheClip clip;
    _TStreamCacheClip_init(&clip, compressedDiff, 0, compressedDiff->streamSize, buf, sizeof(buf));
    char text[zmend_kMaxCompressTypeLength + 1];
    // The text part is the magic up to '&', then the compression type up to a NUL. Either one
    // fails if it does not fit its array.
    if (!_TStreamCacheClip_readStr_end(&clip, '&', text, sizeof(text))) return 0;
    if (strcmp(text, zmend_kCompressedDiffMagic) != 0) return 0;
    if (!_TStreamCacheClip_readStr_end(&clip, '\0', out_diffInfo->compressType, sizeof(out_diffInfo->compressType)))
        return 0;
    // This and the two later positions are taken between fields, so each must keep its place among
    // the reads. The clip reads ahead: with 4096 bytes fetched and 4060 still cached, the position
    // is 36.
    out_head->typesEndPos = _clipReadPos(&clip);
    if (!_TStreamCacheClip_unpackUInt(&clip, &out_diffInfo->newDataSize)) return 0;
    if (!_TStreamCacheClip_unpackUInt(&clip, &out_diffInfo->oldDataSize)) return 0;
    if (!_TStreamCacheClip_unpackUInt(&clip, &out_head->coverCount)) return 0;
    out_head->compressedSizesPos = _clipReadPos(&clip);
    // The table's order is the order in the diff: for each section its full size, then its
    // compressed size, where 0 means not compressed.
    zmend_StreamPos_t* const sizes[8] = {
        &out_head->coverBufSize,   &out_head->compressedCoverBufSize,   &out_head->rleCtrlBufSize,
        &out_head->compressedRleCtrlBufSize, &out_head->rleCodeBufSize, &out_head->compressedRleCodeBufSize,
        &out_head->newDataDiffSize, &out_head->compressedNewDataDiffSize};
    for (int i = 0; i < 8; ++i)
        if (!_TStreamCacheClip_unpackUInt(&clip, sizes[i])) return 0;
    out_head->headEndPos = _clipReadPos(&clip);
    // Counts the sections that need a decompressor; at 0 the patch runs without any plug-in.
    out_diffInfo->compressedCount = (out_head->compressedCoverBufSize != 0) +
                                    (out_head->compressedRleCtrlBufSize != 0) +
                                    (out_head->compressedRleCodeBufSize != 0) +
                                    (out_head->compressedNewDataDiffSize != 0);
    out_head->coverEndPos =
        out_head->headEndPos + _storedSize(out_head->coverBufSize, out_head->compressedCoverBufSize);
    return _isDiffzHeadSound(out_diffInfo, out_head);
}

// For callers that want only the sizes and the compression type; the section layout is dropped.
zmend_BOOL getCompressedDiffInfo(zmend_compressedDiffInfo* out_diffInfo, const zmend_TStreamInput* compressedDiff) {
    TDiffzHead head;
    return read_diffz_head(out_diffInfo, &head, compressedDiff);
}

// dst[i] += value for i < len, through the vector additions.
static void _addByteValue(unsigned char* dst, unsigned char value, size_t len) {
    // A length of 150 is done as 64 + 64 + 22, the last piece taking just the front of the
    // pattern.
    unsigned char pattern[64];
    memset(pattern, value, sizeof(pattern));
    while (len >= sizeof(pattern)) {
        _zmend_addBytes(dst, pattern, sizeof(pattern));
        dst += sizeof(pattern);
        len -= sizeof(pattern);
    }
    _zmend_addBytes(dst, pattern, len);
}

// Adds the next n difference bytes to dst, or only steps over them when dst is null. A run may
// outlast a call: a set run of 10 asked for 4 leaves memSetLength at 6 for the next call. Calls
// must therefore follow the new data in order, with no byte left out. Returns 0 when a section
// runs dry.
zmend_BOOL _bytesRle_decoder_add(TBytesRleDecoder* decoder, unsigned char* dst, zmend_StreamPos_t n) {
    TStreamCacheClip* code = &decoder->rleCodeClip;
    for (;;) {
        if (decoder->memSetLength) {
            const zmend_StreamPos_t k = (decoder->memSetLength < n) ? decoder->memSetLength : n;
            if (dst) {
                // Adding zero changes nothing, so zero runs, the old bytes that stay as they are,
                // cost no work here.
                if (decoder->memSetValue) _addByteValue(dst, decoder->memSetValue, (size_t)k);
                dst += (size_t)k;
            }
            decoder->memSetLength -= k;
            n -= k;
        }
        while (decoder->memCopyLength && n) {
            zmend_StreamPos_t k = (decoder->memCopyLength < n) ? decoder->memCopyLength : n;
            // A copy run can be longer than the clip's cache, so it is taken in pieces that fit.
            if (k > code->cacheEnd) k = code->cacheEnd;
            if (!_TStreamCacheClip_accessData(code, (size_t)k)) return 0;
            if (dst) {
                _zmend_addBytes(dst, code->cacheBuf + code->cacheBegin, (size_t)k);
                dst += (size_t)k;
            }
            _TStreamCacheClip_skipCachedData(code, (size_t)k);
            decoder->memCopyLength -= k;
            n -= k;
        }
        // Tested before a control item is read, so the decoder never reads past the request.
        // Beyond this point both run lengths are 0, and the new item overwrites nothing.
        if (n == 0) return 1;

        TStreamCacheClip* ctrl = &decoder->ctrlClip;
        const unsigned char* first = _TStreamCacheClip_accessData(ctrl, 1);
        if (!first) return 0;
        // The top two bits give the run's type and the rest begins its length: 0x85 is binary 10
        // 000101, so type 2. The type is taken first because unpacking consumes the byte.
        const unsigned int type = (*first) >> 6;
        zmend_StreamPos_t value;
        if (!_TStreamCacheClip_unpackUIntWithTag(ctrl, &value, 2)) return 0;
        // no new data is 2^64 bytes long: such a run could only be left over
        if (value == zmend_kMaxStreamPos) return 0;
        // Lengths are stored less one, as an empty run has no use: a stored 3 is a run of 4.
        const zmend_StreamPos_t count = value + 1;
        switch (type) {
            case 0:
            case 1:
                // Types 0 and 1 need no code byte. Adding 0xFF to a byte lowers it by one, modulo
                // 256.
                decoder->memSetValue = (type == 0) ? 0x00 : 0xFF;
                decoder->memSetLength = count;
                break;
            case 2: {
                // Type 2 takes a single code byte and repeats it count times.
                const unsigned char* v = _TStreamCacheClip_accessData(code, 1);
                if (!v) return 0;
                decoder->memSetValue = *v;
                _TStreamCacheClip_skipCachedData(code, 1);
                decoder->memSetLength = count;
                break;
            }
            default:
                // Type 3 takes a code byte for each new byte; they are fetched in the copy loop on
                // the next round.
                decoder->memCopyLength = count;
                break;
        }
    }
}

static zmend_StreamPos_t _TSectionCovers_leave_cover_count(const zmend_TCovers* covers) {
    return ((const TSectionCovers*)covers)->coverCountLeft;
}

static zmend_BOOL _TSectionCovers_read_cover(zmend_TCovers* covers, zmend_TCover* out_cover) {
    TSectionCovers* self = (TSectionCovers*)covers;
    if (self->coverCountLeft == 0) return 0;
    // a cover is three packed integers: decode them where they are buffered
    const zmend_StreamPos_t left = _TStreamCacheClip_leaveSize(self->clip);
    // Three integers of the longest form are asked for, or what is left of the section when that
    // is less, so the last covers are not refused for want of bytes behind them.
    const size_t m = (left < 3 * zmend_kMaxPackedUIntBytes) ? (size_t)left : 3 * zmend_kMaxPackedUIntBytes;
    const unsigned char* p = _TStreamCacheClip_accessData(self->clip, m);
    if (!p) return 0;
    // The cursor lives on between calls, but its byte range is set afresh each time, since the
    // cache may have been refilled.
    sspatch_covers_setCoversCache(&self->cursor, p, p + m);
    if (!sspatch_covers_nextCover(&self->cursor)) return 0;
    // Only the bytes the cover really took are consumed; the rest of the window belongs to the
    // next cover.
    _TStreamCacheClip_skipCachedData(self->clip, (size_t)(self->cursor.covers_cache - p));
    *out_cover = self->cursor.cover;
    --self->coverCountLeft;
    return 1;
}

// Tells whether the section's bytes are used up, not whether the count is. patchByClip reads the
// full count first, so bytes left over show a section that does not match its count.
static zmend_BOOL _TSectionCovers_is_finish(const zmend_TCovers* covers) {
    return _TStreamCacheClip_isFinish(((const TSectionCovers*)covers)->clip);
}

// The clip and its decompressor belong to the caller, so there is nothing to release.
// _coverList_open puts a closer of its own in this place.
static zmend_BOOL _TSectionCovers_close(zmend_TCovers*) {
    return 1;
}

void _TSectionCovers_init(TSectionCovers* self, TStreamCacheClip* clip, zmend_StreamPos_t coverCount) {
    self->ICovers.leave_cover_count = _TSectionCovers_leave_cover_count;
    self->ICovers.read_cover = _TSectionCovers_read_cover;
    self->ICovers.is_finish = _TSectionCovers_is_finish;
    self->ICovers.close = _TSectionCovers_close;
    self->clip = clip;
    self->coverCountLeft = coverCount;
    sspatch_covers_init(&self->cursor);
}

// Sections lie back to back, so each call starts at *pPos and moves it to the section's end; on
// failure it stays put. A null clip only checks the bounds and steps over the section, as done for
// covers that are already decoded.
zmend_BOOL getStreamClip(TStreamCacheClip* clip, TUncompressedStream* decompressSlot, zmend_StreamPos_t dataSize,
                         zmend_StreamPos_t compressedSize, const zmend_TStreamInput* diff, zmend_StreamPos_t* pPos,
                         zmend_TDecompress* decompressPlugin, unsigned char* cacheBuf, size_t cacheSize) {
    const zmend_StreamPos_t begin = *pPos;
    zmend_StreamPos_t end;
    if (!_zmend_addNoWrap(begin, _storedSize(dataSize, compressedSize), &end)) return 0;
    if (end > diff->streamSize) return 0;
    if (clip) {
        if (compressedSize) {
            if (!decompressPlugin) return 0;
            // The slot must outlive the clip, which reads through it, and the caller has to close
            // it.
            if (!compressed_stream_as_uncompressed(decompressSlot, dataSize, decompressPlugin, diff, begin, end))
                return 0;
            _TStreamCacheClip_init(clip, &decompressSlot->base, 0, dataSize, cacheBuf, cacheSize);
        } else {
            _TStreamCacheClip_init(clip, diff, begin, end, cacheBuf, cacheSize);
        }
    }
    *pPos = end;
    return 1;
}

// Covers must come in rising, non-overlapping order of newPos. Old bytes may come from anywhere in
// the old data, even the same ones twice.
zmend_BOOL patchByClip(TOutStreamCache* outCache, const zmend_TStreamInput* oldData, zmend_TCovers* covers,
                       TStreamCacheClip* newDataClip, TBytesRleDecoder* rleDecoder, unsigned char* decodeBuf,
                       size_t decodeBufSize) {
    const zmend_StreamPos_t count = covers->leave_cover_count(covers);
    const zmend_StreamPos_t newSize = outCache->dstStream->streamSize;
    const zmend_StreamPos_t oldSize = oldData->streamSize;
    zmend_StreamPos_t lastNewEnd = 0;
    for (zmend_StreamPos_t i = 0; i < count; ++i) {
        zmend_TCover cover;
        if (!covers->read_cover(covers, &cover)) return 0;
        // An empty cover is accepted only as the last one.
        if ((cover.length == 0) && (i + 1 != count)) return 0;
        if (cover.newPos < lastNewEnd) return 0;
        // Position first, then length against what remains, so no sum can wrap: with newSize 100
        // and newPos 90, a length of 11 fails as 11 > 10.
        if ((cover.newPos > newSize) || (cover.length > newSize - cover.newPos)) return 0;
        if ((cover.oldPos > oldSize) || (cover.length > oldSize - cover.oldPos)) return 0;
        if (lastNewEnd < cover.newPos) {
            const zmend_StreamPos_t gap = cover.newPos - lastNewEnd;
            if (!_TOutStreamCache_copyFromClip(outCache, newDataClip, gap)) return 0;
            // The difference runs span all of the new data, gaps included. Without this step the
            // next cover would get differences meant for the gap.
            if (!_bytesRle_decoder_add(rleDecoder, 0, gap)) return 0;
        }
        zmend_StreamPos_t oldPos = cover.oldPos;
        zmend_StreamPos_t left = cover.length;
        while (left > 0) {
            // With a 4096-byte buffer a cover of 10000 is done as 4096, 4096 and 1808. The
            // difference is added in the buffer, between the read and the write.
            const size_t n = (left < decodeBufSize) ? (size_t)left : decodeBufSize;
            if (!oldData->read(oldData, oldPos, decodeBuf, decodeBuf + n)) return 0;
            if (!_bytesRle_decoder_add(rleDecoder, decodeBuf, n)) return 0;
            if (!_TOutStreamCache_write(outCache, decodeBuf, n)) return 0;
            oldPos += n;
            left -= n;
        }
        lastNewEnd = cover.newPos + cover.length;
    }
    // New bytes after the last cover; with no covers at all this is the whole output.
    if (lastNewEnd < newSize) {
        const zmend_StreamPos_t tail = newSize - lastNewEnd;
        if (!_TOutStreamCache_copyFromClip(outCache, newDataClip, tail)) return 0;
        if (!_bytesRle_decoder_add(rleDecoder, 0, tail)) return 0;
    }
    if (!_TOutStreamCache_flush(outCache)) return 0;
    // Enough output is not proof of a good diff: unfinished runs, unread covers or unused new
    // bytes also make the patch fail.
    return _bytesRle_decoder_isFinish(rleDecoder) && covers->is_finish(covers) &&
           (_TOutStreamCache_writedSize(outCache) == newSize) && _TStreamCacheClip_isFinish(newDataClip);
}

zmend_BOOL _patch_decompress_cache(const zmend_TStreamOutput* out_newData, const zmend_TStreamInput* oldData,
                                   const zmend_TStreamInput* compressedDiff, zmend_TDecompress* decompressPlugin,
                                   zmend_TCovers* coverList, unsigned char* temp_cache, unsigned char* temp_cacheEnd) {
    // The buffers are equal shares: control, code, new data, output and decoding, and a sixth for
    // covers only when no decoded list is given.
    const size_t N = coverList ? 5 : 6;
    if (!temp_cache || (temp_cache > temp_cacheEnd)) return 0;
    const size_t B = (size_t)(temp_cacheEnd - temp_cache) / N;
    if (B < 264) return 0;
    zmend_compressedDiffInfo info;
    TDiffzHead head;
    if (!read_diffz_head(&info, &head, compressedDiff)) return 0;
    // Both streams must have exactly the header's sizes; patchByClip takes its bounds from the
    // streams.
    if ((info.oldDataSize != oldData->streamSize) || (info.newDataSize != out_newData->streamSize)) return 0;
    if (info.compressedCount != 0) {
        if (!decompressPlugin || !decompressPlugin->canOpen(info.compressType)) return 0;
    } else {
        decompressPlugin = 0;
    }

    unsigned char* ctrlBuf = temp_cache;
    unsigned char* codeBuf = ctrlBuf + B;
    unsigned char* newDataBuf = codeBuf + B;
    unsigned char* outBuf = newDataBuf + B;
    unsigned char* decodeBuf = outBuf + B;
    unsigned char* coversBuf = decodeBuf + B;  // only without a cover list

    // covers, control, code, new data; every slot is closed on the way out
    TUncompressedStream slots[4];
    // Zeroed so that the closing loop can run over all four slots, even when an early section
    // fails and the later ones are never opened.
    memset(slots, 0, sizeof(slots));
    TStreamCacheClip coversClip;
    TStreamCacheClip newDataClip;
    TBytesRleDecoder rle;
    _bytesRle_decoder_reset(&rle);
    zmend_StreamPos_t pos = head.headEndPos;
    // The calls must keep this order, which is the order in the diff, because pos runs through
    // them. The last test turns down bytes after the new data section.
    zmend_BOOL result =
        getStreamClip(coverList ? 0 : &coversClip, &slots[0], head.coverBufSize, head.compressedCoverBufSize,
                      compressedDiff, &pos, decompressPlugin, coversBuf, B) &&
        getStreamClip(&rle.ctrlClip, &slots[1], head.rleCtrlBufSize, head.compressedRleCtrlBufSize, compressedDiff,
                      &pos, decompressPlugin, ctrlBuf, B) &&
        getStreamClip(&rle.rleCodeClip, &slots[2], head.rleCodeBufSize, head.compressedRleCodeBufSize,
                      compressedDiff, &pos, decompressPlugin, codeBuf, B) &&
        getStreamClip(&newDataClip, &slots[3], head.newDataDiffSize, head.compressedNewDataDiffSize, compressedDiff,
                      &pos, decompressPlugin, newDataBuf, B) &&
        (pos == compressedDiff->streamSize);
    if (result) {
        TOutStreamCache out;
        _TOutStreamCache_init(&out, out_newData, 0, outBuf, B);
        TSectionCovers sectionCovers;
        if (!coverList) {
            _TSectionCovers_init(&sectionCovers, &coversClip, head.coverCount);
            coverList = &sectionCovers.ICovers;
        }
        result = patchByClip(&out, oldData, coverList, &newDataClip, &rle, decodeBuf, B);
    }
    // Runs on success and failure alike, and a decompressor that fails to close makes the whole
    // patch fail.
    for (int i = 0; i < 4; ++i)
        if (!close_compressed_stream_as_uncompressed(&slots[i])) result = 0;
    return result;
}

zmend_BOOL patch_decompress(const zmend_TStreamOutput* out_newData, const zmend_TStreamInput* oldData,
                            const zmend_TStreamInput* compressedDiff, zmend_TDecompress* decompressPlugin) {
    // Six shares, as no cover list is passed, so each buffer gets exactly zmend_kStreamCacheSize
    // bytes.
    unsigned char buffers[6 * zmend_kStreamCacheSize];
    return _patch_decompress_cache(out_newData, oldData, compressedDiff, decompressPlugin, 0, buffers,
                                   buffers + sizeof(buffers));
}

// Loads the whole old data if minCacheSize bytes still remain beside it. The memory is then split
// into stream record, remaining cache and old copy, and the caller's pointers shrink to the middle
// part. A 0 without out_isReadError means only that it did not fit, with nothing changed.
zmend_BOOL _patch_cache_all_old(const zmend_TStreamInput** pOldData, size_t minCacheSize, unsigned char** pTemp_cache,
                                unsigned char** pTemp_cacheEnd, zmend_BOOL* out_isReadError) {
    unsigned char* begin = *pTemp_cache;
    unsigned char* end = *pTemp_cacheEnd;
    const size_t size = (size_t)(end - begin);
    const zmend_StreamPos_t oldSize = (*pOldData)->streamSize;
    // The subtractions go step by step, each after the test that keeps it from wrapping.
    if ((size < _kMemStreamRoom) || (size - _kMemStreamRoom < minCacheSize) ||
        (oldSize > size - _kMemStreamRoom - minCacheSize))
        return 0;
    unsigned char* oldCopy = end - (size_t)oldSize;
    if (!(*pOldData)->read(*pOldData, 0, oldCopy, end)) {
        *out_isReadError = 1;
        return 0;
    }
    zmend_TStreamInput* stream = (zmend_TStreamInput*)_zmend_align8(begin);
    mem_as_hStreamInput(stream, oldCopy, end);
    *pOldData = stream;
    *pTemp_cache = (unsigned char*)(stream + 1);
    *pTemp_cacheEnd = oldCopy;
    return 1;
}

// The open cover list: covers decoded from the diff's covers section
// through a reader of its own, decompressing when the section is compressed.
typedef struct TCoverList {
    TSectionCovers covers;
    TStreamCacheClip clip;
    TUncompressedStream decompressSlot;
} TCoverList;

// Closes only the decompressor; the list's memory is part of the caller's cache.
static zmend_BOOL _TCoverList_close(zmend_TCovers* covers) {
    TCoverList* self = (TCoverList*)covers;
    return close_compressed_stream_as_uncompressed(&self->decompressSlot);
}

// Opens the list in [mem, memEnd) (at least _kCoverListMemSize bytes); the
// header must agree with the sizes the patch was given.
static TCoverList* _coverList_open(unsigned char* mem, unsigned char* memEnd, const zmend_TStreamInput* diff,
                                   zmend_TDecompress* decompressPlugin, zmend_StreamPos_t oldSize,
                                   zmend_StreamPos_t newSize, zmend_StreamPos_t* out_coverCount) {
    static_assert(sizeof(TCoverList) + 8 <= _kCoverListMemSize - 65536, "the cover list record outgrew its share");
    zmend_compressedDiffInfo info;
    TDiffzHead head;
    if (!read_diffz_head(&info, &head, diff)) return 0;
    if ((info.oldDataSize != oldSize) || (info.newDataSize != newSize)) return 0;
    if (info.compressedCount != 0) {
        if (!decompressPlugin || !decompressPlugin->canOpen(info.compressType)) return 0;
    } else {
        decompressPlugin = 0;
    }
    TCoverList* self = (TCoverList*)_zmend_align8(mem);
    unsigned char* buf = (unsigned char*)(self + 1);
    // Zeroed before opening, so an uncompressed section leaves an empty slot that close can still
    // be called on.
    memset(self, 0, sizeof(*self));
    zmend_StreamPos_t pos = head.headEndPos;
    if (!getStreamClip(&self->clip, &self->decompressSlot, head.coverBufSize, head.compressedCoverBufSize, diff,
                       &pos, decompressPlugin, buf, (size_t)(memEnd - buf)))
        return 0;
    _TSectionCovers_init(&self->covers, &self->clip, head.coverCount);
    // Set after the init, which installs the closer that does nothing; the other way round the
    // decompressor would stay open.
    self->covers.ICovers.close = _TCoverList_close;
    *out_coverCount = head.coverCount;
    return self;
}

// Tries the best use of memory first: all old data, then covers as an array with the old bytes
// they need, then covers read from an open list. Returning 0 with out_isReadError clear means no
// cache, go on without one; with it set the patch must stop. That flag also stands for a bad
// header or cover.
zmend_BOOL _patch_cache(zmend_TCovers** out_coverList, const zmend_TStreamInput** pOldData,
                        zmend_StreamPos_t newDataSize, const zmend_TStreamInput* diff,
                        zmend_TDecompress* decompressPlugin, size_t cacheCount, unsigned char** pTemp_cache,
                        unsigned char** pTemp_cacheEnd, zmend_BOOL* out_isReadError) {
    *out_coverList = 0;
    if (_patch_cache_all_old(pOldData, cacheCount * zmend_kStreamCacheSize, pTemp_cache, pTemp_cacheEnd,
                             out_isReadError))
        return 1;
    if (*out_isReadError) return 0;
    unsigned char* begin = *pTemp_cache;
    unsigned char* end = *pTemp_cacheEnd;
    const size_t size = (size_t)(end - begin);
    const zmend_StreamPos_t oldSize = (*pOldData)->streamSize;
    // The larger of 3 MiB and a sixteenth of the old data: 160 MiB of old data asks for 10 MiB,
    // anything up to 48 MiB for 3. Room for the patch's own buffers is added below.
    const zmend_StreamPos_t minForCovers = (oldSize / 16 > 3145728) ? oldSize / 16 : 3145728;
    if (size < minForCovers + cacheCount * 2 * kBestACacheSize) return 0;

    // The list sits at the far end so that the array can grow from the front while covers are
    // being decoded out of it.
    unsigned char* listMem = end - _kCoverListMemSize;
    zmend_StreamPos_t coverCount;
    TCoverList* list = _coverList_open(listMem, end, diff, decompressPlugin, oldSize, newDataSize, &coverCount);
    if (!list) {
        *out_isReadError = 1;
        return 0;
    }
    zmend_TCovers* listCovers = &list->covers.ICovers;

    static_assert(sizeof(TArrayCovers) <= 64, "the cover array record outgrew its share");
    TArrayCovers* array = (TArrayCovers*)_zmend_align8(begin);
    unsigned char* items = (unsigned char*)array + 64;
    // Small items need both sizes below 2^32; a single larger one makes every item wide.
    const zmend_BOOL is32 = (oldSize >> 32 == 0) && (newDataSize >> 32 == 0);
    TArrayCovers_init(array, items, is32);
    const size_t itemSize = TArrayCovers_itemSize(array);
    unsigned char* itemsLimit = listMem - kBestACacheSize;
    // Checked against the header's count before anything is decoded, so the pushes below need no
    // bounds test.
    if ((itemsLimit < items + 8) || (coverCount > ((size_t)(itemsLimit - items) - 8) / itemSize)) {
        // the covers do not fit: the patch reads them from the list
        *out_coverList = listCovers;
        *pTemp_cacheEnd = listMem;
        return 1;
    }

    // Only covers that can apply are stored: 32-bit items would cut a
    // position beyond the data into one that looks valid.
    zmend_StreamPos_t lastNewEnd = 0;
    zmend_BOOL isOk = 1;
    for (zmend_StreamPos_t i = 0; isOk && (i < coverCount); ++i) {
        zmend_TCover cover;
        // The same rules as in patchByClip, tested before storing: cut to 32 bits, an oldPos of
        // 2^32 + 5 would pass as 5.
        isOk = listCovers->read_cover(listCovers, &cover) && ((cover.length != 0) || (i + 1 == coverCount)) &&
               (cover.newPos >= lastNewEnd) &&
               (cover.newPos <= newDataSize) && (cover.length <= newDataSize - cover.newPos) &&
               (cover.oldPos <= oldSize) && (cover.length <= oldSize - cover.oldPos);
        if (!isOk) break;
        lastNewEnd = cover.newPos + cover.length;
        // An empty last cover is dropped, so the array may hold one item fewer than coverCount.
        if (cover.length) TArrayCovers_push(array, &cover);
    }
    if (isOk) isOk = listCovers->is_finish(listCovers);
    // Closed whether or not the covers were good, and before the list's memory is handed out again
    // below.
    if (!listCovers->close(listCovers)) isOk = 0;
    if (!isOk) {
        *out_isReadError = 1;
        return 0;
    }
    *out_coverList = &array->ICovers;

    // Uses the array's own count. Everything from here to end is free again, the closed list's
    // share included.
    unsigned char* arrayEnd = items + (size_t)array->coverCount * itemSize;
    unsigned char* afterCache = arrayEnd;
    // Held back for the patch's buffers; only memory beyond it may hold old bytes.
    const size_t keep = cacheCount * kBestACacheSize;
    if ((size_t)(end - arrayEnd) > keep) {
        unsigned char* memLimit = end - keep;
        // On success pOldData is given the cached stream and memLimit marks where free memory
        // starts. If it declines without a read error, the array is still used and old data is
        // read as before.
        if (_cache_old_byCovers(pOldData, *pOldData, array, out_isReadError, arrayEnd, &memLimit, end))
            afterCache = memLimit;
        else if (*out_isReadError)
            return 0;
    }
    *pTemp_cache = afterCache;
    return 1;
}

// temp_cache must stay untouched by the caller until this returns, because the old data stream,
// the covers and the working buffers may all lie in it.
zmend_BOOL patch_decompress_with_cache(const zmend_TStreamOutput* out_newData, const zmend_TStreamInput* oldData,
                                       const zmend_TStreamInput* compressedDiff, zmend_TDecompress* decompressPlugin,
                                       unsigned char* temp_cache, unsigned char* temp_cacheEnd) {
    if (!temp_cache || (temp_cache > temp_cacheEnd)) return 0;
    zmend_TCovers* coverList = 0;
    zmend_BOOL isReadError = 0;
    // Only a 0 together with isReadError ends the patch. A plain 0 leaves coverList null, and the
    // patch reads covers from the diff with the whole cache as buffers.
    if (!_patch_cache(&coverList, &oldData, out_newData->streamSize, compressedDiff, decompressPlugin, kCacheCount,
                      &temp_cache, &temp_cacheEnd, &isReadError) &&
        isReadError)
        return 0;
    zmend_BOOL result = _patch_decompress_cache(out_newData, oldData, compressedDiff, decompressPlugin, coverList,
                                                temp_cache, temp_cacheEnd);
    // Closed after the patch, which may have been reading covers from it; a failure here spoils
    // the result as well.
    if (coverList && !coverList->close(coverList)) result = 0;
    return result;
}

}  // extern "C"
