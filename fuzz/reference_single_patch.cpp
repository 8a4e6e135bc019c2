/*
 * Applies a single compressed diff from first principles and reports only whether it worked, how
 * many new bytes came out and their hash; the new data itself is not kept. refReadHeader has to
 * succeed first, because refApply takes the sizes and the body's start from the header it filled.
 * refApply checks the caller's sizes, unpacks the body if it is compressed and passes it to
 * applyBody. That function walks the body step by step with a single cursor, takes old bytes from
 * oldByte, corrects them through Rle0 and sends the result to Out, which counts and hashes it.
 */
#include "reference_single_patch.h"

#include <lzma.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_support.h"

namespace zfuzz {

namespace {

const uint64_t kMax = ~(uint64_t)0;

// A packed integer at p[0, end): tagBits tag bits, then a continuation bit and
// value bits; maxBytes bounds its length. False when cut off or above 64 bits.
bool readPacked(const unsigned char* p, size_t end, size_t& pos, uint64_t& value, int tagBits,
                size_t maxBytes = ~(size_t)0) {
    // Work on a copy of the position, so that a failed read leaves pos and value as they were.
    size_t i = pos;
    if (i >= end || maxBytes == 0) return false;
    const unsigned first = p[i++];
    const unsigned valueBits = 7 - (unsigned)tagBits;
    // 128 bits keep the shift by 7 exact until the range check below. With tagBits 1, the bytes C5
    // 03 give 5 from the low six bits, bit 6 says more follows, and the value is 5 * 128 + 3 =
    // 643.
    unsigned __int128 v = first & ((1u << valueBits) - 1);
    bool more = (first >> valueBits) & 1;
    size_t used = 1;
    while (more) {
        if (i >= end || used >= maxBytes) return false;
        const unsigned c = p[i++];
        ++used;
        v = (v << 7) | (c & 0x7F);
        if (v > kMax) return false;
        more = (c & 0x80) != 0;
    }
    value = (uint64_t)v;
    pos = i;
    return true;
}

// Whether a + b stays within 64 bits, tested by subtraction because the sum itself could wrap.
bool sumFits(uint64_t a, uint64_t b) {
    return a <= kMax - b;
}

struct Out {
    uint64_t size;   // the largest the output may grow (the header's new size)
    uint64_t limit;  // bytes this run is willing to produce
    uint64_t written = 0;
    bool overLimit = false;
    Hash hash;
    bool put(const unsigned char* p, size_t n) {
        // written never passes size or limit, so neither subtraction wraps. Size is tested first:
        // output beyond the header's size is a plain refusal, not a reached limit.
        if (n > size - written) return false;
        if (n > limit - written) {
            overLimit = true;
            return false;
        }
        hash.add(p, n);
        written += n;
        return true;
    }
};

// The difference code of one step: zero runs and raw runs alternate, starting with a zero run.
struct Rle0 {
    const unsigned char* code;
    size_t end;
    size_t pos = 0;
    uint64_t zeroLeft = 0, rawLeft = 0;
    bool zeroNext = true;
    // Corrects one old byte: unchanged inside a zero run, else the next raw byte is added modulo
    // 256. The code 02 01 05 leaves two bytes alone and adds 5 to the third. An empty run just
    // makes the loop read the next one.
    bool apply(unsigned char& b) {
        for (;;) {
            if (zeroLeft) {
                --zeroLeft;
                return true;
            }
            if (rawLeft) {
                b = (unsigned char)(b + code[pos++]);
                --rawLeft;
                return true;
            }
            uint64_t n;
            if (!readPacked(code, end, pos, n, 0)) return false;
            if (zeroNext) {
                zeroLeft = n;
            } else {
                // A raw run must lie wholly inside the code, which lets the branch above index it
                // unchecked. A zero run uses up no code, so it needs no such bound.
                if (n > end - pos) return false;
                rawLeft = n;
            }
            zeroNext = !zeroNext;
        }
    }
};

bool applyBody(const unsigned char* body, size_t bodySize, const RefHeader& h, uint64_t oldSize, Out& out) {
    size_t p = 0;
    uint64_t left = h.coverCount, lastOldEnd = 0, lastNewEnd = 0;
    const uint64_t S = h.stepMemSize;
    while (left > 0) {
        uint64_t covLen, codeLen;
        if (!readPacked(body, bodySize, p, covLen, 0, 11)) return false;
        if (!readPacked(body, bodySize, p, codeLen, 0, 11)) return false;
        // Both parts together must fit the step memory. The last test avoids a wrapping sum: with
        // S 100, 60 and 50 fail because 60 > 50.
        if (covLen > S || codeLen > S || covLen > S - codeLen) return false;
        if (covLen + codeLen > bodySize - p) return false;
        const unsigned char* cov = body + p;
        // Runs do not carry over: every step starts afresh with a zero run.
        Rle0 rle{body + p + covLen, (size_t)codeLen};
        p += (size_t)(covLen + codeLen);
        size_t c = 0;
        while (c < covLen) {
            if (left == 0) return false;
            uint64_t oldDelta, gap, length;
            // The tag bit is the sign of the old delta and must be taken before readPacked moves
            // c.
            const bool back = (cov[c] >> 7) != 0;
            if (!readPacked(cov, (size_t)covLen, c, oldDelta, 1)) return false;
            if (!readPacked(cov, (size_t)covLen, c, gap, 0)) return false;
            if (!readPacked(cov, (size_t)covLen, c, length, 0)) return false;
            uint64_t oldPos;
            // Old positions count from the end of the previous cover and may go back: after an end
            // of 50, 20 back gives 30. New positions only move forward.
            if (back) {
                if (oldDelta > lastOldEnd) return false;
                oldPos = lastOldEnd - oldDelta;
            } else {
                if (!sumFits(lastOldEnd, oldDelta)) return false;
                oldPos = lastOldEnd + oldDelta;
            }
            if (!sumFits(lastNewEnd, gap)) return false;
            const uint64_t newPos = lastNewEnd + gap;
            if (!sumFits(oldPos, length) || !sumFits(newPos, length)) return false;
            if (gap > bodySize - p) return false;
            // The gap before a cover is new data stored as it is in the body, behind the step's
            // difference code.
            if (!out.put(body + p, (size_t)gap)) return false;
            p += (size_t)gap;
            --left;
            // An empty cover is accepted only as the last one, where its gap carries the new data
            // after the final match.
            if (length == 0) {
                if (left != 0) return false;
            } else {
                if (oldPos > oldSize || length > oldSize - oldPos) return false;
                // Tested for the whole cover first, so that a huge length is refused before any of
                // its bytes is produced.
                if (length > out.size - out.written) return false;
                if (length > out.limit - out.written) {
                    out.overLimit = true;
                    return false;
                }
                for (uint64_t k = 0; k < length; ++k) {
                    unsigned char b = oldByte(oldPos + k);
                    if (!rle.apply(b)) return false;
                    if (!out.put(&b, 1)) return false;
                }
            }
            lastOldEnd = oldPos + length;
            lastNewEnd = newPos + length;
        }
    }
    // Leftover body bytes or missing output are failures too. With no covers, only an empty body
    // and empty new data pass.
    return p == bodySize && out.written == h.newDataSize;
}

}  // namespace

bool refReadHeader(const unsigned char* d, size_t size, RefHeader& h) {
    if (size == 0) return false;
    size_t p = 0;
    const size_t magicLen = 9;
    size_t limit = size < 264 ? size : 264;
    const unsigned char* amp = (const unsigned char*)memchr(d, '&', limit);
    if (!amp) return false;
    // The text before '&' is compared as a C string.
    const size_t textLen = strnlen((const char*)d, (size_t)(amp - d));
    if (textLen != magicLen || memcmp(d, "ZELTASF20", magicLen) != 0) return false;
    p = (size_t)(amp - d) + 1;
    limit = (size - p) < 264 ? (size - p) : 264;
    const unsigned char* nul = (const unsigned char*)memchr(d + p, 0, limit);
    if (!nul) return false;
    h.compressType.assign((const char*)d + p, (size_t)(nul - (d + p)));
    p = (size_t)(nul - d) + 1;
    uint64_t* fields[6] = {&h.newDataSize, &h.oldDataSize, &h.coverCount,
                           &h.stepMemSize, &h.uncompressedSize, &h.compressedSize};
    // The fields stand in this order in the diff. A failure here leaves h partly filled.
    for (uint64_t* f : fields)
        if (!readPacked(d, size, p, *f, 0, 11)) return false;
    h.diffDataPos = p;
    if (h.compressedSize > h.uncompressedSize) return false;
    const uint64_t k4M = 4u << 20;
    // When the sum would not fit 64 bits, no step size could exceed it, so the test is skipped.
    // New data of 1000 bytes allows steps up to 4195304.
    if (sumFits(h.newDataSize, k4M) && h.stepMemSize > h.newDataSize + k4M) return false;
    if (sumFits(h.uncompressedSize, k4M) && h.stepMemSize > h.uncompressedSize + k4M) return false;
    return true;
}

bool refLzma2Decode(const unsigned char* code, size_t codeSize, uint64_t n, std::vector<unsigned char>& out) {
    out.clear();
    if (codeSize == 0 || code[0] > 40) return false;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, code, 1) != LZMA_OK) return false;
    lzma_stream strm = LZMA_STREAM_INIT;
    const lzma_ret init = lzma_raw_decoder(&strm, filters);
    // The options were allocated by lzma_properties_decode; freeing them before looking at init
    // covers both outcomes.
    free(filters[0].options);
    if (init != LZMA_OK) {
        lzma_end(&strm);
        return false;
    }
    out.resize((size_t)n);
    strm.next_in = code + 1;
    strm.avail_in = codeSize - 1;
    strm.next_out = out.data();
    strm.avail_out = (size_t)n;
    bool ok = true;
    // Stops once n bytes are out, without looking at the input that remains.
    while (strm.avail_out > 0) {
        const size_t before = strm.avail_in + strm.avail_out;
        const lzma_ret ret = lzma_code(&strm, LZMA_RUN);
        if (ret == LZMA_STREAM_END) {
            ok = strm.avail_out == 0;
            break;
        }
        // A call that moves neither input nor output means the section is cut off; going on would
        // gain nothing.
        if (ret != LZMA_OK || strm.avail_in + strm.avail_out == before) {
            ok = false;
            break;
        }
    }
    lzma_end(&strm);
    return ok;
}

RefResult refApply(const unsigned char* diff, size_t size, const RefHeader& h, uint64_t oldSize, uint64_t outSize,
                   uint64_t tempCacheSize, bool havePlugin, const RefLimits& limits) {
    RefResult r;
    // The output may be larger than the new data, but the old size must match exactly.
    if (outSize < h.newDataSize || oldSize != h.oldDataSize) return r;
    if (tempCacheSize == 0) return r;
    if (tempCacheSize < h.stepMemSize || tempCacheSize - h.stepMemSize < 3 * 4096) return r;
    const bool compressed = h.compressedSize != 0;
    if (compressed && !havePlugin) return r;
    const uint64_t stored = compressed ? h.compressedSize : h.uncompressedSize;
    if (h.diffDataPos > size || stored > size - h.diffDataPos) return r;
    const unsigned char* body = diff + h.diffDataPos;
    std::vector<unsigned char> decoded;
    if (compressed) {
        if (h.uncompressedSize > limits.maxBody) {
            // Too big to hold is no verdict on the diff, unlike the other early returns, which
            // count as refusals.
            r.judged = false;
            return r;
        }
        if (!refLzma2Decode(body, (size_t)stored, h.uncompressedSize, decoded)) return r;
        body = decoded.data();
    }
    Out out;
    out.size = h.newDataSize;
    out.limit = limits.maxNew;
    // The length is right in both cases: a plain body was checked against it, a decoded one has
    // exactly that size.
    r.ok = applyBody(body, (size_t)h.uncompressedSize, h, oldSize, out);
    r.judged = !out.overLimit;
    r.written = out.written;
    r.hash = out.hash.h;
    return r;
}

}  // namespace zfuzz
