// The compressed diff patcher over arbitrary bytes: patch_decompress (the
// driver's six small buffers), _patch_decompress_cache with the smallest
// buffers it takes, and patch_decompress_with_cache with blocks that load
// the old data whole or cache the covers and their old bytes; compared with
// the plain reader of reference_patch.
//
// Input: one control byte, then the diff.
//   bits 0-1  0 patch_decompress; 1 _patch_decompress_cache with 6 buffers of
//             264 bytes (plus slack, or one byte less when bit 4 is set);
//             2 patch_decompress_with_cache, old data loaded whole;
//             3 patch_decompress_with_cache, a block for the cover cache
//   bit 2     old data one byte longer than the header says
//   bit 3     no decompressor
//   bits 5-7  slack added to the block
#include "fuzz_support.h"
#include "patch/patch_private.h"
#include "reference_patch.h"

using namespace zfuzz;

namespace {

const uint64_t kMaxWholeOld = 8u << 20;
const uint64_t kMaxBlock = 64u << 20;
const uint64_t kMaxNew = 64u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const unsigned ctrl = data[0];
    const unsigned char* diff = data + 1;
    const size_t diffSize = size - 1;

    RefCompressedHeader h;
    const bool headerOk = refReadCompressedHeader(diff, diffSize, h);
    const uint64_t oldSize = (headerOk ? h.oldDataSize : 0) + ((ctrl >> 2) & 1);
    const uint64_t newSize = headerOk ? h.newDataSize : 0;
    const uint64_t slack = (ctrl >> 5) * 7;
    BudgetDecompressor plugin(128u << 20);
    zmend_TDecompress* decompressor = ((ctrl >> 3) & 1) ? nullptr : &plugin.base;

    ComputedInput old(oldSize, 256u << 20);
    InOrderOutput out(newSize, kMaxNew);
    RangeCheckedInput in(diff, diffSize, 0, diffSize);
    bool ok;
    const unsigned mode = ctrl & 3;
    if (mode == 0) {
        ok = patch_decompress(&out.stream, &old.stream, &in.stream, decompressor);
    } else {
        uint64_t n;
        if (mode == 1) n = 6 * 264 + slack - ((ctrl >> 4) & 1);
        else if (mode == 2) n = (oldSize <= kMaxWholeOld) ? oldSize + 6 * 4096 + 40 + slack : 6 * 4096;
        else n = ((oldSize / 16 > 3145728) ? oldSize / 16 : 3145728) + 6 * 131072 + slack;
        if (n > kMaxBlock) n = kMaxBlock;
        GuardedBlock block((size_t)n);
        if (mode == 1)
            ok = _patch_decompress_cache(&out.stream, &old.stream, &in.stream, decompressor, 0, block.begin(),
                                         block.end());
        else
            ok = patch_decompress_with_cache(&out.stream, &old.stream, &in.stream, decompressor, block.begin(),
                                             block.end());
        if (mode == 1 && n < 6 * 264) FUZZ_CHECK(!ok);
    }
    FUZZ_CHECK(plugin.openHandles == 0);
    if (ok) FUZZ_CHECK(headerOk && out.written == h.newDataSize && plugin.inner.errorCode == 0);
    if (!headerOk || old.budgetHit || out.budgetHit || plugin.budgetHit) return 0;
    if (mode == 1 && (6 * 264 + slack - ((ctrl >> 4) & 1)) < 6 * 264) return 0;

    RefLimits limits;
    limits.maxNew = kMaxNew;
    const RefResult ref = refApplyCompressed(diff, diffSize, h, oldSize, newSize, decompressor != nullptr, limits);
    if (!ref.judged) return 0;
    if (ok != ref.ok) {
        fprintf(stderr, "engine %s, reference %s\n", ok ? "applied" : "refused", ref.ok ? "applied" : "refused");
        FUZZ_CHECK(ok == ref.ok);
    }
    if (ok) FUZZ_CHECK(out.hash.h == ref.hash);
    return 0;
}
