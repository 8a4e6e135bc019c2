// diff()'s driver: round trips through patch()'s driver, the header of a raw
// body without compressor name, and the driver's own failures.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "drivers/drivers.h"
#include "drivers/single_diff_header.h"
#include "drivers/zelta.h"
#include "patch/patch.h"
#include "support/support.h"

using ztest::Bytes;
using ztest::messageOf;

namespace {

// Parses the header at position 0 through a stream over the diff. A header that cannot be read is
// recorded as a failure of the calling test.
zmend_singleCompressedDiffInfo headerOf(const Bytes& diff) {
    zmend_singleCompressedDiffInfo info;
    zmend_TStreamInput in = ztest::inputOf(diff);
    EXPECT_TRUE(getSingleCompressedDiffInfo(&info, &in, 0));
    return info;
}

}  // namespace

TEST(ZeltaDriver, RoundTripsThroughPatch) {
    const Bytes text = ztest::textBytes(300000, 1);
    Bytes moved = text;
    // Swaps two neighbouring blocks: the 150000 bytes from 100000 on move to 1000, and the 99000
    // that stood there follow them. The first 1000 and the last 50000 bytes keep their place.
    std::rotate(moved.begin() + 1000, moved.begin() + 100000, moved.begin() + 250000);
    Bytes zeros(500000, 0), ffs(200000, 0xFF);
    Bytes zerosEdited = ztest::mutate(zeros, 2, 10), ffsEdited = ztest::mutate(ffs, 3, 10);
    struct TCase {
        const char* name;
        Bytes oldData, newData;
    };
    const TCase cases[] = {
        {"both empty", {}, {}},
        {"empty old", {}, text},
        {"empty new", text, {}},
        {"equal", text, text},
        {"small edits", text, ztest::mutate(text, 4, 40)},
        {"moved blocks", text, moved},
        {"random", ztest::randomBytes(100000, 5), ztest::randomBytes(90000, 6)},
        {"long runs of zeros", zeros, zerosEdited},
        {"long runs of 0xFF", ffs, ffsEdited},
    };
    for (const TCase& tc : cases) {
        // 1 and 2 are the only thread counts the driver accepts; the failure test below tries the
        // values on either side.
        for (uint64_t threads : {1, 2}) {
            SCOPED_TRACE(std::string(tc.name) + ", threads " + std::to_string(threads));
            Bytes diff, back;
            zelta(tc.oldData.data(), tc.oldData.size(), tc.newData.data(), tc.newData.size(), diff, {threads});
            // The patch is given only the old data and the diff, so the size of the new data has
            // to come from the diff.
            zmend(tc.oldData.data(), tc.oldData.size(), diff.data(), diff.size(), back);
            EXPECT_TRUE(back == tc.newData);
            const zmend_singleCompressedDiffInfo info = headerOf(diff);
            // a stored raw body names no compressor; a compressed one names lzma2
            EXPECT_STREQ(info.compressType, info.compressedSize == 0 ? "" : "lzma2");
        }
    }
}

// Pieces of old of 6 to 9 bytes from random places with a fresh byte after
// each: new data that matches the old only in pieces too short to pay for a
// cover.
Bytes piecesOf(const Bytes& old, uint64_t seed, size_t pieces) {
    ztest::Rng rng(seed);
    Bytes out;
    for (size_t i = 0; i < pieces; ++i) {
        // old must be longer than the longest piece, 9 bytes, because the subtraction in the next
        // line is unsigned and would wrap around for shorter data.
        const size_t length = 6 + rng.below(4);
        const size_t from = rng.below((uint32_t)(old.size() - length));
        out.insert(out.end(), old.begin() + from, old.begin() + from + length);
        // Separates neighbouring pieces, which come from unrelated places, so that they do not run
        // together into a longer match.
        out.push_back((unsigned char)rng.next());
    }
    return out;
}

// With the dictionary option the driver returns the smaller of the plain
// diff and the diff compressed with the old data as dictionary, which
// patch() applies; where the dictionary cannot pay the plain diff's bytes.
TEST(ZeltaDriver, DictionaryOptionGivesTheSmallerDiff) {
    const Bytes text = ztest::textBytes(400000, 11);
    const Bytes random = ztest::randomBytes(400000, 16);
    // Random bytes barely compress by themselves, so the old data is the only source of savings.
    // The 8000 pieces average 7.5 bytes plus one fresh byte, about 68000 bytes in all.
    Bytes recombined = piecesOf(random, 12, 8000);
    // Puts a verbatim block of 100000 bytes in front, so the diff has one long match to cover
    // besides the short pieces.
    recombined.insert(recombined.begin(), random.begin(), random.begin() + 100000);
    struct TCase {
        const char* name;
        Bytes oldData, newData;
        const char* type;  // the compressor the result names; null: the plain diff's bytes
    };
    const TCase cases[] = {
        {"new data made of short pieces of the old", random, recombined, "lzma2dict"},
        {"small edits", text, ztest::mutate(text, 13, 40), nullptr},
        {"empty old", {}, text, nullptr},
        {"empty new", text, {}, nullptr},
        {"unrelated random data", ztest::randomBytes(100000, 14), ztest::randomBytes(90000, 15), nullptr},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        Bytes plain, best, back;
        TDiffOptions dictionary;
        dictionary.dictionary = true;
        zelta(tc.oldData.data(), tc.oldData.size(), tc.newData.data(), tc.newData.size(), plain);
        zelta(tc.oldData.data(), tc.oldData.size(), tc.newData.data(), tc.newData.size(), best, dictionary);
        // Where the dictionary is expected to win, the result has to be strictly smaller.
        // Elsewhere it has to equal the plain diff byte for byte, so the option changes nothing
        // when it does not pay.
        if (tc.type) {
            EXPECT_STREQ(headerOf(best).compressType, tc.type);
            EXPECT_LT(best.size(), plain.size());
        } else {
            EXPECT_TRUE(best == plain);
        }
        // No option is passed here: the patch has to learn from the diff itself that the old data
        // serves as dictionary.
        zmend(tc.oldData.data(), tc.oldData.size(), best.data(), best.size(), back);
        EXPECT_TRUE(back == tc.newData);
    }
}

TEST(ZeltaDriver, HeaderNamesTheCompressorOnlyForACompressedBody) {
    const Bytes random = ztest::randomBytes(20000, 7);
    Bytes diff;
    // A null pointer with size 0 is a valid old side; with random new data and nothing to match,
    // the body ends up stored raw.
    zelta(nullptr, 0, random.data(), random.size(), diff);
    // The 11 bytes are the 10 characters up to the ampersand and the zero that ends an empty
    // compressor name. With lzma2 named below it is 10 + 5 + 1 = 16.
    EXPECT_EQ(0, memcmp(diff.data(), "ZELTASF20&\0", 11));
    EXPECT_EQ(headerOf(diff).compressedSize, 0u);

    const Bytes text = ztest::textBytes(20000, 8);
    zelta(nullptr, 0, text.data(), text.size(), diff);
    EXPECT_EQ(0, memcmp(diff.data(), "ZELTASF20&lzma2\0", 16));
    EXPECT_NE(headerOf(diff).compressedSize, 0u);
}

TEST(ZeltaDriver, Failures) {
    const Bytes oldData = ztest::textBytes(50000, 9);
    const Bytes newData = ztest::mutate(oldData, 10, 20);
    Bytes diff;
    for (uint64_t threads : {0, 3}) {
        EXPECT_EQ(messageOf([&] { zelta(oldData.data(), oldData.size(), newData.data(), newData.size(), diff,
                                        {threads}); }),
                  "compressionThreads must be 1 or 2.");
    }
    // One good diff from which the cases below make their own copies, so it stays unchanged for
    // the comparison at the end.
    zelta(oldData.data(), oldData.size(), newData.data(), newData.size(), diff);

    // The proof runs on whatever diff it is given: a broken one is never accepted.
    Bytes broken = diff;
    // Flips a single bit in the middle of the diff, well behind the header, so the header still
    // parses and the proof has to find the damage.
    broken[broken.size() / 2] ^= 0x01;
    // The failed check reports on stderr. Capturing it keeps the test log quiet and lets the test
    // assert that something was reported.
    testing::internal::CaptureStderr();
    EXPECT_EQ(messageOf([&] {
                  zelta_finish_diff(oldData.data(), oldData.size(), newData.data(), newData.size(), broken);
              }),
              "check_single_compressed_diff() failed, diff code error!");
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    Bytes otherNew = newData;
    // Here the diff is intact but the new data differs in one byte, so the proof must compare the
    // result with the data it is given and not just see that the diff applies.
    otherNew[100] ^= 1;
    Bytes good = diff;
    testing::internal::CaptureStderr();
    EXPECT_EQ(messageOf([&] {
                  zelta_finish_diff(oldData.data(), oldData.size(), otherNew.data(), otherNew.size(), good);
              }),
              "check_single_compressed_diff() failed, diff code error!");
    // The text is dropped, but the call is needed to end the capture, since googletest allows only
    // one on stderr at a time.
    testing::internal::GetCapturedStderr();
    // Without its first byte the magic no longer matches, so the header is refused before the
    // proof starts, which gives a different message.
    Bytes garbage(diff.begin() + 1, diff.end());
    EXPECT_EQ(messageOf([&] {
                  zelta_finish_diff(oldData.data(), oldData.size(), newData.data(), newData.size(), garbage);
              }),
              "getSingleCompressedDiffInfo_mem() failed, invalid diff data!");
    Bytes same = diff;
    zelta_finish_diff(oldData.data(), oldData.size(), newData.data(), newData.size(), same);
    EXPECT_TRUE(same == diff) << "a finished diff is left as it is";
}

TEST(SingleDiffHeader, Layout) {
    zmend_singleCompressedDiffInfo info;
    // The cases set only the compressor name and the compressed size, so the other members have to
    // start from zero.
    memset(&info, 0, sizeof(info));
    const unsigned char good[] = "ZELTASF20&lzma2";
    const unsigned char bad[] = "ZELTASF21&lzma2";
    struct TCase {
        const char* name;
        const char* type;
        uint64_t compressedSize;
        // The least size that fits a header naming lzma2 is 16: 10 characters of magic, 5 of the
        // name and its closing zero. Hence 16 passes and 15 is an error.
        uint64_t diffSize;
        const unsigned char* head;
        bool rewrite;
        const char* error;
    };
    const TCase cases[] = {
        {"compressed body", "lzma2", 10, 100, good, false, nullptr},
        {"no compressor named", "", 0, 100, good, false, nullptr},
        {"raw body under a name", "lzma2", 0, 100, good, true, nullptr},
        {"as short as the name allows", "lzma2", 0, 16, good, true, nullptr},
        {"shorter than the name says", "lzma2", 0, 15, good, false, "single diff header layout error."},
        {"another magic", "lzma2", 0, 100, bad, false, "single diff header layout error."},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        strcpy(info.compressType, tc.type);
        info.compressedSize = tc.compressedSize;
        // Starts with nonzero values, so the zeros expected when no rewrite is needed must come
        // from the function.
        TSingleDiffHeaderLayout layout = {true, 1, 1, 1};
        EXPECT_EQ(messageOf([&] { layout = single_diff_header_layout(info, tc.diffSize, tc.head); }),
                  tc.error ? tc.error : "");
        // After an error the layout was never assigned and still holds the starting values, so
        // there is nothing to check in it.
        if (tc.error) continue;
        EXPECT_EQ(layout.isNeedRewrite, tc.rewrite);
        if (tc.rewrite) {
            // Position 15 is the zero that ends the name and 10 is the byte after the ampersand.
            // Moving everything from 15 down to 10 drops the five letters and leaves an empty name
            // that is still terminated.
            EXPECT_EQ(layout.srcPos, 15u);
            EXPECT_EQ(layout.dstPos, 10u);
            EXPECT_EQ(layout.newDiffSize, tc.diffSize - 5);
        } else {
            // The three values are unsigned, so a sum of zero stands for all three being zero.
            EXPECT_EQ(layout.srcPos + layout.dstPos + layout.newDiffSize, 0u);
        }
    }
    Bytes diff = {'Z', 'E', 'L', 'T', 'A', 'S', 'F', '2', '0', '&', 'l', 'z', 'm', 'a', '2', 0, 7, 8};
    strcpy(info.compressType, "lzma2");
    info.compressedSize = 0;
    // The layout is computed from the diff before the rewrite changes it. The last 3 bytes, 0, 7
    // and 8, move from 15 to 10, and the size falls from 18 to 13.
    single_diff_header_rewrite(diff, single_diff_header_layout(info, diff.size(), diff.data()));
    EXPECT_EQ(diff, (Bytes{'Z', 'E', 'L', 'T', 'A', 'S', 'F', '2', '0', '&', 0, 7, 8}));
}
