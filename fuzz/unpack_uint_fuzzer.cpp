// zmend_unpackUIntWithTag over arbitrary bytes with every tag width,
// against a decoder in 128-bit arithmetic; every value read is packed again
// and must read back the same.
//
// Input: one byte (bits 0-2: the tag width, bit 3: pack with the tag of the
// first byte), then the code.
#include <string.h>

#include "fuzz_support.h"

using namespace zfuzz;

namespace {

// The value of the code at p, or false when it is cut off or above 64 bits.
bool expectedValue(const unsigned char* p, size_t n, int tagBits, uint64_t& value, size_t& used) {
    if (n == 0) return false;
    const unsigned valueBits = 7 - (unsigned)tagBits;
    unsigned __int128 v = p[0] & ((1u << valueBits) - 1);
    bool more = (p[0] >> valueBits) & 1;
    size_t i = 1;
    while (more) {
        if (i >= n) return false;
        v = (v << 7) | (p[i] & 0x7F);
        if (v > ~(uint64_t)0) return false;
        more = (p[i++] & 0x80) != 0;
    }
    value = (uint64_t)v;
    used = i;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int tagBits = data[0] & 7;
    const bool keepTag = (data[0] >> 3) & 1;
    // An exactly sized copy, so that a read past the code is caught.
    unsigned char* code = new unsigned char[size - 1 ? size - 1 : 1];
    memcpy(code, data + 1, size - 1);
    const unsigned char* cursor = code;
    uint64_t value = 0x5A5A5A5A5A5A5A5Aull;
    const bool ok = zmend_unpackUIntWithTag(&cursor, code + (size - 1), &value, tagBits);

    uint64_t want;
    size_t used;
    const bool wantOk = expectedValue(code, size - 1, tagBits, want, used);
    FUZZ_CHECK(ok == wantOk);
    if (!ok) {
        FUZZ_CHECK(cursor == code && value == 0x5A5A5A5A5A5A5A5Aull);
    } else {
        FUZZ_CHECK(value == want && cursor == code + used);
        const unsigned tag = keepTag ? (unsigned)(code[0] >> (8 - tagBits)) & ((1u << tagBits) - 1) : 0;
        unsigned char packed[zmend_kMaxPackedUIntBytes + 1];
        unsigned char* out = packed;
        const unsigned packedSize = zmend_packUIntWithTag_size(value, tagBits);
        FUZZ_CHECK(packedSize >= 1 && packedSize <= zmend_kMaxPackedUIntBytes && packedSize <= used);
        // One byte short refuses without writing.
        memset(packed, 0xEE, sizeof(packed));
        FUZZ_CHECK(!zmend_packUIntWithTag(&out, packed + packedSize - 1, value, tag, tagBits));
        FUZZ_CHECK(out == packed && packed[0] == 0xEE);
        FUZZ_CHECK(zmend_packUIntWithTag(&out, packed + sizeof(packed), value, tag, tagBits));
        FUZZ_CHECK(out == packed + packedSize && packed[packedSize] == 0xEE);
        if (tagBits) FUZZ_CHECK((unsigned)(packed[0] >> (8 - tagBits)) == tag);
        const unsigned char* back = packed;
        uint64_t again;
        FUZZ_CHECK(zmend_unpackUIntWithTag(&back, out, &again, tagBits) && again == value && back == out);
        // A code as short as the packed one is the packed one.
        if (used == packedSize && (keepTag || tagBits == 0)) FUZZ_CHECK(memcmp(packed, code, used) == 0);
    }
    delete[] code;
    return 0;
}
