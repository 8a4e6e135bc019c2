/* pe_image.cpp: PE32+ headers and base relocations, every read bounded. */
#include "exe/pe_image.h"
#include "exe/le_bytes.h"

#include <string.h>

/* [at, at + n) inside size. */
static int inside(uint64_t at, uint64_t n, uint64_t size) { return at <= size && n <= size - at; }

uint32_t zmend_pe_sectionFileSize(const zmend_TPESection* s) {
    return s->virtualSize != 0 && s->virtualSize < s->rawSize ? s->virtualSize : s->rawSize;
}

enum {
    kDosLfanew = 0x3C,
    kCoffSize = 24, /* the signature and the file header */
    kMachineAmd64 = 0x8664,
    kOptionalPE32Plus = 0x20B,
    kOptionalImageBase = 24,
    kOptionalDirectoryCount = 108,
    kOptionalDirectories = 112,
    kDirectoryException = 3,
    kDirectoryBaseReloc = 5,
    kSectionHeaderSize = 40
};

zmend_BOOL zmend_pe_read(const unsigned char* data, size_t size, zmend_TPEImage* out) {
    memset(out, 0, sizeof(*out));
    if (size < 0x40 || data[0] != 'M' || data[1] != 'Z') return 0;
    const uint64_t pe = get32(data + kDosLfanew);
    if (!inside(pe, kCoffSize, size) || memcmp(data + pe, "PE\0\0", 4) != 0) return 0;
    if (get16(data + pe + 4) != kMachineAmd64) return 0;
    const uint32_t sectionCount = get16(data + pe + 6);
    const uint64_t optionalSize = get16(data + pe + 20);
    const uint64_t opt = pe + kCoffSize;
    if (sectionCount == 0 || sectionCount > zmend_kPEMaxSections) return 0;
    if (optionalSize < kOptionalDirectories || !inside(opt, optionalSize, size)) return 0;
    if (get16(data + opt) != kOptionalPE32Plus) return 0;
    out->imageBase = get64(data + opt + kOptionalImageBase);
    const uint64_t dirCount = get32(data + opt + kOptionalDirectoryCount);
    uint64_t relocRva = 0, relocSize = 0;
    if (dirCount > kDirectoryBaseReloc && optionalSize >= kOptionalDirectories + 8 * (kDirectoryBaseReloc + 1)) {
        const unsigned char* dir = data + opt + kOptionalDirectories + 8 * kDirectoryBaseReloc;
        relocRva = get32(dir), relocSize = get32(dir + 4);
    }
    uint64_t exceptionRva = 0, exceptionSize = 0;
    if (dirCount > kDirectoryException && optionalSize >= kOptionalDirectories + 8 * (kDirectoryException + 1)) {
        const unsigned char* dir = data + opt + kOptionalDirectories + 8 * kDirectoryException;
        exceptionRva = get32(dir), exceptionSize = get32(dir + 4);
    }
    const uint64_t table = opt + optionalSize;
    if (!inside(table, (uint64_t)sectionCount * kSectionHeaderSize, size)) return 0;
    for (uint32_t i = 0; i < sectionCount; i++) {
        const unsigned char* h = data + table + (uint64_t)i * kSectionHeaderSize;
        zmend_TPESection* s = &out->sections[i];
        s->virtualSize = get32(h + 8), s->virtualAddress = get32(h + 12);
        s->rawSize = get32(h + 16), s->rawOffset = get32(h + 20);
        s->characteristics = get32(h + 36);
        if (s->rawSize == 0) continue; /* uninitialised data: nothing in the file */
        if (!inside(s->rawOffset, s->rawSize, size)) return 0;
        /* Sections in the file do not overlap (in any order: compared pairwise). */
        for (uint32_t j = 0; j < i; j++) {
            const zmend_TPESection* t = &out->sections[j];
            if (t->rawSize != 0 && s->rawOffset < (uint64_t)t->rawOffset + t->rawSize &&
                t->rawOffset < (uint64_t)s->rawOffset + s->rawSize)
                return 0;
        }
    }
    out->sectionCount = sectionCount;
    if (relocSize != 0) {
        uint64_t at;
        if (!zmend_pe_fileOffset(out, relocRva, relocSize, &at)) return 0;
        out->relocOffset = at, out->relocSize = relocSize;
    }
    /* Only a help to the diff: a table outside the file is left out, not refused. */
    uint64_t at;
    if (exceptionSize != 0 && zmend_pe_fileOffset(out, exceptionRva, exceptionSize, &at))
        out->exceptionOffset = at, out->exceptionSize = exceptionSize;
    return 1;
}

zmend_BOOL zmend_pe_fileOffset(const zmend_TPEImage* image, uint64_t rva, uint64_t n, uint64_t* out_offset) {
    for (uint32_t i = 0; i < image->sectionCount; i++) {
        const zmend_TPESection* s = &image->sections[i];
        const uint32_t held = zmend_pe_sectionFileSize(s);
        if (rva >= s->virtualAddress && inside(rva - s->virtualAddress, n, held)) {
            *out_offset = s->rawOffset + (rva - s->virtualAddress);
            return 1;
        }
    }
    return 0;
}

enum { kRelocAbsolute = 0, kRelocDir64 = 10 };

zmend_BOOL zmend_pe_visitPointers(const unsigned char* data, size_t size, const zmend_TPEImage* image,
                                  zmend_TPEPointerVisitor onPointer, void* context) {
    if (!inside(image->relocOffset, image->relocSize, size)) return 0;
    const unsigned char* p = data + image->relocOffset;
    uint64_t left = image->relocSize;
    while (left >= 8) {
        const uint32_t page = get32(p), blockSize = get32(p + 4);
        if (blockSize < 8 || blockSize > left || blockSize % 2 != 0) return 0;
        for (uint32_t e = 8; e < blockSize; e += 2) {
            const uint16_t entry = get16(p + e);
            const unsigned type = entry >> 12;
            if (type == kRelocAbsolute) continue; /* padding */
            if (type != kRelocDir64) return 0;
            uint64_t at;
            if (!zmend_pe_fileOffset(image, (uint64_t)page + (entry & 0xFFF), 8, &at)) return 0;
            if (onPointer) onPointer(context, at);
        }
        p += blockSize, left -= blockSize;
    }
    return left == 0;
}
