// PE headers: a well-formed image gives its code sections and relocations;
// headers that point outside the file or do not hold together make it no
// image at all, never a read past the end.
#include "exe/pe_image.h"

#include <gtest/gtest.h>

#include <functional>
#include <string.h>
#include <vector>

#include "diff/x86_forms.h"

namespace {

// Stores the low byte first, as PE fields are: 0x8664 becomes 64 86. The vector is not grown, so
// both bytes must already exist.
void put16(std::vector<unsigned char>& d, size_t at, uint16_t v) {
    d[at] = (unsigned char)v, d[at + 1] = (unsigned char)(v >> 8);
}
// Byte i takes bits 8 * i and up, so 0x3000 is stored as 00 30 00 00.
void put32(std::vector<unsigned char>& d, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) d[at + i] = (unsigned char)(v >> (8 * i));
}

// Offsets of the made-up image's headers.
const size_t kPE = 0x80, kOpt = kPE + 24, kOptSize = 240, kTable = kOpt + kOptSize;
// Needs more than 32 bits, so a reader that cut the base to 32 bits would fail the comparisons
// below.
const uint64_t kImageBase = 0x140000000;

// Three sections: code, data, relocations whose one block names two
// pointers of the data section (and one padding entry).
std::vector<unsigned char> image() {
    // Headers fill the first 0x200 bytes (0x188 + 3 * 40). The sections' bytes lie at 0x400, 0x600
    // and 0x800, 0x200 each, and end exactly at 0xA00.
    std::vector<unsigned char> d(0xA00, 0);
    d[0] = 'M', d[1] = 'Z';
    put32(d, 0x3C, kPE);
    memcpy(&d[kPE], "PE\0\0", 4);
    put16(d, kPE + 4, 0x8664);
    put16(d, kPE + 6, 3);
    put16(d, kPE + 20, kOptSize);
    // 0x20B marks PE32+, where the image base is an 8-byte field at offset 24 and the data
    // directories begin at 112, 8 bytes apiece. Base relocations are directory 5.
    put16(d, kOpt, 0x20B);
    for (int i = 0; i < 8; i++) d[kOpt + 24 + i] = (unsigned char)(kImageBase >> (8 * i));
    put32(d, kOpt + 108, 16);
    put32(d, kOpt + 112 + 5 * 8, 0x3000);  // base relocations: RVA, size
    put32(d, kOpt + 112 + 5 * 8 + 4, 14);
    // The code section is mapped for 0x180 bytes but has 0x200 in the file, so a test can tell
    // which of the two sizes a reader uses.
    struct {
        const char* name;
        uint32_t va, vsize, raw, rawSize, flags;
    } sections[] = {{".text", 0x1000, 0x180, 0x400, 0x200, 0x60000020},
                    {".data", 0x2000, 0x200, 0x600, 0x200, 0xC0000040},
                    {".reloc", 0x3000, 0x20, 0x800, 0x200, 0x42000040}};
    for (size_t i = 0; i < 3; i++) {
        size_t h = kTable + 40 * i;
        memcpy(&d[h], sections[i].name, strlen(sections[i].name));
        put32(d, h + 8, sections[i].vsize), put32(d, h + 12, sections[i].va);
        put32(d, h + 16, sections[i].rawSize), put32(d, h + 20, sections[i].raw);
        put32(d, h + 36, sections[i].flags);
    }
    // One block for the page at 0x2000. Its 14 bytes are an 8-byte header and three 2-byte
    // entries.
    put32(d, 0x800, 0x2000), put32(d, 0x804, 14);
    // The top four bits of an entry are its type, the rest the offset in the page. 0xA010 is a
    // 64-bit pointer at 0x2010, which is file offset 0x600 + 0x10 = 0x610. 0xA1F8 gives 0x7F8,
    // whose 8 bytes end exactly where the section does. Type 0 is padding.
    put16(d, 0x808, 0xA010), put16(d, 0x80A, 0xA1F8), put16(d, 0x80C, 0x0000);
    return d;
}

// Collects what the visitor reports. The callback is a plain function pointer, so the lambda
// captures nothing and gets the vector through the context argument. The visitor's own result goes
// to *ok, which must not be null.
std::vector<uint64_t> pointers(const std::vector<unsigned char>& d, const zmend_TPEImage& img, bool* ok) {
    std::vector<uint64_t> at;
    *ok = zmend_pe_visitPointers(
        d.data(), d.size(), &img,
        [](void* c, uint64_t p) { static_cast<std::vector<uint64_t>*>(c)->push_back(p); }, &at);
    return at;
}

}  // namespace

TEST(PEImage, ReadsSectionsCodeRangesAndPointers) {
    std::vector<unsigned char> d = image();
    zmend_TPEImage img;
    ASSERT_TRUE(zmend_pe_read(d.data(), d.size(), &img));
    EXPECT_EQ(img.imageBase, kImageBase);
    EXPECT_EQ(img.sectionCount, 3u);
    EXPECT_EQ(img.relocOffset, 0x800u);
    bool ok;
    EXPECT_EQ(pointers(d, img, &ok), (std::vector<uint64_t>{0x610, 0x7F8}));
    EXPECT_TRUE(ok);
    // the code section as far as it is mapped, at the address it runs at
    std::vector<zmend_TX86CodeRange> ranges;
    ASSERT_TRUE(zelta_private::x86_code_ranges(d.data(), d.size(), ranges));
    // Of the three sections, just the first has the execute flag (0x20000000).
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].fileOffset, 0x400u);
    EXPECT_EQ(ranges[0].size, 0x180u);
    EXPECT_EQ(ranges[0].address, kImageBase + 0x1000);
}

TEST(PEImage, RefusesHeadersThatDoNotHoldTogether) {
    const size_t text = kTable, data = kTable + 40;
    // Some of the numbers: 80 sections would need 0x188 + 80 * 40 = 3592 bytes of a 2560-byte
    // file, and a data section moved to 0x500 starts inside the code's 0x400 to 0x600.
    const struct {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> change;
    } cases[] = {
        {"no MZ", [](auto& d) { d[1] = 'X'; }},
        {"e_lfanew past the end", [](auto& d) { put32(d, 0x3C, 0xFFFFFFF0); }},
        {"e_lfanew near the end", [](auto& d) { put32(d, 0x3C, (uint32_t)d.size() - 10); }},
        {"no PE signature", [](auto& d) { d[kPE + 2] = 1; }},
        {"another machine", [](auto& d) { put16(d, kPE + 4, 0x14C); }},
        {"PE32, not PE32+", [](auto& d) { put16(d, kOpt, 0x10B); }},
        {"no sections", [](auto& d) { put16(d, kPE + 6, 0); }},
        {"more sections than the format allows", [](auto& d) { put16(d, kPE + 6, 97); }},
        {"a section table past the end", [](auto& d) { put16(d, kPE + 6, 80); }},
        {"an optional header too short", [](auto& d) { put16(d, kPE + 20, 100); }},
        {"an optional header past the end", [](auto& d) { put16(d, kPE + 20, 0xFFFF); }},
        {"section bytes past the end", [=](auto& d) { put32(d, text + 16, 0x10000); }},
        {"section bytes at a huge offset", [=](auto& d) { put32(d, text + 20, 0xFFFFFF00); }},
        {"sections that overlap", [=](auto& d) { put32(d, data + 20, 0x500); }},
        {"relocations outside every section", [](auto& d) { put32(d, kOpt + 112 + 40, 0x9000); }},
        {"relocations longer than their section", [](auto& d) { put32(d, kOpt + 112 + 44, 0x300); }},
    };
    for (const auto& c : cases) {
        // A fresh image for each case leaves one broken field as the sole reason for the refusal.
        std::vector<unsigned char> d = image();
        c.change(d);
        zmend_TPEImage img;
        EXPECT_FALSE(zmend_pe_read(d.data(), d.size(), &img)) << c.name;
        std::vector<zmend_TX86CodeRange> ranges;
        EXPECT_FALSE(zelta_private::x86_code_ranges(d.data(), d.size(), ranges)) << c.name;
    }
    // every length cut short
    std::vector<unsigned char> d = image();
    // The bound is 0x200, the end of the section table: a prefix that cuts into the headers is
    // refused.
    for (size_t n = 0; n < kTable + 3 * 40; n++) {
        zmend_TPEImage img;
        EXPECT_FALSE(zmend_pe_read(d.data(), n, &img)) << n;
    }
}

TEST(PEImage, RefusesRelocationBlocksThatDoNotHoldTogether) {
    // The arithmetic behind the rows: a size of 16 exceeds the 14 bytes of the table; 0xA1FC puts
    // a pointer at 0x21FC, whose 8 bytes run to 0x2204, past the section's end at 0x2200; a table
    // of 18 bytes leaves 4 after the block, too few for another header.
    const struct {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> change;
    } cases[] = {
        {"a block shorter than its header", [](auto& d) { put32(d, 0x804, 4); }},
        {"a block longer than the table", [](auto& d) { put32(d, 0x804, 16); }},
        {"a block of odd size", [](auto& d) { put32(d, 0x804, 13); }},
        {"a 32-bit relocation", [](auto& d) { put16(d, 0x808, 0x3010); }},
        {"a pointer outside the sections", [](auto& d) { put32(d, 0x800, 0x7000); }},
        {"a pointer cut by its section's end", [](auto& d) { put16(d, 0x80A, 0xA1FC); }},
        {"bytes after the last block", [](auto& d) { put32(d, kOpt + 112 + 44, 18); }},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> d = image();
        c.change(d);
        zmend_TPEImage img;
        // The headers still have to pass, so the failure belongs to the walk over the blocks.
        ASSERT_TRUE(zmend_pe_read(d.data(), d.size(), &img)) << c.name;
        bool ok;
        pointers(d, img, &ok);
        EXPECT_FALSE(ok) << c.name;
    }
}
