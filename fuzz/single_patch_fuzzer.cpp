// patch_single_stream over arbitrary bytes, with temp caches of every size
// class (so that old data is read directly, loaded whole, or through the
// step cache), compared with the plain reader of reference_patch.
//
// Input: one control byte, then the diff.
//   bits 0-1  temp cache: 0 the drivers' stepMemSize + 16384; 1 the least the
//             patcher takes (stepMemSize + 12288, or one byte less when bit 5
//             is set); 2 enough to load old data whole; 3 enough for the step cache
//   bit 2     old data one byte longer than the header says
//   bit 3     an output larger than the new data
//   bit 4     apply through _patch_single_compressed_diff_mt over a
//             random-access diff instead of a forward-only one
//   bit 5     see bits 0-1; with mode 0, offer no decompressor
//   bits 6-7  a few bytes of slack added to the temp cache
#include <string.h>

#include <memory>

#include "fuzz_support.h"
#include "patch/patch.h"
#include "reference_patch.h"

using namespace zfuzz;

namespace {

const uint64_t kMaxTempCache = 64u << 20;
const uint64_t kOldReadBudget = 256u << 20;
const uint64_t kMaxWholeOld = 8u << 20;
const uint64_t kStepCacheExtra = 3604480;  // the least that makes the patcher build a step cache

struct Run {
    sspatch_TListener listener;
    uint64_t extra = 0;  // temp cache = stepMemSize + extra; ~0 refuses
    BudgetDecompressor* plugin = nullptr;
    std::unique_ptr<GuardedBlock> cache;
    unsigned char* cacheBegin = nullptr;
    unsigned char* cacheEnd = nullptr;
    int onDiffInfoCalls = 0, acceptedCalls = 0, onFinishCalls = 0;
};

uint64_t tempCacheSize(uint64_t stepMemSize, uint64_t extra) {
    if (extra == ~(uint64_t)0 || stepMemSize > kMaxTempCache || extra > kMaxTempCache - stepMemSize) return 0;
    return stepMemSize + extra;
}

zmend_BOOL onDiffInfo(sspatch_TListener* listener, const zmend_singleCompressedDiffInfo* info,
                      zmend_TDecompress** out_plugin, unsigned char** out_begin, unsigned char** out_end) {
    Run* run = (Run*)listener->import;
    ++run->onDiffInfoCalls;
    const uint64_t n = tempCacheSize(info->stepMemSize, run->extra);
    if (n == 0) return 0;
    ++run->acceptedCalls;
    run->cache.reset(new GuardedBlock((size_t)n));
    run->cacheBegin = run->cache->begin();
    run->cacheEnd = run->cache->end();
    *out_plugin = run->plugin ? &run->plugin->base : nullptr;
    *out_begin = run->cacheBegin;
    *out_end = run->cacheEnd;
    return 1;
}

void onPatchFinish(sspatch_TListener* listener, unsigned char* begin, unsigned char* end) {
    Run* run = (Run*)listener->import;
    ++run->onFinishCalls;
    FUZZ_CHECK(begin == run->cacheBegin && end == run->cacheEnd);
    run->cache.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const unsigned ctrl = data[0];
    const unsigned char* diff = data + 1;
    const size_t diffSize = size - 1;

    RefHeader h;
    const bool headerOk = refReadHeader(diff, diffSize, h);
    const uint64_t oldSize = (headerOk ? h.oldDataSize : 0) + ((ctrl >> 2) & 1);
    const uint64_t newSize = headerOk ? h.newDataSize : 0;
    const uint64_t outSize = newSize + (((ctrl >> 3) & 1) ? 1 + (ctrl >> 6) : 0);
    if (outSize < newSize) return 0;
    const uint64_t slack = ctrl >> 6;
    const bool noPlugin = ((ctrl & 3) == 0) && ((ctrl >> 5) & 1);

    Run run;
    switch (ctrl & 3) {
        case 0: run.extra = 16384 + slack; break;
        case 1: run.extra = 3 * 4096 + slack - ((ctrl >> 5) & 1); break;
        case 2: run.extra = (oldSize <= kMaxWholeOld) ? oldSize + 3 * 4096 + 40 + slack : 16384; break;
        default: run.extra = (headerOk ? h.stepMemSize : 0) + kStepCacheExtra + slack; break;
    }
    BudgetDecompressor plugin(128u << 20);
    run.plugin = noPlugin ? nullptr : &plugin;
    run.listener = {&run, onDiffInfo, onPatchFinish};

    ComputedInput old(oldSize, kOldReadBudget);
    InOrderOutput out(outSize, 64u << 20);
    bool ok;
    if ((ctrl >> 4) & 1) {
        // The lower entry: the caller reads the header and owns the temp cache.
        zmend_TStreamInput diffStream;
        mem_as_hStreamInput(&diffStream, diff, diff + diffSize);
        zmend_singleCompressedDiffInfo info;
        const bool infoOk = getSingleCompressedDiffInfo(&info, &diffStream, 0);
        FUZZ_CHECK(infoOk == headerOk);
        if (!infoOk) return 0;
        const uint64_t n = tempCacheSize(info.stepMemSize, run.extra);
        if (n == 0 || oldSize != info.oldDataSize) return 0;
        GuardedBlock cache((size_t)n);
        out.stream.streamSize = info.newDataSize;
        ok = _patch_single_compressed_diff_mt(&out.stream, &old.stream, &diffStream, info.diffDataPos,
                                              info.uncompressedSize, info.compressedSize, run.plugin ? &plugin.base : 0,
                                              info.coverCount, info.stepMemSize, cache.begin(), cache.end(), 0, 1);
    } else {
        ForwardInput in(diff, diffSize);
        ok = patch_single_stream(&run.listener, &out.stream, &old.stream, &in.stream, 0, 0, 1);
        FUZZ_CHECK(run.onDiffInfoCalls <= 1);
        // onPatchFinish follows every accepted onDiffInfo, and only those.
        FUZZ_CHECK(run.onFinishCalls == run.acceptedCalls);
    }
    FUZZ_CHECK(plugin.openHandles == 0);
    if (ok) FUZZ_CHECK(headerOk && out.written == h.newDataSize && plugin.inner.errorCode == 0);
    if (!headerOk || old.budgetHit || out.budgetHit || plugin.budgetHit) return 0;

    const RefResult ref = refApply(diff, diffSize, h, oldSize, outSize, tempCacheSize(h.stepMemSize, run.extra),
                                   run.plugin != nullptr, RefLimits());
    if (!ref.judged) return 0;
    if (ok != ref.ok) {
        fprintf(stderr, "engine %s, reference %s\n", ok ? "applied" : "refused", ref.ok ? "applied" : "refused");
        FUZZ_CHECK(ok == ref.ok);
    }
    if (ok) FUZZ_CHECK(out.hash.h == ref.hash);
    return 0;
}
