// Single compressed diffs: the header reader, the cover decoder, the
// forward-only diff reader, the decompressed body view and the patcher.
#include <string.h>

#include "patch/checksum_record.h"
#include "patch/patch_private.h"
#include "decode/decoders.h"

extern "C" {

// A step never needs more memory than the new data it produces plus this.
static const zmend_StreamPos_t kMaxStepMemOverSize = (zmend_StreamPos_t)4 << 20;

// Cross-checks the sizes a header claims before memory is set aside for them. The sums and
// products go through saturating helpers, so a huge count should hit a limit instead of wrapping
// to a small number. The first broken bound returns 0.
zmend_BOOL _sspatch_isStepsBodySound(const TStepsBodySizes* s) {
    // A compressedSize of 0 passes because it marks a body that is stored uncompressed.
    if (s->compressedSize > s->uncompressedSize) return 0;
    // Every new byte is a cover's (which lies within the old data) or the body's.
    if (s->newDataSize > _zmend_addSat(_zmend_mulSat(s->coverCount, s->oldDataSize), s->uncompressedSize)) return 0;
    // A cover of length 0 is accepted only as the last one, so every other cover produces at least
    // one new byte. With a bodyCount of 1, 10 new bytes allow at most 11 covers.
    if (!_zmend_isNotAbove(s->coverCount, s->newDataSize, s->bodyCount)) return 0;
    // The step buffer only receives cover and code bytes copied out of the body, so it cannot need
    // more room than the whole body.
    if (s->stepMemSize > s->uncompressedSize) return 0;
    // The slack is 4 MiB: 1000 new bytes allow a step buffer of at most 4195304 bytes.
    if (!_zmend_isNotAbove(s->stepMemSize, s->newDataSize, kMaxStepMemOverSize)) return 0;
    // Gaps and code of all steps, then per cover its code and (at most) one
    // step's head and code slack.
    const zmend_StreamPos_t perCover = sspatch_kMaxCoverCodeSize + sspatch_kMaxStepHeadSize + sspatch_kMaxStepCodeSlack;
    // The factor 2 matches the step loop, which accepts two code bytes per covered byte; a gap
    // byte costs only one.
    const zmend_StreamPos_t most =
        _zmend_addSat(_zmend_addSat(_zmend_mulSat(s->newDataSize, 2), _zmend_mulSat(s->coverCount, perCover)),
                      s->otherSize);
    if (s->uncompressedSize > most) return 0;
    // An unknown compression type is not refused here. It only skips the ratio test below, and
    // zmend_singleDiffPatchMemory answers it with the largest position.
    const zmend_TDecoder* decoder = (s->compressedSize != 0) ? zmend_findDecoder(s->compressType) : NULL;
    if ((decoder != NULL) && (s->uncompressedSize > decoder->maxDecodedSize(s->compressedSize))) return 0;
    return 1;
}

// Parses the fields strictly in stream order: magic up to '&', compression type up to a zero byte,
// an optional transform block, then six packed integers. Fields are stored as they are read, so
// out_diffInfo may be partly filled when 0 is returned.
zmend_BOOL getSingleCompressedDiffInfo(zmend_singleCompressedDiffInfo* out_diffInfo,
                                       const zmend_TStreamInput* singleCompressedDiff,
                                       zmend_StreamPos_t diffInfo_pos) {
    if (diffInfo_pos >= singleCompressedDiff->streamSize) return 0;
    unsigned char buf[zmend_kStreamCacheSize];
    TStreamCacheClip clip;
    // The clip fills buf in blocks, so it usually reads past the header. The position of the next
    // unparsed byte is therefore streamPos minus the cached size, which is how the positions below
    // are computed.
    _TStreamCacheClip_init(&clip, singleCompressedDiff, diffInfo_pos, singleCompressedDiff->streamSize, buf,
                           sizeof(buf));
    char text[zmend_kMaxCompressTypeLength + 1];
    if (!_TStreamCacheClip_readStr_end(&clip, '&', text, sizeof(text))) return 0;
    if (strcmp(text, zmend_kSingleCompressedDiffMagic) != 0) return 0;
    if (!_TStreamCacheClip_readStr_end(&clip, '\0', out_diffInfo->compressType, sizeof(out_diffInfo->compressType)))
        return 0;
    out_diffInfo->transform[0] = '\0';
    out_diffInfo->transformBlockSize = 0;
    // The text is split at the first '+': "abc+xyz" leaves "abc" as the compression type and "xyz"
    // as the transform. The pointer later serves only as a flag that a transform is present.
    char* plus = strchr(out_diffInfo->compressType, '+');
    zmend_StreamPos_t blockSize = 0, blockStart = 0;
    if (plus) {
        // strcpy checks no length, so transform must have room for whatever can follow the '+' in
        // compressType.
        strcpy(out_diffInfo->transform, plus + 1);
        *plus = '\0';
        if (out_diffInfo->transform[0] == '\0') return 0;
        // The limit on blockSize also bounds the read into transformBlock further down, since the
        // part read there is never larger than blockSize.
        if (!_TStreamCacheClip_unpackUInt(&clip, &blockSize) || (blockSize > zmend_kMaxTransformBlockSize)) return 0;
        blockStart = clip.streamPos - _TStreamCacheClip_cachedSize(&clip);
        if (!_TStreamCacheClip_unpackUInt(&clip, &out_diffInfo->fileNewSize)) return 0;
        if (!_TStreamCacheClip_unpackUInt(&clip, &out_diffInfo->fileOldSize)) return 0;
        // blockSize counts the two file sizes as well as the transform's own bytes. With a
        // blockSize of 10 and file sizes packed into 3 bytes each, used is 6 and 4 bytes remain
        // for transformBlock.
        const zmend_StreamPos_t used = clip.streamPos - _TStreamCacheClip_cachedSize(&clip) - blockStart;
        // Without this test the subtraction below would wrap to a huge size.
        if (used > blockSize) return 0;
        out_diffInfo->transformBlockSize = (size_t)(blockSize - used);
        if (!_TStreamCacheClip_readDataTo(&clip, out_diffInfo->transformBlock,
                                          out_diffInfo->transformBlock + out_diffInfo->transformBlockSize))
            return 0;
    }
    zmend_StreamPos_t stepMemSize;
    if (!_TStreamCacheClip_unpackUInt(&clip, &out_diffInfo->newDataSize)) return 0;
    if (!_TStreamCacheClip_unpackUInt(&clip, &out_diffInfo->oldDataSize)) return 0;
    if (!_TStreamCacheClip_unpackUInt(&clip, &out_diffInfo->coverCount)) return 0;
    if (!_TStreamCacheClip_unpackUInt(&clip, &stepMemSize)) return 0;
    if (!_TStreamCacheClip_unpackUInt(&clip, &out_diffInfo->uncompressedSize)) return 0;
    if (!_TStreamCacheClip_unpackUInt(&clip, &out_diffInfo->compressedSize)) return 0;
    // With no transform, the files are exactly the data the patch reads and writes, so both pairs
    // of sizes agree.
    if (!plus) {
        out_diffInfo->fileNewSize = out_diffInfo->newDataSize;
        out_diffInfo->fileOldSize = out_diffInfo->oldDataSize;
    }
    // The round trip through size_t catches a step size that a 32-bit build could not address.
    if (stepMemSize != (size_t)stepMemSize) return 0;
    out_diffInfo->stepMemSize = (size_t)stepMemSize;
    // Stored relative to diffInfo_pos; _patch_single_stream_mt adds that offset again to find the
    // body.
    out_diffInfo->diffDataPos = (clip.streamPos - _TStreamCacheClip_cachedSize(&clip)) - diffInfo_pos;
    // The values are matched to the struct by position, so their order must follow its fields.
    const TStepsBodySizes sizes = {out_diffInfo->compressType,     out_diffInfo->newDataSize,
                                   out_diffInfo->oldDataSize,
                                   out_diffInfo->coverCount,       stepMemSize,
                                   out_diffInfo->uncompressedSize, out_diffInfo->compressedSize,
                                   1,                              0};
    return _sspatch_isStepsBodySound(&sizes);
}

// Adds the step buffer, the driver's fixed extra and, for a compressed body, what the decoder
// needs to open.
zmend_StreamPos_t zmend_singleDiffPatchMemory(const zmend_singleCompressedDiffInfo* info) {
    zmend_StreamPos_t need = _zmend_addSat(info->stepMemSize, sspatch_kDriverTempCacheExtra);
    if (info->compressedSize == 0) return need;
    const zmend_TDecoder* decoder = zmend_findDecoder(info->compressType);
    // The largest position stands for "cannot be decoded", so a comparison with any smaller memory
    // limit fails.
    if (!decoder) return zmend_kMaxStreamPos;
    return _zmend_addSat(need, decoder->openMemory(info->uncompressedSize, info->oldDataSize));
}

// Each cover is stored relative to the end of the previous one, in old and in new data. After a
// cover at old 100 with length 20, a forward delta of 5 gives old 125 and a backward delta of 50
// gives old 70. The previous ends stay in lastOldEnd and lastNewEnd, and the step loop derives the
// gap from the latter.
zmend_BOOL sspatch_covers_nextCover(sspatch_TCovers* covers) {
    covers->lastOldEnd = covers->cover.oldPos + covers->cover.length;
    covers->lastNewEnd = covers->cover.newPos + covers->cover.length;
    const unsigned char* p = covers->covers_cache;
    const unsigned char* end = covers->covers_cacheEnd;
    if (p >= end) return 0;
    // The top bit of the first byte is the direction. It has to be taken before the unpacking
    // moves p, and the tag width of 1 makes the unpacking leave that bit out of the delta.
    const zmend_BOOL isBack = (*p) >> 7;
    zmend_StreamPos_t oldDelta, newGap, length;
    if (!zmend_unpackUIntWithTag(&p, end, &oldDelta, 1)) return 0;
    if (!zmend_unpackUInt(&p, end, &newGap)) return 0;
    if (!zmend_unpackUInt(&p, end, &length)) return 0;
    zmend_StreamPos_t oldPos, newPos, ignored;
    if (isBack) {
        // A larger step back would land before the start of the old data and wrap the unsigned
        // position.
        if (oldDelta > covers->lastOldEnd) return 0;
        oldPos = covers->lastOldEnd - oldDelta;
    } else if (!_zmend_addNoWrap(covers->lastOldEnd, oldDelta, &oldPos)) {
        return 0;
    }
    if (!_zmend_addNoWrap(covers->lastNewEnd, newGap, &newPos)) return 0;
    // The next cover starts from these ends.
    if (!_zmend_addNoWrap(oldPos, length, &ignored) || !_zmend_addNoWrap(newPos, length, &ignored)) return 0;
    // The cover and the read position change only after every check has passed, so a malformed
    // cover leaves both as they were.
    covers->cover.oldPos = oldPos;
    covers->cover.newPos = newPos;
    covers->cover.length = length;
    covers->covers_cache = p;
    return 1;
}

// Serves reads from a source that may only be read forward. Valid look-behind bytes lie
// right-aligned in buffer, from cacheBegin to its end, and the last one is the byte just before
// nextReadPos. A request may start in the look-behind and run on into new data; the loop then
// serves it in two rounds.
static zmend_BOOL _TDiffToSingleStream_read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                                            unsigned char* out_data, unsigned char* out_data_end) {
    TDiffToSingleStream* self = (TDiffToSingleStream*)stream->streamContext;
    const size_t kSize = TDiffToSingleStream_kLookBehindSize;
    while (out_data < out_data_end) {
        const size_t L = (size_t)(out_data_end - out_data);
        if (readFromPos == self->nextReadPos) {
            const zmend_BOOL result = self->diffStream->read(self->diffStream, readFromPos, out_data, out_data_end);
            self->nextReadPos += L;
            if (!result) return 0;
            if (L > kSize) {
                self->cacheBegin = kSize;  // only the header's read-ahead is ever read again
            } else if (L == kSize) {
                // The new bytes fill the buffer exactly, so nothing older can be kept.
                memcpy(self->buffer, out_data, kSize);
                self->cacheBegin = 0;
            } else {
                // Slides the kept bytes left by L and appends the new ones. With a buffer of 8,
                // cacheBegin 6 and L 3, the two held bytes move to 3 and 4, the new ones fill 5 to
                // 7, and cacheBegin becomes 3. memmove is needed because the ranges can overlap.
                memmove(self->buffer, self->buffer + L, kSize - L);
                memcpy(self->buffer + kSize - L, out_data, L);
                self->cacheBegin = (self->cacheBegin > L) ? self->cacheBegin - L : 0;
            }
            return 1;
        }
        if (readFromPos > self->nextReadPos) return 0;  // no skipping forward
        const zmend_StreamPos_t d = self->nextReadPos - readFromPos;
        // d is how far back the request starts; a byte that has already left the buffer cannot be
        // fetched again.
        if (d > kSize - self->cacheBegin) return 0;
        // Stops at nextReadPos at the latest, so any remainder is read from the source in the next
        // round.
        const size_t n = (L < d) ? L : (size_t)d;
        memcpy(out_data, self->buffer + (kSize - (size_t)d), n);
        out_data += n;
        readFromPos += n;
    }
    return 1;
}

void TDiffToSingleStream_init(TDiffToSingleStream* self, const zmend_TStreamInput* diffStream) {
    // The stream points back at its own object, so self must stay at the same address while base
    // is in use.
    self->base.streamContext = self;
    self->base.streamSize = diffStream->streamSize;
    self->base.read = _TDiffToSingleStream_read;
    self->diffStream = diffStream;
    self->nextReadPos = 0;
    // Equal to the buffer size, which means no look-behind byte is held yet.
    self->cacheBegin = TDiffToSingleStream_kLookBehindSize;
}

// The position argument is ignored: the decoder just delivers its next bytes. Callers must read
// strictly in order from 0, without gaps or repeats.
static zmend_BOOL _TUncompressedStream_read(const zmend_TStreamInput* stream, zmend_StreamPos_t,
                                            unsigned char* out_data, unsigned char* out_data_end) {
    const TUncompressedStream* self = (const TUncompressedStream*)stream->streamContext;
    return self->decompressPlugin->decompress_part(self->_decompressHandle, out_data, out_data_end);
}

zmend_BOOL compressed_stream_as_uncompressed(TUncompressedStream* self, zmend_StreamPos_t uncompressedSize,
                                             zmend_TDecompress* decompressPlugin,
                                             const zmend_TStreamInput* compressedStream,
                                             zmend_StreamPos_t code_begin, zmend_StreamPos_t code_end) {
    zmend_assert(decompressPlugin != 0);
    // The caller has to zero the handle first; a handle still open here would be overwritten and
    // never closed.
    zmend_assert(self->_decompressHandle == 0);
    zmend_TDecompressHandle handle =
        decompressPlugin->open(decompressPlugin, uncompressedSize, compressedStream, code_begin, code_end);
    // Nothing in self has been set yet, so the handle stays 0 and a later close does nothing.
    if (!handle) return 0;
    self->base.streamContext = self;
    self->base.streamSize = uncompressedSize;
    self->base.read = _TUncompressedStream_read;
    self->decompressPlugin = decompressPlugin;
    self->_decompressHandle = handle;
    return 1;
}

zmend_BOOL close_compressed_stream_as_uncompressed(TUncompressedStream* self) {
    if (!self || !self->_decompressHandle) return 1;
    zmend_TDecompressHandle handle = self->_decompressHandle;
    // Cleared before the plugin is called, so closing a second time returns 1 without touching the
    // handle again.
    self->_decompressHandle = 0;
    return self->decompressPlugin->close(self->decompressPlugin, handle);
}

// The step loop: reads each step's cover and code bytes into the step
// buffer, then the covers' old bytes through the decode buffer.
zmend_BOOL _patch_single_stream_loop(TOutStreamCache* out, const zmend_TStreamInput* oldData,
                                     TStreamCacheClip* diffClip, zmend_StreamPos_t coverCount,
                                     unsigned char* stepMem, size_t stepMemSize, TPatchStepCacheOld* stepCache,
                                     unsigned char* decodeBuf, size_t decodeBufSize,
                                     sspatch_TCoversListener* coversListener) {
    // Initialised once for the whole diff and not per step, because the first cover of a step is
    // also coded relative to the cover before it.
    sspatch_TCovers covers;
    sspatch_covers_init(&covers);
    TRle0Decoder rle0;
    const zmend_StreamPos_t oldSize = oldData->streamSize;
    zmend_StreamPos_t coversLeft = coverCount;
    while (coversLeft > 0) {
        zmend_StreamPos_t covLen, codeLen;
        // A step is stored as its two lengths, the cover bytes, the code bytes, and then the gap
        // bytes of its covers in cover order.
        if (!_TStreamCacheClip_unpackUInt(diffClip, &covLen)) return 0;
        if (!_TStreamCacheClip_unpackUInt(diffClip, &codeLen)) return 0;
        // The two single tests come first so that the sum in the third cannot wrap.
        if ((covLen > stepMemSize) || (codeLen > stepMemSize) || (covLen + codeLen > stepMemSize)) return 0;
        if (covLen == 0) return 0;  // a step without covers produces nothing
        // Called before the step buffer is refilled, since the cover pointers given to the
        // listener for the previous step refer to that same memory.
        if (coversListener && coversListener->onStepCoversReset)
            coversListener->onStepCoversReset(coversListener, coversLeft);
        unsigned char* covBegin = stepMem;
        unsigned char* covEnd = covBegin + (size_t)covLen;
        unsigned char* codeEnd = covEnd + (size_t)codeLen;
        if (!_TStreamCacheClip_readDataTo(diffClip, covBegin, codeEnd)) return 0;
        if (coversListener) coversListener->onStepCovers(coversListener, covBegin, covEnd);
        // The step cache sees all covers of the step before the first old byte is read, and at
        // this point they are still undecoded and unchecked.
        if (stepCache && !_patch_step_cache_old_onStepCovers(stepCache, covBegin, covEnd)) return 0;
        _rle0_decoder_reset(&rle0, covEnd, codeEnd);
        sspatch_covers_setCoversCache(&covers, covBegin, covEnd);
        // Limits the code to two bytes per covered byte beyond the slack. With 10 covered bytes,
        // 20 bytes over the slack pass, while 21 give (21 + 1) / 2 = 11 and are refused.
        zmend_StreamPos_t covered = 0;  // the step's covered bytes, which its code describes
        while (sspatch_covers_isHaveNextCover(&covers)) {
            if (coversLeft == 0) return 0;  // more covers than the header counts
            if (!sspatch_covers_nextCover(&covers)) return 0;
            const zmend_TCover* cover = &covers.cover;
            // Cannot go negative, because newPos was built by adding the gap to lastNewEnd. These
            // new bytes have no old counterpart and are copied straight from the diff.
            const zmend_StreamPos_t gap = cover->newPos - covers.lastNewEnd;
            if (gap && !_TOutStreamCache_copyFromClip(out, diffClip, gap)) return 0;
            --coversLeft;
            // An empty cover only carries a trailing gap, so it must be the last of the whole
            // diff; coversLeft has already been lowered for it.
            if (cover->length == 0) {
                if (coversLeft != 0) return 0;
                continue;
            }
            // Written as a subtraction after the first test so that no sum can exceed the range.
            if ((cover->oldPos > oldSize) || (cover->length > oldSize - cover->oldPos)) return 0;
            covered += cover->length;
            zmend_StreamPos_t oldPos = cover->oldPos;
            zmend_StreamPos_t left = cover->length;
            while (left > 0) {
                // Long covers go through in pieces of the decode buffer's size. The rle0 decoder
                // keeps its state between pieces, so the split does not affect the result.
                const size_t n = (left < decodeBufSize) ? (size_t)left : decodeBufSize;
                if (!oldData->read(oldData, oldPos, decodeBuf, decodeBuf + n)) return 0;
                if (!_rle0_decoder_add(&rle0, decodeBuf, n)) return 0;
                if (!_TOutStreamCache_write(out, decodeBuf, n)) return 0;
                oldPos += n;
                left -= n;
            }
        }
        // Code bytes beyond what the covers can use only cost time.
        if ((codeLen > sspatch_kMaxStepCodeSlack) && ((codeLen - sspatch_kMaxStepCodeSlack + 1) / 2 > covered))
            return 0;
    }
    // Tells the listener that no covers are left: first the reset with 0, then a null range as the
    // end mark.
    if (coversListener) {
        if (coversListener->onStepCoversReset) coversListener->onStepCoversReset(coversListener, 0);
        coversListener->onStepCovers(coversListener, 0, 0);
    }
    return 1;
}

// Divides temp_cache between the step buffer, an optional accelerator for old data and N equal
// working caches, then runs the step loop. The accelerator is either a full copy of the old data
// or a step cache; if neither fits, oldData is read directly.
zmend_BOOL patch_single_stream_diff(const zmend_TStreamOutput* out_newData, const zmend_TStreamInput* oldData,
                                    const zmend_TStreamInput* uncompressedDiffData, zmend_StreamPos_t diffData_pos,
                                    zmend_StreamPos_t diffData_posEnd, zmend_StreamPos_t coverCount,
                                    size_t stepMemSize, unsigned char* temp_cache, unsigned char* temp_cacheEnd,
                                    sspatch_TCoversListener* coversListener, zmend_BOOL isOutCache) {
    // One share each for the diff cache and the decode buffer, plus one for the output cache when
    // it is wanted.
    const size_t N = isOutCache ? 3 : 2;
    if (!temp_cache || (temp_cache >= temp_cacheEnd)) return 0;
    const size_t memSize = (size_t)(temp_cacheEnd - temp_cache);
    // The first test keeps the subtraction in the second from wrapping. Each working cache is
    // guaranteed at least zmend_kStreamCacheSize bytes.
    if ((memSize < stepMemSize) || (memSize - stepMemSize < N * zmend_kStreamCacheSize)) return 0;
    unsigned char* stepMem = temp_cache;
    unsigned char* afterStep = temp_cache + stepMemSize;
    const size_t R = memSize - stepMemSize;
    const zmend_StreamPos_t oldSize = oldData->streamSize;
    // What must remain beside a full copy of the old data: the smallest working caches and room
    // for the aligned stream object.
    const size_t wholeOldOverhead = N * zmend_kStreamCacheSize + _kMemStreamRoom;

    zmend_TStreamInput* oldCopyStream = 0;
    TPatchStepCacheOld* stepCache = 0;
    unsigned char* freeBegin = afterStep;
    unsigned char* freeEnd = temp_cacheEnd;
    size_t stepCacheSize;
    if ((R >= wholeOldOverhead) && (oldSize <= R - wholeOldOverhead)) {
        // The copy sits at the very end and its stream object at the front, which leaves one
        // continuous free range between them.
        unsigned char* oldCopy = temp_cacheEnd - (size_t)oldSize;
        if (!oldData->read(oldData, 0, oldCopy, temp_cacheEnd)) return 0;
        oldCopyStream = (zmend_TStreamInput*)_zmend_align8(afterStep);
        mem_as_hStreamInput(oldCopyStream, oldCopy, temp_cacheEnd);
        oldData = oldCopyStream;
        freeBegin = (unsigned char*)(oldCopyStream + 1);
        freeEnd = oldCopy;
    } else if (((stepCacheSize = _patch_step_cache_old_canUsedSize(stepMemSize, N * 65536, R)) != 0) &&
               (R >= stepCacheSize + 8)) {
        // Aligning can skip up to 7 bytes, which the extra 8 in the condition cover. From here on
        // the loop's old reads go through the cache's stream.
        stepCache = (TPatchStepCacheOld*)_zmend_align8(afterStep);
        _patch_step_cache_old_init(stepCache, oldData, out_newData->streamSize, stepCacheSize);
        oldData = &stepCache->stream;
        freeBegin = (unsigned char*)stepCache + stepCacheSize;
    }
    if (diffData_pos > diffData_posEnd) return 0;
    // Rounding down may leave a few bytes unused. With 300 free bytes and N 3, the caches start at
    // 0, 100 and 200.
    const size_t F = (size_t)(freeEnd - freeBegin) / N;
    unsigned char* diffCacheBuf = freeBegin;
    unsigned char* outCacheBuf = isOutCache ? diffCacheBuf + F : 0;
    // Always the last share: it follows the output cache when there is one, otherwise the diff
    // cache.
    unsigned char* decodeBuf = diffCacheBuf + F * (N - 1);

    TStreamCacheClip diffClip;
    _TStreamCacheClip_init(&diffClip, uncompressedDiffData, diffData_pos, diffData_posEnd, diffCacheBuf, F);
    TOutStreamCache out;
    _TOutStreamCache_init(&out, out_newData, 0, outCacheBuf, F);
    if (!_patch_single_stream_loop(&out, oldData, &diffClip, coverCount, stepMem, stepMemSize, stepCache, decodeBuf,
                                   F, coversListener))
        return 0;
    // Cached output has to reach out_newData before success can be reported.
    if (!_TOutStreamCache_flush(&out)) return 0;
    // Success needs both ends to match: no diff bytes left over and exactly the expected amount of
    // new data.
    return _TStreamCacheClip_isFinish(&diffClip) && (_TOutStreamCache_writedSize(&out) == out_newData->streamSize);
}

zmend_BOOL _patch_single_compressed_diff_mt(const zmend_TStreamOutput* out_newData,
                                            const zmend_TStreamInput* oldData,
                                            const zmend_TStreamInput* singleCompressedDiff,
                                            zmend_StreamPos_t diffData_pos, zmend_StreamPos_t uncompressedSize,
                                            zmend_StreamPos_t compressedSize, zmend_TDecompress* decompressPlugin,
                                            zmend_StreamPos_t coverCount, size_t stepMemSize,
                                            unsigned char* temp_cache, unsigned char* temp_cacheEnd,
                                            sspatch_TCoversListener* coversListener, size_t threadNum) {
    (void)threadNum;
    // The size alone decides whether the body is compressed. A plugin given for a stored body is
    // dropped, while a compressed body without one fails.
    if (compressedSize == 0) decompressPlugin = 0;
    else if (!decompressPlugin) return 0;
    zmend_StreamPos_t bodyEnd;
    // The body takes compressedSize bytes in the diff when it is compressed and uncompressedSize
    // when it is stored.
    if (!_zmend_addNoWrap(diffData_pos, decompressPlugin ? compressedSize : uncompressedSize, &bodyEnd)) return 0;
    if (bodyEnd > singleCompressedDiff->streamSize) return 0;
    if (!decompressPlugin)
        return patch_single_stream_diff(out_newData, oldData, singleCompressedDiff, diffData_pos, bodyEnd,
                                        coverCount, stepMemSize, temp_cache, temp_cacheEnd, coversListener, 1);
    TUncompressedStream body;
    // compressed_stream_as_uncompressed asserts that the handle is 0, and body is otherwise
    // uninitialised.
    body._decompressHandle = 0;
    if (!compressed_stream_as_uncompressed(&body, uncompressedSize, decompressPlugin, singleCompressedDiff,
                                           diffData_pos, bodyEnd))
        return 0;
    // Positions now count decompressed bytes, so the body starts at 0 and not at diffData_pos.
    const zmend_BOOL result = patch_single_stream_diff(out_newData, oldData, &body.base, 0, uncompressedSize,
                                                       coverCount, stepMemSize, temp_cache, temp_cacheEnd,
                                                       coversListener, 1);
    // Reached after success and failure alike, so the decoder is released in both cases.
    close_compressed_stream_as_uncompressed(&body);
    return result;
}

zmend_BOOL _patch_single_stream_mt(sspatch_TListener* listener, const zmend_TStreamOutput* out_newData,
                                   const zmend_TStreamInput* oldData, const zmend_TStreamInput* singleCompressedDiff,
                                   zmend_StreamPos_t diffInfo_pos, sspatch_TCoversListener* coversListener,
                                   size_t threadNum) {
    // A copy, so that its size can be reduced to the header's value without changing the caller's
    // stream.
    zmend_TStreamOutput newData = *out_newData;
    TDiffToSingleStream diffReader;
    // Header and body go through the same reader. The header's clip reads ahead into the body, and
    // the look-behind returns those bytes when the body is read.
    TDiffToSingleStream_init(&diffReader, singleCompressedDiff);
    zmend_singleCompressedDiffInfo info;
    if (!getSingleCompressedDiffInfo(&info, &diffReader.base, diffInfo_pos)) return 0;
    // The output may offer more room than needed, whereas the old data below must match its size
    // exactly.
    if (newData.streamSize < info.newDataSize) return 0;
    newData.streamSize = info.newDataSize;
    if (info.oldDataSize != oldData->streamSize) return 0;
    // Before the caller allocates for the header: a body that is not all
    // there cannot need its step memory.
    zmend_StreamPos_t bodyEnd;
    // bodyEnd is counted from diffInfo_pos. The subtraction cannot wrap, because the header reader
    // has already refused a position at or past the end.
    if (!zmend_singleDiffBodyEnd(&info, &bodyEnd) || (bodyEnd > singleCompressedDiff->streamSize - diffInfo_pos))
        return 0;
    zmend_TDecompress* decompressPlugin = 0;
    unsigned char* temp_cache = 0;
    unsigned char* temp_cacheEnd = 0;
    // The listener chooses the decoder and supplies the working memory. If it returns 0,
    // onPatchFinish is not called, so it must release whatever it took by itself.
    if (!listener->onDiffInfo(listener, &info, &decompressPlugin, &temp_cache, &temp_cacheEnd)) return 0;
    // Missing or empty memory fails the patch without returning at once, so that onPatchFinish
    // still runs.
    zmend_BOOL result = temp_cache && (temp_cache < temp_cacheEnd);
    if (result)
        result = _patch_single_compressed_diff_mt(&newData, oldData, &diffReader.base, diffInfo_pos + info.diffDataPos,
                                                  info.uncompressedSize, info.compressedSize, decompressPlugin,
                                                  info.coverCount, info.stepMemSize, temp_cache, temp_cacheEnd,
                                                  coversListener, threadNum);
    // Runs after a failed patch too, which gives the listener one place to release the memory it
    // handed out.
    if (listener->onPatchFinish) listener->onPatchFinish(listener, temp_cache, temp_cacheEnd);
    return result;
}

}  // extern "C"
