// zmend, the driver behind patch(), over arbitrary diff bytes. The old data
// is the fuzz old data of the size the header names (when it reads and is
// small enough), so that real diffs in the corpus apply. Every failure must
// be one of the driver's messages, and every success must agree with the
// plain reader of reference_patch, a checksum record after the body included.
#include <string.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <xxhash.h>

#include "drivers/drivers.h"
#include "fuzz_support.h"
#include "reference_patch.h"

using namespace zfuzz;

namespace {

const uint64_t kMaxOld = 8u << 20;
const uint64_t kMaxNew = 16u << 20;

const unsigned char* oldPool() {
    static std::vector<unsigned char> pool = [] {
        std::vector<unsigned char> p(kMaxOld);
        fillOld(p.data(), 0, p.size());
        return p;
    }();
    return pool.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RefHeader h;
    const bool headerOk = refReadHeader(data, size, h);
    const uint64_t fileOldSize = h.transform.empty() ? h.oldDataSize : h.fileOldSize;
    const uint64_t oldSize = (headerOk && fileOldSize <= kMaxOld) ? fileOldSize : 0;
    GuardedBlock old((size_t)oldSize);
    memcpy(old.begin(), oldPool(), (size_t)oldSize);

    std::vector<unsigned char> out;
    std::string message;
    try {
        TPatchOptions options;
        options.maxNewDataSize = kMaxNew;
        zmend(old.begin(), oldSize, data, size, out, options);
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    if (!headerOk) {
        FUZZ_CHECK(message == "getSingleCompressedDiffInfo_mem() failed, invalid diff data!");
        return 0;
    }
    if (!h.transform.empty()) {
        // What a transform makes is archive_fuzzer's to check; here, that the driver fails as it says.
        static const char* const kMessages[] = {"",
                                                "Old data size mismatch!",
                                                "patch_single_stream_mem() failed!",
                                                "New data size exceeds the largest Buffer!",
                                                "Checksum record damaged!",
                                                "Unsupported checksum record!",
                                                "Old data checksum mismatch!",
                                                "New data checksum mismatch!"};
        bool known = false;
        for (const char* m : kMessages) known = known || message == m;
        FUZZ_CHECK(known);
        return 0;
    }
    if (oldSize != h.oldDataSize) {
        FUZZ_CHECK(message == "Old data size mismatch!");
        return 0;
    }
    // A compressed body that no decoder of the driver opens is refused with
    // the header, before its size or its record is looked at.
    if (h.compressedSize != 0 && h.compressType != "lzma2" && h.compressType != "lzma2dict") {
        FUZZ_CHECK(message == "patch_single_stream_mem() failed!");
        return 0;
    }
    if (h.newDataSize > kMaxNew) {
        FUZZ_CHECK(message == "New data size exceeds the largest Buffer!");
        return 0;
    }
    const RefRecord record = refReadDiffRecord(data, size, h);
    if (record.verdict == 2) {
        FUZZ_CHECK(message == "Checksum record damaged!");
        return 0;
    }
    if (record.verdict == 3) {
        FUZZ_CHECK(message == "Unsupported checksum record!");
        return 0;
    }
    const auto xxh128 = [](const unsigned char* p, size_t n) {
        XXH128_canonical_t c;
        XXH128_canonicalFromHash(&c, XXH3_128bits(p, n));
        return std::vector<unsigned char>(c.digest, c.digest + 16);
    };
    if (record.verdict == 1 && xxh128(old.begin(), (size_t)oldSize) != record.oldSum) {
        FUZZ_CHECK(message == "Old data checksum mismatch!");
        return 0;
    }
    FUZZ_CHECK(message.empty() || message == "patch_single_stream_mem() failed!" ||
               (record.verdict == 1 && message == "New data checksum mismatch!"));
    const bool ok = message.empty();
    if (ok) FUZZ_CHECK(out.size() == h.newDataSize);
    if (ok && record.verdict == 1) FUZZ_CHECK(xxh128(out.data(), out.size()) == record.newSum);

    RefLimits limits;
    limits.maxNew = kMaxNew;
    // The driver decodes the bodies of its two LZMA2 compressors only.
    const RefResult ref =
        refApply(data, size, h, oldSize, h.newDataSize, h.stepMemSize + 16384, true, limits, /*byType=*/true);
    if (!ref.judged) return 0;
    // A body that patches whose result the record does not name.
    FUZZ_CHECK((ok || message == "New data checksum mismatch!") == ref.ok);
    if (ok) {
        Hash got;
        got.add(out.data(), out.size());
        FUZZ_CHECK(got.h == ref.hash);
    }
    return 0;
}
