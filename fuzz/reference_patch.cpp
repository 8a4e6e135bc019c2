/*
 * Parses the headers of three diff formats and of a checksum record, and rebuilds new data from
 * old data that fillOld and oldByte compute by position. A header reader must succeed first,
 * because the matching apply function relies on the fields and bounds it checked. The apply
 * function then tests sizes and cache, gets each body through getBody, which decodes LZMA2 where
 * needed, and replays covers and difference codes over old bytes. The output is not kept: Out
 * counts and hashes it under two limits. A result separates a diff that fails from one this run
 * would not finish, which is marked as not judged.
 */
#include "reference_patch.h"

#include <algorithm>

#include <lzma.h>
#include <stdlib.h>
#include <string.h>
#include <xxhash.h>
#include <zlib.h>

#include "fuzz_support.h"

namespace zfuzz {

namespace {

// Also the saturated result of satAdd and satMul: a bound that overflows becomes one that no
// 64-bit value exceeds.
const uint64_t kMax = ~(uint64_t)0;
const size_t kNoLimit = ~(size_t)0;

// A packed integer at p[pos, end): tagBits tag bits, then a continuation bit
// and value bits; at most maxBytes long. False when cut off or above 64 bits.
bool readPacked(const unsigned char* p, size_t end, size_t& pos, uint64_t& value, int tagBits,
                size_t maxBytes = kNoLimit) {
    // Works on a copy of the position, so pos and value stay untouched when the integer is cut off
    // or too large.
    size_t i = pos;
    if (i >= end || maxBytes == 0) return false;
    const unsigned first = p[i++];
    // The first byte holds the tag on top, then the continuation bit, then 7 - tagBits value bits.
    // With one tag bit, 0x45 0x03 gives 5 with more to come, then 5 * 128 + 3 = 643.
    const unsigned valueBits = 7 - (unsigned)tagBits;
    // Before each shift v is at most kMax, so 7 more bits fit easily in 128 and the test after the
    // shift sees the true value. Leading zero groups are accepted, which is why callers pass
    // maxBytes where the coded length matters.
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

// Compares against kMax - b, which cannot wrap, where a + b itself could.
bool sumFits(uint64_t a, uint64_t b) {
    return a <= kMax - b;
}

uint64_t satAdd(uint64_t a, uint64_t b) {
    return sumFits(a, b) ? a + b : kMax;
}
uint64_t satMul(uint64_t a, uint64_t k) {
    return (k != 0 && a > kMax / k) ? kMax : a * k;
}

// What a header may declare for steps holding coverCount covers of
// newDataSize new bytes in bodies bodies (each may end with a cover of
// length 0), with at most other body bytes outside the steps: per cover 33
// bytes of cover code, 22 of a step head and 16 of code slack; twice the new
// bytes (gaps once, covered bytes twice at most in code); an LZMA2 body (the
// old data as its dictionary or not) gives at most 8192 bytes per byte.
bool soundSteps(const std::string& compressType, uint64_t newDataSize, uint64_t oldDataSize, uint64_t coverCount,
                uint64_t stepMemSize, uint64_t uncompressedSize, uint64_t compressedSize, uint64_t bodies,
                uint64_t other) {
    // A compressedSize of 0 means the body is stored as it is, and passes here; a compressed body
    // may not be longer than its decoded form.
    if (compressedSize > uncompressedSize) return false;
    // each new byte is a cover's (at most the old data long) or the body's
    if (newDataSize > satAdd(satMul(coverCount, oldDataSize), uncompressedSize)) return false;
    // A cover that is not the empty last one of its body makes at least one new byte: 10 new bytes
    // in one body allow 11 covers. If the sum does not fit in 64 bits, no count can exceed it and
    // the test is skipped.
    if (sumFits(newDataSize, bodies) && coverCount > newDataSize + bodies) return false;
    if (stepMemSize > uncompressedSize) return false;
    const uint64_t k4M = 4u << 20;
    if (sumFits(newDataSize, k4M) && stepMemSize > newDataSize + k4M) return false;
    // For 100 new bytes, 2 covers and no other bytes the bound is 200 + 2 * 71 = 342. The
    // saturating helpers keep a huge declared count from wrapping round to a small bound.
    if (uncompressedSize > satAdd(satAdd(satMul(newDataSize, 2), satMul(coverCount, 33 + 22 + 16)), other))
        return false;
    if (compressedSize != 0 && (compressType == "lzma2" || compressType == "lzma2dict") &&
        uncompressedSize > satMul(compressedSize, 8192))
        return false;
    return true;
}

// "a" then '&' (or another tag) within the first 264 bytes: the text before
// the tag, compared as a C string.
bool readText(const unsigned char* d, size_t size, size_t& p, unsigned char tag, std::string& out) {
    // Needs p <= size, or the subtraction wraps. The tag itself must lie in the 264 bytes, so the
    // text has at most 263. A zero byte before the tag ends the text early, yet p still moves
    // behind the tag; without a tag p stays where it was.
    const size_t limit = (size - p) < 264 ? (size - p) : 264;
    const unsigned char* t = (const unsigned char*)memchr(d + p, tag, limit);
    if (!t) return false;
    out.assign((const char*)d + p, strnlen((const char*)d + p, (size_t)(t - (d + p))));
    p = (size_t)(t - d) + 1;
    return true;
}

// Counts and hashes the output without storing it. room is asked before written grows, so written
// stays within both size and limit and the subtractions in room cannot wrap.
struct Out {
    uint64_t size = 0;   // the largest the output may grow
    uint64_t limit = 0;  // bytes this run is willing to produce
    uint64_t written = 0;
    bool overLimit = false;
    Hash hash;
    // False when n more bytes do not fit, or (overLimit set) exceed the limit.
    bool room(uint64_t n) {
        // The declared size is tested before the limit, so output that is too long for the header
        // counts as a plain failure and does not set overLimit.
        if (n > size - written) return false;
        if (n > limit - written) {
            overLimit = true;
            return false;
        }
        return true;
    }
    bool put(const unsigned char* p, size_t n) {
        if (!room(n)) return false;
        hash.add(p, n);
        written += n;
        return true;
    }
};

// Old bytes of a window of the fuzz old data.
struct OldView {
    // Indexes are relative to base and not checked here; runSteps first proves that the whole
    // cover lies within size.
    uint64_t base, size;
    unsigned char at(uint64_t i) const { return oldByte(base + i); }
};

// The RLE-0 difference code of one step: zero runs and raw runs alternate,
// starting with a zero run.
struct Rle0 {
    // Holds the runs across calls, as one run may span several covers of a step. The code 02 01 05
    // leaves two bytes as they are and adds 5 to the third.
    const unsigned char* code;
    size_t end;
    size_t pos = 0;
    uint64_t zeroLeft = 0, rawLeft = 0;
    bool zeroNext = true;
    bool apply(unsigned char& b) {
        // A run of length 0 only switches the kind, which is how code can begin with raw bytes.
        // Each further turn reads at least one code byte, so the loop ends at the latest when the
        // code runs out.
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
                // Checking the whole raw run here is what keeps the later code[pos++] inside the
                // code.
                if (n > end - pos) return false;
                rawLeft = n;
            }
            zeroNext = !zeroNext;
        }
    }
};

// A cover in the coding shared by all formats, relative to the running ends.
bool readCover(const unsigned char* cov, size_t end, size_t& c, uint64_t& lastOldEnd, uint64_t& lastNewEnd,
               uint64_t& oldPos, uint64_t& newPos, uint64_t& length) {
    // With running ends 100 (old) and 50 (new), the bytes 85 03 0A mean back by 5, gap 3, length
    // 10: oldPos is 95, newPos 53, and the ends become 105 and 63.
    uint64_t oldDelta, gap;
    // Reads the sign bit before any bounds check, so the caller must make sure that c < end.
    const bool back = (cov[c] >> 7) != 0;
    if (!readPacked(cov, end, c, oldDelta, 1)) return false;
    if (!readPacked(cov, end, c, gap, 0)) return false;
    if (!readPacked(cov, end, c, length, 0)) return false;
    if (back) {
        if (oldDelta > lastOldEnd) return false;
        oldPos = lastOldEnd - oldDelta;
    } else {
        if (!sumFits(lastOldEnd, oldDelta)) return false;
        oldPos = lastOldEnd + oldDelta;
    }
    if (!sumFits(lastNewEnd, gap)) return false;
    newPos = lastNewEnd + gap;
    // Tested before the running ends move, so neither end can wrap and later covers start from
    // true sums.
    if (!sumFits(oldPos, length) || !sumFits(newPos, length)) return false;
    lastOldEnd = oldPos + length;
    lastNewEnd = newPos + length;
    return true;
}

// The steps of a single compressed diff body holding coverCount covers,
// read from body[p, bodySize).
bool runSteps(const unsigned char* body, size_t bodySize, size_t& p, uint64_t coverCount, uint64_t S,
              const OldView& old, Out& out) {
    // Both ends start at 0 on each call. Old positions are therefore relative to the given view,
    // and the new end serves only to measure gaps; out keeps the total over several calls.
    uint64_t left = coverCount, lastOldEnd = 0, lastNewEnd = 0;
    while (left > 0) {
        uint64_t covLen, codeLen;
        if (!readPacked(body, bodySize, p, covLen, 0, 11)) return false;
        if (!readPacked(body, bodySize, p, codeLen, 0, 11)) return false;
        // The first two tests keep S - codeLen from wrapping, and together they prove that covLen
        // + codeLen does not overflow in the test against the body below.
        if (covLen > S || codeLen > S || covLen > S - codeLen) return false;
        if (covLen == 0) return false;  // no writer makes a step without covers
        if (covLen + codeLen > bodySize - p) return false;
        const unsigned char* cov = body + p;
        Rle0 rle{body + p + covLen, (size_t)codeLen};
        // A step is its two lengths, the cover code, the difference code, then the gap bytes of
        // its covers. After this skip p stands at the gap bytes, which are used up as the covers
        // are read.
        p += (size_t)(covLen + codeLen);
        size_t c = 0;
        uint64_t covered = 0;
        while (c < covLen) {
            if (left == 0) return false;
            // Saved first because readCover moves lastNewEnd to the end of the cover it reads.
            const uint64_t newEnd = lastNewEnd;
            uint64_t oldPos, newPos, length;
            if (!readCover(cov, (size_t)covLen, c, lastOldEnd, lastNewEnd, oldPos, newPos, length)) return false;
            const uint64_t gap = newPos - newEnd;
            if (gap > bodySize - p) return false;
            if (!out.put(body + p, (size_t)gap)) return false;
            p += (size_t)gap;
            --left;
            // An empty cover is accepted only as the last one. It carries the new bytes behind the
            // last real cover, since its gap has already been put out; its old position is not
            // used.
            if (length == 0) {
                if (left != 0) return false;
                continue;
            }
            if (oldPos > old.size || length > old.size - oldPos) return false;
            // Room for the whole cover is asked for once, so the single-byte put calls in the loop
            // cannot fail and their result needs no test.
            if (!out.room(length)) return false;
            for (uint64_t k = 0; k < length; ++k) {
                unsigned char b = old.at(oldPos + k);
                if (!rle.apply(b)) return false;
                out.put(&b, 1);
            }
            covered += length;
        }
        // at most twice the covered bytes and 16 more
        if (codeLen > 16 && (codeLen - 16 + 1) / 2 > covered) return false;
    }
    return true;
}

// The body stored at diff[pos, pos + stored): decoded when compressed.
// False when it does not lie within the diff or does not decode.
bool getBody(const unsigned char* diff, size_t size, uint64_t pos, uint64_t rawSize, uint64_t compressedSize,
             const RefLimits& limits, std::vector<unsigned char>& decoded, const unsigned char*& body, bool& judged,
             const std::vector<unsigned char>* dict = nullptr) {
    // A raw body is used in place inside diff; a compressed one lives in decoded, which must then
    // outlive body.
    const uint64_t stored = compressedSize ? compressedSize : rawSize;
    if (pos > size || stored > size - pos) return false;
    body = diff + pos;
    if (!compressedSize) return true;
    // Refused before decoding, so nothing of this size is allocated. Clearing judged tells the
    // caller that the failure comes from this run's limit and not from the diff.
    if (rawSize > limits.maxBody) {
        judged = false;
        return false;
    }
    if (!refLzma2Decode(body, (size_t)stored, rawSize, decoded, dict ? dict->data() : nullptr,
                        dict ? dict->size() : 0))
        return false;
    body = decoded.data();
    return true;
}

}  // namespace

// Expects strm set to LZMA_STREAM_INIT. After success the caller must call lzma_end; after a
// failure there is nothing left to release. 40 is the highest dictionary size code in LZMA2.
bool refLzma2Open(lzma_stream* strm, unsigned char prop, uint64_t n, const unsigned char* dict, size_t dictSize) {
    if (prop > 40) return false;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, &prop, 1) != LZMA_OK) return false;
    // The dictionary of a writer (8 MiB) at most, and no more than n bytes (at
    // least 4 KiB); a dictionary section's old data besides, but never more
    // than the property byte names.
    lzma_options_lzma* opt = (lzma_options_lzma*)filters[0].options;
    uint64_t own = opt->dict_size;
    if (own > (8u << 20)) own = 8u << 20;
    if (own > n) own = n;
    if (own < 4096) own = 4096;
    // If the property byte names 64 MiB, n is 1 MiB and dictSize 2 MiB, the decoder gets 3 MiB.
    // The cast loses nothing, because the sum is below a 32-bit value.
    if (own + dictSize < opt->dict_size) opt->dict_size = (uint32_t)(own + dictSize);
    if (dictSize != 0) {
        opt->preset_dict = dict;
        opt->preset_dict_size = (uint32_t)dictSize;
    }
    const lzma_ret init = lzma_raw_decoder(strm, filters);
    // lzma_properties_decode allocated these options with malloc, as no allocator was given; they
    // are released here whether or not the decoder was set up.
    free(opt);
    if (init == LZMA_OK) return true;
    lzma_end(strm);
    return false;
}

bool refLzma2Decode(const unsigned char* code, size_t codeSize, uint64_t n, std::vector<unsigned char>& out,
                    const unsigned char* dict, size_t dictSize) {
    out.clear();
    // The first byte is the property byte, so an empty section cannot be opened. The ratio test
    // comes before the resize and ties the allocation to the length of the input.
    if (codeSize == 0 || n > satMul(codeSize, 8192)) return false;
    lzma_stream strm = LZMA_STREAM_INIT;
    if (!refLzma2Open(&strm, code[0], n, dict, dictSize)) return false;
    // One byte more than n: a section that gives it decodes to more than its size.
    out.resize((size_t)n + 1);
    strm.next_in = code + 1;
    strm.avail_in = codeSize - 1;
    strm.next_out = out.data();
    strm.avail_out = (size_t)n + 1;
    bool ok = false;
    for (;;) {
        const size_t before = strm.avail_in + strm.avail_out;
        const lzma_ret ret = lzma_code(&strm, LZMA_RUN);
        if (ret == LZMA_STREAM_END) {
            // Success needs the end marker, all input used and exactly the one spare byte left,
            // which means exactly n bytes came out.
            ok = strm.avail_out == 1 && strm.avail_in == 0;
            break;
        }
        // Stops on an error, on a full buffer, and when a call neither read nor wrote a byte.
        // Without the last test truncated input could be tried again for nothing.
        if (ret != LZMA_OK || strm.avail_out == 0 || strm.avail_in + strm.avail_out == before) break;
    }
    lzma_end(&strm);
    // Drops the spare byte. The size is n after a failed decode too, so the return value and not
    // the size tells whether the bytes count.
    out.resize((size_t)n);
    return ok;
}

// ---- single compressed diffs ----

bool refReadHeader(const unsigned char* d, size_t size, RefHeader& h) {
    if (size == 0) return false;
    size_t p = 0;
    std::string magic;
    if (!readText(d, size, p, '&', magic) || magic != "ZELTASF20") return false;
    if (!readText(d, size, p, 0, h.compressType)) return false;
    h.transform.clear();
    // The type text may name a transform behind a plus sign: "lzma2+abc" gives the type "lzma2"
    // and the transform "abc". An empty name is refused.
    const size_t plus = h.compressType.find('+');
    if (plus != std::string::npos) {
        h.transform = h.compressType.substr(plus + 1);
        h.compressType.resize(plus);
        uint64_t block;
        if (h.transform.empty() || !readPacked(d, size, p, block, 0, 11) || block > 2048) return false;
        const size_t blockStart = p;
        if (!readPacked(d, size, p, h.fileNewSize, 0, 11) || !readPacked(d, size, p, h.fileOldSize, 0, 11))
            return false;
        // The block begins with the two file sizes, and what follows them is skipped. If block is
        // 10 and the sizes take 4 bytes, 6 more must exist. The first comparison keeps block - (p
        // - blockStart) from wrapping.
        if (p - blockStart > block || block - (p - blockStart) > size - p) return false;
        p = blockStart + (size_t)block;
    }
    uint64_t* fields[6] = {&h.newDataSize, &h.oldDataSize, &h.coverCount,
                           &h.stepMemSize, &h.uncompressedSize, &h.compressedSize};
    for (uint64_t* f : fields)
        if (!readPacked(d, size, p, *f, 0, 11)) return false;
    h.diffDataPos = p;
    // Without a transform the diff works on the files themselves, so file sizes and data sizes are
    // the same.
    if (plus == std::string::npos) {
        h.fileNewSize = h.newDataSize;
        h.fileOldSize = h.oldDataSize;
    }
    return soundSteps(h.compressType, h.newDataSize, h.oldDataSize, h.coverCount, h.stepMemSize, h.uncompressedSize,
                      h.compressedSize, 1, 0);
}

// With byType unset a compressed body is decoded as LZMA2 without a dictionary, whatever its type
// text says. With it set, only "lzma2" and "lzma2dict" are accepted, and the latter gets the whole
// old data as preset dictionary.
RefResult refApply(const unsigned char* diff, size_t size, const RefHeader& h, uint64_t oldSize, uint64_t outSize,
                   uint64_t tempCacheSize, bool havePlugin, const RefLimits& limits, bool byType) {
    RefResult r;
    if (outSize < h.newDataSize || oldSize != h.oldDataSize) return r;
    if (tempCacheSize == 0) return r;
    // The cache must hold the step memory and three blocks of 4096: a stepMemSize of 1000 needs
    // 13288 bytes. The first comparison keeps the subtraction from wrapping. The cache size
    // decides acceptance only; no buffer of that size is made here.
    if (tempCacheSize < h.stepMemSize || tempCacheSize - h.stepMemSize < 3 * 4096) return r;
    if (h.compressedSize != 0 && !havePlugin) return r;
    const bool isDict = byType && h.compressType == "lzma2dict";
    if (h.compressedSize != 0 && byType && !isDict && h.compressType != "lzma2") return r;
    std::vector<unsigned char> dict;
    if (isDict && h.compressedSize != 0) {
        dict.resize((size_t)oldSize);
        fillOld(dict.data(), 0, dict.size());
    }
    std::vector<unsigned char> decoded;
    const unsigned char* body;
    if (!getBody(diff, size, h.diffDataPos, h.uncompressedSize, h.compressedSize, limits, decoded, body, r.judged,
                 isDict ? &dict : nullptr))
        return r;
    Out out;
    out.size = h.newDataSize;
    out.limit = limits.maxNew;
    size_t p = 0;
    // runSteps must come first, as p and written get their final values there. Body bytes left
    // over or missing new bytes fail the diff even when each step was sound.
    r.ok = runSteps(body, (size_t)h.uncompressedSize, p, h.coverCount, h.stepMemSize, OldView{0, oldSize}, out) &&
           p == h.uncompressedSize && out.written == h.newDataSize;
    r.judged = !out.overLimit;
    // Filled in after a failed run as well, so they describe the output made up to the point of
    // failure.
    r.written = out.written;
    r.hash = out.hash.h;
    return r;
}

// ---- compressed diffs ----

bool refReadCompressedHeader(const unsigned char* d, size_t size, RefCompressedHeader& h) {
    if (size == 0) return false;
    size_t p = 0;
    std::string magic;
    if (!readText(d, size, p, '&', magic) || magic != "ZELTA13") return false;
    if (!readText(d, size, p, 0, h.compressType)) return false;
    h.typesEndPos = p;
    uint64_t* fields[3] = {&h.newDataSize, &h.oldDataSize, &h.coverCount};
    for (uint64_t* f : fields)
        if (!readPacked(d, size, p, *f, 0, 11)) return false;
    h.compressedSizesPos = p;
    h.compressedCount = 0;
    for (int i = 0; i < 8; ++i) {
        if (!readPacked(d, size, p, h.sizes[i], 0, 11)) return false;
        // The eight integers are four pairs of raw and compressed size, for covers, RLE control,
        // RLE code and new data. The odd ones are compressed sizes, where 0 means stored raw.
        if ((i & 1) && h.sizes[i]) ++h.compressedCount;
    }
    h.headEndPos = p;
    // What sections of newDataSize new bytes hold: covers of 3 to 33 bytes,
    // all but the last covering a new byte; a control item (at most 11
    // bytes), a code byte and an uncovered byte each stand for a new byte.
    const uint64_t n = h.newDataSize;
    if (sumFits(n, 1) && h.coverCount > n + 1) return false;
    // Dividing avoids the overflow that coverCount * 3 could have: 7 bytes hold at most 2 covers.
    if (h.sizes[0] / 3 < h.coverCount || h.sizes[0] > satMul(h.coverCount, 33)) return false;
    return h.sizes[2] <= satMul(n, 11) && h.sizes[4] <= n && h.sizes[6] <= n;
}

namespace {

// The two-buffer byte RLE: control items with two tag bits (count = value + 1).
struct BytesRle {
    // Runs stay open between calls of take, so one run may cross from a gap into a cover. The top
    // two bits choose the kind: a run of 0x00, of 0xFF, of one byte from code, or a copy. 0xC2
    // copies 2 + 1 = 3 code bytes.
    const unsigned char* ctrl;
    size_t ctrlSize, ctrlPos = 0;
    const unsigned char* code;
    size_t codeSize, codePos = 0;
    uint64_t setLeft = 0, copyLeft = 0;
    unsigned char setValue = 0;
    // The next n difference bytes, added onto dst (or dropped when dst is null).
    bool take(unsigned char* dst, uint64_t n) {
        while (n > 0) {
            if (setLeft) {
                const uint64_t k = setLeft < n ? setLeft : n;
                if (dst) {
                    for (uint64_t i = 0; i < k; ++i) dst[i] = (unsigned char)(dst[i] + setValue);
                    dst += k;
                }
                setLeft -= k;
                n -= k;
                continue;
            }
            if (copyLeft) {
                uint64_t k = copyLeft < n ? copyLeft : n;
                // Only the part needed now is checked, so a copy run longer than the code fails
                // when its missing bytes are reached.
                if (k > codeSize - codePos) return false;
                if (dst) {
                    for (uint64_t i = 0; i < k; ++i) dst[i] = (unsigned char)(dst[i] + code[codePos + i]);
                    dst += k;
                }
                codePos += (size_t)k;
                copyLeft -= k;
                n -= k;
                continue;
            }
            if (ctrlPos >= ctrlSize) return false;
            const unsigned type = ctrl[ctrlPos] >> 6;
            uint64_t value;
            if (!readPacked(ctrl, ctrlSize, ctrlPos, value, 2, 11)) return false;
            // The count is value + 1, which would wrap to 0 for this value.
            if (value == kMax) return false;
            if (type <= 1) {
                setValue = type == 0 ? 0x00 : 0xFF;
                setLeft = value + 1;
            } else if (type == 2) {
                if (codePos >= codeSize) return false;
                setValue = code[codePos++];
                setLeft = value + 1;
            } else {
                copyLeft = value + 1;
            }
        }
        return true;
    }
    bool finished() const { return !setLeft && !copyLeft && ctrlPos == ctrlSize && codePos == codeSize; }
};

}  // namespace

// Unlike refApply, this needs outSize to equal the new size exactly, and the four sections must
// fill the diff to its last byte.
RefResult refApplyCompressed(const unsigned char* diff, size_t size, const RefCompressedHeader& h, uint64_t oldSize,
                             uint64_t outSize, bool havePlugin, const RefLimits& limits) {
    RefResult r;
    if (oldSize != h.oldDataSize || outSize != h.newDataSize) return r;
    if (h.compressedCount != 0 && (!havePlugin || h.compressType != "lzma2")) return r;
    // The four sections, one after another, ending with the diff.
    uint64_t pos = h.headEndPos, stored[4];
    for (int i = 0; i < 4; ++i) {
        stored[i] = h.sizes[2 * i + 1] ? h.sizes[2 * i + 1] : h.sizes[2 * i];
        if (!sumFits(pos, stored[i]) || pos + stored[i] > size) return r;
        pos += stored[i];
    }
    if (pos != size) return r;
    std::vector<unsigned char> decoded[4];
    const unsigned char* section[4];
    // The first pass has proved that all four sections lie within the diff; the second starts
    // again at the same place to decode them.
    pos = h.headEndPos;
    for (int i = 0; i < 4; ++i) {
        if (!getBody(diff, size, pos, h.sizes[2 * i], h.sizes[2 * i + 1], limits, decoded[i], section[i], r.judged))
            return r;
        pos += stored[i];
    }
    const size_t covSize = (size_t)h.sizes[0], newSize = (size_t)h.sizes[6];
    // Initialised in member order; the 0 is ctrlPos, which stands between ctrlSize and code.
    BytesRle rle{section[1], (size_t)h.sizes[2], 0, section[2], (size_t)h.sizes[4]};
    Out out;
    out.size = h.newDataSize;
    out.limit = limits.maxNew;
    size_t c = 0, n = 0;  // covers and new data read
    uint64_t lastOldEnd = 0, lastNewEnd = 0, coveredEnd = 0;
    std::vector<unsigned char> buf;
    bool ok = true;
    // New bytes of a gap: from the new data section, their differences dropped.
    auto gapTo = [&](uint64_t end) {
        // Needs end >= coveredEnd. The RLE has a difference for each new byte, gaps included, so
        // skipping take here would shift the differences of all later covers.
        const uint64_t gap = end - coveredEnd;
        if (gap > newSize - n || !out.put(section[3] + n, (size_t)gap)) return false;
        n += (size_t)gap;
        return rle.take(nullptr, gap);
    };
    for (uint64_t i = 0; ok && i < h.coverCount; ++i) {
        // A cover's three integers are read within the next 33 bytes.
        const size_t window = (covSize - c < 33) ? covSize - c : 33;
        uint64_t oldPos, newPos, length;
        size_t at = 0;
        if (window == 0 ||
            !readCover(section[0] + c, window, at, lastOldEnd, lastNewEnd, oldPos, newPos, length)) {
            ok = false;
            break;
        }
        c += at;
        // The order matters: the range tests come before gapTo, which puts out bytes and relies on
        // them, and room comes after it, when written includes the gap. room also bounds length
        // before buf is resized to it.
        ok = (length != 0 || i + 1 == h.coverCount) && newPos >= coveredEnd && newPos <= h.newDataSize &&
             length <= h.newDataSize - newPos &&
             oldPos <= oldSize && length <= oldSize - oldPos && gapTo(newPos) && out.room(length);
        if (!ok) break;
        buf.resize((size_t)length);
        fillOld(buf.data(), oldPos, buf.size());
        ok = rle.take(buf.data(), length) && out.put(buf.data(), buf.size());
        // Kept apart from lastNewEnd, which readCover has already moved past the cover by the time
        // its gap is measured.
        coveredEnd = newPos + length;
    }
    // The bytes behind the last cover are one more gap; with no covers at all that gap is the
    // whole new data. Each of the sections must then be used up exactly.
    ok = ok && gapTo(h.newDataSize) && rle.finished() && c == covSize && n == newSize &&
         out.written == h.newDataSize;
    r.ok = ok;
    r.judged = r.judged && !out.overLimit;
    r.written = out.written;
    r.hash = out.hash.h;
    return r;
}

// ---- window diffs ----

bool refReadWindowHeader(const unsigned char* d, size_t size, size_t headBufSize, RefWindowHeader& h) {
    if (headBufSize < 10 || size < 10 || memcmp(d, "ZELTAW26", 8) != 0) return false;
    // The length of the rest of the head, low byte first: 07 01 is 263, the largest accepted. The
    // head must fit both the diff and the reader's buffer of headBufSize bytes.
    const size_t L = (size_t)d[8] | ((size_t)d[9] << 8);
    if (headBufSize - 10 < L || L == 0 || L > 263 || size - 10 < L) return false;
    h.headSize = 10 + L;
    // Integers and texts are read against the end of the head, so none can run on into the body.
    const size_t end = (size_t)h.headSize;
    size_t p = 10;
    if (!readText(d, end, p, '&', h.compressType)) return false;
    if (!readText(d, end, p, 0, h.checksumType)) return false;
    if (!readPacked(d, end, p, h.compressedSize, 0, 11)) return false;
    h.sizesPos = p;
    uint64_t* fields[11] = {&h.uncompressedSize, &h.newDataSize,        &h.oldDataSize,      &h.coverCount,
                            &h.windowCount,      &h.metaBatchSize,      &h.stepMemSize,      &h.maxWindowCoverCount,
                            &h.windowOldBufSize, &h.checksumByteSize,   &h.extraSize};
    for (uint64_t* f : fields)
        if (!readPacked(d, end, p, *f, 0, 11)) return false;
    h.intsEndPos = p;
    // Three checksums of equal size close the head, and bytes between the integers and them are
    // allowed. With a head of 100 bytes and integers ending at 60, the size is at most 13 and the
    // checksums then start at 61. Dividing avoids an overflow of the product.
    if (h.checksumByteSize > (h.headSize - h.intsEndPos) / 3) return false;
    h.checksumsPos = h.headSize - 3 * h.checksumByteSize;
    const uint64_t b = h.metaBatchSize;
    // A power of two from 2 to 64: refApplyWindow has a ring of 64 descriptors and divides by half
    // the batch, which must not be 0.
    if (b < 2 || b > 64 || (b & (b - 1)) != 0) return false;
    if (h.checksumType.empty() != (h.checksumByteSize == 0)) return false;
    if (h.windowOldBufSize > h.oldDataSize) return false;
    if (h.windowOldBufSize > 0 && h.windowCount == 0) return false;
    // Nothing much before the first window; three body bytes at least per window.
    if (h.extraSize > 4096 || h.windowCount > h.uncompressedSize / 3) return false;
    // Each window is a body of its own that may end with an empty cover. Its 33 other bytes are
    // three integers of at most 11 bytes: window length, position delta and cover count.
    return soundSteps(h.compressType, h.newDataSize, h.oldDataSize, h.coverCount, h.stepMemSize, h.uncompressedSize,
                      h.compressedSize, h.windowCount, satAdd(h.extraSize, satMul(h.windowCount, 33)));
}

RefResult refApplyWindow(const unsigned char* diff, size_t size, const RefWindowHeader& h, uint64_t oldSize,
                         uint64_t outSize, uint64_t tempCacheSize, bool havePlugin, const RefLimits& limits) {
    RefResult r;
    if (outSize < h.newDataSize) return r;
    if (h.compressedSize != 0 && !havePlugin) return r;
    // The old window and the step memory share one cache, so the window's buffer is taken off
    // before the rest is compared.
    if (tempCacheSize == 0 || tempCacheSize < h.windowOldBufSize) return r;
    const uint64_t rest = tempCacheSize - h.windowOldBufSize;
    if (rest < h.stepMemSize || rest - h.stepMemSize < 3 * 4096) return r;
    std::vector<unsigned char> decoded;
    const unsigned char* body;
    if (!getBody(diff, size, h.headSize, h.uncompressedSize, h.compressedSize, limits, decoded, body, r.judged))
        return r;
    const size_t bodySize = (size_t)h.uncompressedSize;
    Out out;
    out.size = h.newDataSize;
    out.limit = limits.maxNew;
    uLong crc = crc32(0, nullptr, 0);
    // Sums the length of every window loaded, since windows may overlap and a small diff can ask
    // for the same old bytes many times. Passing maxBody leaves the diff not judged.
    uint64_t oldLoaded = 0;
    std::vector<unsigned char> window;
    auto run = [&]() {
        if (h.extraSize > bodySize) return false;
        size_t p = (size_t)h.extraSize;
        struct Desc {
            uint64_t pos, len;
        } ring[64];
        const uint64_t batch = h.metaBatchSize, half = batch / 2;
        uint64_t readCount = 0, lastOldEnd = 0;
        for (uint64_t w = 0; w < h.windowCount; ++w) {
            // Descriptors stand between the windows' steps: a full batch first, then half a batch
            // each time half has been used. With a batch of 4 and 7 windows, window 0 reads
            // descriptors 0 to 3, window 2 reads 4 and 5, window 4 reads 6. Descriptors 4 and 5
            // take the slots of windows 0 and 1, which are done.
            if (w % half == 0 && readCount < h.windowCount) {
                uint64_t n = (w == 0) ? batch : half;
                if (n > h.windowCount - readCount) n = h.windowCount - readCount;
                for (uint64_t i = 0; i < n; ++i) {
                    uint64_t len, delta, pos;
                    if (!readPacked(body, bodySize, p, len, 0, 11) || len > h.windowOldBufSize) return false;
                    // The sign bit is looked at before readPacked checks the bounds, so the end
                    // must be tested here.
                    if (p >= bodySize) return false;
                    const bool back = (body[p] >> 7) != 0;
                    if (!readPacked(body, bodySize, p, delta, 1, 11)) return false;
                    if (back) {
                        if (delta > lastOldEnd) return false;
                        pos = lastOldEnd - delta;
                    } else {
                        if (!sumFits(lastOldEnd, delta)) return false;
                        pos = lastOldEnd + delta;
                    }
                    if (pos > oldSize || len > oldSize - pos) return false;
                    ring[readCount++ % batch] = {pos, len};
                    lastOldEnd = pos + len;
                }
            }
            if (readCount <= w) return false;
            const Desc desc = ring[w % batch];
            uint64_t coverCount;
            if (!readPacked(body, bodySize, p, coverCount, 0, 11) || coverCount > h.maxWindowCoverCount) return false;
            oldLoaded += desc.len;
            if (oldLoaded > limits.maxBody) {
                out.overLimit = true;
                return false;
            }
            window.resize((size_t)desc.len);
            fillOld(window.data(), desc.pos, window.size());
            // Runs over the windows in the order they are loaded; old bytes shared by two windows
            // enter the checksum twice.
            crc = crc32_z(crc, window.data(), window.size());
            if (!runSteps(body, bodySize, p, coverCount, h.stepMemSize, OldView{desc.pos, desc.len}, out))
                return false;
        }
        return p == bodySize && out.written == h.newDataSize;
    };
    r.ok = run();
    r.judged = r.judged && !out.overLimit;
    r.written = out.written;
    r.hash = out.hash.h;
    r.oldCrc = (uint32_t)crc;
    return r;
}

// The verdict stays at its initial value when the bytes do not begin like a record. 1 is a usable
// record, 2 a broken or cut one, 3 one with another version byte or checksum type. Other fields
// are set only once the check value has matched.
RefRecord refReadRecord(const unsigned char* t, size_t n) {
    RefRecord r;
    static const char magic[] = "ZELTASUM";
    // Fewer than 8 bytes are compared as a prefix, so a record cut inside its magic, such as
    // "ZEL", counts as broken and not as absent.
    const size_t m = n < 8 ? n : 8;
    if (n == 0 || memcmp(t, magic, m) != 0) return r;
    r.verdict = 2;
    if (n < 9) return r;
    if (t[8] != 1) {
        r.verdict = 3;
        return r;
    }
    if (n < 10) return r;
    const size_t nameLength = t[9];
    if (nameLength < 1 || nameLength > 32 || n < 11 + nameLength) return r;
    for (size_t i = 0; i < nameLength; ++i) {
        if (t[10 + i] < 0x21 || t[10 + i] > 0x7e) return r;
    }
    const size_t s = t[10 + nameLength];
    if (s < 1 || s > 64) return r;
    // 35 is magic 8, version 1, two length bytes, two sizes of 8 and the check value of 8. A name
    // of 8 characters with sums of 16 bytes gives 35 + 8 + 32 = 75.
    const size_t total = 35 + nameLength + 2 * s;
    if (n < total) return r;
    const uint64_t check = XXH3_64bits(t, total - 8);
    for (int i = 0; i < 8; ++i) {
        // The check value is stored high byte first, while the two sizes are stored low byte
        // first. It covers all bytes of the record before it.
        if (t[total - 8 + i] != (unsigned char)(check >> (56 - 8 * i))) return r;
    }
    auto le64 = [&](size_t at) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= (uint64_t)t[at + i] << (8 * i);
        return v;
    };
    r.type.assign((const char*)t + 10, nameLength);
    r.oldSize = le64(11 + nameLength);
    r.newSize = le64(19 + nameLength);
    r.oldSum.assign(t + 27 + nameLength, t + 27 + nameLength + s);
    r.newSum.assign(t + 27 + nameLength + s, t + 27 + nameLength + 2 * s);
    r.size = total;
    r.verdict = r.type != "xxh3-128" ? 3 : (s == 16 ? 1 : 2);
    return r;
}

RefRecord refReadDiffRecord(const unsigned char* diff, size_t size, const RefHeader& h) {
    const uint64_t stored = h.compressedSize ? h.compressedSize : h.uncompressedSize;
    // A body that reaches or passes the end of the diff leaves no byte for a record, so a default
    // one is returned.
    if (!sumFits(h.diffDataPos, stored) || h.diffDataPos + stored >= size) return RefRecord();
    const size_t bodyEnd = (size_t)(h.diffDataPos + stored);
    // The engine reads at most the longest record's bytes after the body.
    const size_t n = std::min<size_t>(size - bodyEnd, 35 + 32 + 2 * 64);
    RefRecord r = refReadRecord(diff + bodyEnd, n);
    // A record that is intact but names other sizes than the header is treated as broken; verdict
    // 3 is left as it is.
    if (r.verdict == 1 && (r.oldSize != h.oldDataSize || r.newSize != h.newDataSize)) r.verdict = 2;
    return r;
}

}  // namespace zfuzz
