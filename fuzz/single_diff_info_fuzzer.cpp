// getSingleCompressedDiffInfo over arbitrary bytes, at position 0 and at a
// later position, compared field by field with the plain header reader.
//
// Input: one byte whose low four bits give the header's position in the rest.
#include <string.h>

#include "fuzz_support.h"
#include "patch/patch.h"
#include "reference_patch.h"

using namespace zfuzz;

namespace {

struct CountingInput {
    RangeCheckedInput checked;
    zmend_TStreamInput stream;
    int reads = 0;
    uint64_t largestRead = 0;
};

zmend_BOOL countingRead(const zmend_TStreamInput* s, zmend_StreamPos_t pos, unsigned char* out,
                        unsigned char* outEnd) {
    CountingInput* self = (CountingInput*)s->streamContext;
    ++self->reads;
    if ((uint64_t)(outEnd - out) > self->largestRead) self->largestRead = (uint64_t)(outEnd - out);
    return self->checked.stream.read(&self->checked.stream, pos, out, outEnd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint64_t pos = data[0] & 15;
    const unsigned char* bytes = data + 1;
    const size_t n = size - 1;
    if (pos > n) return 0;

    CountingInput in{RangeCheckedInput(bytes, n, pos, n), {}};
    in.stream = in.checked.stream;
    in.stream.streamContext = &in;
    in.stream.read = countingRead;
    zmend_singleCompressedDiffInfo info;
    memset(&info, 0x5A, sizeof(info));
    const bool ok = getSingleCompressedDiffInfo(&info, &in.stream, pos);

    RefHeader h;
    const bool refOk = refReadHeader(bytes + pos, (size_t)(n - pos), h);
    FUZZ_CHECK(ok == refOk);
    // The whole header comes from one read of at most one buffer.
    FUZZ_CHECK(in.reads <= 1 && in.largestRead <= zmend_kStreamCacheSize);
    if (!ok) return 0;
    FUZZ_CHECK(info.newDataSize == h.newDataSize);
    FUZZ_CHECK(info.oldDataSize == h.oldDataSize);
    FUZZ_CHECK(info.coverCount == h.coverCount);
    FUZZ_CHECK(info.stepMemSize == h.stepMemSize);
    FUZZ_CHECK(info.uncompressedSize == h.uncompressedSize);
    FUZZ_CHECK(info.compressedSize == h.compressedSize);
    FUZZ_CHECK(info.diffDataPos == h.diffDataPos);
    // The magic is compared as a C string, so bytes after a NUL that ends it
    // may stand before the '&': the header then takes up to 264 + 264 bytes
    // of text, the transform block's length and bytes, and six integers.
    FUZZ_CHECK(info.diffDataPos <= 264 + 264 + 11 + zmend_kMaxTransformBlockSize + 6 * 11 &&
               info.diffDataPos <= n - pos);
    FUZZ_CHECK(memchr(info.compressType, 0, sizeof(info.compressType)) != nullptr);
    FUZZ_CHECK(h.compressType == info.compressType);
    FUZZ_CHECK(h.transform == info.transform);
    FUZZ_CHECK(info.fileNewSize == h.fileNewSize && info.fileOldSize == h.fileOldSize);
    return 0;
}
