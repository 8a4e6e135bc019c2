// Buffered readers and writers over caller memory, the byte additions and the
// RLE-0 decoder.
#include <string.h>

#include "patch/patch_private.h"

extern "C" {

// The ranges are half-open and compared as integers, so blocks that merely touch do not overlap:
// with len 16, addresses 100 and 116 fail the test 116 < 116. A len of 0 gives no overlap either.
static inline zmend_BOOL _isOverlap(const unsigned char* a, const unsigned char* b, size_t len) {
    const uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
    return (x < y + len) && (y < x + len);
}

// The patcher's hot loop. Overlapping ranges keep the byte-at-a-time order.
void _zmend_addBytes(unsigned char* dst, const unsigned char* src, size_t len) {
    // When dst starts a few bytes after src, early sums become the source of later ones. Loading a
    // whole block would read those bytes before they were updated, so this case must stay on the
    // plain loop.
    if (_isOverlap(dst, src, len)) {
        for (size_t i = 0; i < len; ++i) dst[i] = (unsigned char)(dst[i] + src[i]);
        return;
    }
#if defined(__GNUC__)
    typedef unsigned char v16 __attribute__((vector_size(16)));
    // Each lane wraps modulo 256 like the scalar sum. The memcpy calls are unaligned loads and
    // stores, since neither pointer has an alignment requirement.
    while (len >= 64) {
        v16 a0, a1, a2, a3, b0, b1, b2, b3;
        memcpy(&a0, dst, 16);
        memcpy(&a1, dst + 16, 16);
        memcpy(&a2, dst + 32, 16);
        memcpy(&a3, dst + 48, 16);
        memcpy(&b0, src, 16);
        memcpy(&b1, src + 16, 16);
        memcpy(&b2, src + 32, 16);
        memcpy(&b3, src + 48, 16);
        a0 += b0;
        a1 += b1;
        a2 += b2;
        a3 += b3;
        memcpy(dst, &a0, 16);
        memcpy(dst + 16, &a1, 16);
        memcpy(dst + 32, &a2, 16);
        memcpy(dst + 48, &a3, 16);
        dst += 64;
        src += 64;
        len -= 64;
    }
#endif
    // Eight lanes in a word: add the low 7 bits, then put back the top bit
    // without letting a carry cross into the next byte.
    const uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kTop = 0x8080808080808080ull;
    // For one lane, 0xFF + 0x01: the low parts give 0x7F + 0x01 = 0x80, the top bits differ and
    // give 0x80, and the XOR leaves 0x00 with no carry into the neighbour.
    while (len >= 8) {
        uint64_t a, b;
        memcpy(&a, dst, 8);
        memcpy(&b, src, 8);
        const uint64_t r = ((a & kLow7) + (b & kLow7)) ^ ((a ^ b) & kTop);
        memcpy(dst, &r, 8);
        dst += 8;
        src += 8;
        len -= 8;
    }
    // At most 7 bytes are left here.
    while (len--) {
        *dst = (unsigned char)(*dst + *src);
        ++dst;
        ++src;
    }
}

// Starts with an empty cache and reads nothing. Unread bytes occupy [cacheBegin, cacheEnd), packed
// against the end of the buffer, and cacheEnd stays equal to the capacity. streamPos is the next
// byte to fetch, so it runs ahead of the consumer by the cached count. The stream and the buffer
// are kept by pointer and must outlive the clip.
void _TStreamCacheClip_init(TStreamCacheClip* clip, const zmend_TStreamInput* srcStream,
                            zmend_StreamPos_t streamPos, zmend_StreamPos_t streamPos_end,
                            unsigned char* cacheBuf, size_t cacheSize) {
    zmend_assert(streamPos <= streamPos_end);
    zmend_assert(streamPos_end <= srcStream->streamSize);
    clip->streamPos = streamPos;
    clip->streamPos_end = streamPos_end;
    clip->srcStream = srcStream;
    clip->cacheBuf = cacheBuf;
    clip->cacheBegin = cacheSize;
    clip->cacheEnd = cacheSize;
}

// Refills the free space in front of cacheBegin. With capacity 16, 4 bytes cached at 12 and plenty
// left, n is 12: the 4 bytes move to offset 0 and 12 new ones land in [4, 16). With 3 bytes left
// in the stream, the cached ones move to 9 and the new ones fill [13, 16).
zmend_BOOL _TStreamCacheClip_updateCache(TStreamCacheClip* clip) {
    const zmend_StreamPos_t streamLeft = clip->streamPos_end - clip->streamPos;
    const size_t n = (streamLeft < clip->cacheBegin) ? (size_t)streamLeft : clip->cacheBegin;
    // A full cache or an exhausted stream counts as success, so a caller must check the cached
    // size again afterwards.
    if (n == 0) return 1;
    unsigned char* buf = clip->cacheBuf;
    const size_t cached = clip->cacheEnd - clip->cacheBegin;
    if (cached) memmove(buf + clip->cacheBegin - n, buf + clip->cacheBegin, cached);
    // If this read fails, the cached bytes have already moved while cacheBegin has not, so the
    // clip must not be read any further.
    if (!clip->srcStream->read(clip->srcStream, clip->streamPos, buf + clip->cacheEnd - n, buf + clip->cacheEnd))
        return 0;
    clip->cacheBegin -= n;
    clip->streamPos += n;
    return 1;
}

// Returns a pointer to readSize contiguous bytes without consuming them. It fails when the stream
// has too few left or when readSize exceeds the capacity. The pointer holds until the next refill,
// which moves the bytes.
const unsigned char* _TStreamCacheClip_accessData(TStreamCacheClip* clip, size_t readSize) {
    if (_TStreamCacheClip_cachedSize(clip) < readSize) {
        if (!_TStreamCacheClip_updateCache(clip)) return 0;
        if (_TStreamCacheClip_cachedSize(clip) < readSize) return 0;
    }
    return clip->cacheBuf + clip->cacheBegin;
}

// maxLen counts the terminator: the tag must be among the first maxLen bytes, so the text has at
// most maxLen - 1 characters. The tag is consumed but not stored, and a missing tag consumes
// nothing.
zmend_BOOL _TStreamCacheClip_readStr_end(TStreamCacheClip* clip, unsigned char endTag, char* out_str, size_t maxLen) {
    const zmend_StreamPos_t left = _TStreamCacheClip_leaveSize(clip);
    const size_t m = (left < maxLen) ? (size_t)left : maxLen;
    const unsigned char* p = _TStreamCacheClip_accessData(clip, m);
    if (!p) return 0;
    const unsigned char* tag = (const unsigned char*)memchr(p, endTag, m);
    if (!tag) return 0;
    const size_t k = (size_t)(tag - p);
    memcpy(out_str, p, k);
    out_str[k] = '\0';
    _TStreamCacheClip_skipCachedData(clip, k + 1);
    return 1;
}

// The skipped bytes are still read from the source, one cache load at a time, so skipping costs as
// much input as reading.
zmend_BOOL _TStreamCacheClip_skipData(TStreamCacheClip* clip, zmend_StreamPos_t skipLen) {
    while (skipLen > 0) {
        const size_t len = (skipLen < clip->cacheEnd) ? (size_t)skipLen : clip->cacheEnd;
        // A clip without capacity could make no progress and would loop forever.
        if (len == 0) return 0;
        if (!_TStreamCacheClip_accessData(clip, len)) return 0;
        _TStreamCacheClip_skipCachedData(clip, len);
        skipLen -= len;
    }
    return 1;
}

// Peeks at as many bytes as the longest packed integer may take, or fewer near the end of the
// stream, then consumes just those the decoder used. The kTagBit top bits of the first byte are
// left to the caller, who has to look at them before this call.
zmend_BOOL _TStreamCacheClip_unpackUIntWithTag(TStreamCacheClip* clip, zmend_StreamPos_t* out_value, int kTagBit) {
    const zmend_StreamPos_t left = _TStreamCacheClip_leaveSize(clip);
    const size_t m = (left < zmend_kMaxPackedUIntBytes) ? (size_t)left : zmend_kMaxPackedUIntBytes;
    if (m == 0) return 0;
    const unsigned char* p = _TStreamCacheClip_accessData(clip, m);
    if (!p) return 0;
    const unsigned char* cur = p;
    if (!zmend_unpackUIntWithTag(&cur, p + m, out_value, kTagBit)) return 0;
    _TStreamCacheClip_skipCachedData(clip, (size_t)(cur - p));
    return 1;
}

// Drains the cache first, then fetches the rest. On failure the cached part may already be
// consumed and copied to dst.
zmend_BOOL _TStreamCacheClip_readDataTo(TStreamCacheClip* clip, unsigned char* dst, unsigned char* dstEnd) {
    size_t need = (size_t)(dstEnd - dst);
    size_t cached = _TStreamCacheClip_cachedSize(clip);
    if (cached) {
        const size_t n = (cached < need) ? cached : need;
        memcpy(dst, clip->cacheBuf + clip->cacheBegin, n);
        clip->cacheBegin += n;
        dst += n;
        need -= n;
    }
    if (need == 0) return 1;
    // The cache is empty at this point, so streamPos is exactly the next byte wanted. A direct
    // read bypasses the clamp in updateCache, hence the explicit test against streamPos_end.
    if (need >= (clip->cacheEnd >> 1)) {
        // Large reads go straight to the destination.
        if (need > clip->streamPos_end - clip->streamPos) return 0;
        if (!clip->srcStream->read(clip->srcStream, clip->streamPos, dst, dst + need)) return 0;
        clip->streamPos += need;
        return 1;
    }
    const unsigned char* p = _TStreamCacheClip_accessData(clip, need);
    if (!p) return 0;
    memcpy(dst, p, need);
    clip->cacheBegin += need;
    return 1;
}

// The bytes are added in one piece, so len may not exceed the clip's capacity.
zmend_BOOL _TStreamCacheClip_addDataTo(TStreamCacheClip* clip, unsigned char* dst, size_t len) {
    const unsigned char* p = _TStreamCacheClip_accessData(clip, len);
    if (!p) return 0;
    _zmend_addBytes(dst, p, len);
    clip->cacheBegin += len;
    return 1;
}

// A null buffer gives capacity 0. _TOutStreamCache_write then passes data straight through, while
// fill and the copy functions need a real buffer.
void _TOutStreamCache_init(TOutStreamCache* out, const zmend_TStreamOutput* dstStream, zmend_StreamPos_t writeToPos,
                           unsigned char* cacheBuf, size_t cacheSize) {
    out->writeToPos = writeToPos;
    out->dstStream = dstStream;
    out->cacheBuf = cacheBuf;
    out->cacheCur = 0;
    out->cacheEnd = cacheBuf ? cacheSize : 0;
}

// Writes [data, data+len) at writeToPos, refusing to go past the stream's
// size, so that a bad diff cannot write beyond the new data it declared.
static zmend_BOOL _TOutStreamCache_writeTo(TOutStreamCache* out, const unsigned char* data, size_t len) {
    const zmend_TStreamOutput* dst = out->dstStream;
    // The position is tested first because the subtraction after it would wrap for a position past
    // the end.
    if ((out->writeToPos > dst->streamSize) || (dst->streamSize - out->writeToPos < len)) return 0;
    if (!dst->write(dst, out->writeToPos, data, data + len)) return 0;
    out->writeToPos += len;
    return 1;
}

// On failure cacheCur is kept, so the bytes still count as unwritten.
zmend_BOOL _TOutStreamCache_flush(TOutStreamCache* out) {
    if (out->cacheCur == 0) return 1;
    if (!_TOutStreamCache_writeTo(out, out->cacheBuf, out->cacheCur)) return 0;
    out->cacheCur = 0;
    return 1;
}

zmend_BOOL _TOutStreamCache_write(TOutStreamCache* out, const unsigned char* data, size_t len) {
    while (len > 0) {
        // Bypassing the cache is allowed just when it is empty, or the output would get out of
        // order. With capacity 8, 5 bytes buffered and 20 to write, 3 fill the cache and flush it,
        // then the other 17 go out directly.
        if ((out->cacheCur == 0) && (len >= out->cacheEnd)) return _TOutStreamCache_writeTo(out, data, len);
        const size_t room = out->cacheEnd - out->cacheCur;
        const size_t n = (len < room) ? len : room;
        memcpy(out->cacheBuf + out->cacheCur, data, n);
        out->cacheCur += n;
        data += n;
        len -= n;
        // Flushing as soon as the cache is full keeps room above 0 for the next round and the next
        // call.
        if ((out->cacheCur == out->cacheEnd) && !_TOutStreamCache_flush(out)) return 0;
    }
    return 1;
}

zmend_BOOL _TOutStreamCache_fill(TOutStreamCache* out, unsigned char byte, zmend_StreamPos_t len) {
    zmend_assert(out->cacheEnd > 0);
    while (len > 0) {
        const size_t room = out->cacheEnd - out->cacheCur;
        const size_t n = (len < room) ? (size_t)len : room;
        memset(out->cacheBuf + out->cacheCur, byte, n);
        out->cacheCur += n;
        len -= n;
        if ((out->cacheCur == out->cacheEnd) && !_TOutStreamCache_flush(out)) return 0;
    }
    return 1;
}

zmend_BOOL _TOutStreamCache_copyFromStream(TOutStreamCache* out, const zmend_TStreamInput* src,
                                           zmend_StreamPos_t srcPos, zmend_StreamPos_t len) {
    zmend_assert(out->cacheEnd > 0);
    while (len > 0) {
        const size_t room = out->cacheEnd - out->cacheCur;
        const size_t n = (len < room) ? (size_t)len : room;
        unsigned char* p = out->cacheBuf + out->cacheCur;
        // Reads straight into the output cache, which saves an intermediate buffer. cacheCur moves
        // after the read succeeds, so a failed read adds nothing to the output.
        if (!src->read(src, srcPos, p, p + n)) return 0;
        out->cacheCur += n;
        srcPos += n;
        len -= n;
        if ((out->cacheCur == out->cacheEnd) && !_TOutStreamCache_flush(out)) return 0;
    }
    return 1;
}

// Copies from aheadLength bytes back in the output already produced. After "abc", aheadLength 2
// and len 5 append "bcbcb" in chunks of 2, 2 and 1. The distance must be at least 1 and may not
// reach before the output's start.
zmend_BOOL _TOutStreamCache_copyFromSelf(TOutStreamCache* out, zmend_StreamPos_t aheadLength, zmend_StreamPos_t len) {
    const zmend_TStreamOutput* dst = out->dstStream;
    if (!dst->read_writed) return 0;
    if ((aheadLength < 1) || (aheadLength > _TOutStreamCache_writedSize(out))) return 0;
    if (len == 0) return 1;
    zmend_assert(out->cacheEnd > 0);
    while (len > 0) {
        // The source moves along with the output, so an overlapping copy
        // repeats the last aheadLength bytes.
        const zmend_StreamPos_t srcPos = _TOutStreamCache_writedSize(out) - aheadLength;
        const size_t room = out->cacheEnd - out->cacheCur;
        size_t n = (len < room) ? (size_t)len : room;
        unsigned char* p = out->cacheBuf + out->cacheCur;
        if (srcPos >= out->writeToPos) {
            // Still buffered; a chunk no longer than aheadLength never overlaps itself.
            if (n > aheadLength) n = (size_t)aheadLength;
            memcpy(p, out->cacheBuf + (size_t)(srcPos - out->writeToPos), n);
        } else {
            // The source begins in flushed data, so the chunk stops where that ends. The following
            // bytes are still in the cache and are taken by the next round.
            if (n > out->writeToPos - srcPos) n = (size_t)(out->writeToPos - srcPos);
            if (!dst->read_writed(dst, srcPos, p, p + n)) return 0;
        }
        out->cacheCur += n;
        len -= n;
        if ((out->cacheCur == out->cacheEnd) && !_TOutStreamCache_flush(out)) return 0;
    }
    return 1;
}

// Moves data in pieces no larger than the clip's capacity. Bytes are dropped from the clip after
// the write has taken them, because p points into its cache.
zmend_BOOL _TOutStreamCache_copyFromClip(TOutStreamCache* out, TStreamCacheClip* clip, zmend_StreamPos_t len) {
    while (len > 0) {
        const size_t n = (len < clip->cacheEnd) ? (size_t)len : clip->cacheEnd;
        if (n == 0) return 0;
        const unsigned char* p = _TStreamCacheClip_accessData(clip, n);
        if (!p) return 0;
        if (!_TOutStreamCache_write(out, p, n)) return 0;
        _TStreamCacheClip_skipCachedData(clip, n);
        len -= n;
    }
    return 1;
}

// The code starts with a zero run, hence isZeroNext. The decoder keeps pointers into the code, so
// that memory must stay in place until decoding ends.
void _rle0_decoder_reset(TRle0Decoder* decoder, const unsigned char* code, const unsigned char* codeEnd) {
    decoder->code = code;
    decoder->codeEnd = codeEnd;
    decoder->zeroLeft = 0;
    decoder->rawLeft = 0;
    decoder->isZeroNext = 1;
}

// Zero runs and raw runs alternate, and both remainders survive between calls, so a caller may
// split the data anywhere. A zero run of 3 and a raw run of 2 holding 5 and 7 leave three bytes as
// they are and add 5 and 7 to the next two.
zmend_BOOL _rle0_decoder_add(TRle0Decoder* decoder, unsigned char* data, size_t len) {
    while (len > 0) {
        if (decoder->zeroLeft > 0) {
            const size_t n = (decoder->zeroLeft < len) ? (size_t)decoder->zeroLeft : len;
            decoder->zeroLeft -= n;
            // Adding zero changes nothing, so a zero run is just stepped over.
            data += n;
            len -= n;
        } else if (decoder->rawLeft > 0) {
            const size_t n = (decoder->rawLeft < len) ? (size_t)decoder->rawLeft : len;
            _zmend_addBytes(data, decoder->code, n);
            decoder->code += n;
            decoder->rawLeft -= n;
            data += n;
            len -= n;
        } else if (decoder->isZeroNext) {
            if (!zmend_unpackUInt(&decoder->code, decoder->codeEnd, &decoder->zeroLeft)) return 0;
            decoder->isZeroNext = 0;
        } else {
            zmend_StreamPos_t n;
            if (!zmend_unpackUInt(&decoder->code, decoder->codeEnd, &n)) return 0;
            // Checked against the code that remains after the length itself, so that later
            // additions cannot read past codeEnd even when the run is spread over several calls.
            if (n > (zmend_StreamPos_t)(decoder->codeEnd - decoder->code)) return 0;
            decoder->rawLeft = n;
            decoder->isZeroNext = 1;
        }
    }
    return 1;
}

}  // extern "C"
