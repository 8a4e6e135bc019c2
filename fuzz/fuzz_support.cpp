/*
 * Gives the fuzz targets input and output streams, a bounded memory block and a decompressor, all
 * instrumented, and compares an LZMA2 plug-in with liblzma. Each stream callback finds its object
 * again through streamContext, and the decompressor's through the plug-in table or the handle. A
 * broken rule of use stops the run through FUZZ_CHECK, while a spent budget only returns 0 and
 * sets budgetHit, so a target can tell that refusal from a verdict on the input. checkLzma2Section
 * decodes the section whole first, then replays it through the plug-in in pieces over a
 * range-checked input.
 */
#include "fuzz_support.h"

#include <lzma.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <vector>

#include "reference_patch.h"
#include "decode/decompress_plugin_demo.h"

namespace zfuzz {

// Must give the same bytes as oldByte(). Block 0 multiplies to 0, so its 64 bytes are all 0; block
// 1 has base 0x9E and step 1, so byte 70 is 0x9E + 6 = 0xA4.
void fillOld(unsigned char* out, uint64_t pos, size_t n) {
    while (n > 0) {
        // oldByte() a block of 64 at a time.
        const uint64_t x = (pos >> 6) * 0x9E3779B97F4A7C15ull;
        const unsigned char base = (unsigned char)(x >> 56), step = (unsigned char)((x >> 40) & 3);
        size_t k = (size_t)(pos & 63);
        // Stops at the block's end: pos 70 with n 100 writes 58 bytes from offset 6, then 42 bytes
        // from pos 128.
        const size_t m = (64 - k < n) ? 64 - k : n;
        for (size_t i = 0; i < m; ++i, ++k) out[i] = (unsigned char)(base + k * step);
        out += m;
        pos += m;
        n -= m;
    }
}

static zmend_BOOL computedRead(const zmend_TStreamInput* s, zmend_StreamPos_t pos, unsigned char* out,
                               unsigned char* outEnd) {
    ComputedInput* self = (ComputedInput*)s->streamContext;
    const uint64_t n = (uint64_t)(outEnd - out);
    // Testing pos first keeps the subtraction from wrapping.
    if (pos > s->streamSize || n > s->streamSize - pos) return 0;
    // A refused read is not charged, so a later, smaller one can still succeed.
    if (n > self->budgetLeft) {
        self->budgetHit = true;
        return 0;
    }
    self->budgetLeft -= n;
    fillOld(out, pos, (size_t)n);
    return 1;
}

ComputedInput::ComputedInput(uint64_t size, uint64_t totalBudget) : stream(), budgetLeft(totalBudget) {
    // The stream points back at this object, so a copied or moved object would still have
    // callbacks working on the original.
    stream.streamContext = this;
    stream.streamSize = size;
    stream.read = computedRead;
}

static zmend_BOOL inOrderWrite(const zmend_TStreamOutput* s, zmend_StreamPos_t pos, const unsigned char* data,
                               const unsigned char* dataEnd) {
    InOrderOutput* self = (InOrderOutput*)s->streamContext;
    FUZZ_CHECK(data <= dataEnd);
    const uint64_t n = (uint64_t)(dataEnd - data);
    // The patchers write the new data once, front to back, and never past the size they were given.
    FUZZ_CHECK(pos == self->written);
    // Cannot wrap: pos equals written, which grows only by amounts that passed this check.
    FUZZ_CHECK(n <= s->streamSize - pos);
    if (n > self->budget - self->written) {
        self->budgetHit = true;
        return 0;
    }
    self->hash.add(data, (size_t)n);
    // crc32_z takes a size_t length, so a large piece needs no splitting as it would with crc32.
    self->crc = (uint32_t)crc32_z(self->crc, data, (size_t)n);
    self->written += n;
    return 1;
}

InOrderOutput::InOrderOutput(uint64_t size, uint64_t budget_) : stream(), budget(budget_) {
    stream.streamContext = this;
    stream.streamSize = size;
    stream.read_writed = nullptr;
    stream.write = inOrderWrite;
}

static zmend_BOOL forwardRead(const zmend_TStreamInput* s, zmend_StreamPos_t pos, unsigned char* out,
                              unsigned char* outEnd) {
    ForwardInput* self = (ForwardInput*)s->streamContext;
    FUZZ_CHECK(out <= outEnd);
    // Holds for empty reads too. nextPos moves only when a read succeeds, so a refused one may be
    // repeated at the same place.
    FUZZ_CHECK(pos == self->nextPos);
    const uint64_t n = (uint64_t)(outEnd - out);
    if (pos > s->streamSize || n > s->streamSize - pos) return 0;
    memcpy(out, self->data + pos, (size_t)n);
    self->nextPos += n;
    return 1;
}

ForwardInput::ForwardInput(const unsigned char* d, size_t size) : stream(), data(d) {
    stream.streamContext = this;
    stream.streamSize = size;
    stream.read = forwardRead;
}

static zmend_BOOL rangeRead(const zmend_TStreamInput* s, zmend_StreamPos_t pos, unsigned char* out,
                            unsigned char* outEnd) {
    RangeCheckedInput* self = (RangeCheckedInput*)s->streamContext;
    FUZZ_CHECK(out <= outEnd);
    const uint64_t n = (uint64_t)(outEnd - out);
    // Positions are absolute offsets in data, not relative to allowedBegin. An empty read exactly
    // at allowedEnd passes.
    FUZZ_CHECK(pos >= self->allowedBegin && pos <= self->allowedEnd && n <= self->allowedEnd - pos);
    memcpy(out, self->data + pos, (size_t)n);
    return 1;
}

RangeCheckedInput::RangeCheckedInput(const unsigned char* d, size_t size, uint64_t begin, uint64_t end)
    : stream(), data(d), allowedBegin(begin), allowedEnd(end) {
    stream.streamContext = this;
    stream.streamSize = size;
    stream.read = rangeRead;
}

GuardedBlock::GuardedBlock(size_t n) : size(n), pageSize((size_t)sysconf(_SC_PAGESIZE)) {
    // Rounds up to whole pages and adds the guard page. With 4096-byte pages, n = 5000 maps 8192 +
    // 4096 bytes, and begin() lies at 8192 - 5000 = 3192, so that end() meets the guard page.
    mapped = (n + pageSize - 1) / pageSize * pageSize + pageSize;
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    FUZZ_CHECK(p != MAP_FAILED);
    mem = (unsigned char*)p;
    FUZZ_CHECK(mprotect(mem + mapped - pageSize, pageSize, PROT_NONE) == 0);
}

GuardedBlock::~GuardedBlock() {
    munmap(mem, mapped);
}

namespace {

// decompress_part gets a handle but no plug-in table, so the handle itself has to lead back to the
// budget.
struct BudgetHandle {
    BudgetDecompressor* owner;
    zmend_TDecompressHandle inner;
};

zmend_BOOL budgetCanOpen(const char* type) {
    return lzma2DecompressPlugin.canOpen(type);
}

zmend_TDecompressHandle budgetOpen(zmend_TDecompress* plugin, zmend_StreamPos_t dataSize,
                                   const zmend_TStreamInput* code, zmend_StreamPos_t begin, zmend_StreamPos_t end) {
    // Valid because base is the first member.
    BudgetDecompressor* self = (BudgetDecompressor*)plugin;
    zmend_TDecompressHandle inner = self->inner.open(&self->inner, dataSize, code, begin, end);
    if (!inner) return nullptr;
    ++self->openHandles;
    return new BudgetHandle{self, inner};
}

zmend_BOOL budgetClose(zmend_TDecompress* plugin, zmend_TDecompressHandle handle) {
    BudgetDecompressor* self = (BudgetDecompressor*)plugin;
    if (!handle) return 1;
    BudgetHandle* h = (BudgetHandle*)handle;
    FUZZ_CHECK(h->owner == self);
    const zmend_BOOL result = self->inner.close(&self->inner, h->inner);
    // The count drops and the wrapper is freed even when the inner close reports failure;
    // openHandles therefore tracks close calls, not their results.
    --self->openHandles;
    delete h;
    return result;
}

zmend_BOOL budgetPart(zmend_TDecompressHandle handle, unsigned char* out, unsigned char* outEnd) {
    BudgetHandle* h = (BudgetHandle*)handle;
    FUZZ_CHECK(out <= outEnd);
    const uint64_t n = (uint64_t)(outEnd - out);
    if (n > h->owner->budgetLeft) {
        h->owner->budgetHit = true;
        return 0;
    }
    // Charged before decoding, and not given back if the inner call fails.
    h->owner->budgetLeft -= n;
    return h->owner->inner.decompress_part(h->inner, out, outEnd);
}

}  // namespace

BudgetDecompressor::BudgetDecompressor(uint64_t budget)
    : base{budgetCanOpen, budgetOpen, budgetClose, budgetPart, nullptr, 0},
      inner(lzma2DecompressPlugin),
      budgetLeft(budget) {
    // The copied table brings along whatever errorCode the shared plug-in held.
    inner.errorCode = zmend_kDecompressOk;
}

namespace {

const size_t kMaxOut = 256u << 10;

struct Decoded {
    size_t size = 0;            // bytes liblzma gives, up to kMaxOut + 1
    bool stoppedOnError = false;
    bool endsExactly = false;   // its end marker, then nothing
};

// All that liblzma decodes from the section in one go into out (which keeps
// its kMaxOut + 1 bytes from run to run), with no more dictionary than the
// output can use besides dict.
Decoded decodeAll(const unsigned char* code, size_t n, const unsigned char* dict, size_t dictSize,
                  std::vector<unsigned char>& out) {
    Decoded d;
    lzma_stream strm = LZMA_STREAM_INIT;
    // The first byte goes to refLzma2Open on its own; the LZMA2 chunks start at code + 1.
    if (n != 0 && refLzma2Open(&strm, code[0], kMaxOut + 1, dict, dictSize)) {
        // One byte more than kMaxOut, so that a section holding more than 256 KiB is not taken for
        // one of exactly that size.
        out.resize(kMaxOut + 1);
        strm.next_in = code + 1;
        strm.avail_in = n - 1;
        strm.next_out = out.data();
        strm.avail_out = out.size();
        while (strm.avail_out > 0) {
            const size_t before = strm.avail_in + strm.avail_out;
            const lzma_ret ret = lzma_code(&strm, LZMA_RUN);
            if (ret == LZMA_STREAM_END) d.endsExactly = strm.avail_in == 0;
            if (ret != LZMA_OK) d.stoppedOnError = ret != LZMA_STREAM_END;
            // A truncated section ends here: liblzma returns LZMA_OK for the first call without
            // progress, so neither flag is set.
            if (ret != LZMA_OK || strm.avail_in + strm.avail_out == before) break;
        }
        d.size = out.size() - strm.avail_out;
    }
    lzma_end(&strm);
    return d;
}

}  // namespace

void checkLzma2Section(zmend_TDecompress* plugin, const uint8_t control[2], const unsigned char* bytes, size_t n,
                       const unsigned char* dict, size_t dictSize) {
    // With control[0] = 0x53, begin is 3, after is 2 and the size is one byte too many. If n is 4,
    // after is cut to 1 and the section is empty.
    size_t begin = control[0] & 7, after = (control[0] >> 3) & 7;
    if (begin > n) begin = n;
    if (after > n - begin) after = n - begin;
    const size_t end = n - after;
    const unsigned pieceBits = control[1] & 15;
    uint64_t seed = (control[1] >> 4) + 1;

    static std::vector<unsigned char> expected;
    const Decoded dec = decodeAll(bytes + begin, end - begin, dict, dictSize, expected);
    size_t dataSize = kMaxOut;
    switch (control[0] >> 6) {
        case 0: dataSize = dec.size; break;
        case 1: dataSize = dec.size + 1; break;
        // An empty result stays at 0 instead of wrapping to a huge size.
        case 2: dataSize = dec.size ? dec.size - 1 : 0; break;
        default: break;
    }
    // Opened with its exact size, a section must give it all.
    const bool exact = dec.endsExactly && !dec.stoppedOnError && dec.size == dataSize;

    RangeCheckedInput in(bytes, n, begin, end);
    zmend_TDecompressHandle handle = plugin->open(plugin, dataSize, &in.stream, begin, end);
    if (!handle) {
        // An empty section is checked at once.
        FUZZ_CHECK(plugin->errorCode == zmend_kDecompressOpenError || plugin->errorCode == zmend_kDecompressMemError ||
                   (dataSize == 0 && !exact && plugin->errorCode == zmend_kDecompressDecodeError));
        return;
    }
    // A section without even its first byte must not open.
    FUZZ_CHECK(begin < end);

    size_t done = 0;
    bool failed = false;
    for (int pieces = 0; done < dataSize; ++pieces) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // Takes 0 to 2^pieceBits bytes, both included, so empty requests occur as well. The high
        // bits are used because the low bits of such a generator repeat after short periods.
        size_t want = (size_t)((seed >> 33) % ((1u << pieceBits) + 1));
        // Bounds the loop: with pieceBits 0, 256 KiB would otherwise take hundreds of thousands of
        // calls.
        if (pieces == 1000) want = dataSize;  // the rest in one piece
        if (want > dataSize - done) want = dataSize - done;
        // Exactly sized, so that a write past the piece is caught.
        std::unique_ptr<unsigned char[]> piece(new unsigned char[want ? want : 1]);
        if (!plugin->decompress_part(handle, piece.get(), piece.get() + want)) {
            // Only a request beyond what the section holds may fail, the one
            // that ends a section that is not exact, or any request of a
            // corrupt section: liblzma reports an error in the same call
            // that hands out bytes of the chunk it is in, so where it fails
            // depends on the size of the pieces.
            FUZZ_CHECK(done + want > dec.size || (done + want == dataSize && !exact) || dec.stoppedOnError);
            failed = true;
            break;
        }
        // Has to precede the memcmp: expected may hold bytes of an earlier run beyond dec.size.
        FUZZ_CHECK(done + want <= dec.size);
        FUZZ_CHECK(want == 0 || memcmp(piece.get(), expected.data() + done, want) == 0);
        done += want;
    }
    if (!failed) {
        // All dataSize bytes given: the section was exact, and nothing follows.
        FUZZ_CHECK(exact);
        unsigned char extra;
        // Also makes sure that a request has failed on this path too, which the errorCode check at
        // the end relies on.
        FUZZ_CHECK(!plugin->decompress_part(handle, &extra, &extra + 1));
    }
    FUZZ_CHECK(plugin->close(plugin, handle));
    FUZZ_CHECK(plugin->close(plugin, nullptr));
    FUZZ_CHECK(plugin->errorCode == zmend_kDecompressDecodeError || plugin->errorCode == zmend_kDecompressMemError);
}

}  // namespace zfuzz
