// What the patchers take: patch_decompress no heap memory of its own (every
// allocation happens inside a call of the decompressor plug-in), the LZMA2
// decoder never a dictionary beyond a writer's whatever its property byte
// names, and a body that makes nothing no more decoding than a buffer of it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "patch/patch.h"
#include "decode/decoders.h"
#include "decode/decompress_plugin_demo.h"
#include "decode/lzma2_limits.h"
#include "support/compressed_diff_builder.h"
#include "support/support.h"

using namespace ztest;

namespace {
bool g_counting = false;  // count the allocations made outside the plug-in
long g_allocations = 0;
bool g_inPlugin = false;  // note the largest allocation of the plug-in
size_t g_largestInPlugin = 0;
uint64_t g_totalInPlugin = 0;
uint64_t g_decoded = 0;   // bytes the plug-in was asked for
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#define ZTEST_HAVE_MALLOC_HOOK 0  // the sanitizer owns malloc
#else
#define ZTEST_HAVE_MALLOC_HOOK 1

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

static void noteAllocation(size_t n) {
    if (g_counting) ++g_allocations;
    if (g_inPlugin) {
        g_largestInPlugin = std::max(g_largestInPlugin, n);
        g_totalInPlugin += n;
    }
}
void* malloc(size_t n) {
    noteAllocation(n);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    noteAllocation(n * size);
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    noteAllocation(n);
    return __libc_realloc(p, n);
}
}
#endif

namespace {

// The module's LZMA2 plug-in, with counting paused inside its calls.
struct InPlugin {
    bool saved = g_counting;
    InPlugin() {
        g_counting = false;
        g_inPlugin = true;
    }
    ~InPlugin() {
        g_counting = saved;
        g_inPlugin = false;
    }
};
zmend_BOOL pCanOpen(const char* type) {
    InPlugin p;
    return lzma2DecompressPlugin.canOpen(type);
}
zmend_TDecompressHandle pOpen(zmend_TDecompress*, zmend_StreamPos_t size, const zmend_TStreamInput* code,
                              zmend_StreamPos_t begin, zmend_StreamPos_t end) {
    InPlugin p;
    return lzma2DecompressPlugin.open(&lzma2DecompressPlugin, size, code, begin, end);
}
zmend_BOOL pClose(zmend_TDecompress*, zmend_TDecompressHandle h) {
    InPlugin p;
    return lzma2DecompressPlugin.close(&lzma2DecompressPlugin, h);
}
zmend_BOOL pPart(zmend_TDecompressHandle h, unsigned char* out, unsigned char* outEnd) {
    InPlugin p;
    g_decoded += (uint64_t)(outEnd - out);
    return lzma2DecompressPlugin.decompress_part(h, out, outEnd);
}
zmend_TDecompress g_watched = {pCanOpen, pOpen, pClose, pPart, nullptr, 0};

void resetWatch() {
    g_allocations = 0;
    g_largestInPlugin = 0;
    g_totalInPlugin = 0;
    g_decoded = 0;
}

// New data that is counted, not kept.
zmend_TStreamOutput sinkOf(uint64_t size, uint64_t* written) {
    zmend_TStreamOutput out{};
    out.streamContext = written;
    out.streamSize = size;
    out.write = [](const zmend_TStreamOutput* s, zmend_StreamPos_t, const unsigned char* d, const unsigned char* e) {
        *(uint64_t*)s->streamContext += (uint64_t)(e - d);
        return (zmend_BOOL)1;
    };
    return out;
}

// The work block of the module's patch drivers: the step and 16 KiB.
struct DriverListener {
    sspatch_TListener base{this, onDiffInfo, nullptr};
    Bytes block;
    static zmend_BOOL onDiffInfo(sspatch_TListener* l, const zmend_singleCompressedDiffInfo* info,
                                 zmend_TDecompress** plugin, unsigned char** begin, unsigned char** end) {
        DriverListener* self = (DriverListener*)l->import;
        self->block.resize(info->stepMemSize + sspatch_kDriverTempCacheExtra);
        *plugin = &g_watched;
        *begin = self->block.data();
        *end = self->block.data() + self->block.size();
        return 1;
    }
};

const uint64_t kGiB = (uint64_t)1 << 30;
const size_t kChunk = 2 << 20;  // bytes of one chunk of zerosSection

}  // namespace

TEST(CompressedPatchMemory, PatchDecompressAllocatesOnlyInsideTheDecompressor) {
#if !ZTEST_HAVE_MALLOC_HOOK
    GTEST_SKIP() << "malloc cannot be counted under the address sanitizer";
#else
    const CoveredPair p = makeCoveredPair(21, 200000, 300, 2000, 300);
    CompressedDiff d = planCompressedDiff(p.oldData, p.newData, p.covers);
    for (ZSection s : {kZCovers, kZCtrl, kZCode, kZNewData}) compressSection(d, s);
    const Bytes diff = d.bytes();
    Bytes out(p.newData.size());
    zmend_TStreamInput diffIn = inputOf(diff), oldIn = inputOf(p.oldData);
    zmend_TStreamOutput o = outputOf(out);

    resetWatch();
    g_counting = true;
    void* volatile probe = malloc(16);  // the hook itself counts
    free(probe);
    const long hookCount = g_allocations;
    g_allocations = 0;
    const bool ok = patch_decompress(&o, &oldIn, &diffIn, &g_watched);
    g_counting = false;
    EXPECT_EQ(hookCount, 1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, p.newData);
    EXPECT_EQ(g_allocations, 0);
#endif
}

// 64 MiB of zeros behind a property byte of 4 GiB: decoded with the
// dictionary of the module's compressor.
TEST(Lzma2Memory, NoDictionaryBeyondAWritersWhateverThePropertyByte) {
#if !ZTEST_HAVE_MALLOC_HOOK
    GTEST_SKIP() << "malloc cannot be watched under the address sanitizer";
#else
    const size_t chunks = 32;
    const Bytes section = zerosSection(40, chunks);
    const zmend_TStreamInput in = inputOf(section);
    resetWatch();
    zmend_TDecompressHandle h = g_watched.open(&g_watched, chunks * kChunk, &in, 0, section.size());
    ASSERT_NE(h, nullptr);
    Bytes piece(1 << 20);
    bool ok = true, zeros = true;
    for (size_t i = 0; ok && i < chunks * kChunk / piece.size(); ++i) {
        ok = g_watched.decompress_part(h, piece.data(), piece.data() + piece.size());
        zeros = zeros && std::all_of(piece.begin(), piece.end(), [](unsigned char b) { return b == 0; });
    }
    g_watched.close(&g_watched, h);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(zeros);
    EXPECT_LE(g_largestInPlugin, (size_t)zmend_kLzma2MaxDictSize + 65536);
#endif
}

// What the registry says an open section holds, from the sizes a header
// declares, covers what it takes (and not by much), also for a property
// byte that names more than any writer uses.
TEST(DecoderRegistry, OpenMemoryCoversWhatAnOpenSectionTakes) {
#if !ZTEST_HAVE_MALLOC_HOOK
    GTEST_SKIP() << "malloc cannot be watched under the address sanitizer";
#else
    const size_t chunks = 4;
    const uint64_t dataSize = chunks * kChunk;
    const Bytes section = zerosSection(40, chunks);
    const zmend_TStreamInput in = inputOf(section);
    const Bytes old(3 << 20, 7);
    const zmend_TStreamInput oldIn = inputOf(old);
    for (const char* type : {"lzma2", "lzma2dict"}) {
        SCOPED_TRACE(type);
        const zmend_TDecoder* decoder = zmend_findDecoder(type);
        ASSERT_NE(decoder, nullptr);
        zmend_TDecompressor d;
        ASSERT_TRUE(zmend_decompressorFor(&d, type, &oldIn));
        resetWatch();
        bool ok = true;
        Bytes piece(1 << 20);
        {
            InPlugin p;
            zmend_TDecompressHandle h = d.base.open(&d.base, dataSize, &in, 0, section.size());
            ok = h != nullptr;
            for (uint64_t done = 0; ok && done < dataSize; done += piece.size())
                ok = d.base.decompress_part(h, piece.data(), piece.data() + piece.size());
            d.base.close(&d.base, h);
        }
        EXPECT_TRUE(ok);
        const uint64_t bound = decoder->openMemory(dataSize, old.size());
        EXPECT_LE(g_totalInPlugin, bound);
        EXPECT_GT(g_totalInPlugin + (256 << 10), bound);
    }
#endif
}

// Bodies of a gigabyte in diffs of about 200 KB: steps with neither covers
// nor code, covers of length 0. Refused by the header when it declares no
// new data for them, else at their first step or second cover: a buffer of
// the body is decoded, not the body.
TEST(PatchBounds, BodiesThatMakeNothingAreRefusedAtOnce) {
    const Bytes old(1000, 0);
    const Bytes emptySteps = zerosSection(40, kGiB / kChunk, {3, 1, 0, 0, 0, 0});  // then the final step
    auto single = [&](uint64_t newDataSize) {
        SingleDiff d;
        d.header = {newDataSize, old.size(), 1, 4, kGiB + 6, emptySteps.size(), "lzma2"};
        d.body = emptySteps;
        return d.bytes();
    };
    const size_t coverChunks = 510;  // three zero bytes are a cover of length 0
    const uint64_t coverCount = coverChunks * kChunk / 3;
    auto compressed = [&](uint64_t newDataSize) {
        CompressedDiff d;
        d.compressType = "lzma2";
        d.newDataSize = newDataSize;
        d.oldDataSize = old.size();
        d.coverCount = coverCount;
        d.stored[kZCovers] = zerosSection(22, coverChunks);
        d.size[kZCovers] = coverChunks * kChunk;
        d.compressedSize[kZCovers] = d.stored[kZCovers].size();
        return d.bytes();
    };
    struct Case {
        const char* name;
        Bytes diff;
        bool isSingle;
        uint64_t newDataSize;
        uint64_t mostDecoded;
    } cases[] = {
        {"empty steps, no new data declared", single(0), true, 0, 0},
        {"empty steps, a gigabyte declared", single(kGiB), true, kGiB, 64 << 10},
        {"covers of length 0, no new data declared", compressed(0), false, 0, 0},
        {"covers of length 0, a new byte per cover declared", compressed(coverCount), false, coverCount, 64 << 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LT(c.diff.size(), 256u << 10);
        const zmend_TStreamInput diffIn = inputOf(c.diff), oldIn = inputOf(old);
        uint64_t written = 0;
        const zmend_TStreamOutput out = sinkOf(c.newDataSize, &written);
        resetWatch();
        DriverListener listener;
        const bool ok = c.isSingle ? patch_single_stream(&listener.base, &out, &oldIn, &diffIn, 0, nullptr, 1)
                                   : patch_decompress(&out, &oldIn, &diffIn, &g_watched);
        EXPECT_FALSE(ok);
        EXPECT_EQ(written, 0u);
        EXPECT_LE(g_decoded, c.mostDecoded);
#if ZTEST_HAVE_MALLOC_HOOK
        EXPECT_LE(g_largestInPlugin, (size_t)zmend_kLzma2MaxDictSize + 65536);
#endif
    }
}
