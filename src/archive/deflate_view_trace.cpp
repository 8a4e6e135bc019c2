// The trace of an old deflate stream as its view holds it (deflate_trace.h).
#include <string.h>

#include "archive/deflate_trace.h"

extern "C" {

namespace {

// Bits of a stream read from a file, a buffer at a time; where a block
// starts is kept, to read its tokens again once its size is known.
struct TBitIn {
    // Supplies the bytes by position, so going back to an earlier block needs no seek, only
    // another pos.
    const zmend_TStreamInput* file;
    zmend_StreamPos_t pos, end;  // the next byte to buffer, the stream's end
    unsigned char buf[4096];
    // buf[at..len) holds bytes read from the file but not yet moved into bits; at == len means a
    // fill is due.
    size_t at, len;
    // The next bit of the stream is the lowest. Bits from count up stay zero, because getBits ORs
    // each new byte in there.
    uint64_t bits;
    unsigned count;
    // Set when getBits runs out of input or a read fails, and kept until backTo. Callers can
    // therefore read several fields and test it once.
    bool isOver;
};

// A place to return to: pos is the next byte not yet moved into bits, so nothing of buf has to be
// saved.
struct TBitMark {
    zmend_StreamPos_t pos;
    uint64_t bits;
    unsigned count;
};

// Overwrites buf, so it may run only when at == len. The stream's end and a failed read both give
// false.
bool fill(TBitIn& b) {
    if (b.pos == b.end) return false;
    const size_t n = (b.end - b.pos < sizeof(b.buf)) ? (size_t)(b.end - b.pos) : sizeof(b.buf);
    if (!b.file->read(b.file, b.pos, b.buf, b.buf + n)) return false;
    b.pos += n;
    b.at = 0;
    b.len = n;
    return true;
}

// Takes whole bytes until n bits are there, then hands out the lowest n. With count 3 and n 5, one
// byte goes in at shift 3, 5 bits are returned and 6 stay. For n 0 it reads nothing and returns 0.
uint32_t getBits(TBitIn& b, unsigned n) {
    while (b.count < n) {
        if (b.at == b.len && !fill(b)) {
            b.isOver = true;
            return 0;
        }
        b.bits |= (uint64_t)b.buf[b.at++] << b.count;
        b.count += 8;
    }
    const uint32_t v = (uint32_t)(b.bits & ((1ull << n) - 1));
    b.bits >>= n;
    b.count -= n;
    return v;
}

// b.pos is already past the whole buffer, so the unread part is taken off: pos 4096 with len 4096
// and at 10 marks byte 10.
TBitMark mark(const TBitIn& b) { return {b.pos - (b.len - b.at), b.bits, b.count}; }

// Empties the buffer, so the next getBits reads the file again from m.pos. It also serves to jump
// forward over stored bytes.
void backTo(TBitIn& b, const TBitMark& m) {
    b.pos = m.pos;
    b.at = b.len = 0;
    b.bits = m.bits;
    b.count = m.count;
    b.isOver = false;
}

// A canonical code read a bit at a time.
struct THuffman {
    // count[n] is how many symbols have a code of n bits; symbol lists them by code length, then
    // by value, which is the order decode indexes.
    uint16_t count[16];
    uint16_t symbol[288];
};

// Lengths must be below 16. Fails when no symbol has a length or when the lengths claim more codes
// than exist; a code that leaves some bit patterns unused is accepted.
bool build(THuffman& h, const unsigned char* lens, int n) {
    memset(h.count, 0, sizeof(h.count));
    for (int i = 0; i < n; i++) h.count[lens[i]]++;
    if (h.count[0] == n) return false;
    // Codes still free at each length: lengths 1, 2, 2 give 2-1=1, then 2-2=0, a full code. Three
    // codes of length 1 give 2-3=-1 and are refused.
    int left = 1;
    for (int len = 1; len < 16; len++) {
        left = (left << 1) - h.count[len];
        if (left < 0) return false;
    }
    // Where each length's symbols begin in symbol; the pass below moves each offset on as it
    // places a symbol.
    uint16_t offs[16];
    offs[1] = 0;
    for (int len = 1; len < 15; len++) offs[len + 1] = (uint16_t)(offs[len] + h.count[len]);
    for (int i = 0; i < n; i++)
        if (lens[i]) h.symbol[offs[lens[i]]++] = (uint16_t)i;
    return true;
}

// At each length, first is the lowest code and index the number of shorter codes. For lengths 1,
// 2, 2 the bits 1, 1 miss at length 1 (index 1, first 2), then code 3 picks symbol[1 + (3 - 2)],
// the third symbol. Returns -1 at the input's end or when 15 bits match no code.
int decode(const THuffman& h, TBitIn& b) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len < 16; len++) {
        code |= (int)getBits(b, 1);
        if (b.isOver) return -1;
        const int c = h.count[len];
        if (code - c < first) return h.symbol[index + (code - first)];
        index += c;
        first = (first + c) << 1;
        code <<= 1;
    }
    return -1;
}

bool readHeader(TBitIn& b, zmend_TDeflateHeader& h) {
    memset(&h, 0, sizeof(h));
    h.hlit = getBits(b, 5) + 257;
    h.hdist = getBits(b, 5) + 1;
    h.hclen = getBits(b, 4) + 4;
    // Five bits can hold more than the allowed code counts, so both are refused before anything is
    // sized by them.
    if (b.isOver || h.hlit > zmend_kDeflateLitCodes || h.hdist > zmend_kDeflateDistCodes) return false;
    // Lengths arrive in the order of zmend_kDeflateClOrder; those not sent keep the zero from the
    // memset.
    for (unsigned i = 0; i < h.hclen; i++) h.clLens[zmend_kDeflateClOrder[i]] = (unsigned char)getBits(b, 3);
    THuffman cl;
    if (b.isOver || !build(cl, h.clLens, 19)) return false;
    const unsigned total = h.hlit + h.hdist;
    unsigned filled = 0;
    // Literal and distance lengths form one sequence, so a repeat may run from the first kind into
    // the second.
    while (filled < total) {
        const int sym = decode(cl, b);
        if (sym < 0) return false;
        unsigned extra = 0, repeat = 1;
        if (sym == 16) extra = getBits(b, 2), repeat = 3 + extra;
        if (sym == 17) extra = getBits(b, 3), repeat = 3 + extra;
        if (sym == 18) extra = getBits(b, 7), repeat = 11 + extra;
        // Symbol 16 repeats the length before it, so it cannot come first, and no run may pass the
        // total.
        if (b.isOver || (sym == 16 && filled == 0) || repeat > total - filled) return false;
        // The symbol takes the low 5 bits and its extra value the rest: symbol 18 with extra 5 is
        // stored as 178 and stands for 16 lengths.
        h.items[h.itemCount++] = (uint16_t)(sym | extra << 5);
        filled += repeat;
    }
    return zmend_deflateHeader_expand(&h) != 0;
}

// The next token of a block: a literal, a match, or 1 at its end; 0 on a fault.
// A match must lie in the stream's data so far and reach no further than limit.
uint32_t nextToken(TBitIn& b, const THuffman& lit, const THuffman& dist, uint64_t pos, uint64_t limit,
                   bool* out_isEnd) {
    *out_isEnd = false;
    const int sym = decode(lit, b);
    if (sym < 0) return 0;
    // The 0x8000 bit keeps a literal of value 0 apart from the fault value 0, and a literal 1
    // apart from the end.
    if (sym < 256) return pos < limit ? (uint32_t)sym | 0x8000u : 0;
    if (sym == 256) {
        *out_isEnd = true;
        return 1;
    }
    const int lc = sym - 257;
    // Symbols 286 and 287 have codes in the fixed table but no length, so they are a fault.
    if (lc >= 29) return 0;
    const unsigned len = zmend_kDeflateLenBase[lc] + getBits(b, zmend_kDeflateLenExtra[lc]);
    const int dc = decode(dist, b);
    if (dc < 0 || dc >= 30) return 0;
    const unsigned d = zmend_kDeflateDistBase[dc] + getBits(b, zmend_kDeflateDistExtra[dc]);
    // Callers keep pos <= limit, so limit - pos cannot wrap. pos counts from the start of data, so
    // a match may reach back before the run's own beginning.
    if (b.isOver || len > zmend_kDeflateMaxMatch || d > pos || d > zmend_kDeflateWindow || len > limit - pos) return 0;
    return zmend_deflateMatch(len, d);
}

// With p null nothing is stored but size still grows, which measures the trace; capacity bounds it
// either way.
struct TOut {
    unsigned char* p;
    size_t size, capacity;
    bool isFull;
    void put(const unsigned char* bytes, size_t n) {
        // size never exceeds capacity, so the subtraction cannot wrap. A put that does not fit
        // adds nothing, and isFull stays set.
        if (n > capacity - size) {
            isFull = true;
            return;
        }
        if (p) memcpy(p + size, bytes, n);
        size += n;
    }
    void putUInt(zmend_StreamPos_t v) {
        unsigned char buf[zmend_kMaxPackedUIntBytes];
        unsigned char* end = buf;
        zmend_packUInt(&end, buf + sizeof(buf), v);
        put(buf, (size_t)(end - buf));
    }
};

}  // namespace

// out needs room for 3 bytes, hclen lengths and up to two bytes an item. Returns the number of
// bytes written.
size_t zmend_deflateHeader_write(const zmend_TDeflateHeader* h, unsigned char* out) {
    unsigned char* p = out;
    // hlit - 257, hdist - 1, hclen - 4 are below 128: a byte each, as packed integers.
    *p++ = (unsigned char)(h->hlit - 257);
    *p++ = (unsigned char)(h->hdist - 1);
    *p++ = (unsigned char)(h->hclen - 4);
    for (unsigned i = 0; i < h->hclen; i++) *p++ = h->clLens[zmend_kDeflateClOrder[i]];
    for (unsigned i = 0; i < h->itemCount; i++) {
        const unsigned sym = h->items[i] & 31;
        *p++ = (unsigned char)sym;
        // Only the repeat symbols carry an extra value, so a reader can tell from the symbol
        // whether a second byte follows.
        if (sym >= 16) *p++ = (unsigned char)(h->items[i] >> 5);
    }
    return (size_t)(p - out);
}

// Walks the blocks twice each: once to find the block's end in data, once to compare its tokens
// with the predictor's and write the misses. Returns 0 for unusable arguments or a full output; a
// stream that breaks off still returns 1 with the trace so far.
zmend_BOOL zmend_deflateViewTrace(const zmend_TStreamInput* file, zmend_StreamPos_t codeBegin,
                                  zmend_StreamPos_t codeEnd, const unsigned char* data, uint64_t dataSize,
                                  const zmend_TDeflateMatcher* m, void* matcherMem,
                                  const zmend_TDeflateTraceRun* run, unsigned char* out, size_t capacity,
                                  size_t* out_size) {
    TOut o = {out, 0, capacity, false};
    *out_size = 0;
    if (m->kind == zmend_kMatcherNone || codeBegin > codeEnd || codeEnd > file->streamSize) return 0;
    // No block starts at a bitEnd of all ones, so without a run the walk goes on to the final
    // block.
    const zmend_TDeflateTraceRun whole = {0, 0, ~(uint64_t)0};
    if (!run) run = &whole;
    if (run->bitBegin / 8 > codeEnd - codeBegin || run->dataBegin > dataSize) return 0;
    TBitIn b;
    memset(&b, 0, sizeof(b));
    b.file = file;
    b.pos = codeBegin + run->bitBegin / 8;
    b.end = codeEnd;
    // Drops the bits before the run inside its first byte: bitBegin 21 starts at byte 2 and drops
    // 5.
    getBits(b, (unsigned)(run->bitBegin & 7));
    zmend_TDeflatePredictor p;
    zmend_deflatePredictor_init(&p, m, matcherMem);
    p.pos = run->dataBegin;
    uint64_t pos = run->dataBegin;
    // A stream the parse does not follow to its end keeps what came before.
    for (bool isFinal = false; !isFinal && !o.isFull;) {
        const TBitMark here = mark(b);
        // Bits used so far are the bytes taken less the bits still held: 3 bytes with 5 bits held
        // is bit 19. Only a block starting exactly at bitEnd ends the run.
        if ((here.pos - codeBegin) * 8 - here.count == run->bitEnd) break;
        isFinal = getBits(b, 1) != 0;
        const unsigned type = getBits(b, 2);
        if (b.isOver || type > zmend_kTraceDynamic) break;
        // The final flag is the low bit and the type sits above it: a final block of type 1 is
        // written as 3.
        o.putUInt((isFinal ? 1 : 0) | (type << 1));
        if (type == zmend_kTraceStored) {
            getBits(b, b.count & 7);
            const uint32_t len = getBits(b, 16), nlen = getBits(b, 16);
            // The second field must be the first with its bits inverted: 5 goes with 0xfffa.
            if (b.isOver || (len ^ 0xffff) != nlen || len > dataSize - pos) break;
            // Byte-aligned here with nothing buffered: the stored bytes are passed over.
            const TBitMark at = mark(b);
            if (b.count != 0 || len > codeEnd - at.pos) break;
            backTo(b, {at.pos + len, 0, 0});
            // Stored bytes have no tokens to predict, but the predictor must pass them to stay in
            // step with pos.
            zmend_deflatePredictor_skip(&p, len);
            pos += len;
            continue;
        }
        unsigned char lens[zmend_kDeflateLitCodes + zmend_kDeflateDistCodes + 2];
        THuffman lit, dist;
        if (type == zmend_kTraceFixed) {
            for (int i = 0; i < 288; i++) lens[i] = (unsigned char)(i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8);
            for (int i = 0; i < 30; i++) lens[288 + i] = 5;
            build(lit, lens, 288);
            // Thirty codes of 5 bits leave two of the 32 patterns unused; build accepts that and
            // decode returns -1 for them.
            build(dist, lens + 288, 30);
        } else {
            zmend_TDeflateHeader h;
            if (!readHeader(b, h) || !build(lit, h.lens, zmend_kDeflateLitCodes)) break;
            // A block of literals alone may give no distance code a length.
            if (!build(dist, h.lens + zmend_kDeflateLitCodes, zmend_kDeflateDistCodes)) memset(&dist, 0, sizeof(dist));
            unsigned char header[zmend_kDeflateHeaderBytes];
            o.putUInt(1);
            o.put(header, zmend_deflateHeader_write(&h, header));
        }
        // Its size first, which the matcher needs (no match reaches past a block).
        const TBitMark start = mark(b);
        uint64_t end = pos;
        bool isEnd = false, isSound = true;
        // This pass writes nothing; it checks each token against dataSize and adds up the lengths.
        while (isSound && !isEnd) {
            const uint32_t t = nextToken(b, lit, dist, end, dataSize, &isEnd);
            if (t == 0) isSound = false;
            else if (!isEnd) end += zmend_deflateIsMatch(t) ? zmend_deflateLen(t) : 1;
        }
        if (!isSound) break;
        backTo(b, start);
        // Then the tokens the matcher misses, as a trace record gives them.
        uint64_t skip = 0;
        for (;;) {
            uint32_t t = nextToken(b, lit, dist, pos, end, &isEnd);
            if (isEnd) break;
            // Takes off the 0x8000 mark, as the predictor's literals are compared as plain byte
            // values.
            if (!zmend_deflateIsMatch(t)) t &= 0xffu;
            const uint32_t predicted = zmend_deflatePredictor_next(&p, data, 0, end);
            const zmend_BOOL isSame = predicted == t;
            if (!isSame) {
                o.putUInt(skip);
                o.putUInt(zmend_deflateCorrectionCode(&p, data, 0, end, t, predicted));
                skip = 0;
            } else {
                ++skip;
            }
            // The predictor is given the stream's real token, not its own guess, so that later
            // predictions start from the true position and state.
            zmend_deflatePredictor_take(&p, t, isSame);
            pos = p.pos;
        }
    }
    *out_size = o.size;
    return o.isFull ? 0 : 1;
}

}  // extern "C"
