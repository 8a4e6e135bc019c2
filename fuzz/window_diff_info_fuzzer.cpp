// _getWindowDiffInfo over arbitrary bytes, at position 0 and later, into
// header buffers of several sizes, compared field by field with the plain
// header reader.
//
// Input: one byte (bits 0-3: the header's position in the rest; bits 4-7:
// the header buffer, 0 for 4096 bytes, else 8 + 18 * n bytes), then the bytes.
#include <string.h>

#include <memory>

#include "fuzz_support.h"
#include "patch/patch.h"
#include "reference_patch.h"

using namespace zfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint64_t pos = data[0] & 15;
    const unsigned sizeSel = data[0] >> 4;
    const size_t bufSize = sizeSel ? 8 + 18 * sizeSel : 4096;
    const unsigned char* bytes = data + 1;
    const size_t n = size - 1;
    if (pos > n) return 0;

    RangeCheckedInput in(bytes, n, pos, n);
    // Exactly sized, so that a header written past the buffer is caught.
    std::unique_ptr<unsigned char[]> buf(new unsigned char[bufSize]);
    size_t headSize = bufSize;
    zmend_windowDiffInfo info;
    memset(&info, 0x5A, sizeof(info));
    const bool ok = _getWindowDiffInfo(&info, &in.stream, pos, buf.get(), &headSize);

    RefWindowHeader h;
    FUZZ_CHECK(ok == refReadWindowHeader(bytes + pos, (size_t)(n - pos), bufSize, h));
    if (!ok) {
        FUZZ_CHECK(headSize == bufSize);
        return 0;
    }
    FUZZ_CHECK(headSize == h.headSize && headSize <= bufSize && memcmp(buf.get(), bytes + pos, headSize) == 0);
    const uint64_t got[] = {info.newDataSize,      info.oldDataSize,         info.coverCount,   info.windowCount,
                            info.metaBatchSize,    info.stepMemSize,         info.maxWindowCoverCount,
                            info.windowOldBufSize, info.checksumByteSize,    info.extraSize,    info.uncompressedSize,
                            info.compressedSize,   info.intsEndPos,          info.checksumsPos, info.headSize,
                            info.sizesPos};
    const uint64_t want[] = {h.newDataSize,      h.oldDataSize,      h.coverCount, h.windowCount,
                             h.metaBatchSize,    h.stepMemSize,      h.maxWindowCoverCount,
                             h.windowOldBufSize, h.checksumByteSize, h.extraSize,  h.uncompressedSize,
                             h.compressedSize,   h.intsEndPos,       h.checksumsPos, h.headSize,
                             h.sizesPos};
    for (size_t i = 0; i < sizeof(got) / sizeof(got[0]); ++i) {
        if (got[i] != want[i]) fprintf(stderr, "field %zu: %llu, reference %llu\n", i, (unsigned long long)got[i],
                                       (unsigned long long)want[i]);
        FUZZ_CHECK(got[i] == want[i]);
    }
    FUZZ_CHECK(h.compressType == info.compressType && h.checksumType == info.checksumType);
    FUZZ_CHECK(info.checksumsPos >= info.intsEndPos && info.checksumsPos + 3 * info.checksumByteSize == headSize);
    return 0;
}
