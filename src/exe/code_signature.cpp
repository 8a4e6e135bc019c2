/* code_signature.cpp: SHA-256 and the page hashes put back on the way to the file. */
#include "exe/code_signature.h"

#include <string.h>

static const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static void compress(uint32_t* s, const unsigned char* p) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
    for (int i = 16; i < 64; i++) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    for (int i = 0; i < 64; i++) {
        const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    s[0] += a, s[1] += b, s[2] += c, s[3] += d, s[4] += e, s[5] += f, s[6] += g, s[7] += h;
}

/* The SHA instructions of x86-64 processors hash pages about six times as
 * fast; the patch of a signed program hashes the whole program. */
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(__EMSCRIPTEN__)
#include <cpuid.h>
#include <immintrin.h>
#define ZMEND_SHA_NI 1

/* 1 where the processor has the SHA instructions and SSE4.1, 0 where not; asked once. */
static int hasShaNi(void) {
    static int known = -1; /* threads may ask at once: each finds the same */
    int has = __atomic_load_n(&known, __ATOMIC_RELAXED);
    if (has < 0) {
        unsigned a, b, c, d;
        const int sse41 = __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 19));
        has = sse41 && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29));
        __atomic_store_n(&known, has, __ATOMIC_RELAXED);
    }
    return has;
}

__attribute__((target("sha,sse4.1"))) static void compressShaNi(uint32_t* s, const unsigned char* p, size_t blocks) {
    const __m128i kSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i t = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)s), 0xB1);      /* CDAB */
    __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)(s + 4)), 0x1B); /* EFGH */
    __m128i state0 = _mm_alignr_epi8(t, state1, 8);                                  /* ABEF */
    state1 = _mm_blend_epi16(state1, t, 0xF0);                                       /* CDGH */
    for (; blocks != 0; blocks--, p += 64) {
        const __m128i abef = state0, cdgh = state1;
        __m128i w[4];
        for (int i = 0; i < 4; i++) w[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(p + 16 * i)), kSwap);
        for (int i = 0; i < 16; i++) {
            __m128i m = _mm_add_epi32(w[i & 3], _mm_loadu_si128((const __m128i*)(kRound + 4 * i)));
            state1 = _mm_sha256rnds2_epu32(state1, state0, m);
            state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(m, 0x0E));
            if (i < 12) {
                /* The schedule's words 4 groups on: W[t-16] + s0(W[t-15]) + W[t-7] + s1(W[t-2]). */
                __m128i next = _mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]);
                next = _mm_add_epi32(next, _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
                w[i & 3] = _mm_sha256msg2_epu32(next, w[(i + 3) & 3]);
            }
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
    t = _mm_shuffle_epi32(state0, 0x1B);        /* FEBA */
    state1 = _mm_shuffle_epi32(state1, 0xB1);   /* DCHG */
    state0 = _mm_blend_epi16(t, state1, 0xF0);  /* DCBA */
    state1 = _mm_alignr_epi8(state1, t, 8);     /* HGFE */
    _mm_storeu_si128((__m128i*)s, state0);
    _mm_storeu_si128((__m128i*)(s + 4), state1);
}
#endif

int zmend_sha256_portableOnly = 0;

static void compressBlocks(uint32_t* s, const unsigned char* p, size_t blocks) {
#ifdef ZMEND_SHA_NI
    if (!zmend_sha256_portableOnly && hasShaNi()) {
        compressShaNi(s, p, blocks);
        return;
    }
#endif
    for (; blocks != 0; blocks--, p += 64) compress(s, p);
}

void zmend_sha256_init(zmend_TSha256* self) {
    static const uint32_t kStart[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(self->state, kStart, sizeof(kStart));
    self->length = 0, self->used = 0;
}

void zmend_sha256_update(zmend_TSha256* self, const unsigned char* data, size_t n) {
    self->length += n;
    if (self->used != 0) {
        const size_t take = n < 64 - self->used ? n : 64 - self->used;
        memcpy(self->block + self->used, data, take);
        self->used += take, data += take, n -= take;
        if (self->used < 64) return;
        compressBlocks(self->state, self->block, 1);
        self->used = 0;
    }
    compressBlocks(self->state, data, n / 64);
    data += n / 64 * 64, n %= 64;
    memcpy(self->block, data, n);
    self->used = n;
}

void zmend_sha256_final(zmend_TSha256* self, unsigned char out[32]) {
    const uint64_t bits = self->length * 8;
    static const unsigned char kPad[64] = {0x80};
    zmend_sha256_update(self, kPad, self->used < 56 ? 56 - self->used : 120 - self->used);
    unsigned char tail[8];
    for (int i = 0; i < 8; i++) tail[i] = (unsigned char)(bits >> (56 - 8 * i));
    zmend_sha256_update(self, tail, 8);
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 4; j++) out[4 * i + j] = (unsigned char)(self->state[i] >> (24 - 8 * j));
}

uint64_t zmend_pageHashes_count(const zmend_TPageHashes* h) {
    const uint64_t page = (uint64_t)1 << h->pageShift;
    return h->codeLimit / page + (h->codeLimit % page != 0);
}

zmend_BOOL zmend_pageHashes_areValid(const zmend_TPageHashes* h, uint64_t fileSize) {
    if (h->pageShift < zmend_kPageShiftMin || h->pageShift > zmend_kPageShiftMax) return 0;
    if (h->codeLimit == 0 || h->codeLimit > h->slotsOffset || h->slotsOffset > fileSize) return 0;
    return zmend_pageHashes_count(h) <= (fileSize - h->slotsOffset) / zmend_kPageHashSize;
}

void zmend_pageHashes_compute(const zmend_TPageHashes* h, const unsigned char* data, unsigned char* out) {
    const uint64_t page = (uint64_t)1 << h->pageShift;
    for (uint64_t at = 0; at < h->codeLimit; at += page, out += zmend_kPageHashSize) {
        zmend_TSha256 sha;
        zmend_sha256_init(&sha);
        zmend_sha256_update(&sha, data + at, (size_t)(h->codeLimit - at < page ? h->codeLimit - at : page));
        zmend_sha256_final(&sha, out);
    }
}

static zmend_BOOL fillWrite(const zmend_TStreamOutput* stream, zmend_StreamPos_t pos, const unsigned char* data,
                            const unsigned char* dataEnd) {
    zmend_TPageHashFill* self = (zmend_TPageHashFill*)stream->streamContext;
    if (pos != self->pos) return 0; /* front to back */
    const uint64_t page = (uint64_t)1 << self->where.pageShift, limit = self->where.codeLimit;
    const uint64_t slots = self->where.slotsOffset;
    const uint64_t slotsEnd = slots + zmend_pageHashes_count(&self->where) * zmend_kPageHashSize;
    while (data < dataEnd) {
        size_t n = (size_t)(dataEnd - data);
        if (self->pos < limit) {
            /* Up to the end of the page. */
            const uint64_t pageEnd = (self->pos / page + 1) * page;
            const uint64_t end = pageEnd < limit ? pageEnd : limit;
            if (n > end - self->pos) n = (size_t)(end - self->pos);
            zmend_sha256_update(&self->page, data, n);
            if (self->pos + n == end) {
                zmend_sha256_final(&self->page, self->hashes + (self->pos / page) * zmend_kPageHashSize);
                zmend_sha256_init(&self->page);
            }
        } else if (self->pos < slots) {
            if (n > slots - self->pos) n = (size_t)(slots - self->pos);
        } else if (self->pos < slotsEnd) {
            /* Every page is hashed by now: the slots lie after the code limit. */
            if (n > slotsEnd - self->pos) n = (size_t)(slotsEnd - self->pos);
            const unsigned char* hash = self->hashes + (self->pos - slots);
            if (!self->out->write(self->out, self->pos, hash, hash + n)) return 0;
            data += n, self->pos += n;
            continue;
        }
        if (!self->out->write(self->out, self->pos, data, data + n)) return 0;
        data += n, self->pos += n;
    }
    return 1;
}

void zmend_pageHashFill_init(zmend_TPageHashFill* self, const zmend_TStreamOutput* out, const zmend_TPageHashes* where,
                             unsigned char* hashes) {
    self->out = out;
    self->where = *where;
    self->hashes = hashes;
    self->pos = 0;
    zmend_sha256_init(&self->page);
    self->stream.streamContext = self;
    self->stream.streamSize = out->streamSize;
    self->stream.write = fillWrite;
}
