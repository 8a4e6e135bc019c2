/*
 * Splits a raw deflate stream into blocks and tokens, checking each against the data it inflates
 * to, and writes a record from which the same stream can be made again. trace_record drives it:
 * parse_deflate yields the blocks, trials over the first tokens pick a matcher, corrections lists
 * the tokens that matcher gets wrong, and the record is packed block by block in stream order.
 * When a proof is asked for, run_trace_record re-encodes the finished record and the result must
 * equal the input byte for byte. The packing order is a contract with the trace encoder, which is
 * fed the record front to back.
 */
#include "diff/deflate_trace_writer.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "archive/archive.h"
#include "diff/for_each_parallel.h"
#include "diff/pack_uint.h"

namespace zelta_private {

namespace {

// Reads bits lowest first, as deflate packs them. isOver stays set once the input runs out, so
// callers may do several reads and test it once before they use the values.
struct TBits {
    const unsigned char* p;
    size_t size, pos = 0;  // bytes
    uint32_t buf = 0;
    unsigned count = 0;
    bool isOver = false;
    uint32_t get(unsigned n) {
        // Bytes are loaded only as needed, so fewer than 8 bits stay buffered after a successful
        // read. parse_deflate relies on this for block bit positions and for byte alignment.
        while (count < n) {
            if (pos == size) {
                isOver = true;
                return 0;
            }
            buf |= (uint32_t)p[pos++] << count;
            count += 8;
        }
        const uint32_t v = buf & ((n == 32) ? ~0u : ((1u << n) - 1));
        buf >>= n;
        count -= n;
        return v;
    }
};

// A canonical code read a bit at a time.
struct THuffman {
    uint16_t count[16];
    uint16_t symbol[320];
    // Sorts the symbols by code length, then by value, which is the order decode indexes. Lengths
    // {2, 1, 2} give count[1] = 1, count[2] = 2 and symbol = {1, 0, 2}. Every length must be below
    // 16.
    bool build(const unsigned char* lens, int n) {
        memset(count, 0, sizeof(count));
        for (int i = 0; i < n; i++) count[lens[i]]++;
        // With no codes at all, the counts of lengths 1 to 15 are 0, so decode reads 15 bits and
        // returns -1.
        if (count[0] == n) return false;
        // left is the number of codes still free at this length; below zero means more codes than
        // the bits can tell apart. Codes left over at the end are accepted, which the fixed
        // distance code needs, as it uses 30 of 32.
        int left = 1;
        for (int len = 1; len < 16; len++) {
            left <<= 1;
            left -= count[len];
            if (left < 0) return false;
        }
        uint16_t offs[16];
        offs[1] = 0;
        for (int len = 1; len < 15; len++) offs[len + 1] = offs[len] + count[len];
        for (int i = 0; i < n; i++)
            if (lens[i]) symbol[offs[lens[i]]++] = (uint16_t)i;
        return true;
    }
    // first is the lowest code of the current length and index the place of its symbol. With
    // lengths {2, 1, 2}, bits 1, 0: at length 1 code 1 is past the single code, so index becomes 1
    // and first 2; at length 2 code 2 equals first, giving symbol[1] = 0. Returns -1 when the
    // input ends or no code matches.
    int decode(TBits& b) const {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len < 16; len++) {
            code |= (int)b.get(1);
            if (b.isOver) return -1;
            const int c = count[len];
            if (code - c < first) return symbol[index + (code - first)];
            index += c;
            first += c;
            first <<= 1;
            code <<= 1;
        }
        return -1;
    }
};

// The lengths deflate fixes for type 1 blocks. Literal codes 286 and 287 take part in building the
// code, though parse_deflate refuses them when they are decoded.
void fixedLens(unsigned char* lit, unsigned char* dist) {
    for (int i = 0; i < 288; i++) lit[i] = (unsigned char)(i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8);
    for (int i = 0; i < 30; i++) dist[i] = 5;
}

// Keeps the run-length items as they were read, besides the lengths they stand for: the same
// lengths can be spelled in several ways, and the stream must be rebuilt bit for bit.
bool readHeader(TBits& b, zmend_TDeflateHeader& h) {
    // Code lengths the header does not send must read as 0, and itemCount must start at 0.
    memset(&h, 0, sizeof(h));
    h.hlit = b.get(5) + 257;
    h.hdist = b.get(5) + 1;
    h.hclen = b.get(4) + 4;
    if (b.isOver || h.hlit > zmend_kDeflateLitCodes || h.hdist > zmend_kDeflateDistCodes) return false;
    for (unsigned i = 0; i < h.hclen; i++) h.clLens[zmend_kDeflateClOrder[i]] = (unsigned char)b.get(3);
    THuffman cl;
    if (b.isOver || !cl.build(h.clLens, 19)) return false;
    const unsigned total = h.hlit + h.hdist;
    unsigned filled = 0;
    while (filled < total) {
        const int sym = cl.decode(b);
        if (sym < 0) return false;
        unsigned extra = 0, repeat = 1;
        if (sym == 16) extra = b.get(2), repeat = 3 + extra;
        if (sym == 17) extra = b.get(3), repeat = 3 + extra;
        if (sym == 18) extra = b.get(7), repeat = 11 + extra;
        // A repeat of the previous length needs one before it, and a run may cross from literal to
        // distance lengths but not pass their total.
        if (b.isOver || (sym == 16 && filled == 0) || repeat > total - filled) return false;
        // The symbol takes the low 5 bits and its extra bits go above: symbol 18 with extra 10
        // repeats 21 zeros and is stored as 18 + 320 = 338.
        h.items[h.itemCount++] = (uint16_t)(sym | extra << 5);
        filled += repeat;
    }
    return zmend_deflateHeader_expand(&h) != 0;
}

void putHeader(std::vector<unsigned char>& out, const zmend_TDeflateHeader& h) {
    unsigned char bytes[zmend_kDeflateHeaderBytes];
    // The write call is an argument, so bytes is filled before insert copies from it.
    out.insert(out.end(), bytes, bytes + zmend_deflateHeader_write(&h, bytes));
}



// A predictor together with its table memory. p works in mem, so an object must stay where it was
// made while p is in use.
struct TPredictorRun {
    std::vector<uint32_t> mem;
    zmend_TDeflatePredictor p;
    explicit TPredictorRun(const zmend_TDeflateMatcher& m) {
        // The size is in bytes and the elements are 4 bytes wide. Without a matcher one element
        // still gives a real address to pass.
        mem.resize(m.kind == zmend_kMatcherNone ? 1 : zmend_deflateMatcher_memory(m.hashBits) / 4);
        zmend_deflatePredictor_init(&p, &m, mem.data());
    }
};

// The tokens of a block the matcher misses, as (predicted tokens before it, code) pairs;
// stops after maxTokens tokens, or once *out_count passes maxMisses.
void corrections(zmend_TDeflatePredictor* p, const unsigned char* data, const TDeflateBlock& b,
                 std::vector<uint32_t>* out, size_t* out_count, size_t maxTokens = SIZE_MAX,
                 size_t maxMisses = SIZE_MAX) {
    // A stored block has no tokens to predict, but the predictor must still move past its data to
    // be in place for the next block.
    if (b.type == zmend_kTraceStored) {
        zmend_deflatePredictor_skip(p, b.dataEnd - b.dataBegin);
        return;
    }
    uint32_t skip = 0;
    size_t n = 0;
    const size_t count = std::min(maxTokens, b.tokens.size());
    for (size_t i = 0; i < count; i++) {
        const uint32_t actual = b.tokens[i];
        const uint32_t pred = zmend_deflatePredictor_next(p, data, 0, b.dataEnd);
        const bool isSame = (pred == actual);
        if (!isSame) {
            // For hit, hit, miss, hit, miss the pairs carry the counts 2 and 1. Hits after the
            // last miss are not written; the block's miss count tells where the pairs end.
            if (out) {
                out->push_back(skip);
                out->push_back(zmend_deflateCorrectionCode(p, data, 0, b.dataEnd, actual, pred));
            }
            ++n;
            skip = 0;
            if (*out_count + n > maxMisses) break;
        } else {
            ++skip;
        }
        // The predictor takes the actual token, not its guess, so one miss does not put the
        // following predictions out of step with the stream.
        zmend_deflatePredictor_take(p, actual, isSame ? 1 : 0);
    }
    *out_count += n;
}

}  // namespace

// A run closes once it holds 256 KiB or a sixteenth of the data, whichever is more (the two meet
// at 4 MiB), and the next starts at a block that is not stored. The first run starts at block 0
// whatever its type.
std::vector<size_t> parallel_trace_runs(const TDeflateParse& parse, size_t dataSize) {
    std::vector<size_t> starts(1, 0);
    const size_t runBytes = std::max(kParallelTraceBytes / 4, dataSize / 16);
    for (size_t i = 1; i < parse.blocks.size(); i++)
        if (parse.blocks[i].type != zmend_kTraceStored &&
            parse.blocks[i].dataBegin - parse.blocks[starts.back()].dataBegin >= runBytes)
            starts.push_back(i);
    return starts;
}

// On false, out may still hold the blocks read before the failure.
bool parse_deflate(const unsigned char* code, size_t codeSize, const unsigned char* data, size_t dataSize,
                   TDeflateParse& out) {
    out.blocks.clear();
    TBits b{code, codeSize};
    size_t pos = 0;
    for (;;) {
        TDeflateBlock blk;
        // Bits loaded but not yet used are taken off: with 3 bytes loaded and 5 bits left, the
        // block starts at bit 19.
        blk.bitBegin = (uint64_t)b.pos * 8 - b.count;
        blk.isFinal = b.get(1);
        blk.type = b.get(2);
        blk.dataBegin = pos;
        if (b.isOver || blk.type > zmend_kTraceDynamic) return false;
        if (blk.type == zmend_kTraceStored) {
            // The skipped bits are kept because an encoder may have left them non-zero, and the
            // rebuilt stream must match there too.
            const unsigned pad = b.count & 7;
            blk.storedPad = b.get(pad);
            const uint32_t len = b.get(16), nlen = b.get(16);
            if (b.isOver || (len ^ 0xffff) != nlen || len > dataSize - pos) return false;
            // The bit reader is byte-aligned here with nothing buffered.
            if (b.count != 0 || len > codeSize - b.pos || (len != 0 && memcmp(code + b.pos, data + pos, len) != 0)) return false;
            b.pos += len;
            pos += len;
        } else {
            unsigned char lens[320];
            THuffman lit, dist;
            if (blk.type == zmend_kTraceFixed) {
                fixedLens(lens, lens + 288);
                if (!lit.build(lens, 288) || !dist.build(lens + 288, 30)) return false;
            } else {
                if (!readHeader(b, blk.header)) return false;
                if (!lit.build(blk.header.lens, zmend_kDeflateLitCodes)) return false;
                // A block of literals alone may give no distance code a length.
                dist.build(blk.header.lens + zmend_kDeflateLitCodes, zmend_kDeflateDistCodes);
            }
            for (;;) {
                const int sym = lit.decode(b);
                if (sym < 0) return false;
                if (sym < 256) {
                    // Tokens are checked against data as they are read, so no separate inflated
                    // copy is needed.
                    if (pos == dataSize || data[pos] != sym) return false;
                    blk.tokens.push_back((uint32_t)sym);
                    ++pos;
                    continue;
                }
                if (sym == 256) break;
                const int lc = sym - 257;
                if (lc >= 29) return false;
                const unsigned len = zmend_kDeflateLenBase[lc] + b.get(zmend_kDeflateLenExtra[lc]);
                if (lc == 27 && len == 258) return false;  // 258 as code 284: not made again
                const int dc = dist.decode(b);
                if (dc < 0 || dc >= 30) return false;
                const unsigned d = zmend_kDeflateDistBase[dc] + b.get(zmend_kDeflateDistExtra[dc]);
                // Ended input is tested here for both extra-bit reads, which return 0 in that
                // case. The bounds must hold before the loop below indexes data on either side of
                // pos.
                if (b.isOver || len > 258 || d > pos || d > zmend_kDeflateWindow || len > dataSize - pos) return false;
                // A match may overlap itself: with distance 1 and length 4, each byte is compared
                // with the one just before it, already checked.
                for (unsigned i = 0; i < len; i++)
                    if (data[pos + i] != data[pos + i - d]) return false;
                blk.tokens.push_back(zmend_deflateMatch(len, d));
                pos += len;
            }
        }
        blk.dataEnd = pos;
        // Read before the block is moved into the list.
        const bool isFinal = blk.isFinal != 0;
        out.blocks.push_back(std::move(blk));
        if (isFinal) break;
    }
    // What remains of the last byte is kept, then the code and the data must both be used up
    // exactly.
    out.endPad = b.get(b.count & 7);
    return !b.isOver && b.count == 0 && b.pos == codeSize && pos == dataSize;
}

// Gives 36 matchers: nine levels for each of two hash widths and two hash4 values. The order
// matters, as trace_record keeps the earlier of two that miss equally often.
const std::vector<zmend_TDeflateMatcher>& deflate_matchers() {
    // zlib's table of levels (good, lazy, nice, chain), which the encoders
    // derived from it share; hash tables of 2^15 and 2^16 heads.
    static const unsigned kLevels[9][5] = {
        {zmend_kMatcherLazy, 8, 16, 128, 128},   {zmend_kMatcherLazy, 32, 258, 258, 4096},
        {zmend_kMatcherLazy, 32, 128, 258, 1024}, {zmend_kMatcherLazy, 8, 32, 128, 256},
        {zmend_kMatcherLazy, 8, 16, 32, 32},     {zmend_kMatcherLazy, 4, 4, 16, 16},
        {zmend_kMatcherGreedy, 4, 6, 32, 32},    {zmend_kMatcherGreedy, 4, 5, 16, 8},
        {zmend_kMatcherGreedy, 4, 4, 8, 4},
    };
    static const std::vector<zmend_TDeflateMatcher> all = [] {
        std::vector<zmend_TDeflateMatcher> v;
        for (unsigned hash4 = 0; hash4 < 2; hash4++)
            for (unsigned bits = 15; bits <= 16; bits++)
                for (const auto& l : kLevels)
                    v.push_back({l[0], bits, hash4, l[1], l[2], l[3], l[4], l[0] == zmend_kMatcherLazy ? 4096u : 0u});
        return v;
    }();
    return all;
}

// Returns true only when the encoder reports its end exactly at the record's last byte. On false
// the content of out is not a result; it is cut to the made size only on success.
bool run_trace_record(const unsigned char* record, size_t size, const zmend_TTraceLimits& limits,
                      std::vector<unsigned char>& out, size_t codeSizeLimit) {
    // Held as 64-bit words to give the encoder 8-byte alignment, with the byte size rounded up.
    std::vector<uint64_t> mem((zmend_traceMemory(&limits) + 7) / 8);
    zmend_TTraceEncoder* e = zmend_traceEncoder_init(mem.data(), &limits);
    out.assign(codeSizeLimit, 0);
    struct TOut : zmend_TStreamOutput {
        std::vector<unsigned char>* v;
    } o;
    o.streamContext = &o;
    o.streamSize = codeSizeLimit;
    o.read_writed = nullptr;
    o.v = &out;
    o.write = [](const zmend_TStreamOutput* s, zmend_StreamPos_t pos, const unsigned char* d,
                 const unsigned char* dEnd) -> zmend_BOOL {
        std::vector<unsigned char>& v = *((const TOut*)s)->v;
        // out was sized to codeSizeLimit beforehand, so output past the limit is refused here and
        // the buffer does not grow.
        if (pos > v.size() || (size_t)(dEnd - d) > v.size() - pos) return 0;
        memcpy(v.data() + pos, d, (size_t)(dEnd - d));
        return 1;
    };
    // The tag first, as the recipe reader takes it.
    const unsigned char* p = record;
    zmend_StreamPos_t tag;
    if (!zmend_unpackUInt(&p, record + size, &tag) || tag != zmend_kArchiveRecordTrace) return false;
    zmend_traceEncoder_begin(e, &o, 0, codeSizeLimit);
    size_t used = 0;
    zmend_StreamPos_t made = 0;
    // In pieces, as a patch's body arrives.
    int r = 1;
    // The encoder returns 1 while it wants more and 2 when done. It may use less than it was
    // given, so p advances by used, not by n.
    while (r == 1 && p < record + size) {
        const size_t n = std::min<size_t>(record + size - p, 4093);
        r = zmend_traceEncoder_push(e, p, n, &used, &made);
        p += used;
    }
    // Fails both on a record that ends too early and on one with bytes left after the end.
    if (r != 2 || p != record + size) return false;
    out.resize((size_t)made);
    return true;
}

bool trace_record(const unsigned char* code, size_t codeSize, const unsigned char* data, size_t dataSize,
                  const zmend_TDeflateMatcher* hint, TTraceRecord& out, bool isProven, bool isHintKept) {
    // Larger data is refused before any work is done.
    if (dataSize >= ((uint64_t)1 << 32)) return false;
    TDeflateParse parse;
    if (!parse_deflate(code, codeSize, data, dataSize, parse)) return false;

    // The matcher: fewest misses over the stream's first tokens.
    const size_t kTrialTokens = 8192;
    // A trial stops once it misses more than the best so far.
    auto misses = [&](const zmend_TDeflateMatcher& m, size_t bound) {
        // Each trial starts with fresh tables, so the order of the trials does not affect the
        // counts.
        TPredictorRun run(m);
        size_t n = 0, seen = 0;
        for (const TDeflateBlock& b : parse.blocks) {
            if (seen >= kTrialTokens || n > bound) break;
            corrections(&run.p, data, b, nullptr, &n, kTrialTokens - seen, bound);
            seen += b.tokens.size();
        }
        return n;
    };
    size_t tokenCount = 0;
    for (const TDeflateBlock& b : parse.blocks) tokenCount += b.tokens.size();
    const size_t trial = std::min(tokenCount, kTrialTokens);
    // Using no matcher is charged one miss for every trial token without being run, so a matcher
    // must get at least one right to replace it.
    zmend_TDeflateMatcher best = {zmend_kMatcherNone, 0, 0, 0, 0, 0, 0, 0};
    size_t bestMisses = trial;
    if (hint && hint->kind != zmend_kMatcherNone) {
        best = *hint;
        // A kept hint counts as 0 misses, which skips the trials below.
        bestMisses = isHintKept ? 0 : misses(*hint, SIZE_MAX);
    }
    // A hint that misses at most 1 token in 64 is good enough: with the full 8192 trial tokens, up
    // to 128 misses end the search. With no tokens to try, the loop is skipped too.
    if (bestMisses > trial / 64) {
        for (const zmend_TDeflateMatcher& m : deflate_matchers()) {
            if (hint && memcmp(&m, hint, sizeof(m)) == 0) continue;
            const size_t n = misses(m, bestMisses);
            if (n < bestMisses) best = m, bestMisses = n;
            if (bestMisses == 0) break;
        }
    }

    std::vector<unsigned char>& r = out.bytes;
    r.clear();
    out.matcher = best;
    out.maxTokens = out.maxCorrections = out.tokens = out.corrections = out.explicitHeaders = 0;
    // Record head: tag, both sizes, then the eight matcher fields in this order.
    packUInt(r, zmend_kArchiveRecordTrace);
    packUInt(r, dataSize);
    packUInt(r, codeSize);
    const unsigned fields[8] = {best.kind, best.hashBits, best.hash4, best.good,
                                best.lazy, best.nice,     best.chain, best.tooFar};
    for (unsigned f : fields) packUInt(r, f);
    // The tokens the matcher misses, block by block. A lazy matcher hashes
    // every position, so its tables at a block's start hold the last window
    // of data whatever came before, and nothing is pending there: runs of
    // blocks of a large stream are then predicted apart, on a few threads.
    const size_t blockCount = parse.blocks.size();
    std::vector<size_t> runStarts(1, 0);
    if (best.kind == zmend_kMatcherLazy && dataSize >= kParallelTraceBytes) runStarts = parallel_trace_runs(parse, dataSize);
    // The block count closes the list, so run k covers the blocks from runStarts[k] up to
    // runStarts[k + 1].
    runStarts.push_back(blockCount);
    std::vector<std::vector<uint32_t>> blockCorr(blockCount);
    std::vector<size_t> blockMisses(blockCount, 0);
    // Each block has its own slots in blockCorr and blockMisses, sized beforehand, so the threads
    // share no element and need no lock.
    forEachParallel(0, runStarts.size() - 1, [&](size_t k) {
        TPredictorRun run(best);
        // A later run starts in the middle of the data, so its fresh predictor is placed at the
        // first byte of its first block.
        run.p.pos = parse.blocks[runStarts[k]].dataBegin;
        for (size_t i = runStarts[k]; i < runStarts[k + 1]; i++)
            corrections(&run.p, data, parse.blocks[i], &blockCorr[i], &blockMisses[i]);
    });
    // Written on one thread after all runs are done, since the record needs the blocks in stream
    // order.
    for (size_t i = 0; i < blockCount; i++) {
        const TDeflateBlock& b = parse.blocks[i];
        // The final flag is bit 0 and the type sits above it: a final dynamic block gives 1 + 2 *
        // 2 = 5.
        packUInt(r, b.isFinal | (b.type << 1));
        const size_t size = b.dataEnd - b.dataBegin;
        if (b.type == zmend_kTraceStored) {
            packUInt(r, b.storedPad);
            packUInt(r, size);
            r.insert(r.end(), data + b.dataBegin, data + b.dataEnd);
            continue;
        }
        packUInt(r, size);
        if (b.type == zmend_kTraceDynamic) {
            uint32_t lf[zmend_kDeflateLitCodes] = {0}, df[zmend_kDeflateDistCodes] = {0};
            for (uint32_t t : b.tokens) {
                unsigned sym, eb, ex;
                if (!zmend_deflateIsMatch(t)) {
                    lf[t]++;
                    continue;
                }
                zmend_deflateLengthCode(zmend_deflateLen(t), &sym, &eb, &ex);
                lf[sym]++;
                zmend_deflateDistCode(zmend_deflateDist(t), &sym, &eb, &ex);
                df[sym]++;
            }
            // Each block ends with one symbol 256, which the parser does not store as a token but
            // which the header's code lengths account for.
            lf[256]++;
            zmend_TDeflateHeader predicted;
            zmend_deflateHeader_predict(lf, df, &predicted);
            // A header that follows from the symbol counts costs just a 0; any other is written
            // out in full after a 1.
            if (zmend_deflateHeader_equal(&predicted, &b.header)) {
                packUInt(r, 0);
            } else {
                packUInt(r, 1);
                putHeader(r, b.header);
                ++out.explicitHeaders;
            }
        }
        const size_t n = blockMisses[i];
        // The count comes first, then two numbers per miss, then the block's data.
        packUInt(r, n);
        for (uint32_t v : blockCorr[i]) packUInt(r, v);
        r.insert(r.end(), data + b.dataBegin, data + b.dataEnd);
        // The largest single block, not the sum, sets the limits given to the encoder below.
        out.maxTokens = std::max<uint64_t>(out.maxTokens, b.tokens.size());
        out.maxCorrections = std::max<uint64_t>(out.maxCorrections, n);
        out.tokens += b.tokens.size();
        out.corrections += n;
    }
    packUInt(r, parse.endPad);
    if (out.maxTokens > zmend_kTraceMaxTokens) return false;
    if (!isProven) return true;

    // Proven by re-encoding, as a patcher does.
    const zmend_TTraceLimits limits = {out.maxTokens, out.maxCorrections,
                                       best.kind == zmend_kMatcherNone ? 8u : best.hashBits, 0};
    std::vector<unsigned char> again;
    // The output limit is the original size, so a re-encoding that runs longer fails during the
    // run; a shorter one fails the size test.
    return run_trace_record(r.data(), r.size(), limits, again, codeSize) && again.size() == codeSize &&
           memcmp(again.data(), code, codeSize) == 0;
}

}  // namespace zelta_private
