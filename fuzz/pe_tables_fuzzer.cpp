// PE headers over arbitrary bytes, and address tables coded by rows.
// zmend_pe_read may accept an image only when everything it reports lies
// inside the file; pointers of the relocation table too. For tables the
// input declares: the coded view read in pieces equals the coding of the
// whole file, and the decoder, fed in pieces, gives the file back.
//
// Input: a control byte (piece size, table count), per table 5 bytes
// (offset and size in rows, 16 bits each; stride in words), then the file.
#include <string.h>

#include <vector>

#include "exe/address_tables.h"
#include "exe/pe_image.h"
#include "fuzz_support.h"

namespace {

struct TSink {
    zmend_TStreamOutput stream;
    std::vector<unsigned char> data;
};

zmend_BOOL writeSink(const zmend_TStreamOutput* stream, zmend_StreamPos_t pos, const unsigned char* data,
                     const unsigned char* data_end) {
    TSink* self = (TSink*)stream->streamContext;
    FUZZ_CHECK(pos == self->data.size());
    self->data.insert(self->data.end(), data, data_end);
    return 1;
}

void checkImage(const uint8_t* data, size_t size) {
    zmend_TPEImage image;
    if (!zmend_pe_read(data, size, &image)) return;
    FUZZ_CHECK(image.sectionCount >= 1 && image.sectionCount <= zmend_kPEMaxSections);
    for (uint32_t i = 0; i < image.sectionCount; i++) {
        const zmend_TPESection& s = image.sections[i];
        FUZZ_CHECK((uint64_t)s.rawOffset + zmend_pe_sectionFileSize(&s) <= size || s.rawSize == 0);
    }
    FUZZ_CHECK(image.relocOffset + image.relocSize <= size);
    FUZZ_CHECK(image.exceptionOffset + image.exceptionSize <= size);
    struct TCheck {
        size_t size;
    } check = {size};
    zmend_pe_visitPointers(
        data, size, &image, [](void* c, uint64_t at) { FUZZ_CHECK(at + 8 <= ((TCheck*)c)->size); }, &check);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkImage(data, size);
    if (size < 1) return 0;
    const size_t piece = 1 + (data[0] >> 2) * 37;
    const size_t count = data[0] & 3;
    data++, size--;
    if (size < 5 * count) return 0;
    std::vector<zmend_TAddressTable> tables;
    for (size_t i = 0; i < count; i++, data += 5, size -= 5) {
        const uint32_t stride = 4 * (1 + data[4] % (zmend_kTableMaxStride / 4));
        tables.push_back({(uint64_t)(data[0] | data[1] << 8), (uint64_t)(data[2] | data[3] << 8) * stride, stride});
    }
    if (size == 0 || !zmend_tables_areValid(tables.data(), tables.size(), size)) return 0;
    std::vector<unsigned char> coded(data, data + size);
    zmend_tables_encode(tables.data(), tables.size(), 0, coded.data(), size, data);

    zmend_TStreamInput file;
    mem_as_hStreamInput(&file, data, data + size);
    zmend_TTableView view;
    FUZZ_CHECK(zmend_tableView_open(&view, &file, tables.data(), tables.size()));
    std::vector<unsigned char> got(piece);
    for (size_t pos = 0; pos < size; pos += piece) {
        const size_t n = piece < size - pos ? piece : size - pos;
        FUZZ_CHECK(view.stream.read(&view.stream, pos, got.data(), got.data() + n));
        FUZZ_CHECK(memcmp(got.data(), coded.data() + pos, n) == 0);
    }

    TSink sink;
    sink.stream = {&sink, zmend_kMaxStreamPos, nullptr, writeSink};
    zmend_TTableDecode decode;
    zmend_tableDecode_init(&decode, &sink.stream, tables.data(), tables.size(), size);
    for (size_t pos = 0; pos < size; pos += piece)
        FUZZ_CHECK(decode.stream.write(&decode.stream, pos, coded.data() + pos,
                                       coded.data() + (piece < size - pos ? pos + piece : size)));
    FUZZ_CHECK(sink.data.size() == size && memcmp(sink.data.data(), data, size) == 0);
    return 0;
}
