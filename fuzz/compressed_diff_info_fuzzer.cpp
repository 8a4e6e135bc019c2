// getCompressedDiffInfo and read_diffz_head over arbitrary bytes, compared
// field by field with the plain header reader.
#include <string.h>

#include "fuzz_support.h"
#include "patch/patch_private.h"
#include "reference_patch.h"

using namespace zfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The allowed range is the whole input, so a read by either header reader outside the bytes
    // given fails a check in the stream.
    RangeCheckedInput in(data, size, 0, size);
    zmend_compressedDiffInfo info;
    // A nonzero fill, so that a field left unset on success shows up as a difference instead of
    // passing for a zero.
    memset(&info, 0x5A, sizeof(info));
    const bool publicOk = getCompressedDiffInfo(&info, &in.stream);
    zmend_compressedDiffInfo info2;
    TDiffzHead head;
    const bool ok = read_diffz_head(&info2, &head, &in.stream);
    FUZZ_CHECK(ok == publicOk);

    RefCompressedHeader h;
    FUZZ_CHECK(ok == refReadCompressedHeader(data, size, h));
    // Refused headers need only the same verdict from all three readers; their fields are not
    // compared.
    if (!ok) return 0;
    FUZZ_CHECK(info.newDataSize == h.newDataSize && info.oldDataSize == h.oldDataSize);
    FUZZ_CHECK(info.compressedCount == h.compressedCount && info.compressedCount >= 0 && info.compressedCount <= 4);
    // The terminator must lie inside the array before the comparisons below may treat it as a
    // string.
    FUZZ_CHECK(memchr(info.compressType, 0, sizeof(info.compressType)) != nullptr);
    FUZZ_CHECK(h.compressType == info.compressType);
    FUZZ_CHECK(info2.newDataSize == info.newDataSize && info2.oldDataSize == info.oldDataSize &&
               info2.compressedCount == info.compressedCount && strcmp(info2.compressType, info.compressType) == 0);
    // Compared with h.sizes by position, so the order here must follow that array.
    const uint64_t sizes[8] = {head.coverBufSize,   head.compressedCoverBufSize,   head.rleCtrlBufSize,
                               head.compressedRleCtrlBufSize, head.rleCodeBufSize, head.compressedRleCodeBufSize,
                               head.newDataDiffSize, head.compressedNewDataDiffSize};
    FUZZ_CHECK(memcmp(sizes, h.sizes, sizeof(sizes)) == 0);
    FUZZ_CHECK(head.coverCount == h.coverCount && head.typesEndPos == h.typesEndPos &&
               head.compressedSizesPos == h.compressedSizesPos && head.headEndPos == h.headEndPos);
    FUZZ_CHECK(head.headEndPos <= size);
    return 0;
}
