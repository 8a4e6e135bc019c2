// Page hashes: SHA-256 as the standard's examples give it, fed in any
// pieces; the fill stream writes the file with each slot holding its page's
// hash, whatever pieces it is written in; slots that do not lie inside the
// file after the pages they hash are refused.
#include "exe/code_signature.h"

#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

// Writes the high half of each byte first and uses lower-case digits, so the result compares
// directly with digests written as text: byte 0xba becomes "ba".
std::string hex(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) s += digits[p[i] >> 4], s += digits[p[i] & 15];
    return s;
}

// Hashes the text through repeated updates of at most piece bytes; std::min shortens the last one.
// An empty text makes no update call at all, so final runs straight after init. piece must not be
// 0, or the loop would never advance.
std::string sha256(const std::string& text, size_t piece) {
    zmend_TSha256 sha;
    zmend_sha256_init(&sha);
    for (size_t at = 0; at < text.size(); at += piece)
        zmend_sha256_update(&sha, (const unsigned char*)text.data() + at, std::min(piece, text.size() - at));
    unsigned char out[32];
    zmend_sha256_final(&sha, out);
    return hex(out, 32);
}

}  // namespace

TEST(CodeSignature, Sha256OfTheStandardsExamplesInAnyPieces) {
    const struct {
        std::string text, digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // the processor's instructions where it has them, and the portable rounds
    for (int portable : {0, 1}) {
        // This switch is a global that outlives the test, which is why it is put back to 0 after
        // the loop.
        zmend_sha256_portableOnly = portable;
        // SHA-256 works on 64-byte blocks and closes with a 0x80 byte and an 8-byte length. 55
        // bytes still leave room for both in one block and 56 do not, while 63, 64 and 65 step
        // across the block border.
        for (const auto& c : cases)
            for (size_t piece : {1, 55, 56, 63, 64, 65, 4096})
                EXPECT_EQ(sha256(c.text, piece), c.digest)
                    << c.text.size() << " bytes in pieces of " << piece << (portable ? ", portable" : "");
    }
    zmend_sha256_portableOnly = 0;
}

TEST(CodeSignature, FillPutsEachPagesHashInItsSlot) {
    // 3 pages and a half of 4 KiB, then the slots, then a tail
    zmend_TPageHashes where = {0x3900, 0x3800, 12};
    // The fields are the slots' offset, the code limit and the page size as a power of two. 0x3800
    // bytes in pages of 1 << 12 are 3.5 pages, and the half page needs a slot too.
    ASSERT_EQ(zmend_pageHashes_count(&where), 4u);
    ASSERT_TRUE(zmend_pageHashes_areValid(&where, 0x3900 + 4 * 32 + 10));
    std::vector<unsigned char> file(0x3900 + 4 * 32 + 10);
    // Without the i >> 9 term every 4 KiB page would hold the same bytes, since 131 * 4096 is a
    // multiple of 256. The term adds 8 per page, so a hash in the wrong slot shows up.
    for (size_t i = 0; i < file.size(); i++) file[i] = (unsigned char)(i * 131 + (i >> 9));
    std::vector<unsigned char> expected(file);
    // The hashes go into the copy while the pages are read from file, so expected is the whole
    // file with its slots filled.
    zmend_pageHashes_compute(&where, file.data(), expected.data() + where.slotsOffset);
    EXPECT_EQ(sha256(std::string(file.begin() + 0x3000, file.begin() + 0x3800), 64),
              hex(expected.data() + where.slotsOffset + 3 * 32, 32))
        << "the last page is cut at the code limit";
    // With zeroed slots in the input, the hashes in the output can only come from the fill stream.
    memset(file.data() + where.slotsOffset, 0, 4 * 32);
    // Pieces of 7 and 5000 bytes straddle page borders, 4096 matches them, and the last size sends
    // pages, slots and tail in one write.
    for (size_t piece : {(size_t)1, (size_t)7, (size_t)4096, (size_t)5000, file.size()}) {
        ztest::AppendSink sink;
        std::vector<unsigned char> hashes(4 * 32);
        zmend_TPageHashFill fill;
        zmend_pageHashFill_init(&fill, &sink.stream, &where, hashes.data());
        for (size_t at = 0; at < file.size(); at += piece)
            ASSERT_TRUE(fill.stream.write(&fill.stream, at, file.data() + at,
                                          file.data() + std::min(file.size(), at + piece)));
        EXPECT_EQ(sink.data, expected) << "pieces of " << piece;
        // out of order: refused
        EXPECT_FALSE(fill.stream.write(&fill.stream, 0, file.data(), file.data() + 1));
    }
}

TEST(CodeSignature, RefusesSlotsThatDoNotLieAfterTheirPages) {
    const struct {
        const char* name;
        zmend_TPageHashes where;
        uint64_t fileSize;
    } cases[] = {
        {"pages smaller than 4 KiB", {0x2000, 0x2000, 11}, 0x3000},
        {"pages larger than 64 KiB", {0x40000, 0x20000, 17}, 0x50000},
        {"no code", {0x2000, 0, 12}, 0x3000},
        {"slots before the code limit", {0x1000, 0x2000, 12}, 0x3000},
        {"slots past the end", {0x2000, 0x2000, 12}, 0x2000 + 63},
        {"slots at a huge offset", {~0ull - 16, 0x2000, 12}, 0x3000},
        {"a huge code limit", {~0ull - 16, ~0ull - 32, 12}, ~0ull},
    };
    // Two pages need 64 bytes of slots, so 63 is one short. The huge values guard against wrapped
    // sums: ~0 - 16 plus 64 wraps to 47, which would seem to lie inside the file.
    for (const auto& c : cases) EXPECT_FALSE(zmend_pageHashes_areValid(&c.where, c.fileSize)) << c.name;
    // The tightest layout that is accepted: the slots start exactly at the code limit and end
    // exactly at the end of the file.
    const zmend_TPageHashes exact = {0x2000, 0x2000, 12};
    EXPECT_TRUE(zmend_pageHashes_areValid(&exact, 0x2000 + 64));
}
