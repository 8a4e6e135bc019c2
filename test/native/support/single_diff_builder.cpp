/*
 * Builds single diffs from explicit covers, compresses and applies them, and supplies input
 * streams that restrict or record reads. planSingleDiff codes each step through putCover and
 * rle0Code and then derives the header from the finished body, so compressBody has to run after
 * it, and SingleDiff::bytes comes last to join header and body. The decompressor half is a table
 * of open, decompress and close callbacks that share one heap handle per section. applySingleDiff
 * reads the header first, because the output and the temp cache take their sizes from it.
 */
#include "support/single_diff_builder.h"

#include "patch/patch.h"

#include <lzma.h>
#include <string.h>

#include <algorithm>
#include <stdexcept>

namespace ztest {

// Packs into a stack buffer as long as the longest code; the pack call moves p, so only the bytes
// it wrote are appended.
void putTaggedUInt(Bytes& out, uint64_t value, unsigned tag, int tagBits) {
    unsigned char buf[zmend_kMaxPackedUIntBytes];
    unsigned char* p = buf;
    if (!zmend_packUIntWithTag(&p, buf + sizeof(buf), value, tag, tagBits)) throw std::logic_error("pack");
    out.insert(out.end(), buf, p);
}

void putUInt(Bytes& out, uint64_t value) {
    putTaggedUInt(out, value, 0, 0);
}

// Counts the code's own bytes against width: a one-byte code at width 3 becomes 0x80, 0x80 and
// that byte. A width at or below the code's size, such as the header's default of 0, adds nothing.
void putPaddedUInt(Bytes& out, uint64_t value, size_t width) {
    const size_t size = zmend_packUInt_size(value);
    for (size_t i = size; i < width; ++i) out.push_back(0x80);
    putUInt(out, value);
}

// With oldEnd 100 and newEnd 15, the cover {90, 20, 5} is written as 10 with tag 1, gap 5, length
// 5, and the ends become 95 and 25. An oldPos equal to oldEnd takes tag 0. Covers must come in new
// order, since the unsigned gap wraps when newPos lies before newEnd.
void putCover(Bytes& out, const zmend_TCover& c, uint64_t& oldEnd, uint64_t& newEnd) {
    if (c.oldPos < oldEnd) putTaggedUInt(out, oldEnd - c.oldPos, 1);
    else putTaggedUInt(out, c.oldPos - oldEnd, 0);
    putUInt(out, c.newPos - newEnd);
    putUInt(out, c.length);
    oldEnd = c.oldPos + c.length;
    newEnd = c.newPos + c.length;
}

Bytes coverBytes(const Covers& covers) {
    Bytes out;
    uint64_t oldEnd = 0, newEnd = 0;
    for (const zmend_TCover& c : covers) putCover(out, c, oldEnd, newEnd);
    return out;
}

// The differences 0 0 5 7 0 become 2, 2, 5, 7, 1: two zeros, two raw bytes, one zero. Data that
// starts with a nonzero byte begins with a zero run of length 0, so a reader can rely on the
// alternation.
Bytes rle0Code(const Bytes& differences) {
    Bytes code;
    size_t i = 0;
    const size_t n = differences.size();
    while (i < n) {
        size_t z = i;
        while (z < n && differences[z] == 0) ++z;
        putUInt(code, z - i);
        size_t r = z;
        while (r < n && differences[r] != 0) ++r;
        if (r > z) {
            putUInt(code, r - z);
            code.insert(code.end(), differences.begin() + z, differences.begin() + r);
        }
        i = r;
    }
    // The loop writes nothing for empty input, yet a step whose covers are all of length zero
    // still gets one zero run.
    if (n == 0) putUInt(code, 0);
    return code;
}

Bytes headerBytes(const SingleDiffHeader& h) {
    Bytes out;
    const std::string magic = "ZELTASF20&";
    out.insert(out.end(), magic.begin(), magic.end());
    out.insert(out.end(), h.compressType.begin(), h.compressType.end());
    // Terminates the compress type; an empty type leaves just this zero byte.
    out.push_back(0);
    putUInt(out, h.newDataSize);
    putUInt(out, h.oldDataSize);
    putUInt(out, h.coverCount);
    putUInt(out, h.stepMemSize);
    putUInt(out, h.uncompressedSize);
    putPaddedUInt(out, h.compressedSize, h.compressedSizeWidth);
    return out;
}

Bytes SingleDiff::bytes() const {
    Bytes out = headerBytes(header);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The first pass only finds where the given covers end; the second codes the steps. oldEnd and
// newEnd run on from step to step, so the first cover of a later step is coded against the last
// cover of the step before it.
SingleDiff planSingleDiff(const Bytes& oldData, const Bytes& newData, const std::vector<Covers>& stepsIn,
                          size_t codePadding) {
    std::vector<Covers> steps = stepsIn;
    uint64_t coveredEnd = 0, lastOldEnd = 0, givenCovers = 0;
    for (const Covers& s : steps) {
        for (const zmend_TCover& c : s) {
            coveredEnd = c.newPos + c.length;
            lastOldEnd = c.oldPos + c.length;
            ++givenCovers;
        }
    }
    // New bytes travel only as the gap before a cover, so a tail needs a cover behind it. With 100
    // new bytes and covers ending at 80, {lastOldEnd, 100, 0} carries the last 20, and its old
    // position costs a delta of 0.
    if (givenCovers == 0 || coveredEnd < newData.size()) {
        if (steps.empty()) steps.emplace_back();
        steps.back().push_back({lastOldEnd, (uint64_t)newData.size(), 0});
    }
    SingleDiff diff;
    uint64_t oldEnd = 0, newEnd = 0, coverCount = 0, stepMem = 0;
    for (const Covers& s : steps) {
        Bytes stepCovers, differences, newBytes;
        for (const zmend_TCover& c : s) {
            // Must run before putCover, which moves newEnd past this cover and would lose the
            // start of the gap.
            newBytes.insert(newBytes.end(), newData.begin() + newEnd, newData.begin() + c.newPos);
            for (uint64_t k = 0; k < c.length; ++k) {
                const unsigned char o = (c.oldPos + k < oldData.size()) ? oldData[c.oldPos + k] : 0;
                const unsigned char v = (c.newPos + k < newData.size()) ? newData[c.newPos + k] : 0;
                // Differences wrap modulo 256: new 3 over old 5 gives 254, and 5 + 254 wraps back
                // to 3.
                differences.push_back((unsigned char)(v - o));
            }
            putCover(stepCovers, c, oldEnd, newEnd);
            ++coverCount;
        }
        // A step without covers gets no code at all, not the single zero run that rle0Code returns
        // for empty input.
        Bytes code = s.empty() ? Bytes() : rle0Code(differences);
        code.insert(code.end(), codePadding, 0);
        putUInt(diff.body, stepCovers.size());
        putUInt(diff.body, code.size());
        diff.body.insert(diff.body.end(), stepCovers.begin(), stepCovers.end());
        diff.body.insert(diff.body.end(), code.begin(), code.end());
        diff.body.insert(diff.body.end(), newBytes.begin(), newBytes.end());
        // The header asks for the largest step's covers plus code, padding included; the raw new
        // bytes do not count towards it.
        stepMem = std::max<uint64_t>(stepMem, stepCovers.size() + code.size());
    }
    diff.header.newDataSize = newData.size();
    diff.header.oldDataSize = oldData.size();
    diff.header.coverCount = coverCount;
    diff.header.stepMemSize = stepMem;
    diff.header.uncompressedSize = diff.body.size();
    // Zero marks a body stored raw, until compressBody sets the size.
    diff.header.compressedSize = 0;
    return diff;
}

// Five covers at two per step give steps of 2, 2 and 1. coversPerStep is the loop's stride, so it
// must be above zero. No covers give no steps, and planSingleDiff then makes one itself.
std::vector<Covers> splitSteps(const Covers& covers, size_t coversPerStep) {
    std::vector<Covers> steps;
    for (size_t i = 0; i < covers.size(); i += coversPerStep)
        steps.emplace_back(covers.begin() + i, covers.begin() + std::min(covers.size(), i + coversPerStep));
    return steps;
}

static lzma_options_lzma lzma2Options() {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, 6)) throw std::runtime_error("lzma_lzma_preset");
    opt.dict_size = 64 << 10;
    return opt;
}

// The encoder writes into a fixed buffer and fails when it is full, so the buffer leaves an eighth
// of the data plus 1024 bytes to spare for data that does not compress.
Bytes lzma2Section(const Bytes& data) {
    lzma_options_lzma opt = lzma2Options();
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint32_t propSize = 0;
    if (lzma_properties_size(&propSize, &filters[0]) != LZMA_OK || propSize != 1)
        throw std::runtime_error("lzma_properties_size");
    Bytes out(1 + data.size() + data.size() / 8 + 1024);
    if (lzma_properties_encode(&filters[0], out.data()) != LZMA_OK) throw std::runtime_error("lzma_properties_encode");
    // Encoding starts behind the property byte; pos comes back as the end of the whole section,
    // which the resize then uses.
    size_t pos = 1;
    if (lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &pos, out.size()) != LZMA_OK)
        throw std::runtime_error("lzma_raw_buffer_encode");
    out.resize(pos);
    return out;
}

// Takes one coded chunk of zeros apart and repeats it. The first copy keeps its dictionary reset
// and properties, which a decoder needs at the start of a stream; the later copies carry on with
// both.
Bytes zerosSection(unsigned char propByte, size_t chunkCount, const Bytes& tail) {
    const Bytes section = lzma2Section(Bytes(2 << 20, 0));
    // control 0xFF: dictionary reset, new properties, 2 MiB; then the end marker
    if (section[1] != 0xFF || section.back() != 0) throw std::runtime_error("zerosSection: not one chunk");
    // Drops the section's own property byte and its end marker, leaving the bare chunk.
    const Bytes chunk(section.begin() + 1, section.end() - 1);
    Bytes again(chunk);  // state reset only, the same sizes, no properties
    // 0xFF and 0xBF differ only in the reset bits: 0xBF resets the state without new properties.
    // The low five bits, the top of the uncompressed size, stay set.
    again[0] = 0xBF;
    // Index 5 is the properties byte, behind the control byte and two sizes of two bytes each. A
    // chunk that brings no new properties must not have it.
    again.erase(again.begin() + 5);
    Bytes out(1 + chunk.size(), propByte);
    std::copy(chunk.begin(), chunk.end(), out.begin() + 1);
    for (size_t i = 1; i < chunkCount; ++i) out.insert(out.end(), again.begin(), again.end());
    // The size field has 16 bits and holds the size less one, so a chunk takes up to 65536 bytes.
    // A tail of 70000 becomes chunks of 65536 (FF FF) and 4464 (11 6F).
    for (size_t at = 0; at < tail.size(); at += 65536) {  // uncompressed chunks
        const size_t n = std::min<size_t>(65536, tail.size() - at);
        out.insert(out.end(), {0x02, (unsigned char)((n - 1) >> 8), (unsigned char)((n - 1) & 0xFF)});
        out.insert(out.end(), tail.begin() + at, tail.begin() + at + n);
    }
    out.push_back(0);
    return out;
}

// Run once, after planSingleDiff: uncompressedSize and stepMemSize keep describing the raw body,
// which is replaced here.
void compressBody(SingleDiff& diff, const std::string& compressType) {
    diff.body = lzma2Section(diff.body);
    diff.header.compressType = compressType;
    diff.header.compressedSize = diff.body.size();
}

namespace {

// pos to end is the compressed range not read yet. The stream's next_in points into buf, so a
// handle stays at its heap address from testOpen to testClose.
struct TestLzmaHandle {
    lzma_stream strm = LZMA_STREAM_INIT;
    const zmend_TStreamInput* code = nullptr;
    uint64_t pos = 0, end = 0;
    unsigned char buf[4096];
};

zmend_BOOL testCanOpen(const char* type) {
    return strcmp(type, "lzma2") == 0;
}

zmend_TDecompressHandle testOpen(zmend_TDecompress*, zmend_StreamPos_t, const zmend_TStreamInput* code,
                                 zmend_StreamPos_t begin, zmend_StreamPos_t end) {
    // An empty range has no property byte to read.
    if (begin >= end) return nullptr;
    unsigned char prop;
    if (!code->read(code, begin, &prop, &prop + 1)) return nullptr;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, &prop, 1) != LZMA_OK) return nullptr;
    TestLzmaHandle* h = new TestLzmaHandle();
    const lzma_ret ret = lzma_raw_decoder(&h->strm, filters);
    // liblzma allocated these options while decoding the property byte; the caller has to free
    // them, whether or not the decoder started.
    free(filters[0].options);
    if (ret != LZMA_OK) {
        delete h;
        return nullptr;
    }
    h->code = code;
    h->pos = begin + 1;
    h->end = end;
    return h;
}

zmend_BOOL testClose(zmend_TDecompress*, zmend_TDecompressHandle handle) {
    TestLzmaHandle* h = (TestLzmaHandle*)handle;
    if (h) {
        lzma_end(&h->strm);
        delete h;
    }
    return 1;
}

// Fills the output range completely or returns 0. Decoder state and unused input stay in the
// handle, so the next call goes on where this one stopped.
zmend_BOOL testDecompressPart(zmend_TDecompressHandle handle, unsigned char* out, unsigned char* outEnd) {
    TestLzmaHandle* h = (TestLzmaHandle*)handle;
    h->strm.next_out = out;
    h->strm.avail_out = (size_t)(outEnd - out);
    while (h->strm.avail_out > 0) {
        if (h->strm.avail_in == 0 && h->pos < h->end) {
            const size_t n = (size_t)std::min<uint64_t>(sizeof(h->buf), h->end - h->pos);
            if (!h->code->read(h->code, h->pos, h->buf, h->buf + n)) return 0;
            h->pos += n;
            h->strm.next_in = h->buf;
            h->strm.avail_in = n;
        }
        const size_t before = h->strm.avail_out + h->strm.avail_in;
        const lzma_ret ret = lzma_code(&h->strm, LZMA_RUN);
        // The end of the stream is accepted only when it comes with the last byte asked for: 100
        // bytes wanted with 60 left is a failure.
        if (ret != LZMA_OK && !(ret == LZMA_STREAM_END && h->strm.avail_out == 0)) return 0;
        // A call that neither takes input nor makes output ends the loop, which cut-off input
        // could otherwise keep spinning.
        if (h->strm.avail_out + h->strm.avail_in == before) return 0;
    }
    return 1;
}

zmend_TDecompress g_testLzma2 = {testCanOpen, testOpen, testClose, testDecompressPart, nullptr, 0};

}  // namespace

zmend_TDecompress* testLzma2Decompressor() {
    return &g_testLzma2;
}

// One seed drives every choice, so adding or reordering a draw changes all data after it. Covers
// come out in new order, each starting where newData ends at that moment. Empty old data gives no
// covers, only the tail. maxCoverLength must be above zero, as below() divides by it.
CoveredPair makeCoveredPair(uint64_t seed, size_t oldSize, size_t coverCount, size_t maxCoverLength, size_t maxGap) {
    Rng r(seed);
    CoveredPair p;
    p.oldData = randomBytes(oldSize, r.next());
    for (size_t i = 0; i < coverCount && oldSize > 0; ++i) {
        const size_t gap = r.below((uint32_t)maxGap + 1);
        const Bytes fresh = textBytes(gap, r.next());
        p.newData.insert(p.newData.end(), fresh.begin(), fresh.end());
        const size_t length = std::min<size_t>(oldSize, 1 + r.below((uint32_t)maxCoverLength));
        // Keeps the cover inside the old data: for size 10 and length 4 the position is 0 to 6.
        const size_t oldPos = r.below((uint32_t)(oldSize - length + 1));
        p.covers.push_back({oldPos, (uint64_t)p.newData.size(), length});
        p.newData.insert(p.newData.end(), p.oldData.begin() + oldPos, p.oldData.begin() + oldPos + length);
        // Some covered bytes differ from the old ones, as in edited data.
        for (size_t k = 0, n = r.below(4); k < n; ++k)
            p.newData[p.newData.size() - 1 - r.below((uint32_t)length)] ^= (unsigned char)(1 + r.below(255));
    }
    const Bytes tail = textBytes(r.below((uint32_t)maxGap + 1), r.next());
    p.newData.insert(p.newData.end(), tail.begin(), tail.end());
    return p;
}

namespace {

// Lives on applySingleDiff's stack for the whole patch, because the patcher works in cache after
// the callback has returned.
struct ApplyContext {
    sspatch_TListener listener;
    size_t extra;
    zmend_TDecompress* plugin;
    Bytes* out;
    std::vector<unsigned char> cache;
};

zmend_BOOL applyOnDiffInfo(sspatch_TListener* listener, const zmend_singleCompressedDiffInfo* info,
                           zmend_TDecompress** out_plugin, unsigned char** out_cache, unsigned char** out_cacheEnd) {
    ApplyContext* ctx = (ApplyContext*)listener->import;
    ctx->cache.resize(info->stepMemSize + ctx->extra);
    *out_plugin = ctx->plugin;
    *out_cache = ctx->cache.data();
    *out_cacheEnd = ctx->cache.data() + ctx->cache.size();
    return 1;
}

}  // namespace

bool applySingleDiff(const zmend_TStreamInput& diff, const zmend_TStreamInput& oldData, Bytes& out,
                     size_t tempCacheExtra, zmend_TDecompress* plugin) {
    zmend_singleCompressedDiffInfo info;
    out.clear();
    if (!getSingleCompressedDiffInfo(&info, &diff, 0)) return false;
    // Sized before outputOf looks at the vector, which must not grow afterwards. An unreadable
    // header leaves out empty; a later failure leaves it at full size.
    out.resize((size_t)info.newDataSize);
    ApplyContext ctx{{nullptr, applyOnDiffInfo, nullptr}, tempCacheExtra, plugin, &out, {}};
    ctx.listener.import = &ctx;
    zmend_TStreamOutput outStream = outputOf(out);
    return patch_single_stream(&ctx.listener, &outStream, &oldData, &diff, 0, nullptr, 1);
}

bool applySingleDiff(const Bytes& diff, const Bytes& oldData, Bytes& out, size_t tempCacheExtra,
                     zmend_TDecompress* plugin) {
    return applySingleDiff(inputOf(diff), inputOf(oldData), out, tempCacheExtra, plugin);
}

// With lookBehind 10 and furthest 100, a read may start from 90 to 100; 89 or 101 sets violated. A
// read past the end of the data fails without setting it, so a test can tell the two apart.
static zmend_BOOL forwardOnlyRead(const zmend_TStreamInput* stream, zmend_StreamPos_t pos, unsigned char* out,
                                  unsigned char* outEnd) {
    ForwardOnlyInput* self = (ForwardOnlyInput*)stream->streamContext;
    const uint64_t n = (uint64_t)(outEnd - out);
    // The first comparison keeps the subtraction from wrapping while fewer than lookBehind bytes
    // have been read.
    const bool behind = self->furthest > self->lookBehind && pos < self->furthest - self->lookBehind;
    if (behind || pos > self->furthest) {
        self->violated = true;
        return 0;
    }
    if (pos > self->data.size() || n > self->data.size() - pos) return 0;
    memcpy(out, self->data.data() + pos, (size_t)n);
    self->furthest = std::max(self->furthest, pos + n);
    return 1;
}

// Keeps a reference to d, which must outlive the stream. streamContext points at this object, so a
// copy would still read through the first one.
ForwardOnlyInput::ForwardOnlyInput(const Bytes& d, uint64_t behind) : zmend_TStreamInput(), data(d), lookBehind(behind) {
    streamContext = this;
    streamSize = d.size();
    read = forwardOnlyRead;
}

static zmend_BOOL recordingRead(const zmend_TStreamInput* stream, zmend_StreamPos_t pos, unsigned char* out,
                                unsigned char* outEnd) {
    RecordingInput* self = (RecordingInput*)stream->streamContext;
    const uint64_t n = (uint64_t)(outEnd - out);
    // Recorded before the checks, so failed reads are listed too.
    self->reads.emplace_back(pos, n);
    if (pos > self->data.size() || n > self->data.size() - pos) return 0;
    // With failFrom 100, reading 10 bytes at 90 works and 11 bytes fails. Empty reads are exempt.
    if (n > 0 && pos + n > self->failFrom) return 0;
    memcpy(out, self->data.data() + pos, (size_t)n);
    return 1;
}

RecordingInput::RecordingInput(const Bytes& d, uint64_t fail) : zmend_TStreamInput(), data(d), failFrom(fail) {
    streamContext = this;
    streamSize = d.size();
    read = recordingRead;
}

}  // namespace ztest
