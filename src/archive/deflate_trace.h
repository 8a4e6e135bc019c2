/* deflate_trace.h: re-encoding a deflate stream bit for bit from its decoded
 * data and a trace of what its decoder saw (docs/archive-transform.md,
 * "Trace records").
 *
 * The trace holds each block's type and size, the dynamic blocks' headers
 * where they differ from the ones a zlib-style tree construction gives, and
 * the LZ77 tokens where they differ from what a reference matcher predicts
 * over the data. The writer and the patcher run the same matcher and the
 * same tree construction (these functions), so only what they miss travels.
 *
 * Callable from C; allocates nothing: the caller hands every buffer in.
 */
#ifndef ZELTAMEND_DEFLATE_TRACE_H
#define ZELTAMEND_DEFLATE_TRACE_H

#include <stdint.h>

#include "core/streams.h"

#ifdef __cplusplus
extern "C" {
#endif

#define zmend_kDeflateWindow 32768
#define zmend_kDeflateMaxMatch 258
/* The bytes past a position the matcher may read (its match and the next one's). */
#define zmend_kDeflateLookahead 262
#define zmend_kDeflateMaxHashBits 16
/* The longest chain a matcher may walk (zlib's at level 9): what bounds a
 * patch's work at each position. */
#define zmend_kDeflateMaxChain 4096
#define zmend_kDeflateLitCodes 286
#define zmend_kDeflateDistCodes 30

/* The format's tables: each length and distance code's base and extra
 * bits, and the order of the code length code's lengths in a header. */
extern const uint16_t zmend_kDeflateLenBase[29];
extern const uint8_t zmend_kDeflateLenExtra[29];
extern const uint16_t zmend_kDeflateDistBase[30];
extern const uint8_t zmend_kDeflateDistExtra[30];
extern const uint8_t zmend_kDeflateClOrder[19];

/* A token: a literal is its byte (below 0x10000), a match is
 * (length << 16) | (distance - 1). */
#define zmend_deflateMatch(len, dist) (((uint32_t)(len) << 16) | ((uint32_t)(dist) - 1))
#define zmend_deflateIsMatch(t) ((t) >= 0x10000u)
#define zmend_deflateLen(t) ((t) >> 16)
#define zmend_deflateDist(t) (((t) & 0xffffu) + 1)

/* The reference matcher's settings. */
#define zmend_kMatcherNone 0   /* predicts nothing: every token is recorded */
#define zmend_kMatcherLazy 1   /* hash chains, one step of lazy evaluation */
#define zmend_kMatcherGreedy 2 /* hash chains, the first match taken */
typedef struct zmend_TDeflateMatcher {
    unsigned kind;
    unsigned hashBits; /* 8 to zmend_kDeflateMaxHashBits */
    unsigned hash4;    /* 0: a shift-xor hash of 3 bytes; 1: a multiplicative hash of 4 */
    unsigned good;     /* a match this long quarters the next search's chain */
    unsigned lazy;     /* a match this long is taken without looking one byte on; greedy: longest match whose positions are all hashed */
    unsigned nice;     /* a match this long ends the search */
    unsigned chain;    /* positions a search visits */
    unsigned tooFar;   /* a 3-byte match further than this is not taken (lazy); 0: none */
} zmend_TDeflateMatcher;

/* True when the settings are in range. */
zmend_BOOL zmend_deflateMatcher_isValid(const zmend_TDeflateMatcher* m);
/* Bytes of the tables the matcher needs (hash heads and chain links). */
size_t zmend_deflateMatcher_memory(unsigned hashBits);

typedef struct zmend_TDeflatePredictor {
    zmend_TDeflateMatcher m;
    uint32_t* head; /* 1 << hashBits; absolute position + 0, 0 is none (position 0 is never a source) */
    uint32_t* prev; /* zmend_kDeflateWindow links */
    uint64_t pos;        /* the next token's position in the stream's data */
    uint64_t insertNext; /* positions before this are hashed, or skipped for good */
    int hasPending;      /* a match found at pos while the token before was weighed */
    uint32_t pending;
    int hasAhead;        /* what next() found one byte on, which becomes pending if a literal is taken */
    uint32_t ahead;
} zmend_TDeflatePredictor;

/* mem: zmend_deflateMatcher_memory(m->hashBits) bytes, 4-aligned. */
void zmend_deflatePredictor_init(zmend_TDeflatePredictor* p, const zmend_TDeflateMatcher* m, void* mem);
/* The token the matcher takes at p->pos. data[q - dataBase] is the byte at q
 * for q in [p->pos - zmend_kDeflateWindow, end), end being the current
 * block's end; it must hold at least min(pos + zmend_kDeflateLookahead, end). */
uint32_t zmend_deflatePredictor_next(zmend_TDeflatePredictor* p, const unsigned char* data, uint64_t dataBase,
                                     uint64_t end);
/* The distance of the newest position on p->pos's hash chain whose next len
 * bytes equal those at p->pos, within the window and zmend_kDeflateMaxChain
 * links; 0 when there is none. Called between next() and take(), with data
 * as next() had it (it must hold p->pos + len). Optimal parses take the
 * nearest source of the length they choose, which this names in a few bits. */
uint32_t zmend_deflatePredictor_nearest(const zmend_TDeflatePredictor* p, const unsigned char* data, uint64_t dataBase,
                                        uint64_t end, unsigned len);
/* The code a trace records for token where the matcher predicted another
 * (docs/archive-transform.md, "Trace records"), called where nearest() may be. */
uint32_t zmend_deflateCorrectionCode(const zmend_TDeflatePredictor* p, const unsigned char* data, uint64_t dataBase,
                                     uint64_t end, uint32_t token, uint32_t predicted);
/* Moves past the token taken at p->pos; isPredicted when it is the one next() gave. */
void zmend_deflatePredictor_take(zmend_TDeflatePredictor* p, uint32_t token, zmend_BOOL isPredicted);
/* Moves past n bytes of a stored block. */
void zmend_deflatePredictor_skip(zmend_TDeflatePredictor* p, uint64_t n);

/* A dynamic block's header as written: the code length code's lengths, and
 * the run-length coded lengths of the literal/length and distance codes. */
typedef struct zmend_TDeflateHeader {
    unsigned hlit;  /* 257 to 286 */
    unsigned hdist; /* 1 to 30 */
    unsigned hclen; /* 4 to 19 */
    unsigned char clLens[19]; /* by symbol */
    unsigned itemCount;
    uint16_t items[zmend_kDeflateLitCodes + zmend_kDeflateDistCodes]; /* symbol | extra << 5 */
    unsigned char lens[zmend_kDeflateLitCodes + zmend_kDeflateDistCodes]; /* literal/length, then distance */
} zmend_TDeflateHeader;

/* The header zlib's tree construction gives the frequencies of a block
 * (end of block counted). */
void zmend_deflateHeader_predict(const uint32_t litFreq[zmend_kDeflateLitCodes],
                                 const uint32_t distFreq[zmend_kDeflateDistCodes], zmend_TDeflateHeader* h);
/* Fills h->lens from the items; false when the header is not a valid one. */
zmend_BOOL zmend_deflateHeader_expand(zmend_TDeflateHeader* h);
zmend_BOOL zmend_deflateHeader_equal(const zmend_TDeflateHeader* a, const zmend_TDeflateHeader* b);

/* Writes a header as a trace record gives it written out (at most
 * zmend_kDeflateHeaderBytes bytes); returns the bytes written. */
#define zmend_kDeflateHeaderBytes (3 + 19 + 2 * (zmend_kDeflateLitCodes + zmend_kDeflateDistCodes))
size_t zmend_deflateHeader_write(const zmend_TDeflateHeader* h, unsigned char* out);

/* The symbol of a token's length or distance, and its extra bits. */
void zmend_deflateLengthCode(unsigned len, unsigned* sym, unsigned* extraBits, unsigned* extra);
void zmend_deflateDistCode(unsigned dist, unsigned* sym, unsigned* extraBits, unsigned* extra);

/* Record tags of a trace (after zmend_kArchiveRecordTrace and its integers). */
#define zmend_kTraceStored 0
#define zmend_kTraceFixed 1
#define zmend_kTraceDynamic 2

/* The memory the re-encoder of a recipe takes for its traces, given the
 * limits the transform block names. */
typedef struct zmend_TTraceLimits {
    uint64_t maxTokens;      /* tokens of one block */
    uint64_t maxCorrections; /* recorded tokens of one block */
    unsigned maxHashBits;
    /* 1: a code above 256 always names its distance (the records of
     * zmend_kArchiveTrace1TransformName); 0: codes 257 to 512 name the nearest source */
    unsigned explicitDistances;
} zmend_TTraceLimits;
#define zmend_kTraceMaxTokens ((uint64_t)1 << 24)
size_t zmend_traceMemory(const zmend_TTraceLimits* limits);

typedef struct zmend_TTraceEncoder zmend_TTraceEncoder;
/* Sized by zmend_traceStateSize(); placed in the caller's memory. */
size_t zmend_traceStateSize(void);
/* mem holds zmend_traceMemory(limits) bytes, 8-aligned. */
zmend_TTraceEncoder* zmend_traceEncoder_init(void* mem, const zmend_TTraceLimits* limits);
/* Starts a trace record whose output goes to out from outPos on (the
 * trace's integers follow in the bytes pushed). */
void zmend_traceEncoder_begin(zmend_TTraceEncoder* e, const zmend_TStreamOutput* out, uint64_t outPos,
                              uint64_t outLimit);
/* Takes recipe bytes; *out_used is how many it took (fewer than n when the
 * record ended). Returns 0 on a fault, 1 while the record goes on, 2 when it
 * ended. *out_made is what it wrote so far. */
int zmend_traceEncoder_push(zmend_TTraceEncoder* e, const unsigned char* data, size_t n, size_t* out_used,
                            uint64_t* out_made);

/* The old view's trace of the deflate stream [codeBegin, codeEnd) of file,
 * whose decoded bytes are data[0, dataSize): what a trace record of the
 * stream by matcher m holds but its block sizes, counts and data, in its
 * order, each dynamic block's header written out (docs/archive-transform.md,
 * "Old traces"). A stream the parse does not follow to its end keeps what
 * came before. Written to out (null: only measured), *out_size its size;
 * false when it exceeds capacity, the file cannot be read or m predicts
 * nothing. matcherMem: zmend_deflateMatcher_memory(m->hashBits) bytes. */
typedef struct zmend_TDeflateTraceRun {
    uint64_t bitBegin;  /* where the first block traced starts, in bits from codeBegin */
    uint64_t dataBegin; /* its position in data */
    uint64_t bitEnd;    /* the start of the block it stops before; ~0: the stream's end */
} zmend_TDeflateTraceRun;
/* run, when not null, traces the blocks from one block's start to
 * another's alone: with a lazy matcher (which hashes every position, and
 * has nothing pending at a block's start) their bytes are those the whole
 * stream's trace gives them. */
zmend_BOOL zmend_deflateViewTrace(const zmend_TStreamInput* file, zmend_StreamPos_t codeBegin,
                                  zmend_StreamPos_t codeEnd, const unsigned char* data, uint64_t dataSize,
                                  const zmend_TDeflateMatcher* m, void* matcherMem,
                                  const zmend_TDeflateTraceRun* run, unsigned char* out, size_t capacity,
                                  size_t* out_size);

#ifdef __cplusplus
}
#endif

#endif
