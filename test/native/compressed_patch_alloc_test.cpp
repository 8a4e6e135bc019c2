// patch_decompress takes no heap memory of its own: every allocation made
// while it runs happens inside a call of the decompressor plug-in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "patch/patch.h"
#include "streams/decompress_plugin_demo.h"
#include "support/compressed_diff_builder.h"
#include "support/support.h"

using namespace ztest;

#if defined(__SANITIZE_ADDRESS__)
// Replaces the allocation functions of the whole test program with versions that count while
// g_counting is set. The plug-in g_paused forwards to the LZMA2 decompressor and holds a Pause
// during each call, so its allocations are left out. The test prepares its data first, switches
// counting on around patch_decompress alone, and expects a count of 0.
#define ZTEST_HAVE_MALLOC_HOOK 0  // the sanitizer owns malloc
#else
#define ZTEST_HAVE_MALLOC_HOOK 1

static bool g_counting = false;
static long g_allocations = 0;

extern "C" {
// These glibc entry points do the real work; calling malloc from the hook would recurse without
// end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

void* malloc(size_t n) {
    if (g_counting) ++g_allocations;
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    if (g_counting) ++g_allocations;
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    if (g_counting) ++g_allocations;
    return __libc_realloc(p, n);
}
}
#endif

namespace {

#if ZTEST_HAVE_MALLOC_HOOK
// The module's LZMA2 plug-in, with counting paused inside its calls.
struct Pause {
    // Initialized before the constructor body clears the flag, so nested pauses restore the state
    // that they found.
    bool saved = g_counting;
    Pause() { g_counting = false; }
    ~Pause() { g_counting = saved; }
};
zmend_BOOL pCanOpen(const char* type) {
    Pause p;
    return lzma2DecompressPlugin.canOpen(type);
}
zmend_TDecompressHandle pOpen(zmend_TDecompress*, zmend_StreamPos_t size, const zmend_TStreamInput* code,
                              zmend_StreamPos_t begin, zmend_StreamPos_t end) {
    Pause p;
    // Hands over the real plug-in and not g_paused, which the first parameter would be.
    return lzma2DecompressPlugin.open(&lzma2DecompressPlugin, size, code, begin, end);
}
zmend_BOOL pClose(zmend_TDecompress*, zmend_TDecompressHandle h) {
    Pause p;
    return lzma2DecompressPlugin.close(&lzma2DecompressPlugin, h);
}
zmend_BOOL pPart(zmend_TDecompressHandle h, unsigned char* out, unsigned char* outEnd) {
    Pause p;
    return lzma2DecompressPlugin.decompress_part(h, out, outEnd);
}
zmend_TDecompress g_paused = {pCanOpen, pOpen, pClose, pPart, nullptr, 0};
#endif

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

    g_allocations = 0;
    g_counting = true;
    // The volatile pointer keeps the compiler from removing a malloc and free pair whose result is
    // unused.
    void* volatile probe = malloc(16);  // the hook itself counts
    free(probe);
    const long hookCount = g_allocations;
    g_allocations = 0;
    const bool ok = patch_decompress(&o, &oldIn, &diffIn, &g_paused);
    // Counting ends before the assertions, since gtest may allocate memory itself.
    g_counting = false;
    EXPECT_EQ(hookCount, 1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, p.newData);
    EXPECT_EQ(g_allocations, 0);
#endif
}
