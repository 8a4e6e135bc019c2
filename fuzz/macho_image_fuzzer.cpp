// Mach-O headers over arbitrary bytes: whatever zmend_macho_read accepts
// lies inside the file (sections apart, inside their segment's bytes; the
// link-edit data and symbols inside the file; the page hashes inside the
// signature, after their pages, and put back as the file is written in
// pieces they are its pages' hashes), a universal file's slices lie
// after its table and apart, and the code ranges of either machine are ones
// the labelled forms take: sorted, apart, inside the file.
#include <string.h>

#include <initializer_list>
#include <vector>

#include "exe/macho_image.h"
#include "fuzz_support.h"

namespace {

bool within(uint64_t at, uint64_t n, uint64_t size) { return at <= size && n <= size - at; }

void checkImage(const uint8_t* data, size_t size) {
    zmend_TMachOImage image;
    if (!zmend_macho_read(data, size, &image)) return;
    FUZZ_CHECK(image.cpuType == zmend_kMachOCpuX86_64 || image.cpuType == zmend_kMachOCpuArm64);
    FUZZ_CHECK(image.sectionCount <= zmend_kMachOMaxSections);
    for (uint32_t i = 0; i < image.sectionCount; i++) {
        const zmend_TMachOSection& s = image.sections[i];
        if (!zmend_macho_hasFileBytes(&s)) continue;
        FUZZ_CHECK(within(s.fileOffset, s.size, size));
        for (uint32_t j = 0; j < i; j++) {
            const zmend_TMachOSection& t = image.sections[j];
            FUZZ_CHECK(!zmend_macho_hasFileBytes(&t) || s.fileOffset >= t.fileOffset + t.size ||
                       t.fileOffset >= s.fileOffset + s.size);
        }
    }
    for (const zmend_TMachOExtent* e : {&image.symbols, &image.strings, &image.functionStarts, &image.signature})
        FUZZ_CHECK(within(e->offset, e->size, size));
    zmend_TPageHashes where;
    if (!zmend_macho_pageHashes(data, size, &image, &where)) return;
    // The hashes lie in the signature, after the pages they hash; put back
    // while the image is written in pieces, they are those of its pages.
    const uint64_t n = zmend_pageHashes_count(&where) * zmend_kPageHashSize;
    FUZZ_CHECK(where.codeLimit <= image.signature.offset && where.slotsOffset >= image.signature.offset &&
               where.slotsOffset + n <= image.signature.offset + image.signature.size);
    std::vector<unsigned char> expected(data, data + size), hashes((size_t)n);
    zmend_pageHashes_compute(&where, data, expected.data() + where.slotsOffset);
    struct TSink {
        zmend_TStreamOutput stream;
        std::vector<unsigned char> data;
    } sink;
    sink.stream = {&sink, size, nullptr,
                   [](const zmend_TStreamOutput* s, zmend_StreamPos_t pos, const unsigned char* d,
                      const unsigned char* end) -> zmend_BOOL {
                       TSink* self = (TSink*)s->streamContext;
                       FUZZ_CHECK(pos == self->data.size());
                       self->data.insert(self->data.end(), d, end);
                       return 1;
                   }};
    zmend_TPageHashFill fill;
    zmend_pageHashFill_init(&fill, &sink.stream, &where, hashes.data());
    const size_t piece = 1 + size % 4099;
    for (size_t at = 0; at < size; at += piece)
        FUZZ_CHECK(fill.stream.write(&fill.stream, at, data + at, data + (piece < size - at ? at + piece : size)));
    FUZZ_CHECK(sink.data == expected);
}

void checkSlices(const uint8_t* data, size_t size) {
    zmend_TMachOSlice slices[zmend_kMachOMaxSlices];
    uint32_t count;
    if (!zmend_macho_readFat(data, size, slices, &count)) return;
    FUZZ_CHECK(count >= 1 && count <= zmend_kMachOMaxSlices);
    for (uint32_t i = 0; i < count; i++) {
        FUZZ_CHECK(slices[i].offset >= 8 && within(slices[i].offset, slices[i].size, size));
        for (uint32_t j = 0; j < i; j++)
            FUZZ_CHECK(slices[i].offset >= slices[j].offset + slices[j].size ||
                       slices[j].offset >= slices[i].offset + slices[i].size);
        checkImage(data + slices[i].offset, (size_t)slices[i].size);
    }
}

void checkRanges(const uint8_t* data, size_t size, uint32_t cpu) {
    zmend_TX86CodeRange ranges[zmend_kMachOMaxSections];
    size_t count;
    zmend_TMachOSlice slice;
    if (!zmend_macho_codeRanges(data, size, cpu, ranges, &count, &slice)) return;
    FUZZ_CHECK(count >= 1 && count <= zmend_kMachOMaxSections);
    FUZZ_CHECK(within(slice.offset, slice.size, size));
    FUZZ_CHECK(zmend_x86_rangesAreValid(ranges, count, size));
    for (size_t i = 0; i < count; i++)
        FUZZ_CHECK(ranges[i].fileOffset >= slice.offset && within(ranges[i].fileOffset - slice.offset, ranges[i].size,
                                                                   slice.size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkImage(data, size);
    checkSlices(data, size);
    checkRanges(data, size, zmend_kMachOCpuX86_64);
    checkRanges(data, size, zmend_kMachOCpuArm64);
    return 0;
}
