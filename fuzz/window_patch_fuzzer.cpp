// patch_window_diff over arbitrary bytes, with and without checking the
// stored checksums, compared with the plain reader of reference_patch.
// Whatever the status, a success must mean that all of the new data was
// written: the data the reference produces, or (with the new data check on)
// data whose CRC-32 is the stored one.
//
// Input: two control bytes, then the diff.
//   byte 0  bits 0-1: temp cache 0 the least it takes, 1 one byte less,
//           2 16 KiB more, 3 1 MiB more; bit 2: old data one byte longer than
//           the header says; bit 3: a larger output; bits 4-6: check the old
//           data, the new data, the diff; bit 7: no checksum plug-in
//   byte 1  bit 0: no decompressor; bit 1: the listener refuses; bit 2: a
//           checksum plug-in of 8 bytes (the CRC-32, then 4 zero bytes)
//           instead of the CRC-32 one; bits 3-7: slack
#include <string.h>

#include <memory>

#include "fuzz_support.h"
#include "patch/patch.h"
#include "reference_patch.h"
#include "crc32/checksum_plugin_demo.h"
#include <zlib.h>

using namespace zfuzz;

namespace {

const uint64_t kMaxTempCache = 64u << 20;

// A checksum of another size: the CRC-32 followed by four zero bytes.
size_t wideSize(const zmend_TChecksum*) {
    return 8;
}
void wideEnd(zmend_TChecksumHandle handle, unsigned char* checksum, unsigned char* checksumEnd) {
    FUZZ_CHECK(checksumEnd - checksum == 8);
    crc32ChecksumPlugin.end(handle, checksum, checksum + 4);
    memset(checksum + 4, 0, 4);
}

// The stored form of a CRC-32 in a checksum of cbs bytes (4, or 8 for the wide one).
bool isStored(uint32_t crc, const unsigned char* stored, size_t cbs) {
    unsigned char want[8] = {0};
    for (int i = 0; i < 4; ++i) want[i] = (unsigned char)(crc >> (8 * i));
    return memcmp(want, stored, cbs) == 0;
}

struct Run {
    wpatch_TListener listener;
    unsigned ctrl0 = 0, ctrl1 = 0;
    uint64_t tempCacheSize = 0;  // 0: refuse
    BudgetDecompressor* plugin = nullptr;
    zmend_TChecksum* checksum = nullptr;
    std::unique_ptr<GuardedBlock> cache;
    unsigned char* cacheBegin = nullptr;
    unsigned char* cacheEnd = nullptr;
    int accepted = 0, finished = 0;
    bool isCheck[3] = {false, false, false};  // old, new, diff as set by the listener
    bool presetNew = false;
};

zmend_BOOL onDiffInfo(wpatch_TListener* listener, const zmend_windowDiffInfo* info, zmend_TDecompress** out_plugin,
                      zmend_TChecksum** out_checksum, zmend_BOOL* inout_isCheckNew, zmend_BOOL* out_isCheckOld,
                      zmend_BOOL* out_isCheckDiff, unsigned char** out_begin, unsigned char** out_end) {
    Run* run = (Run*)listener->import;
    run->presetNew = *inout_isCheckNew != 0;
    if (run->tempCacheSize == 0) return 0;
    ++run->accepted;
    (void)info;
    run->cache.reset(new GuardedBlock((size_t)run->tempCacheSize));
    run->cacheBegin = run->cache->begin();
    run->cacheEnd = run->cache->end();
    *out_plugin = run->plugin ? &run->plugin->base : nullptr;
    *out_checksum = run->checksum;
    run->isCheck[0] = (run->ctrl0 >> 4) & 1;
    run->isCheck[1] = (run->ctrl0 >> 5) & 1;
    run->isCheck[2] = (run->ctrl0 >> 6) & 1;
    *out_isCheckOld = run->isCheck[0];
    *inout_isCheckNew = run->isCheck[1];
    *out_isCheckDiff = run->isCheck[2];
    *out_begin = run->cacheBegin;
    *out_end = run->cacheEnd;
    return 1;
}

void onPatchFinish(wpatch_TListener* listener, unsigned char* begin, unsigned char* end) {
    Run* run = (Run*)listener->import;
    ++run->finished;
    FUZZ_CHECK(begin == run->cacheBegin && end == run->cacheEnd);
    run->cache.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const unsigned ctrl0 = data[0], ctrl1 = data[1];
    const unsigned char* diff = data + 2;
    const size_t diffSize = size - 2;

    RefWindowHeader h;
    const bool headerOk = refReadWindowHeader(diff, diffSize, 4096, h);
    const uint64_t oldSize = (headerOk ? h.oldDataSize : 0) + ((ctrl0 >> 2) & 1);
    const uint64_t newSize = headerOk ? h.newDataSize : 0;
    const uint64_t outSize = newSize + (((ctrl0 >> 3) & 1) ? 1 + (ctrl1 >> 3) : 0);
    if (outSize < newSize) return 0;

    Run run;
    run.ctrl0 = ctrl0;
    run.ctrl1 = ctrl1;
    if (headerOk && !((ctrl1 >> 1) & 1)) {
        // windowOldBufSize + stepMemSize + 12288 is the least the patcher takes.
        const uint64_t least = 3 * 4096, slack = ctrl1 >> 3;
        const uint64_t extra[4] = {least + slack, least - 1, least + 16384 + slack, least + (1u << 20) + slack};
        const uint64_t base = h.windowOldBufSize + h.stepMemSize;
        if (h.windowOldBufSize <= kMaxTempCache && h.stepMemSize <= kMaxTempCache)
            run.tempCacheSize = base + extra[ctrl0 & 3];
    }
    BudgetDecompressor plugin(128u << 20);
    run.plugin = (ctrl1 & 1) ? nullptr : &plugin;
    zmend_TChecksum wide = crc32ChecksumPlugin;
    wide.checksumByteSize = wideSize;
    wide.end = wideEnd;
    if (!((ctrl0 >> 7) & 1)) run.checksum = ((ctrl1 >> 2) & 1) ? &wide : &crc32ChecksumPlugin;
    run.listener = {&run, onDiffInfo, onPatchFinish};

    ComputedInput old(oldSize, 256u << 20);
    InOrderOutput out(outSize, 64u << 20);
    ForwardInput in(diff, diffSize);
    const int status = patch_window_diff(&run.listener, &out.stream, &old.stream, &in.stream, 0);

    FUZZ_CHECK(status >= 0 && status <= 12 && status != 6);
    FUZZ_CHECK(run.finished == run.accepted && run.accepted <= 1);
    FUZZ_CHECK(plugin.openHandles == 0);
    if (!headerOk) {
        FUZZ_CHECK(status == zmend_kWindowPatchHeadError);
        return 0;
    }
    FUZZ_CHECK(run.presetNew == (h.checksumByteSize != 0) || status == zmend_kWindowPatchOutSizeError);
    // A success is all of the new data.
    if (status == zmend_kWindowPatchOk) FUZZ_CHECK(out.written == h.newDataSize);
    if (status == zmend_kWindowPatchOutSizeError || status == zmend_kWindowPatchDiffInfoRefused ||
        status == zmend_kWindowPatchTempCacheError)
        FUZZ_CHECK(out.written == 0);
    if (old.budgetHit || out.budgetHit || plugin.budgetHit) return 0;
    if (run.accepted == 0) {
        FUZZ_CHECK(status == zmend_kWindowPatchDiffInfoRefused || status == zmend_kWindowPatchOutSizeError);
        return 0;
    }

    const RefResult ref = refApplyWindow(diff, diffSize, h, oldSize, outSize, run.tempCacheSize, run.plugin != nullptr,
                                         RefLimits());
    if (!ref.judged) return 0;
    const size_t cbs = (size_t)h.checksumByteSize;
    const bool anyCheck = cbs != 0 && (run.isCheck[0] || run.isCheck[1] || run.isCheck[2]);
    const bool checksumUsable = run.checksum && run.checksum->checksumByteSize(run.checksum) == cbs;
    if (anyCheck && !checksumUsable) {
        if (status != zmend_kWindowPatchTempCacheError) FUZZ_CHECK(status == zmend_kWindowPatchChecksumPluginError);
        return 0;
    }
    const bool checkOld = anyCheck && run.isCheck[0], checkNew = anyCheck && run.isCheck[1];
    const bool checkDiff = anyCheck && run.isCheck[2];
    const bool newMatches =
        checkNew && out.written == h.newDataSize && isStored(out.crc, diff + h.checksumsPos + cbs, cbs);
    if (status == zmend_kWindowPatchOk) {
        if (ref.ok) FUZZ_CHECK(out.hash.h == ref.hash);
        else FUZZ_CHECK(newMatches);
    }
    if (status == zmend_kWindowPatchTempCacheError) {
        FUZZ_CHECK(!ref.ok);
        return 0;
    }
    if (!ref.ok) {
        if (!anyCheck) FUZZ_CHECK(status == (oldSize != h.oldDataSize ? zmend_kWindowPatchOldSizeError : zmend_kWindowPatchError));
        return 0;
    }
    // The patch worked: the status is that of the checksums.
    uint32_t diffCrc = (uint32_t)crc32_z(0, diff + h.headSize, diffSize - (size_t)h.headSize);
    diffCrc = (uint32_t)crc32_z(diffCrc, diff, (size_t)h.headSize - cbs);
    int want = zmend_kWindowPatchOk;
    if (newMatches) want = zmend_kWindowPatchOk;
    else if (checkDiff && !isStored(diffCrc, diff + h.checksumsPos + 2 * cbs, cbs))
        want = zmend_kWindowPatchDiffChecksumError;
    else if (checkOld && !isStored(ref.oldCrc, diff + h.checksumsPos, cbs))
        want = zmend_kWindowPatchOldChecksumError;
    else if (checkNew)
        want = zmend_kWindowPatchNewChecksumError;
    if (status != want) fprintf(stderr, "status %d, expected %d\n", status, want);
    FUZZ_CHECK(status == want);
    return 0;
}
