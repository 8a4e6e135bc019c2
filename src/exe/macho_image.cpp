/* macho_image.cpp: 64-bit Mach-O headers and load commands, every read bounded. */
#include "exe/macho_image.h"
#include "exe/le_bytes.h"

#include <string.h>

/* [at, at + n) inside size. */
static int inside(uint64_t at, uint64_t n, uint64_t size) { return at <= size && n <= size - at; }

// The tables of universal files and the code signature are big-endian and go through this; the
// image's header and load commands are little-endian and go through get32.
static uint32_t getBE32(const unsigned char* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}
static uint64_t getBE64(const unsigned char* p) { return (uint64_t)getBE32(p) << 32 | getBE32(p + 4); }

enum {
    kMagic64 = 0xFEEDFACFu,
    kHeaderSize = 32,
    kFileExecute = 2,
    kFileDylib = 6,
    kFileBundle = 8,
    kCmdSymtab = 0x2,
    kCmdCodeSignature = 0x1D,
    kCmdSegment64 = 0x19,
    kCmdFunctionStarts = 0x26,
    kSegmentSize = 72,
    kSectionSize = 80,
    kSymtabSize = 24,
    kLinkeditDataSize = 16,
    kSymbolSize = 16,
    kTypeMask = 0xFF,
    kZerofill = 0x1,
    kGbZerofill = 0xC,
    kThreadLocalZerofill = 0x12,
    kFatMagic = 0xCAFEBABEu,
    kFatMagic64 = 0xCAFEBABFu
};
static const uint32_t kPureInstructions = 0x80000000u, kSomeInstructions = 0x400u;

zmend_BOOL zmend_macho_hasFileBytes(const zmend_TMachOSection* s) {
    // The low byte of flags is the section's type; zero-filled types take up memory but no bytes
    // of the file, so their fileOffset must not be used.
    const uint32_t type = s->flags & kTypeMask;
    return s->size != 0 && type != kZerofill && type != kGbZerofill && type != kThreadLocalZerofill;
}

zmend_BOOL zmend_macho_isCode(const zmend_TMachOSection* s) {
    // Either attribute is enough, so a section mixing instructions with data counts as code.
    return zmend_macho_hasFileBytes(s) && (s->flags & (kPureInstructions | kSomeInstructions)) != 0;
}

/* A link-edit data command (offset, size at +8, +12) lying inside the file. */
static int readLinkedit(const unsigned char* c, uint32_t cmdSize, size_t size, zmend_TMachOExtent* out) {
    // An extent already set means a second command of the same kind, which is refused; this relies
    // on zmend_macho_read clearing out first.
    if (cmdSize != kLinkeditDataSize || out->size != 0 || out->offset != 0) return 0;
    const uint64_t offset = get32(c + 8), n = get32(c + 12);
    if (!inside(offset, n, size)) return 0;
    out->offset = offset, out->size = n;
    return 1;
}

// Appends the segment's sections to those of earlier segments. The caller has checked that cmdSize
// bytes at c are readable; a refusal can leave out partly filled.
static int readSegment(size_t size, const unsigned char* c, uint32_t cmdSize,
                       zmend_TMachOImage* out) {
    if (cmdSize < kSegmentSize) return 0;
    const uint64_t vmAddress = get64(c + 24), vmSize = get64(c + 32);
    const uint64_t fileOffset = get64(c + 40), fileSize = get64(c + 48);
    const uint32_t count = get32(c + 64);
    // Two sections need exactly 72 + 2 * 80 = 232 bytes, so the loop below cannot read past the
    // command; 64-bit arithmetic keeps a large count from wrapping.
    if ((uint64_t)cmdSize != kSegmentSize + (uint64_t)count * kSectionSize) return 0;
    if (count > zmend_kMachOMaxSections - out->sectionCount) return 0;
    // The last test refuses an address range that wraps past 2^64.
    if (!inside(fileOffset, fileSize, size) || fileSize > vmSize || vmAddress + vmSize < vmAddress) return 0;
    for (uint32_t i = 0; i < count; i++) {
        const unsigned char* h = c + kSegmentSize + (size_t)i * kSectionSize;
        zmend_TMachOSection* s = &out->sections[out->sectionCount];
        memcpy(s->name, h, 16);
        memcpy(s->segmentName, h + 16, 16);
        s->address = get64(h + 32), s->size = get64(h + 40);
        s->fileOffset = get32(h + 48), s->flags = get32(h + 64);
        if (s->address < vmAddress || !inside(s->address - vmAddress, s->size, vmSize)) return 0;
        if (zmend_macho_hasFileBytes(s)) {
            if (s->fileOffset < fileOffset || !inside(s->fileOffset - fileOffset, s->size, fileSize)) return 0;
            /* Sections in the file do not overlap (in any order: compared pairwise). */
            for (uint32_t j = 0; j < out->sectionCount; j++) {
                // t runs over the sections of earlier segments too; s is not counted yet, so it is
                // not compared with itself. Ends are exclusive: 100 to 200 and 200 to 300 do not
                // overlap.
                const zmend_TMachOSection* t = &out->sections[j];
                if (zmend_macho_hasFileBytes(t) && s->fileOffset < t->fileOffset + t->size &&
                    t->fileOffset < s->fileOffset + s->size)
                    return 0;
            }
        }
        out->sectionCount++;
    }
    return 1;
}

zmend_BOOL zmend_macho_read(const unsigned char* data, size_t size, zmend_TMachOImage* out) {
    memset(out, 0, sizeof(*out));
    if (size < kHeaderSize || get32(data) != kMagic64) return 0;
    const uint32_t cpu = get32(data + 4), fileType = get32(data + 12);
    const uint32_t cmdCount = get32(data + 16), cmdBytes = get32(data + 20);
    if (cpu != zmend_kMachOCpuX86_64 && cpu != zmend_kMachOCpuArm64) return 0;
    if (fileType != kFileExecute && fileType != kFileDylib && fileType != kFileBundle) return 0;
    // A command takes at least 8 bytes, so a cmdCount above cmdBytes / 8 cannot be true.
    if (!inside(kHeaderSize, cmdBytes, size) || cmdCount == 0 || cmdCount > cmdBytes / 8) return 0;
    out->cpuType = cpu, out->fileType = fileType;
    const uint64_t end = (uint64_t)kHeaderSize + cmdBytes;
    uint64_t at = kHeaderSize;
    int haveSymtab = 0;
    for (uint32_t i = 0; i < cmdCount; i++) {
        if (!inside(at, 8, end)) return 0;
        const unsigned char* c = data + at;
        const uint32_t cmd = get32(c), cmdSize = get32(c + 4);
        // A cmdSize under 8 would leave at inside the same command's head, and one past end would
        // let the cases below read beyond the commands.
        if (cmdSize < 8 || cmdSize % 8 != 0 || !inside(at, cmdSize, end)) return 0;
        switch (cmd) {
        case kCmdSegment64:
            if (!readSegment(size, c, cmdSize, out)) return 0;
            break;
        case kCmdSymtab: {
            // A flag rather than a look at the extents, which stay 0 for an empty symbol table at
            // offset 0.
            if (cmdSize != kSymtabSize || haveSymtab) return 0;
            haveSymtab = 1;
            const uint64_t symbols = get32(c + 8), count = get32(c + 12);
            const uint64_t strings = get32(c + 16), stringsSize = get32(c + 20);
            if (!inside(symbols, count * kSymbolSize, size) || !inside(strings, stringsSize, size)) return 0;
            out->symbols.offset = symbols, out->symbols.size = count * kSymbolSize;
            out->strings.offset = strings, out->strings.size = stringsSize;
            break;
        }
        case kCmdFunctionStarts:
            if (!readLinkedit(c, cmdSize, size, &out->functionStarts)) return 0;
            break;
        case kCmdCodeSignature:
            if (!readLinkedit(c, cmdSize, size, &out->signature)) return 0;
            break;
        default:
            break;
        }
        at += cmdSize;
    }
    return 1;
}

zmend_BOOL zmend_macho_readFat(const unsigned char* data, size_t size, zmend_TMachOSlice* out, uint32_t* out_count) {
    *out_count = 0;
    if (size < 8) return 0;
    const uint32_t magic = getBE32(data), count = getBE32(data + 4);
    if (magic != kFatMagic && magic != kFatMagic64) return 0;
    const uint64_t entrySize = magic == kFatMagic ? 20 : 32;
    // Java class files begin with the same four bytes as the 32-bit table; the next four hold
    // their version, 45 or more, so the limit of 16 slices turns them away.
    if (count == 0 || count > zmend_kMachOMaxSlices || !inside(8, count * entrySize, size)) return 0;
    const uint64_t tableEnd = 8 + count * entrySize;
    for (uint32_t i = 0; i < count; i++) {
        const unsigned char* e = data + 8 + i * entrySize;
        zmend_TMachOSlice* s = &out[i];
        s->cpuType = getBE32(e);
        // The wider entries hold 8-byte fields: offset at 8 and size at 16, against 8 and 12.
        s->offset = magic == kFatMagic ? getBE32(e + 8) : getBE64(e + 8);
        s->size = magic == kFatMagic ? getBE32(e + 12) : getBE64(e + 16);
        if (s->offset < tableEnd || s->size == 0 || !inside(s->offset, s->size, size)) return 0;
        for (uint32_t j = 0; j < i; j++)
            if (s->offset < out[j].offset + out[j].size && out[j].offset < s->offset + s->size) return 0;
    }
    *out_count = count;
    return 1;
}

zmend_BOOL zmend_macho_codeRanges(const unsigned char* data, size_t size, uint32_t cpuType, zmend_TX86CodeRange* out,
                                  size_t* out_count, zmend_TMachOSlice* out_slice) {
    *out_count = 0;
    zmend_TMachOSlice slice = {cpuType, 0, size};
    zmend_TMachOSlice slices[zmend_kMachOMaxSlices];
    uint32_t sliceCount;
    // Data not accepted as a universal file is read as a thin image; a damaged universal file then
    // fails on the magic.
    if (zmend_macho_readFat(data, size, slices, &sliceCount)) {
        uint32_t i = 0;
        while (i < sliceCount && slices[i].cpuType != cpuType) i++;
        if (i == sliceCount) return 0;
        slice = slices[i];
    }
    zmend_TMachOImage image;
    // The table's cpuType is only a claim; the image's own header must agree.
    if (!zmend_macho_read(data + slice.offset, (size_t)slice.size, &image) || image.cpuType != cpuType) return 0;
    size_t n = 0;
    for (uint32_t i = 0; i < image.sectionCount; i++) {
        const zmend_TMachOSection* s = &image.sections[i];
        if (!zmend_macho_isCode(s)) continue;
        /* In file order (sections seldom come otherwise): insertion. */
        size_t j = n++;
        while (j > 0 && out[j - 1].fileOffset > slice.offset + s->fileOffset) out[j] = out[j - 1], j--;
        // Section offsets count from the image: 4096 in a slice at 16384 becomes 20480. Addresses
        // stay as they are.
        out[j].fileOffset = slice.offset + s->fileOffset, out[j].size = s->size, out[j].address = s->address;
    }
    *out_count = n;
    if (out_slice) *out_slice = slice;
    return n != 0;
}

enum {
    kSuperBlobMagic = 0xFADE0CC0u,
    kCodeDirectoryMagic = 0xFADE0C02u,
    kSlotCodeDirectory = 0,
    kSlotAlternateFirst = 0x1000,
    kSlotAlternateLast = 0x1004,
    kCodeDirectoryHead = 40, /* through the page size */
    kHashSha256 = 2
};

// data must start at the image, not at a universal file around it, as the signature's offset
// counts from there. out may be written even when the result is false.
zmend_BOOL zmend_macho_pageHashes(const unsigned char* data, size_t size, const zmend_TMachOImage* image,
                                  zmend_TPageHashes* out) {
    const uint64_t sig = image->signature.offset, sigSize = image->signature.size;
    if (sigSize < 12 || !inside(sig, sigSize, size) || getBE32(data + sig) != kSuperBlobMagic) return 0;
    const uint64_t count = getBE32(data + sig + 8);
    // The head takes 12 bytes and each index entry 8; dividing bounds count before the loop reads
    // the entries.
    if (count > (sigSize - 12) / 8) return 0;
    uint64_t directory = 0;
    for (uint64_t i = 0; i < count; i++) {
        const uint32_t type = getBE32(data + sig + 12 + 8 * i), at = getBE32(data + sig + 16 + 8 * i);
        if (type != kSlotCodeDirectory && (type < kSlotAlternateFirst || type > kSlotAlternateLast)) continue;
        if (directory != 0) return 0; /* one only: another's hashes would be of other bytes */
        directory = at;
    }
    // 0 stands for none found, since offset 0 is the signature's own head. The 40 bytes cover the
    // fields read below, up to cd[39].
    if (directory == 0 || !inside(directory, kCodeDirectoryHead, sigSize)) return 0;
    const unsigned char* cd = data + sig + directory;
    const uint64_t length = getBE32(cd + 4), hashOffset = getBE32(cd + 16), slots = getBE32(cd + 28);
    if (getBE32(cd) != kCodeDirectoryMagic || !inside(directory, length, sigSize)) return 0;
    if (cd[36] != zmend_kPageHashSize || cd[37] != kHashSha256) return 0;
    // hashOffset counts from the directory: a signature at 50000, a directory at 100 in it and
    // hashes at 200 give 50300.
    out->slotsOffset = sig + directory + hashOffset;
    out->codeLimit = getBE32(cd + 32);
    out->pageShift = cd[39];
    // Order matters: the shift comes raw from the file and is accepted before the pages are
    // counted. With shift 12 and codeLimit 10000 there are 3 pages, so slots must be 3 and the 96
    // bytes of hashes must lie inside the directory.
    return zmend_pageHashes_areValid(out, size) && out->codeLimit <= sig && zmend_pageHashes_count(out) == slots &&
           inside(hashOffset, slots * zmend_kPageHashSize, length);
}
