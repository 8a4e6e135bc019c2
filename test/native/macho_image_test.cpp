// Mach-O headers: a well-formed image gives its code sections and link-edit
// data; load commands that lie about their sizes, sections outside the file
// or overlapping, and counts past what the file holds make it no image at
// all, never a read past the end. A universal file gives the slice asked for.
#include "exe/macho_image.h"

#include <gtest/gtest.h>

#include <functional>
#include <string.h>
#include <vector>

#include "diff/arm64_forms.h"
#include "diff/x86_forms.h"

namespace {

// Writes v lowest byte first whatever the host's byte order, so 0x19 becomes the bytes 19 00 00
// 00. The vector is indexed without a check and doesn't grow: the caller must have sized it to
// hold at + 4 bytes.
void put32(std::vector<unsigned char>& d, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) d[at + i] = (unsigned char)(v >> (8 * i));
}
void put64(std::vector<unsigned char>& d, size_t at, uint64_t v) {
    for (int i = 0; i < 8; i++) d[at + i] = (unsigned char)(v >> (8 * i));
}
// Highest byte first, for what Mach-O keeps big-endian even around little-endian images: the table
// of a universal file and the blobs of a signature.
void putBE32(std::vector<unsigned char>& d, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) d[at + i] = (unsigned char)(v >> (24 - 8 * i));
}

// Where the made-up image's load commands are.
const size_t kText = 32, kTextSections = kText + 72, kData = kTextSections + 2 * 80, kDataSections = kData + 72,
             kSymtab = kDataSections + 2 * 80, kStarts = kSymtab + 24, kSignature = kStarts + 16,
             kCommandsEnd = kSignature + 16;
// Above 32 bits on purpose: an address cut to 32 bits, or a file offset given in its place, would
// fail the address check on the code range.
const uint64_t kBase = 0x100000000;

// Writes a 64-bit segment command. Its size is derived from the section count: 72 + 80 * 2 = 232
// bytes for two sections, which the caller must fill in right behind it. Fields not written stay
// as they are in d, so the zeroed buffer is what pads the name.
void segment(std::vector<unsigned char>& d, size_t at, const char* name, uint64_t vm, uint64_t vmSize, uint64_t off,
             uint64_t fileSize, uint32_t sections) {
    put32(d, at, 0x19), put32(d, at + 4, 72 + 80 * sections);
    memcpy(&d[at + 8], name, strlen(name));
    put64(d, at + 24, vm), put64(d, at + 32, vmSize), put64(d, at + 40, off), put64(d, at + 48, fileSize);
    put32(d, at + 64, sections);
}

// Writes one 80-byte section record. Both names are fixed 16-byte fields copied without a
// terminator, so a longer name would run into the field after it.
void section(std::vector<unsigned char>& d, size_t at, const char* segment, const char* name, uint64_t addr,
             uint64_t size, uint32_t offset, uint32_t flags) {
    memcpy(&d[at], name, strlen(name));
    memcpy(&d[at + 16], segment, strlen(segment));
    put64(d, at + 32, addr), put64(d, at + 40, size), put32(d, at + 48, offset), put32(d, at + 64, flags);
}

// __TEXT (the headers, code at 0x400, constants at 0x500), __DATA (data at
// 0x600, zero-filled bytes with no file offset), __LINKEDIT: four symbols
// and their names, function starts and a signature up to the file's end.
std::vector<unsigned char> image(uint32_t cpu = zmend_kMachOCpuX86_64) {
    // The size matters: the signature set below ends at 0x770 + 0x90 = 0x800, exactly the file's
    // end, and the test that cuts the file short relies on that.
    std::vector<unsigned char> d(0x800, 0);
    put32(d, 0, 0xFEEDFACF), put32(d, 4, cpu), put32(d, 12, 2 /* an executable */);
    // Five commands, their size counted without the 32-byte header: 552 - 32 = 520 bytes. A change
    // to the commands must keep the count, this size and the offset constants in step.
    put32(d, 16, 5), put32(d, 20, kCommandsEnd - 32);
    segment(d, kText, "__TEXT", kBase, 0x600, 0, 0x600, 2);
    // In __TEXT an address less kBase equals the file offset, as the segment maps the file from 0.
    // The flags are what make this section count as code; __const has none and gives no range.
    section(d, kTextSections, "__TEXT", "__text", kBase + 0x400, 0x100, 0x400, 0x80000400);
    section(d, kTextSections + 80, "__TEXT", "__const", kBase + 0x500, 0x80, 0x500, 0);
    segment(d, kData, "__DATA", kBase + 0x1000, 0x1000, 0x600, 0x100, 2);
    section(d, kDataSections, "__DATA", "__data", kBase + 0x1000, 0x100, 0x600, 0);
    // Takes addresses but no file bytes: 0x1100 + 0x800 = 0x1900 stays within the segment's 0x2000
    // in memory, though far past its 0x100 bytes in the file.
    section(d, kDataSections + 80, "__DATA", "__bss", kBase + 0x1100, 0x800, 0, 0x1);
    put32(d, kSymtab, 0x2), put32(d, kSymtab + 4, 24);
    // Four symbols of 16 bytes fill 0x700 to 0x740, where the names begin; these end at 0x760,
    // where the function starts begin.
    put32(d, kSymtab + 8, 0x700), put32(d, kSymtab + 12, 4), put32(d, kSymtab + 16, 0x740), put32(d, kSymtab + 20, 0x20);
    put32(d, kStarts, 0x26), put32(d, kStarts + 4, 16), put32(d, kStarts + 8, 0x760), put32(d, kStarts + 12, 8);
    put32(d, kSignature, 0x1D), put32(d, kSignature + 4, 16), put32(d, kSignature + 8, 0x770);
    put32(d, kSignature + 12, 0x90);
    return d;
}

// A universal file of the x86-64 image at 0x1000 and the arm64 one at 0x2000.
std::vector<unsigned char> universal() {
    std::vector<unsigned char> d(0x2800, 0);
    putBE32(d, 0, 0xCAFEBABE), putBE32(d, 4, 2);
    const uint32_t cpus[] = {zmend_kMachOCpuX86_64, zmend_kMachOCpuArm64};
    for (int i = 0; i < 2; i++) {
        // After the 8-byte header each entry takes 20 bytes, so the two are at 8 and 28. The cases
        // that damage the table use these offsets.
        const size_t e = 8 + 20 * i;
        putBE32(d, e, cpus[i]), putBE32(d, e + 8, 0x1000 * (i + 1)), putBE32(d, e + 12, 0x800), putBE32(d, e + 16, 12);
        // Each slice is a whole image whose offsets count from its own start, so a reader has to
        // add the slice's offset to get a place in the file.
        std::vector<unsigned char> slice = image(cpus[i]);
        memcpy(&d[0x1000 * (i + 1)], slice.data(), slice.size());
    }
    return d;
}

}  // namespace

TEST(MachOImage, ReadsSectionsCodeRangesAndLinkeditData) {
    std::vector<unsigned char> d = image();
    zmend_TMachOImage img;
    ASSERT_TRUE(zmend_macho_read(d.data(), d.size(), &img));
    EXPECT_EQ(img.cpuType, zmend_kMachOCpuX86_64);
    ASSERT_EQ(img.sectionCount, 4u);
    // The name is compared by length because a 16-byte name field needs no terminator.
    EXPECT_EQ(std::string(img.sections[1].name, 7), "__const");
    EXPECT_FALSE(zmend_macho_hasFileBytes(&img.sections[3])) << "zero-filled";
    EXPECT_EQ(img.symbols.offset, 0x700u);
    EXPECT_EQ(img.symbols.size, 64u);
    EXPECT_EQ(img.strings.offset, 0x740u);
    EXPECT_EQ(img.functionStarts.offset, 0x760u);
    EXPECT_EQ(img.signature.size, 0x90u);
    // only the code section, at the address it runs at; for its machine only
    std::vector<zmend_TX86CodeRange> ranges;
    ASSERT_TRUE(zelta_private::x86_code_ranges(d.data(), d.size(), ranges));
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].fileOffset, 0x400u);
    EXPECT_EQ(ranges[0].size, 0x100u);
    EXPECT_EQ(ranges[0].address, kBase + 0x400);
    EXPECT_FALSE(zelta_private::arm64_code_ranges(d.data(), d.size(), ranges));
    std::vector<unsigned char> arm = image(zmend_kMachOCpuArm64);
    ASSERT_TRUE(zelta_private::arm64_code_ranges(arm.data(), arm.size(), ranges));
    // The same vector served the calls above, so a size of 1 also shows that ranges found earlier
    // are not kept.
    EXPECT_EQ(ranges.size(), 1u);
    EXPECT_FALSE(zelta_private::x86_code_ranges(arm.data(), arm.size(), ranges));
    // no section holds instructions: no ranges, though an image
    put32(d, kTextSections + 64, 0);
    // The image is read first to show that the failure after it means "no code" and not "no
    // image": callers get the same false for both.
    ASSERT_TRUE(zmend_macho_read(d.data(), d.size(), &img));
    EXPECT_FALSE(zelta_private::x86_code_ranges(d.data(), d.size(), ranges));
}

TEST(MachOImage, RefusesHeadersAndLoadCommandsThatDoNotHoldTogether) {
    // Locals, so the lambdas that use them capture by value; the namespace constants need no
    // capture.
    const size_t text = kTextSections, cnst = kTextSections + 80, data = kDataSections;
    // Sums that wrap are the subtle cases. A section of size ~0 at 0x400 would seem to end at
    // 0x3FF, and 0xFFFFFFFF symbols of 16 bytes from 0x700 would end at 0x6F0 in 32 bits, both
    // inside the file. Others miss by little: 0x11 symbols end at 0x810, past 0x800, and a __const
    // moved to 0x4F0 starts 0x10 bytes before __text ends. Its address moves along with it, so
    // that only the overlap is wrong.
    const struct {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> change;
    } cases[] = {
        {"another magic", [](auto& d) { put32(d, 0, 0xFEEDFACE); }},
        {"big-endian", [](auto& d) { putBE32(d, 0, 0xFEEDFACF); }},
        {"another machine", [](auto& d) { put32(d, 4, 7); }},
        {"an object file", [](auto& d) { put32(d, 12, 1); }},
        {"no load commands", [](auto& d) { put32(d, 16, 0); }},
        {"more commands than their bytes hold", [](auto& d) { put32(d, 16, 0xFFFFFFFF); }},
        {"one command more than there are", [](auto& d) { put32(d, 16, 6); }},
        {"commands past the end", [](auto& d) { put32(d, 20, 0x800); }},
        {"commands' size huge", [](auto& d) { put32(d, 20, 0xFFFFFFF0); }},
        {"a command of size 0", [](auto& d) { put32(d, kSymtab + 4, 0); }},
        {"a command's size not a multiple of 8", [](auto& d) { put32(d, kSignature + 4, 12); }},
        {"a command past the commands' end", [](auto& d) { put32(d, kSignature + 4, 24); }},
        {"a segment longer than its sections", [](auto& d) { put32(d, kText + 4, 72 + 80 * 3); }},
        {"a segment shorter than its sections", [](auto& d) { put32(d, kText + 64, 3); }},
        {"a huge section count", [](auto& d) { put32(d, kText + 64, 0xFFFFFFFF); }},
        {"a segment shorter than its header", [](auto& d) { put32(d, kData + 4, 64); }},
        {"a segment's bytes past the end", [](auto& d) { put64(d, kData + 48, 0x300); }},
        {"a segment at a huge offset", [](auto& d) { put64(d, kData + 40, ~0ull - 8); }},
        {"a segment with more file bytes than memory", [](auto& d) { put64(d, kData + 32, 0x80); }},
        {"a segment whose addresses wrap", [](auto& d) { put64(d, kData + 24, ~0ull - 0x10); }},
        {"a section past its segment's bytes", [=](auto& d) { put64(d, data + 40, 0x180); }},
        {"a section before its segment's bytes", [=](auto& d) { put32(d, data + 48, 0x5F0); }},
        {"a section at a huge offset", [=](auto& d) { put32(d, text + 48, 0xFFFFFF00); }},
        {"a section of huge size", [=](auto& d) { put64(d, text + 40, ~0ull); }},
        {"a section outside its segment's addresses", [=](auto& d) { put64(d, text + 32, kBase + 0x5C0); }},
        {"sections that overlap", [=](auto& d) { put32(d, cnst + 48, 0x4F0), put64(d, cnst + 32, kBase + 0x4F0); }},
        {"the same section twice", [=](auto& d) { memcpy(&d[cnst], &d[text], 80); }},
        {"symbols past the end", [](auto& d) { put32(d, kSymtab + 12, 0x11); }},
        {"a huge symbol count", [](auto& d) { put32(d, kSymtab + 12, 0xFFFFFFFF); }},
        {"names past the end", [](auto& d) { put32(d, kSymtab + 16, 0x7F0); }},
        {"a symbol table command of another size", [](auto& d) { put32(d, kSymtab + 4, 16); }},
        {"two symbol tables", [](auto& d) { memcpy(&d[kStarts], &d[kSymtab], 16), put32(d, kStarts + 4, 16); }},
        {"function starts past the end", [](auto& d) { put32(d, kStarts + 12, 0x100); }},
        {"a signature at a huge offset", [](auto& d) { put32(d, kSignature + 8, 0xFFFFFFF0); }},
    };
    for (const auto& c : cases) {
        // A fresh image for each case, so that one change can't hide behind the last.
        std::vector<unsigned char> d = image();
        c.change(d);
        zmend_TMachOImage img;
        EXPECT_FALSE(zmend_macho_read(d.data(), d.size(), &img)) << c.name;
        std::vector<zmend_TX86CodeRange> ranges;
        // This takes the raw bytes, not the image read above, so it has to refuse them by itself.
        EXPECT_FALSE(zelta_private::x86_code_ranges(d.data(), d.size(), ranges)) << c.name;
    }
    // every length cut short: the signature reaches the end
    std::vector<unsigned char> d = image();
    // Length 0 is included, and the longest cut lacks just one byte, which already leaves the
    // signature past the end.
    for (size_t n = 0; n < d.size(); n++) {
        zmend_TMachOImage img;
        EXPECT_FALSE(zmend_macho_read(d.data(), n, &img)) << n;
    }
}

// A Mach-O symbol names its section by a one-byte number, hence a limit. Both sides of it are
// tried: the limit itself is taken, one more is refused.
TEST(MachOImage, TakesAtMostTheSectionsASymbolCanName) {
    // one segment of n empty sections, in a file just large enough
    auto withSections = [](uint32_t n) {
        // The file is the header and the commands and nothing else: two sections would make 32 +
        // 72 + 160 = 264 bytes.
        const size_t commands = 72 + 80 * (size_t)n;
        std::vector<unsigned char> d(32 + commands, 0);
        put32(d, 0, 0xFEEDFACF), put32(d, 4, zmend_kMachOCpuArm64), put32(d, 12, 6 /* a dynamic library */);
        put32(d, 16, 1), put32(d, 20, (uint32_t)commands);
        segment(d, 32, "__TEXT", kBase, 0x100000, 0, d.size(), n);
        // All sections share one address and offset, which is no overlap because they are empty.
        for (uint32_t i = 0; i < n; i++) section(d, 32 + 72 + 80 * i, "__TEXT", "__s", kBase, 0, 0, 0);
        return d;
    };
    zmend_TMachOImage img;
    std::vector<unsigned char> d = withSections(zmend_kMachOMaxSections);
    ASSERT_TRUE(zmend_macho_read(d.data(), d.size(), &img));
    EXPECT_EQ(img.sectionCount, (uint32_t)zmend_kMachOMaxSections);
    // Counts and sizes agree here too, so the number of sections is the only ground for refusal.
    d = withSections(zmend_kMachOMaxSections + 1);
    EXPECT_FALSE(zmend_macho_read(d.data(), d.size(), &img));
}

TEST(MachOImage, UniversalFilesGiveTheSliceOfTheirMachine) {
    std::vector<unsigned char> d = universal();
    // The call is told no capacity, so the array has room for as many ranges as an image may have
    // sections.
    zmend_TX86CodeRange ranges[zmend_kMachOMaxSections];
    size_t n;
    zmend_TMachOSlice slice;
    ASSERT_TRUE(zmend_macho_codeRanges(d.data(), d.size(), zmend_kMachOCpuArm64, ranges, &n, &slice));
    EXPECT_EQ(slice.offset, 0x2000u);
    ASSERT_EQ(n, 1u);
    // 0x2000 for the slice plus 0x400 for __text within its image.
    EXPECT_EQ(ranges[0].fileOffset, 0x2400u) << "offsets are of the whole file";
    ASSERT_TRUE(zmend_macho_codeRanges(d.data(), d.size(), zmend_kMachOCpuX86_64, ranges, &n, &slice));
    EXPECT_EQ(ranges[0].fileOffset, 0x1400u);
    EXPECT_FALSE(zmend_macho_codeRanges(d.data(), d.size(), 7 /* i386 */, ranges, &n, &slice));

    // the 64-bit table: the same slices
    std::vector<unsigned char> wide(0x2800, 0);
    putBE32(wide, 0, 0xCAFEBABF), putBE32(wide, 4, 2);
    for (int i = 0; i < 2; i++) {
        // Entries are 32 bytes here, with 64-bit offset and size. Being big-endian, their low
        // halves come last, at e + 12 and e + 20, and the high halves stay zero.
        const size_t e = 8 + 32 * i;
        memcpy(&wide[e], &d[8 + 20 * i], 8);
        putBE32(wide, e + 12, 0x1000 * (i + 1)), putBE32(wide, e + 20, 0x800);
    }
    // Copies both slices at once: 0x1800 bytes from 0x1000 reach the end of the second at 0x2800.
    memcpy(&wide[0x1000], &d[0x1000], 0x1800);
    ASSERT_TRUE(zmend_macho_codeRanges(wide.data(), wide.size(), zmend_kMachOCpuArm64, ranges, &n, &slice));
    EXPECT_EQ(ranges[0].fileOffset, 0x2400u);

    // The first entry's offset and size are at 8 + 8 and 8 + 12, the second's at 28 + 8 and 28 +
    // 12. Sixteen entries need 8 + 16 * 20 = 328 bytes, more than the 200 left; a first slice of
    // 0x1001 bytes reaches one byte into the second. Java class files begin with the same magic
    // and hold their version where the count is, so too high a count is refused.
    const struct {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> change;
    } cases[] = {
        {"no slices", [](auto& d) { putBE32(d, 4, 0); }},
        {"more slices than taken (a class file's version)", [](auto& d) { putBE32(d, 4, 52); }},
        {"a slice table past the end", [](auto& d) { putBE32(d, 4, 16), d.resize(200); }},
        {"a slice inside the table", [](auto& d) { putBE32(d, 8 + 8, 16); }},
        {"a slice past the end", [](auto& d) { putBE32(d, 28 + 12, 0x1000); }},
        {"a slice at a huge offset", [](auto& d) { putBE32(d, 28 + 8, 0xFFFFF000); }},
        {"slices that overlap", [](auto& d) { putBE32(d, 8 + 12, 0x1001); }},
        {"an empty slice", [](auto& d) { putBE32(d, 8 + 12, 0); }},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> b = universal();
        c.change(b);
        zmend_TMachOSlice slices[zmend_kMachOMaxSlices];
        uint32_t count;
        EXPECT_FALSE(zmend_macho_readFat(b.data(), b.size(), slices, &count)) << c.name;
        // One bad entry spoils the whole file: with the x86-64 slice empty, the arm64 one asked
        // for is intact and still not given.
        EXPECT_FALSE(zmend_macho_codeRanges(b.data(), b.size(), zmend_kMachOCpuArm64, ranges, &n, &slice)) << c.name;
    }
    // a slice whose image does not hold together is no image
    d[0x2000 + 16] = 0;
    // Clears the arm64 image's count of load commands. The table is untouched, so the refusal
    // comes from reading the slice.
    d[0x2000 + 17] = d[0x2000 + 18] = d[0x2000 + 19] = 0;
    EXPECT_FALSE(zmend_macho_codeRanges(d.data(), d.size(), zmend_kMachOCpuArm64, ranges, &n, &slice));
    // cut anywhere
    d = universal();
    // Steps of 7 keep the loop short. The last cut, 10234 of 10240 bytes, still takes the end off
    // the second slice.
    for (size_t cut = 0; cut < d.size(); cut += 7) {
        zmend_TMachOSlice slices[zmend_kMachOMaxSlices];
        uint32_t count;
        EXPECT_FALSE(zmend_macho_readFat(d.data(), cut, slices, &count)) << cut;
    }
}

namespace {

void putBE(std::vector<unsigned char>& d, size_t at, uint32_t v) { putBE32(d, at, v); }

// The image with a signature: one code directory of one page's SHA-256 hash.
const size_t kSig = 0x770, kDirectory = kSig + 20;
// The sizes nest: a 12-byte header and one 8-byte index entry put the directory at 20; its hashes
// begin at 40 and one takes 32 bytes, so it is 72 long and the whole 92, within the signature's
// 0x90. The hash itself stays zero, as the tests only ask where it is.
std::vector<unsigned char> signedImage() {
    std::vector<unsigned char> d = image(zmend_kMachOCpuArm64);
    putBE(d, kSig, 0xFADE0CC0), putBE(d, kSig + 4, 92), putBE(d, kSig + 8, 1);
    putBE(d, kSig + 12, 0), putBE(d, kSig + 16, 20);
    putBE(d, kDirectory, 0xFADE0C02), putBE(d, kDirectory + 4, 72), putBE(d, kDirectory + 8, 0x20400);
    putBE(d, kDirectory + 16, 40), putBE(d, kDirectory + 28, 1), putBE(d, kDirectory + 32, kSig);
    d[kDirectory + 36] = 32, d[kDirectory + 37] = 2, d[kDirectory + 39] = 12;
    return d;
}

}  // namespace

TEST(MachOImage, FindsThePageHashesOfOneSha256CodeDirectory) {
    std::vector<unsigned char> d = signedImage();
    zmend_TMachOImage img;
    ASSERT_TRUE(zmend_macho_read(d.data(), d.size(), &img));
    zmend_TPageHashes where;
    ASSERT_TRUE(zmend_macho_pageHashes(d.data(), d.size(), &img, &where));
    // An offset in the file, not in the signature: 0x770 + 20 + 40 = 0x7AC.
    EXPECT_EQ(where.slotsOffset, kDirectory + 40);
    // The hashed bytes stop where the signature starts, since it can't hold a hash of itself.
    // These 0x770 bytes fit in one page of 1 << 12, hence the single hash.
    EXPECT_EQ(where.codeLimit, kSig);
    EXPECT_EQ(where.pageShift, 12u);
    // Hashes starting at 48 would end at 80, past the directory's 72 bytes. Pages of 2 KiB still
    // need just one hash for 0x770 bytes, so that case fails for the page size alone.
    const struct {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> change;
    } cases[] = {
        {"no signature blob", [](auto& d) { putBE(d, kSig, 0xFADE0CC1); }},
        {"more blobs than the signature holds", [](auto& d) { putBE(d, kSig + 8, 0x10000000); }},
        {"two code directories", [](auto& d) { putBE(d, kSig + 8, 2), putBE(d, kSig + 20, 0x1000), putBE(d, kSig + 24, 20); }},
        {"a code directory past the signature", [](auto& d) { putBE(d, kSig + 16, 0x80); }},
        {"no code directory there", [](auto& d) { putBE(d, kDirectory, 0xFADE0C01); }},
        {"a code directory longer than the signature", [](auto& d) { putBE(d, kDirectory + 4, 200); }},
        {"SHA-1 hashes", [](auto& d) { d[kDirectory + 36] = 20, d[kDirectory + 37] = 1; }},
        {"another page count", [](auto& d) { putBE(d, kDirectory + 28, 2); }},
        {"hashes past the code directory", [](auto& d) { putBE(d, kDirectory + 16, 48); }},
        {"pages past the signature", [](auto& d) { putBE(d, kDirectory + 32, kSig + 8); }},
        {"pages of 2 KiB", [](auto& d) { d[kDirectory + 39] = 11, putBE(d, kDirectory + 28, 1); }},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> b = signedImage();
        c.change(b);
        // The image must still be read after each change, as reading it checks where the signature
        // lies and not what is in it. That pins the failure below on the search for the hashes.
        ASSERT_TRUE(zmend_macho_read(b.data(), b.size(), &img)) << c.name;
        EXPECT_FALSE(zmend_macho_pageHashes(b.data(), b.size(), &img, &where)) << c.name;
    }
}
