// The reference matcher, the tree construction and the re-encoder of trace
// records (deflate_trace.h).
#include "archive/deflate_trace.h"

#include <string.h>

#include "core/match_length.h"

extern "C" {

// Rebuilds a deflate stream from its data and a record of where its encoder departed from a
// modelled one. The predictor proposes a token with next, and take tells it which token was really
// used; its hash chains depend on the order of these calls, so both sides must make the same ones.
// The re-encoder gets record bytes through push: fields first, then for each block its corrections
// and data, from which runTokens makes tokens and writeBlock writes codes. The trees are built as
// zlib builds them, so a block whose header matches needs no recorded header.
const uint16_t zmend_kDeflateLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                            31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t zmend_kDeflateLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                            2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t zmend_kDeflateDistBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                             33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t zmend_kDeflateDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic header lists the lengths of the code length code. Rarely used
// symbols come last, so that trailing zeros can be cut by hclen.
const uint8_t zmend_kDeflateClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

namespace {

// Works as a mask only while the window is a power of two; prev is a ring indexed by it.
const unsigned kWindowMask = zmend_kDeflateWindow - 1;
// The furthest a match may reach back: the window less the lookahead, as in
// the encoders the matcher follows.
const uint64_t kMaxDist = zmend_kDeflateWindow - zmend_kDeflateLookahead;

// ---- the reference matcher ----

unsigned hashBytes(const zmend_TDeflateMatcher* m) { return m->hash4 ? 4 : 3; }

// Reads 4 or 3 bytes at p, so callers first check that these lie before the end. In the 3-byte
// form, 15 hash bits give a shift of 5 and the hash is p[0] << 10 ^ p[1] << 5 ^ p[2], cut to 15
// bits.
uint32_t hashAt(const zmend_TDeflateMatcher* m, const unsigned char* p) {
    if (m->hash4) {
        const uint32_t v = p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
        return (v * 2654435761u) >> (32 - m->hashBits);
    }
    const unsigned shift = (m->hashBits + 2) / 3;
    return ((((uint32_t)p[0] << (2 * shift)) ^ ((uint32_t)p[1] << shift)) ^ p[2]) & ((1u << m->hashBits) - 1);
}

// Maps stream positions to memory: data[0] is position base. The end bounds both hashing and
// matching, so bytes behind it are not looked at even if they are in memory.
struct TView {
    const unsigned char* data;
    uint64_t base;
    uint64_t end;
    const unsigned char* at(uint64_t q) const { return data + (size_t)(q - base); }
};

// Hashes position q; the head it replaced, or 0 for none.
uint32_t insertAt(zmend_TDeflatePredictor* p, const TView& v, uint64_t q) {
    const uint32_t h = hashAt(&p->m, v.at(q));
    // Position 0 and an empty slot look the same here, so a match found by searchAt never starts
    // at position 0.
    const uint32_t before = p->head[h];
    p->prev[q & kWindowMask] = before;
    p->head[h] = (uint32_t)q;
    return before;
}

// Hashes the positions before upTo that are due. Those further back than
// the window can never be reached again, so they are passed over.
void catchUp(zmend_TDeflatePredictor* p, const TView& v, uint64_t upTo) {
    if (p->pos > zmend_kDeflateWindow && p->insertNext < p->pos - zmend_kDeflateWindow)
        p->insertNext = p->pos - zmend_kDeflateWindow;
    // The last bytes before the end cannot be hashed yet. insertNext stays on them, and a later
    // call with a larger end picks them up.
    const unsigned need = hashBytes(&p->m);
    while (p->insertNext < upTo && p->insertNext + need <= v.end) insertAt(p, v, p->insertNext++);
}

// The longest match at s longer than prevLen, the first found of that
// length, walking the chain from the newest; 0 when there is none.
uint32_t searchAt(zmend_TDeflatePredictor* p, const TView& v, uint64_t s, unsigned prevLen) {
    catchUp(p, v, s);
    // A position is hashed once only. After a lazy look ahead s + 1 is already in its chain, and
    // inserting it again would link it to itself, so such a position is reported as having no
    // match.
    if (p->insertNext != s || s + hashBytes(&p->m) > v.end) return 0;
    uint64_t cand = insertAt(p, v, s);
    p->insertNext = s + 1;
    // The newest candidate may lie at exactly kMaxDist, while the loop below stops at candidates
    // that far back. This difference affects which match is predicted and has to stay.
    if (cand == 0 || s - cand > kMaxDist) return 0;
    const uint64_t avail = v.end - s;
    const unsigned maxLen = (avail < zmend_kDeflateMaxMatch) ? (unsigned)avail : zmend_kDeflateMaxMatch;
    // Near the end a match cannot reach nice, so the bound is lowered to what is left; otherwise
    // the early stop would not be taken there.
    const unsigned nice = (p->m.nice < maxLen) ? p->m.nice : maxLen;
    unsigned chain = p->m.chain;
    // When the match in hand is already good, the look ahead searches a quarter of the chain: 128
    // becomes 32.
    if (prevLen >= p->m.good) chain >>= 2;
    const uint64_t limit = (s > kMaxDist) ? s - kMaxDist : 0;
    unsigned best = prevLen;
    uint64_t bestDist = 0;
    const unsigned char* here = v.at(s);
    // Keeps the two-byte compares inside the data: they read up to here[best], and best stays
    // below maxLen in the loop because reaching nice ends it.
    if (best >= maxLen) return 0;
    for (;;) {
        const unsigned char* there = v.at(cand);
        // Only a match longer than the best can replace it: its last byte
        // and its first two must agree before the rest is compared.
        uint16_t hereEnd, thereEnd, hereStart, thereStart;
        // With best = 5 this compares bytes 4 and 5, so a candidate that cannot give at least 6 is
        // dropped without a full compare.
        memcpy(&hereEnd, here + best - 1, 2);
        memcpy(&thereEnd, there + best - 1, 2);
        memcpy(&hereStart, here, 2);
        memcpy(&thereStart, there, 2);
        if (hereEnd == thereEnd && hereStart == thereStart) {
            const unsigned len = 2 + (unsigned)zelta_private::getEqualLength(here + 2, there + 2, maxLen - 2);
            if (len > best) {
                // Only a strictly longer match replaces the best, so among equal lengths the
                // nearest one, met first, wins.
                best = len;
                bestDist = s - cand;
                if (len >= nice) break;
            }
        }
        // Chains run from newer to older positions. A slot may since have been taken by a position
        // one window later, which is why the distance limit is checked before the link is
        // followed.
        cand = p->prev[cand & kWindowMask];
        if (cand <= limit || --chain == 0) break;
    }
    return bestDist ? zmend_deflateMatch(best, bestDist) : 0;
}

// ---- trees ----

const int kHeapSize = 2 * zmend_kDeflateLitCodes + 1;

// The code lengths zlib's construction gives: a heap ordered by frequency
// then depth, lengths over maxLength moved down as it does. *out_maxCode
// is the largest symbol with a code, after the two codes every tree has.
void buildTree(const uint32_t* freqIn, int elems, int maxLength, unsigned char* lens, int* out_maxCode) {
    // Leaves are numbered 0 to elems - 1 and inner nodes from elems on. The heap grows from index
    // 1, while finished nodes are stacked downwards from the top of the same array.
    uint32_t freq[kHeapSize];
    int dad[kHeapSize];
    int len[kHeapSize];
    unsigned char depth[kHeapSize];
    int heap[kHeapSize];
    int heapLen = 0, heapMax = kHeapSize, maxCode = -1;
    for (int n = 0; n < elems; n++) {
        freq[n] = freqIn[n];
        len[n] = 0;
        if (freq[n]) {
            heap[++heapLen] = maxCode = n;
            depth[n] = 0;
        }
    }
    // A tree needs two codes even if fewer symbols occur. With no distance used, symbols 0 and 1
    // are added; with only symbol 5 used, symbol 0 is added. They get frequency 1 and may raise
    // maxCode.
    while (heapLen < 2) {
        const int node = heap[++heapLen] = (maxCode < 2 ? ++maxCode : 0);
        freq[node] = 1;
        depth[node] = 0;
    }
    // Ties in frequency go to the shallower node, and full ties count as smaller. Both choices
    // decide which lengths come out, so changing them would make predicted headers differ from
    // zlib's.
    auto smaller = [&](int n, int m) { return freq[n] < freq[m] || (freq[n] == freq[m] && depth[n] <= depth[m]); };
    auto down = [&](int k) {
        const int v = heap[k];
        int j = k << 1;
        while (j <= heapLen) {
            if (j < heapLen && smaller(heap[j + 1], heap[j])) j++;
            if (smaller(v, heap[j])) break;
            heap[k] = heap[j];
            k = j;
            j <<= 1;
        }
        heap[k] = v;
    };
    for (int n = heapLen / 2; n >= 1; n--) down(n);
    int node = elems;
    // Joins the two rarest nodes until one is left. Each is stacked as it is removed, so from
    // heapMax upwards a parent comes before its children.
    do {
        const int n = heap[1];
        heap[1] = heap[heapLen--];
        down(1);
        const int m = heap[1];
        heap[--heapMax] = n;
        heap[--heapMax] = m;
        freq[node] = freq[n] + freq[m];
        depth[node] = (unsigned char)((depth[n] >= depth[m] ? depth[n] : depth[m]) + 1);
        dad[n] = dad[m] = node;
        heap[1] = node++;
        down(1);
    } while (heapLen >= 2);
    heap[--heapMax] = heap[1];

    int blCount[16] = {0};
    // The root has length 0. Since parents come first in the stacked part, len[dad[n]] is known
    // when n is reached.
    len[heap[heapMax]] = 0;
    int overflow = 0, h;
    for (h = heapMax + 1; h < kHeapSize; h++) {
        const int n = heap[h];
        int bits = len[dad[n]] + 1;
        // Inner nodes that are too deep count as overflow too, although only leaves enter blCount.
        if (bits > maxLength) bits = maxLength, overflow++;
        len[n] = bits;
        // Inner nodes are numbered above maxCode and carry no code.
        if (n > maxCode) continue;
        blCount[bits]++;
    }
    if (overflow) {
        do {
            int bits = maxLength - 1;
            while (blCount[bits] == 0) bits--;
            // Moves a leaf one level down and puts an overlong leaf beside it. With maxLength 7
            // and the deepest shorter leaf at 5, the counts change by -1 at 5, +2 at 6 and -1 at
            // 7. This settles two overflows.
            blCount[bits]--;
            blCount[bits + 1] += 2;
            blCount[maxLength]--;
            overflow -= 2;
        } while (overflow > 0);
        // Deals the corrected counts out again from the end of the stack, where the rarest symbols
        // are, so these get the longest codes.
        h = kHeapSize;
        for (int bits = maxLength; bits != 0; bits--) {
            int n = blCount[bits];
            while (n != 0) {
                const int m = heap[--h];
                if (m > maxCode) continue;
                len[m] = bits;
                n--;
            }
        }
    }
    for (int n = 0; n < elems; n++) lens[n] = (unsigned char)len[n];
    *out_maxCode = maxCode;
}

// The run-length items of lens[0..maxCode], as zlib writes them.
void rleItems(const unsigned char* lens, int maxCode, uint16_t* items, unsigned* count) {
    // An item holds its symbol in the low 5 bits and its repeat count above. Eight lengths of 8 in
    // a row become 8, then 16 with extra 3 (six repeats, stored as 112), then a plain 8. The count
    // is added to, not reset, so that two calls can fill one list.
    int prevlen = -1, nextlen = lens[0], n, run = 0, maxRun = 7, minRun = 4;
    if (nextlen == 0) maxRun = 138, minRun = 3;
    for (n = 0; n <= maxCode; n++) {
        const int curlen = nextlen;
        // 0xffff equals no code length, so the last run is ended at maxCode.
        nextlen = (n < maxCode) ? lens[n + 1] : 0xffff;
        if (++run < maxRun && curlen == nextlen) continue;
        if (run < minRun) {
            do items[(*count)++] = (uint16_t)curlen;
            while (--run != 0);
        } else if (curlen != 0) {
            // Symbol 16 repeats the length before it, so a new length is first written once by
            // itself.
            if (curlen != prevlen) {
                items[(*count)++] = (uint16_t)curlen;
                run--;
            }
            items[(*count)++] = (uint16_t)(16 | (run - 3) << 5);
        } else if (run <= 10) {
            items[(*count)++] = (uint16_t)(17 | (run - 3) << 5);
        } else {
            items[(*count)++] = (uint16_t)(18 | (run - 11) << 5);
        }
        run = 0;
        prevlen = curlen;
        if (nextlen == 0)
            maxRun = 138, minRun = 3;
        else if (curlen == nextlen)
            maxRun = 6, minRun = 3;
        else
            maxRun = 7, minRun = 4;
    }
}

// Canonical codes, bit-reversed for writing from the low bit; false when
// the lengths over-subscribe.
bool makeCodes(const unsigned char* lens, int n, uint16_t* codes) {
    // For lengths 2, 1, 3, 3 the codes start at 0 for one bit, 2 for two and 6 for three. Symbol 0
    // gets binary 10, stored reversed as 01; symbol 2 gets 110, stored as 011. Entries of codes
    // whose length is 0 are left unset, so callers must look at the length first.
    int count[16] = {0};
    for (int i = 0; i < n; i++) count[lens[i]]++;
    // Unused symbols must not count, or they would shift the first code of length 1.
    count[0] = 0;
    int next[16];
    int code = 0, left = 1;
    for (int bits = 1; bits <= 15; bits++) {
        left <<= 1;
        left -= count[bits];
        if (left < 0) return false;
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    for (int i = 0; i < n; i++) {
        const int l = lens[i];
        if (!l) continue;
        unsigned c = (unsigned)next[l]++, r = 0;
        for (int b = 0; b < l; b++) r = (r << 1) | ((c >> b) & 1);
        codes[i] = (uint16_t)r;
    }
    return true;
}

// Whether lengths make a code an inflater takes: not over-subscribed, and
// complete unless it is a single code of one bit (or, with mayBeEmpty, none).
bool isInflatable(const unsigned char* lens, int n, bool mayBeEmpty) {
    // left is the number of codes still free at each length: it doubles with every bit and drops
    // by the codes used. Below zero there are too many codes; zero at the end means complete.
    int count[16] = {0};
    int max = 0;
    for (int i = 0; i < n; i++) {
        count[lens[i]]++;
        if (lens[i] > max) max = lens[i];
    }
    if (max == 0) return mayBeEmpty;
    int left = 1;
    for (int bits = 1; bits <= 15; bits++) {
        left = (left << 1) - count[bits];
        if (left < 0) return false;
    }
    return left == 0 || max == 1;
}

}  // namespace

zmend_BOOL zmend_deflateMatcher_isValid(const zmend_TDeflateMatcher* m) {
    // The other fields are not looked at for this kind, because the predictor then returns
    // literals and touches no tables.
    if (m->kind == zmend_kMatcherNone) return 1;
    return (m->kind <= zmend_kMatcherGreedy && m->hashBits >= 8 && m->hashBits <= zmend_kDeflateMaxHashBits &&
            m->hash4 <= 1 && m->good >= 1 && m->good <= zmend_kDeflateMaxMatch && m->lazy <= zmend_kDeflateMaxMatch &&
            m->nice >= 3 && m->nice <= zmend_kDeflateMaxMatch && m->chain >= 1 && m->chain <= zmend_kDeflateMaxChain &&
            m->tooFar <= zmend_kDeflateWindow)
               ? 1
               : 0;
}

size_t zmend_deflateMatcher_memory(unsigned hashBits) {
    // One head per hash value and one prev link per window position. With 15 hash bits and a
    // window of 32768 this is (32768 + 32768) * 4 = 262144 bytes.
    return (((size_t)1 << hashBits) + zmend_kDeflateWindow) * sizeof(uint32_t);
}

// Uses mem without owning it: it must hold zmend_deflateMatcher_memory bytes, be aligned for
// uint32_t and outlive the predictor. m must not point into p, which is cleared before m is read.
void zmend_deflatePredictor_init(zmend_TDeflatePredictor* p, const zmend_TDeflateMatcher* m, void* mem) {
    memset(p, 0, sizeof(*p));
    p->m = *m;
    if (m->kind == zmend_kMatcherNone) return;
    p->head = (uint32_t*)mem;
    p->prev = p->head + ((size_t)1 << m->hashBits);
    memset(mem, 0, zmend_deflateMatcher_memory(m->hashBits));
}

// Proposes the token at pos without moving pos, though it may hash pos and pos + 1. It needs pos <
// end, and one call of take has to follow before the next proposal.
uint32_t zmend_deflatePredictor_next(zmend_TDeflatePredictor* p, const unsigned char* data, uint64_t dataBase,
                                     uint64_t end) {
    const TView v = {data, dataBase, end};
    const uint64_t s = p->pos;
    const uint32_t literal = *v.at(s);
    p->hasAhead = 0;
    if (p->m.kind == zmend_kMatcherNone) return literal;
    if (p->m.kind == zmend_kMatcherGreedy) {
        const uint32_t m0 = searchAt(p, v, s, 2);
        return m0 ? m0 : literal;
    }
    // A pending match was found by the previous call's look ahead, and that search already hashed
    // this position.
    uint32_t m0 = p->hasPending ? p->pending : searchAt(p, v, s, 2);
    // Drops a match of length 3 that lies too far back. A pending match needs no such test: it
    // beat a match of at least 3, so it is 4 or longer.
    if (!p->hasPending && m0 && zmend_deflateLen(m0) == 3 && p->m.tooFar && zmend_deflateDist(m0) > p->m.tooFar)
        m0 = 0;
    if (!m0) return literal;
    const unsigned len0 = zmend_deflateLen(m0);
    if (len0 >= p->m.lazy || s + 1 >= end) return m0;
    // The search is given len0, so it returns only a longer match. With 4 at s and 6 at s + 1, a
    // literal is proposed for s and the 6 is kept, to be weighed in turn against s + 2.
    const uint32_t m1 = searchAt(p, v, s + 1, len0);
    if (!m1) return m0;
    p->hasAhead = 1;
    p->ahead = m1;
    return literal;
}

void zmend_deflatePredictor_take(zmend_TDeflatePredictor* p, uint32_t token, zmend_BOOL isPredicted) {
    const uint64_t s = p->pos;
    p->hasPending = 0;
    if (!zmend_deflateIsMatch(token)) {
        // The match found ahead is kept only if the literal was the predictor's own choice. After
        // a corrected literal it is forgotten.
        if (isPredicted && p->hasAhead) {
            p->hasPending = 1;
            p->pending = p->ahead;
        }
        p->pos = s + 1;
    } else {
        const unsigned len = zmend_deflateLen(token);
        // Positions inside the match are not hashed here; catchUp does so before the next search.
        p->pos = s + len;
        // A greedy matcher hashes no position inside a long match.
        if (p->m.kind == zmend_kMatcherGreedy && len > p->m.lazy && p->insertNext < s + len) {
            if (p->insertNext <= s) p->insertNext = s + 1;
            p->insertNext = s + len;
        }
    }
    p->hasAhead = 0;
}

// Returns the distance from pos to the closest earlier place in the chain that agrees for len
// bytes, or 0. Only places with the same hash are seen, so with a 4-byte hash a match of 3 may be
// missed. The answer depends on what is hashed so far, hence it must be asked at the same point,
// after next, when recording and when rebuilding.
uint32_t zmend_deflatePredictor_nearest(const zmend_TDeflatePredictor* p, const unsigned char* data, uint64_t dataBase,
                                        uint64_t end, unsigned len) {
    if (p->m.kind == zmend_kMatcherNone) return 0;
    const TView v = {data, dataBase, end};
    const uint64_t s = p->pos;
    if (s + hashBytes(&p->m) > end || len > end - s) return 0;
    // A link is sound while no position since took its slot: the furthest
    // hashed is s + 1 (a lazy matcher looks one byte on).
    const uint64_t limit = (s + 1 > zmend_kDeflateWindow) ? s + 1 - zmend_kDeflateWindow : 0;
    uint64_t cand = p->head[hashAt(&p->m, v.at(s))];
    const unsigned char* here = v.at(s);
    // The step count bounds the work of one lookup on data with very long chains.
    for (unsigned steps = 0; steps < zmend_kDeflateMaxChain && cand > limit; steps++) {
        // The positions a lazy matcher hashed ahead of the token.
        if (cand < s && zelta_private::getEqualLength(here, v.at(cand), len) == len) return (uint32_t)(s - cand);
        cand = p->prev[cand & kWindowMask];
    }
    return 0;
}

uint32_t zmend_deflateCorrectionCode(const zmend_TDeflatePredictor* p, const unsigned char* data, uint64_t dataBase,
                                     uint64_t end, uint32_t token, uint32_t predicted) {
    // Optimal parses often cut a predicted match short: the same distance
    // then costs a length alone; and they take the nearest source of the
    // length they choose, which the patcher finds again from the length.
    if (!zmend_deflateIsMatch(token)) return 0;
    const unsigned len = zmend_deflateLen(token);
    // Lengths 3 to 258 map to codes 1 to 256 here and to 257 to 512 on the next line; 0 is left
    // for a literal.
    if (zmend_deflateIsMatch(predicted) && zmend_deflateDist(predicted) == zmend_deflateDist(token)) return len - 2;
    if (zmend_deflatePredictor_nearest(p, data, dataBase, end, len) == zmend_deflateDist(token)) return len + 254;
    // Length 10 at distance 100 gives 99 * 256 + 7 + 513 = 25864. runTokens takes off 513, and the
    // remainder and quotient by 256 give 7 + 3 and 99 + 1 back.
    return (zmend_deflateDist(token) - 1) * 256 + (len - 3) + 513;
}

// Passes over bytes that were not coded as tokens. They stay due for hashing, so later matches can
// still point into them.
void zmend_deflatePredictor_skip(zmend_TDeflatePredictor* p, uint64_t n) {
    p->pos += n;
    p->hasPending = 0;
    p->hasAhead = 0;
}

// litFreq must already count the end of block symbol 256, since expand refuses a header that has
// no code for it.
void zmend_deflateHeader_predict(const uint32_t litFreq[zmend_kDeflateLitCodes],
                                 const uint32_t distFreq[zmend_kDeflateDistCodes], zmend_TDeflateHeader* h) {
    memset(h, 0, sizeof(*h));
    int litMax, distMax, clMax;
    buildTree(litFreq, zmend_kDeflateLitCodes, 15, h->lens, &litMax);
    buildTree(distFreq, zmend_kDeflateDistCodes, 15, h->lens + zmend_kDeflateLitCodes, &distMax);
    uint16_t items[zmend_kDeflateLitCodes + zmend_kDeflateDistCodes];
    unsigned n = 0;
    // The two length lists are run-length coded one by one, so no predicted run crosses from
    // literal to distance codes, although expand accepts such runs.
    rleItems(h->lens, litMax, items, &n);
    rleItems(h->lens + zmend_kDeflateLitCodes, distMax, items, &n);
    uint32_t clFreq[19] = {0};
    for (unsigned i = 0; i < n; i++) clFreq[items[i] & 31]++;
    buildTree(clFreq, 19, 7, h->clLens, &clMax);
    int maxIndex;
    // Finds the last nonzero length in the written order. buildTree gives at least two codes, so
    // some length from 1 to 15 occurs as an item; these symbols stand behind index 3, hence the
    // loop always breaks.
    for (maxIndex = 18; maxIndex >= 3; maxIndex--)
        if (h->clLens[zmend_kDeflateClOrder[maxIndex]] != 0) break;
    h->hlit = (unsigned)litMax + 1;
    h->hdist = (unsigned)distMax + 1;
    h->hclen = (unsigned)maxIndex + 1;
    h->itemCount = n;
    memcpy(h->items, items, n * sizeof(items[0]));
    // The lengths as the header gives them: the distance codes right after the literal ones.
    zmend_deflateHeader_expand(h);
}

// Turns the items into h->lens and checks the header on the way; 0 means it cannot be used. The
// entries of clLens must be at most 7 beforehand, as they index a table of 8 below.
zmend_BOOL zmend_deflateHeader_expand(zmend_TDeflateHeader* h) {
    if (h->hlit < 257 || h->hlit > zmend_kDeflateLitCodes || h->hdist < 1 || h->hdist > zmend_kDeflateDistCodes ||
        h->hclen < 4 || h->hclen > 19)
        return 0;
    // Lengths behind hclen are not written to the stream, so a nonzero one would be lost.
    for (unsigned i = h->hclen; i < 19; i++)
        if (h->clLens[zmend_kDeflateClOrder[i]]) return 0;
    unsigned char all[zmend_kDeflateLitCodes + zmend_kDeflateDistCodes];
    const unsigned total = h->hlit + h->hdist;
    unsigned filled = 0;
    for (unsigned i = 0; i < h->itemCount; i++) {
        const unsigned sym = h->items[i] & 31, extra = h->items[i] >> 5;
        if (sym > 18 || h->clLens[sym] == 0) return 0;
        unsigned value = sym, repeat = 1;
        if (sym == 16) {
            if (filled == 0 || extra > 3) return 0;
            // Item 112 is symbol 16 with extra 3: the previous length is repeated 3 + 3 = 6 times.
            value = all[filled - 1], repeat = 3 + extra;
        } else if (sym == 17) {
            if (extra > 7) return 0;
            value = 0, repeat = 3 + extra;
        } else if (sym == 18) {
            if (extra > 127) return 0;
            value = 0, repeat = 11 + extra;
        } else if (extra) {
            return 0;
        }
        // filled never passes total, so this keeps a long run from writing behind the array.
        if (repeat > total - filled) return 0;
        while (repeat--) all[filled++] = (unsigned char)value;
    }
    if (filled != total) return 0;
    memset(h->lens, 0, sizeof(h->lens));
    memcpy(h->lens, all, h->hlit);
    memcpy(h->lens + zmend_kDeflateLitCodes, all + h->hlit, h->hdist);
    // Each block ends with symbol 256, so it must have a code. The distance code may be empty, as
    // for a block of literals alone.
    if (h->lens[256] == 0 || !isInflatable(h->lens, zmend_kDeflateLitCodes, false) ||
        !isInflatable(h->lens + zmend_kDeflateLitCodes, zmend_kDeflateDistCodes, true))
        return 0;
    // The code length code must be complete.
    int count[8] = {0};
    for (int i = 0; i < 19; i++) count[h->clLens[i]]++;
    int left = 1;
    for (int bits = 1; bits <= 7; bits++) left = (left << 1) - count[bits];
    return left == 0 ? 1 : 0;
}

zmend_BOOL zmend_deflateHeader_equal(const zmend_TDeflateHeader* a, const zmend_TDeflateHeader* b) {
    // lens is not compared because it follows from the items. The item counts are compared before
    // memcmp uses them as its size.
    return a->hlit == b->hlit && a->hdist == b->hdist && a->hclen == b->hclen &&
           memcmp(a->clLens, b->clLens, sizeof(a->clLens)) == 0 && a->itemCount == b->itemCount &&
           memcmp(a->items, b->items, a->itemCount * sizeof(a->items[0])) == 0;
}

// The last code whose base is at most v.
static int codeOf(const uint16_t* base, int n, unsigned v) {
    int lo = 0, hi = n - 1;
    while (lo < hi) {
        // Rounding up makes lo = mid always advance; rounding down would loop forever once hi is
        // lo + 1.
        const int mid = (lo + hi + 1) / 2;
        if (base[mid] <= v)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

void zmend_deflateLengthCode(unsigned len, unsigned* sym, unsigned* extraBits, unsigned* extra) {
    // Length 20 falls to base 19: symbol 269 with 2 extra bits of value 1. Length 258 could also
    // be spelled from base 227 with extra 31, but the search takes the last base and so gives
    // symbol 285 without extra bits.
    const int c = codeOf(zmend_kDeflateLenBase, 29, len);
    *sym = 257 + (unsigned)c;
    *extraBits = zmend_kDeflateLenExtra[c];
    *extra = len - zmend_kDeflateLenBase[c];
}

void zmend_deflateDistCode(unsigned dist, unsigned* sym, unsigned* extraBits, unsigned* extra) {
    // Distance 100 falls to base 97, which is symbol 13 with 5 extra bits of value 3.
    const int c = codeOf(zmend_kDeflateDistBase, 30, dist);
    *sym = (unsigned)c;
    *extraBits = zmend_kDeflateDistExtra[c];
    *extra = dist - zmend_kDeflateDistBase[c];
}

// ---- the re-encoder ----

namespace {

// What the next record byte belongs to. The first fields are read once, then each block runs from
// kHead to its data and back to kHead. A final block leads to kEndPad instead, which ends the
// record.
enum {
    kFields,
    kHead,
    kStoredPad,
    kStoredLen,
    kStoredData,
    kBlockSize,
    kHeaderForm,
    kHeaderFields,
    kHeaderCl,
    kHeaderItem,
    kHeaderExtra,
    kCorrCount,
    kCorrections,
    kData,
    kEndPad,
};

// Twice the window and some more, so that a slide moves old data once for about a window of new
// input rather than for each piece.
const size_t kWinCapacity = 2 * zmend_kDeflateWindow + 1024;
const size_t kOutBuffer = 16384;
const int kTraceFields = 10;  // dataSize, codeSize, and the matcher's eight

}  // namespace

// Lives at the start of one caller-given block of memory; tokens, corrections, win and matcherMem
// point behind it into the same block, so nothing is freed singly.
struct zmend_TTraceEncoder {
    zmend_TTraceLimits limits;
    uint32_t* tokens;
    uint32_t* corrections;  // pairs: predicted tokens before it, its code
    unsigned char* win;
    void* matcherMem;
    zmend_TDeflatePredictor pred;
    const zmend_TStreamOutput* out;
    // outLimit first bounds what the whole output may take and is then narrowed to the end of this
    // record's stream by startMatcher.
    uint64_t outPos, outStart, outLimit;
    int state;
    uint64_t value;
    int valueBytes;
    int field;
    uint64_t f[kTraceFields];
    uint64_t dataSize, codeSize;
    uint64_t dataPos;  // data bytes of the stream taken (the start of the block being read)
    // block
    unsigned isFinal, type;
    uint64_t storedPad, blockEnd;
    zmend_TDeflateHeader header;
    int isExplicit;
    unsigned clRead, filled;
    // corrRead counts single integers and so runs to 2 * corrCount, while corrIndex counts pairs.
    // skipLeft is the number of predicted tokens still to accept before the next correction.
    uint64_t corrCount, corrRead, corrIndex, skipLeft;
    uint64_t tokenCount;
    uint64_t winBase, winFill;  // stream positions of win[0] and of the end of what it holds
    // bits
    uint64_t bitBuf;
    unsigned bitCount;
    size_t outUsed;
    zmend_BOOL isFailed;
    unsigned char outBuf[kOutBuffer];
};

namespace {

bool flushOut(zmend_TTraceEncoder* e) {
    if (e->outUsed == 0) return true;
    if (e->outUsed > e->outLimit - e->outPos) return false;
    if (!e->out->write(e->out, e->outPos, e->outBuf, e->outBuf + e->outUsed)) return false;
    e->outPos += e->outUsed;
    e->outUsed = 0;
    return true;
}

// Appends n bits from the low end; bits must be zero above n. At most 7 bits wait between calls
// and callers add 16 at most, so the buffer has ample room.
bool putBits(zmend_TTraceEncoder* e, uint32_t bits, unsigned n) {
    e->bitBuf |= (uint64_t)bits << e->bitCount;
    e->bitCount += n;
    while (e->bitCount >= 8) {
        if (e->outUsed == kOutBuffer && !flushOut(e)) return false;
        e->outBuf[e->outUsed++] = (unsigned char)e->bitBuf;
        e->bitBuf >>= 8;
        e->bitCount -= 8;
    }
    return true;
}

// With 3 bits waiting the result is 5; on a byte boundary it is 0, not 8.
unsigned padBits(const zmend_TTraceEncoder* e) { return (8 - (e->bitCount & 7)) & 7; }

// Reads one packed integer a byte at a time; 1 when it is complete, -1 on a fault.
int packedByte(zmend_TTraceEncoder* e, unsigned char b) {
    // A value of 2^57 or more would lose its top bits in the shift.
    if (e->valueBytes == zmend_kMaxPackedUIntBytes || (e->value >> 57)) return -1;
    e->value = (e->value << 7) | (b & 0x7f);
    ++e->valueBytes;
    if (b & 0x80) return 0;
    return 1;
}

uint64_t takeValue(zmend_TTraceEncoder* e) {
    const uint64_t v = e->value;
    e->value = 0;
    e->valueBytes = 0;
    return v;
}

bool startMatcher(zmend_TTraceEncoder* e) {
    const uint64_t* f = e->f;
    e->dataSize = f[0];
    e->codeSize = f[1];
    // The hash tables keep positions in 32 bits, so longer data cannot be traced.
    if (e->dataSize >= ((uint64_t)1 << 32) || e->codeSize > e->outLimit - e->outPos) return false;
    for (int i = 2; i < kTraceFields; i++)
        if (f[i] > 65536) return false;
    // Filled by position: the record's order must be the member order of zmend_TDeflateMatcher.
    zmend_TDeflateMatcher m = {(unsigned)f[2], (unsigned)f[3], (unsigned)f[4], (unsigned)f[5],
                               (unsigned)f[6], (unsigned)f[7], (unsigned)f[8], (unsigned)f[9]};
    if (!zmend_deflateMatcher_isValid(&m)) return false;
    // matcherMem was sized for maxHashBits; more bits would make the tables reach beyond it.
    if (m.kind != zmend_kMatcherNone && m.hashBits > e->limits.maxHashBits) return false;
    zmend_deflatePredictor_init(&e->pred, &m, e->matcherMem);
    e->outStart = e->outPos;
    e->outLimit = e->outPos + e->codeSize;
    e->dataPos = 0;
    e->winBase = e->winFill = 0;
    e->bitBuf = 0;
    e->bitCount = 0;
    e->outUsed = 0;
    return true;
}

// Room for more data in the window, sliding it when full.
size_t winRoom(zmend_TTraceEncoder* e) {
    // Full at 66560 bytes with pos at 66400, the window keeps everything from 66400 - 32768 =
    // 33632 on. So 33632 bytes are dropped and as many become free. Bytes behind pos and up to a
    // window before it are never dropped.
    if (e->winFill - e->winBase == kWinCapacity) {
        const uint64_t keepFrom = (e->pred.pos > zmend_kDeflateWindow) ? e->pred.pos - zmend_kDeflateWindow : 0;
        if (keepFrom > e->winBase) {
            const size_t drop = (size_t)(keepFrom - e->winBase);
            memmove(e->win, e->win + drop, kWinCapacity - drop);
            e->winBase = keepFrom;
        }
    }
    return kWinCapacity - (size_t)(e->winFill - e->winBase);
}

bool nextCorrection(zmend_TTraceEncoder* e) {
    if (e->corrIndex < e->corrCount) e->skipLeft = e->corrections[2 * e->corrIndex];
    return true;
}

// Runs the matcher over what the window holds of the block.
bool runTokens(zmend_TTraceEncoder* e) {
    zmend_TDeflatePredictor* p = &e->pred;
    while (p->pos < e->blockEnd) {
        const uint64_t need = (e->blockEnd - p->pos < zmend_kDeflateLookahead) ? e->blockEnd : p->pos + zmend_kDeflateLookahead;
        // Waiting for the full lookahead keeps predictions independent of how the record was cut
        // into pieces.
        if (e->winFill < need) return true;
        uint32_t t = zmend_deflatePredictor_next(p, e->win, e->winBase, e->blockEnd);
        const unsigned char* here = e->win + (size_t)(p->pos - e->winBase);
        bool isPredicted = true;
        // A pair of 2 and 0 accepts two predicted tokens and replaces the third by a literal. The
        // next pair then counts from the token after that, so two corrections in a row have a
        // count of 0 between them.
        if (e->corrIndex < e->corrCount && e->skipLeft == 0) {
            const uint32_t code = e->corrections[2 * e->corrIndex + 1];
            if (code == 0) {
                t = *here;
            } else {
                // 1 to 256: the predicted match's distance, another length;
                // 257 to 512: the nearest source of a length; above: both
                const bool isSameDist = code <= 256;
                const bool isNearest = !isSameDist && !e->limits.explicitDistances && code <= 512;
                const uint32_t explicitBase = e->limits.explicitDistances ? 257 : 513;
                if (isSameDist && !zmend_deflateIsMatch(t)) return false;
                unsigned len, dist;
                if (isSameDist) {
                    len = code + 2;
                    dist = zmend_deflateDist(t);
                } else if (isNearest) {
                    len = code - 254;
                    dist = zmend_deflatePredictor_nearest(p, e->win, e->winBase, e->blockEnd, len);
                    if (dist == 0) return false;
                } else {
                    len = (code - explicitBase) % 256 + 3;
                    dist = (code - explicitBase) / 256 + 1;
                }
                // Checked before any source byte is read: the source must lie inside the stream
                // and the window, and the match inside the block.
                if (dist > zmend_kDeflateWindow || dist > p->pos || len > e->blockEnd - p->pos) return false;
                const unsigned char* from = here - dist;
                // The data came with the record, so a match does not produce bytes here. It must
                // only agree with them, or the stream would inflate to something else.
                for (unsigned i = 0; i < len; i++)
                    if (here[i] != from[i]) return false;
                t = zmend_deflateMatch(len, dist);
            }
            isPredicted = false;
            ++e->corrIndex;
            nextCorrection(e);
        } else if (e->corrIndex < e->corrCount) {
            --e->skipLeft;
        }
        if (!zmend_deflateIsMatch(t)) t = *here;
        if (e->tokenCount == e->limits.maxTokens) return false;
        e->tokens[e->tokenCount++] = t;
        zmend_deflatePredictor_take(p, t, isPredicted ? 1 : 0);
    }
    return true;
}

bool writeBlock(zmend_TTraceEncoder* e) {
    // Corrections left over at the end of the block mean that record and data do not belong
    // together.
    if (e->corrIndex != e->corrCount) return false;
    unsigned char lens[zmend_kDeflateLitCodes + zmend_kDeflateDistCodes];
    uint16_t lit[288], dist[32], cl[19];
    // The final flag is the lowest bit and the type the two above it: a final dynamic block writes
    // 1 | 2 << 1 = 5.
    if (!putBits(e, e->isFinal | (e->type << 1), 3)) return false;
    if (e->type == zmend_kTraceFixed) {
        unsigned char fl[288], fd[32];
        // Symbols 286 and 287 never occur but belong to the fixed code. Without them the first
        // 9-bit code would be (48 + 150) * 2 = 396 instead of (48 + 152) * 2 = 400.
        for (int i = 0; i < 288; i++) fl[i] = (unsigned char)(i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8);
        for (int i = 0; i < 32; i++) fd[i] = 5;
        makeCodes(fl, 288, lit);
        makeCodes(fd, 32, dist);
        memcpy(lens, fl, zmend_kDeflateLitCodes);
        memcpy(lens + zmend_kDeflateLitCodes, fd, zmend_kDeflateDistCodes);
    } else {
        zmend_TDeflateHeader* h = &e->header;
        // Without a recorded header, the one zlib would make is worked out from the tokens just
        // chosen. This is why no bit of the block can be written before all its data has arrived.
        if (!e->isExplicit) {
            uint32_t lf[zmend_kDeflateLitCodes] = {0}, df[zmend_kDeflateDistCodes] = {0};
            for (uint64_t i = 0; i < e->tokenCount; i++) {
                const uint32_t t = e->tokens[i];
                if (!zmend_deflateIsMatch(t)) {
                    lf[t]++;
                    continue;
                }
                unsigned sym, eb, ex;
                zmend_deflateLengthCode(zmend_deflateLen(t), &sym, &eb, &ex);
                lf[sym]++;
                zmend_deflateDistCode(zmend_deflateDist(t), &sym, &eb, &ex);
                df[sym]++;
            }
            lf[256]++;
            zmend_deflateHeader_predict(lf, df, h);
        }
        memcpy(lens, h->lens, sizeof(lens));
        makeCodes(h->lens, zmend_kDeflateLitCodes, lit);
        makeCodes(h->lens + zmend_kDeflateLitCodes, zmend_kDeflateDistCodes, dist);
        makeCodes(h->clLens, 19, cl);
        if (!putBits(e, h->hlit - 257, 5) || !putBits(e, h->hdist - 1, 5) || !putBits(e, h->hclen - 4, 4)) return false;
        for (unsigned i = 0; i < h->hclen; i++)
            if (!putBits(e, h->clLens[zmend_kDeflateClOrder[i]], 3)) return false;
        for (unsigned i = 0; i < h->itemCount; i++) {
            const unsigned sym = h->items[i] & 31, extra = h->items[i] >> 5;
            if (!putBits(e, cl[sym], h->clLens[sym])) return false;
            if (sym >= 16 && !putBits(e, extra, sym == 16 ? 2 : sym == 17 ? 3 : 7)) return false;
        }
    }
    const unsigned char* dlens = lens + zmend_kDeflateLitCodes;
    for (uint64_t i = 0; i < e->tokenCount; i++) {
        const uint32_t t = e->tokens[i];
        if (!zmend_deflateIsMatch(t)) {
            // A recorded header may lack a code for a symbol the tokens need; the block then
            // cannot be written.
            if (!lens[t] || !putBits(e, lit[t], lens[t])) return false;
            continue;
        }
        unsigned sym, eb, ex;
        zmend_deflateLengthCode(zmend_deflateLen(t), &sym, &eb, &ex);
        if (!lens[sym] || !putBits(e, lit[sym], lens[sym]) || !putBits(e, ex, eb)) return false;
        zmend_deflateDistCode(zmend_deflateDist(t), &sym, &eb, &ex);
        if (!dlens[sym] || !putBits(e, dist[sym], dlens[sym]) || !putBits(e, ex, eb)) return false;
    }
    if (!lens[256] || !putBits(e, lit[256], lens[256])) return false;
    e->dataPos = e->blockEnd;
    e->state = e->isFinal ? kEndPad : kHead;
    return true;
}

// A field of the record is complete: what it starts.
bool onValue(zmend_TTraceEncoder* e, uint64_t v) {
    switch (e->state) {
        case kFields:
            e->f[e->field++] = v;
            if (e->field == kTraceFields) {
                if (!startMatcher(e)) return false;
                e->state = kHead;
            }
            return true;
        case kHead:
            // Bit 0 marks the last block and the rest is the type, so values run from 0 to 5.
            if (v > 5 || (v >> 1) > zmend_kTraceDynamic) return false;
            e->isFinal = (unsigned)(v & 1);
            e->type = (unsigned)(v >> 1);
            e->tokenCount = 0;
            e->state = (e->type == zmend_kTraceStored) ? kStoredPad : kBlockSize;
            return true;
        case kStoredPad:
            // Kept for later: how many padding bits there are is known only after the block's
            // three header bits are written.
            e->storedPad = v;
            e->state = kStoredLen;
            return true;
        case kStoredLen: {
            if (v > 65535 || v > e->dataSize - e->dataPos) return false;
            if (!putBits(e, e->isFinal | (e->type << 1), 3)) return false;
            const unsigned pad = padBits(e);
            // With 2 bits waiting before the header there are 5 after it, so 3 bits of padding
            // remain and the value must be below 8.
            if (e->storedPad >> pad) return false;
            if (!putBits(e, (uint32_t)e->storedPad, pad) || !putBits(e, (uint32_t)v, 16) ||
                !putBits(e, (uint32_t)(v ^ 0xffff), 16))
                return false;
            e->blockEnd = e->dataPos + v;
            e->state = kStoredData;
            // No data byte will follow to close an empty block, so it is closed here.
            if (v == 0) {
                e->state = e->isFinal ? kEndPad : kHead;
            }
            return true;
        }
        case kBlockSize:
            if (v > e->dataSize - e->dataPos) return false;
            e->blockEnd = e->dataPos + v;
            e->state = (e->type == zmend_kTraceDynamic) ? kHeaderForm : kCorrCount;
            return true;
        case kHeaderForm:
            if (v > 1) return false;
            e->isExplicit = (int)v;
            e->field = 0;
            // Clears the item count and the code length lengths that hclen will leave out, which
            // expand requires to be zero.
            memset(&e->header, 0, sizeof(e->header));
            e->state = v ? kHeaderFields : kCorrCount;
            return true;
        case kHeaderFields: {
            zmend_TDeflateHeader* h = &e->header;
            if (v > 30) return false;
            if (e->field == 0) h->hlit = (unsigned)v + 257;
            if (e->field == 1) h->hdist = (unsigned)v + 1;
            if (e->field == 2) {
                h->hclen = (unsigned)v + 4;
                if (h->hlit > zmend_kDeflateLitCodes || h->hdist > zmend_kDeflateDistCodes || h->hclen > 19) return false;
                e->clRead = 0;
                e->state = kHeaderCl;
            }
            e->field++;
            return true;
        }
        case kCorrCount:
            // The corrections array has room for maxCorrections pairs, so this bound protects it.
            if (v > e->limits.maxCorrections) return false;
            e->corrCount = v;
            e->corrRead = 0;
            e->corrIndex = 0;
            e->state = v ? kCorrections : kData;
            if (!v) e->skipLeft = 0;
            return true;
        case kCorrections:
            if (v > 0xffffffffu) return false;
            // Odd positions hold codes. The largest is length 258 at distance 32768: 32767 * 256 +
            // 255 + 513 = 256 * 32768 + 512. The form with explicit distances starts at 257 and so
            // ends 256 lower.
            if ((e->corrRead & 1) && v > 256u * zmend_kDeflateWindow + (e->limits.explicitDistances ? 256 : 512))
                return false;
            e->corrections[e->corrRead++] = (uint32_t)v;
            if (e->corrRead == 2 * e->corrCount) {
                nextCorrection(e);
                e->state = kData;
            }
            return true;
        case kEndPad: {
            const unsigned pad = padBits(e);
            // The unused bits of the last byte are recorded because they need not be zero in the
            // original stream.
            if (v >> pad) return false;
            if (!putBits(e, (uint32_t)v, pad) || !flushOut(e)) return false;
            // Success needs all the data used and exactly codeSize bytes written.
            return e->dataPos == e->dataSize && e->outPos == e->outLimit;
        }
        default:
            return false;
    }
}

}  // namespace

// Rounded up to a multiple of 8, so the integer arrays that follow in the same memory are aligned.
size_t zmend_traceStateSize(void) { return (sizeof(zmend_TTraceEncoder) + 7) & ~(size_t)7; }

// Has to add up the same parts that zmend_traceEncoder_init lays out.
size_t zmend_traceMemory(const zmend_TTraceLimits* limits) {
    return zmend_traceStateSize() + (size_t)limits->maxTokens * 4 + (size_t)limits->maxCorrections * 8 +
           zmend_deflateMatcher_memory(limits->maxHashBits) + kWinCapacity;
}

// mem must hold zmend_traceMemory(limits) bytes, aligned for the struct. The byte window is placed
// last because it alone needs no alignment.
zmend_TTraceEncoder* zmend_traceEncoder_init(void* mem, const zmend_TTraceLimits* limits) {
    zmend_TTraceEncoder* e = (zmend_TTraceEncoder*)mem;
    memset(e, 0, sizeof(*e));
    e->limits = *limits;
    unsigned char* p = (unsigned char*)mem + zmend_traceStateSize();
    e->matcherMem = p;
    p += zmend_deflateMatcher_memory(limits->maxHashBits);
    e->tokens = (uint32_t*)p;
    p += (size_t)limits->maxTokens * 4;
    e->corrections = (uint32_t*)p;
    p += (size_t)limits->maxCorrections * 8;
    e->win = p;
    return e;
}

// Starts a record on an encoder that may have run others. The matcher, window and bit buffer are
// reset later, when startMatcher has the record's fields.
void zmend_traceEncoder_begin(zmend_TTraceEncoder* e, const zmend_TStreamOutput* out, uint64_t outPos,
                              uint64_t outLimit) {
    e->out = out;
    e->outPos = outPos;
    e->outStart = outPos;
    e->outLimit = outLimit;
    e->state = kFields;
    e->field = 0;
    e->value = 0;
    e->valueBytes = 0;
    e->isFailed = 0;
}

// Returns 0 on failure, 1 when it wants more bytes and 2 when the record is complete. In the last
// case *out_used may be less than n, and the rest belongs to the caller's next record.
int zmend_traceEncoder_push(zmend_TTraceEncoder* e, const unsigned char* data, size_t n, size_t* out_used,
                            uint64_t* out_made) {
    size_t used = 0;
    int result = 1;
    if (e->isFailed) return 0;
    while (used < n) {
        if (e->state == kStoredData || e->state == kData) {
            // Takes no byte behind the block's data, as the next one starts a new block's fields.
            size_t step = (size_t)((e->blockEnd - e->winFill < n - used) ? e->blockEnd - e->winFill : n - used);
            const size_t room = winRoom(e);
            if (step > room) step = room;
            // Nothing could be dropped from a full window; going on would loop without taking a
            // byte.
            if (step == 0) goto fail;
            memcpy(e->win + (size_t)(e->winFill - e->winBase), data + used, step);
            if (e->state == kStoredData) {
                for (size_t i = 0; i < step; i++)
                    if (!putBits(e, data[used + i], 8)) goto fail;
                // Stored bytes bring no tokens, but they enter the window and move the matcher on,
                // as later blocks may match into them.
                zmend_deflatePredictor_skip(&e->pred, step);
            }
            e->winFill += step;
            used += step;
            if (e->state == kStoredData) {
                if (e->winFill == e->blockEnd) {
                    e->dataPos = e->blockEnd;
                    e->state = e->isFinal ? kEndPad : kHead;
                }
                continue;
            }
            if (!runTokens(e)) goto fail;
            if (e->pred.pos == e->blockEnd && !writeBlock(e)) goto fail;
            continue;
        }
        if (e->state == kHeaderCl || e->state == kHeaderItem || e->state == kHeaderExtra) {
            const unsigned char b = data[used++];
            zmend_TDeflateHeader* h = &e->header;
            if (e->state == kHeaderCl) {
                if (b > 7) goto fail;
                h->clLens[zmend_kDeflateClOrder[e->clRead++]] = b;
                if (e->clRead == h->hclen) {
                    e->filled = 0;
                    e->state = kHeaderItem;
                }
                continue;
            }
            if (e->state == kHeaderItem) {
                if (b > 18 || h->itemCount == zmend_kDeflateLitCodes + zmend_kDeflateDistCodes) goto fail;
                h->items[h->itemCount++] = b;
                if (b >= 16) {
                    e->state = kHeaderExtra;
                    continue;
                }
                e->filled += 1;
            } else {
                const unsigned sym = h->items[h->itemCount - 1];
                if (b > (sym == 16 ? 3 : sym == 17 ? 7 : 127)) goto fail;
                // Symbol 18 followed by byte 5 becomes 18 | 5 << 5 = 178 and stands for 11 + 5 =
                // 16 zero lengths.
                h->items[h->itemCount - 1] = (uint16_t)(sym | (unsigned)b << 5);
                e->filled += (sym == 18 ? 11u : 3u) + b;
                e->state = kHeaderItem;
            }
            if (e->filled > h->hlit + h->hdist) goto fail;
            // The item list has no recorded count: it ends once it describes all hlit + hdist
            // lengths.
            if (e->filled == h->hlit + h->hdist) {
                if (!zmend_deflateHeader_expand(h)) goto fail;
                e->state = kCorrCount;
            }
            continue;
        }
        const int r = packedByte(e, data[used++]);
        if (r < 0) goto fail;
        if (r == 0) continue;
        {
            // onValue leaves the state at kEndPad when the padding was accepted, so the state from
            // before the call tells that the record has ended.
            const int before = e->state;
            if (!onValue(e, takeValue(e))) goto fail;
            if (before == kEndPad) {
                result = 2;
                break;
            }
        }
        // A block with no data is written as soon as its fields are read.
        if (e->state == kData && e->blockEnd == e->dataPos) {
            // The data branch above runs only when a byte comes, and its step would be 0 here.
            if (!runTokens(e) || !writeBlock(e)) goto fail;
        }
    }
    *out_used = used;
    *out_made = e->outPos - e->outStart + e->outUsed;
    return result;
fail:
    e->isFailed = 1;
    *out_used = used;
    *out_made = e->outPos - e->outStart + e->outUsed;
    return 0;
}

}  // extern "C"
