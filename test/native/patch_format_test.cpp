// The single compressed diff header and the cover coding.
#include <gtest/gtest.h>

#include "patch/patch.h"
#include "support/single_diff_builder.h"
#include "support/support.h"

using namespace ztest;

namespace {

// The values stay within the limits checked below, so a case that edits one field is decided by
// that field.
SingleDiffHeader sampleHeader() {
    SingleDiffHeader h;
    h.newDataSize = 1000;
    h.oldDataSize = 900;
    h.coverCount = 3;
    h.stepMemSize = 40;
    h.uncompressedSize = 120;
    h.compressedSize = 0;
    return h;
}

bool readHeader(const Bytes& bytes, zmend_singleCompressedDiffInfo& info, uint64_t pos = 0) {
    zmend_TStreamInput in = inputOf(bytes);
    return getSingleCompressedDiffInfo(&info, &in, pos);
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

}  // namespace

TEST(SingleDiffHeader, ReadsEveryField) {
    SingleDiffHeader h = sampleHeader();
    h.compressType = "lzma2";
    h.compressedSize = 77;
    const Bytes bytes = headerBytes(h);
    zmend_singleCompressedDiffInfo info;
    ASSERT_TRUE(readHeader(bytes, info));
    EXPECT_EQ(info.newDataSize, 1000u);
    EXPECT_EQ(info.oldDataSize, 900u);
    EXPECT_EQ(info.coverCount, 3u);
    EXPECT_EQ(info.stepMemSize, 40u);
    EXPECT_EQ(info.uncompressedSize, 120u);
    EXPECT_EQ(info.compressedSize, 77u);
    EXPECT_STREQ(info.compressType, "lzma2");
    EXPECT_EQ(info.diffDataPos, bytes.size());
}

TEST(SingleDiffHeader, StartsAtTheGivenPositionAndIgnoresTrailingBytes) {
    const Bytes header = headerBytes(sampleHeader());
    Bytes bytes = randomBytes(37, 1);
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.resize(bytes.size() + 9000, 0xEE);
    zmend_singleCompressedDiffInfo info;
    ASSERT_TRUE(readHeader(bytes, info, 37));
    // diffDataPos counts from the start of the header and not of the stream, so the 37 bytes in
    // front are not in it.
    EXPECT_EQ(info.diffDataPos, header.size());
    EXPECT_FALSE(readHeader(bytes, info, bytes.size()));
}

TEST(SingleDiffHeader, PaddedCompressedSize) {
    SingleDiffHeader h = sampleHeader();
    h.compressedSize = 5;
    h.compressedSizeWidth = 3;
    const Bytes bytes = headerBytes(h);
    // Integers are coded in groups of 7 bits, highest first, with the top bit set on each byte but
    // the last. 80 80 05 is therefore 0, 0, 5, and the reader has to accept the leading zero
    // groups.
    ASSERT_EQ(Bytes(bytes.end() - 3, bytes.end()), (Bytes{0x80, 0x80, 0x05}));
    zmend_singleCompressedDiffInfo info;
    ASSERT_TRUE(readHeader(bytes, info));
    EXPECT_EQ(info.compressedSize, 5u);
    EXPECT_EQ(info.diffDataPos, bytes.size());
}

TEST(SingleDiffHeader, AcceptsAndRefuses) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
    };
    auto with = [](auto edit) {
        SingleDiffHeader h = sampleHeader();
        edit(h);
        return headerBytes(h);
    };
    const Bytes good = headerBytes(sampleHeader());
    // A header starts with the 10 bytes "ZELTASF20&". Here a zero byte takes the place of the &,
    // and the rest of the valid header follows unchanged, so the separator alone decides the case.
    Bytes noAmpersand = text("ZELTASF20");
    noAmpersand.push_back(0);
    noAmpersand.insert(noAmpersand.end(), good.begin() + 10, good.end());
    Bytes shortMagic = text("ZELTASF2&");
    shortMagic.insert(shortMagic.end(), good.begin() + 10, good.end());
    Bytes longInteger = text("ZELTASF20&");
    longInteger.push_back(0);
    // Eleven continuation bytes and the first 1 after them code the value 1 in 12 bytes. The ones
    // that remain are enough for the other five fields, so the refusal comes from the length of
    // the integer and not from missing data.
    longInteger.insert(longInteger.end(), 11, 0x80);  // newDataSize needs a 12th byte
    longInteger.insert(longInteger.end(), {1, 1, 1, 1, 1, 1, 1});
    Bytes otherMagic = good;
    otherMagic[0] = 'X';
    const Case cases[] = {
        {"valid", good, true},
        {"compress type of 263 characters",
         with([](SingleDiffHeader& h) { h.compressType = std::string(263, 'x'); }), true},
        {"compress type of 264 characters",
         with([](SingleDiffHeader& h) { h.compressType = std::string(264, 'x'); }), false},
        {"no & after the magic", noAmpersand, false},
        {"ZELTASF2", shortMagic, false},
        {"other magic", otherMagic, false},
        {"compressedSize above uncompressedSize",
         with([](SingleDiffHeader& h) { h.compressedSize = h.uncompressedSize + 1; }), false},
        {"compressedSize equal to uncompressedSize",
         with([](SingleDiffHeader& h) { h.compressedSize = h.uncompressedSize; }), true},
        {"stepMemSize = newDataSize + 4 MiB", with([](SingleDiffHeader& h) {
             h.newDataSize = h.coverCount = 1 << 20;
             // Keeps the other limits out of play. 2^20 new bytes and as many covers allow a body
             // of 73 * 2^20 bytes, and 2^26 is 64 * 2^20, while the step is just 5 * 2^20.
             h.uncompressedSize = 1 << 26;
             h.stepMemSize = h.newDataSize + (4 << 20);
         }), true},
        {"stepMemSize = newDataSize + 4 MiB + 1", with([](SingleDiffHeader& h) {
             h.newDataSize = h.coverCount = 1 << 20;
             h.uncompressedSize = 1 << 26;
             // One byte more, 5242881, is still far below the body size, so the limit of
             // newDataSize + 4 MiB is the one that refuses it.
             h.stepMemSize = h.newDataSize + (4 << 20) + 1;
         }), false},
        {"stepMemSize = uncompressedSize", with([](SingleDiffHeader& h) { h.stepMemSize = h.uncompressedSize; }),
         true},
        {"a step larger than the body", with([](SingleDiffHeader& h) { h.stepMemSize = h.uncompressedSize + 1; }),
         false},
        {"a cover per new byte and a final one", with([](SingleDiffHeader& h) { h.coverCount = 1001; }), true},
        {"more covers than new bytes allow", with([](SingleDiffHeader& h) { h.coverCount = 1002; }), false},
        {"the largest body its covers and new bytes can make",
         with([](SingleDiffHeader& h) { h.uncompressedSize = 2 * 1000 + 3 * 71; }), true},
        {"a larger body", with([](SingleDiffHeader& h) { h.uncompressedSize = 2 * 1000 + 3 * 71 + 1; }), false},
        {"an LZMA2 body that can decode to its size", with([](SingleDiffHeader& h) {
             h.newDataSize = h.coverCount = 1 << 20;
             // The bound is 8192 decoded bytes for each compressed byte, so 10 bytes may give
             // 81920. newDataSize and coverCount are raised because the sample's own values allow
             // a body of no more than 2 * 1000 + 3 * 71 = 2213 bytes, which would refuse this one
             // first.
             h.uncompressedSize = 10 * 8192;
             h.compressType = "lzma2";
             h.compressedSize = 10;
         }), true},
        {"an LZMA2 body too short for its size", with([](SingleDiffHeader& h) {
             h.newDataSize = h.coverCount = 1 << 20;
             h.uncompressedSize = 10 * 8192 + 1;
             h.compressType = "lzma2";
             h.compressedSize = 10;
         }), false},
        {"an LZMA2 body over the old data too short for its size", with([](SingleDiffHeader& h) {
             h.newDataSize = h.coverCount = 1 << 20;
             h.uncompressedSize = 10 * 8192 + 1;
             h.compressType = "lzma2dict";
             h.compressedSize = 10;
         }), false},
        {"another compressor's body is not held to LZMA2's bound", with([](SingleDiffHeader& h) {
             h.newDataSize = h.coverCount = 1 << 20;
             h.uncompressedSize = 10 * 8192 + 1;
             // The sizes are those of the refused LZMA2 cases, so the type alone makes the
             // difference.
             h.compressType = "zstd";
             h.compressedSize = 10;
         }), true},
        {"sizes near 2^64 do not wrap", with([](SingleDiffHeader& h) {
             // Sums made from these values would wrap: newDataSize + 4 MiB would become 4194303
             // and refuse the step, and newDataSize + 1 would become 0 and refuse the three
             // covers. The limits have to be compared without such overflow.
             h.newDataSize = ~(uint64_t)0;
             h.uncompressedSize = ~(uint64_t)0 - 1;
             h.stepMemSize = ~(uint64_t)0 - 2;
         }), true},
        {"integer of 12 bytes", longInteger, false},
        {"empty", Bytes(), false},
    };
    for (const Case& c : cases) {
        zmend_singleCompressedDiffInfo info;
        EXPECT_EQ(readHeader(c.bytes, info), c.ok) << c.name;
    }
}

TEST(SingleDiffHeader, EveryTruncationFails) {
    SingleDiffHeader h = sampleHeader();
    h.compressType = "lzma2";
    const Bytes bytes = headerBytes(h);
    // The longest prefix lacks one byte, the end of compressedSize. That must fail too, and not
    // pass as a header with a missing or smaller last field.
    for (size_t n = 0; n < bytes.size(); ++n) {
        zmend_singleCompressedDiffInfo info;
        EXPECT_FALSE(readHeader(Bytes(bytes.begin(), bytes.begin() + n), info)) << n;
    }
}

TEST(SingleDiffHeader, ReadsOnceFromTheFirstBuffer) {
    SingleDiffHeader h = sampleHeader();
    Bytes bytes = headerBytes(h);
    // The input is much longer than one buffer, so the single read of 4096 bytes shows that the
    // reader neither asks for the whole stream nor comes back for each field.
    bytes.resize(100000);
    RecordingInput in(bytes);
    zmend_singleCompressedDiffInfo info;
    ASSERT_TRUE(getSingleCompressedDiffInfo(&info, &in, 0));
    ASSERT_EQ(in.reads.size(), 1u);
    EXPECT_EQ(in.reads[0], std::make_pair((uint64_t)0, (uint64_t)4096));
}

TEST(SingleDiffCovers, DecodesTaggedOldDeltasAndCarriesEnds) {
    Bytes code;
    putTaggedUInt(code, 10, 0);  // old 10
    putUInt(code, 5);            // new 5
    putUInt(code, 20);           // ends 30 / 25
    putTaggedUInt(code, 25, 1);  // old 30 - 25 = 5
    putUInt(code, 0);
    putUInt(code, 7);
    sspatch_TCovers c;
    sspatch_covers_init(&c);
    // The first three values take one byte each, so data() + 3 ends this step right after its
    // cover.
    sspatch_covers_setCoversCache(&c, code.data(), code.data() + 3);
    ASSERT_TRUE(sspatch_covers_nextCover(&c));
    EXPECT_EQ(c.cover.oldPos, 10u);
    EXPECT_EQ(c.cover.newPos, 5u);
    EXPECT_EQ(c.cover.length, 20u);
    EXPECT_FALSE(sspatch_covers_isHaveNextCover(&c));
    // The next step continues from the ends of the last cover.
    sspatch_covers_setCoversCache(&c, code.data() + 3, code.data() + code.size());
    ASSERT_TRUE(sspatch_covers_nextCover(&c));
    // These are the ends of the previous cover, 10 + 20 and 5 + 20, not of the one just decoded.
    // They are the base for its deltas: tag 1 goes back 25 from 30 to old position 5, and the gap
    // of 0 puts the new position at 25. Setting a new range without another init is what keeps
    // them.
    EXPECT_EQ(c.lastOldEnd, 30u);
    EXPECT_EQ(c.lastNewEnd, 25u);
    EXPECT_EQ(c.cover.oldPos, 5u);
    EXPECT_EQ(c.cover.newPos, 25u);
    EXPECT_EQ(c.cover.length, 7u);
}

TEST(SingleDiffCovers, CutOffOrOverflowingCoversFail) {
    // Puts the values in coded order: old delta with its tag, gap in the new data, length. Tag 0
    // adds the delta to the last old end, tag 1 subtracts it.
    auto cover = [](uint64_t oldDelta, unsigned tag, uint64_t gap, uint64_t len) {
        Bytes b;
        putTaggedUInt(b, oldDelta, tag);
        putUInt(b, gap);
        putUInt(b, len);
        return b;
    };
    // kMax - 3 plus a length of 4 is exactly 2^64, the first end that no longer fits. Wrapped, it
    // would be 0 and look like a valid position.
    const uint64_t kMax = ~(uint64_t)0;
    struct Case {
        const char* name;
        Bytes first, second;
        bool ok;
    } cases[] = {
        {"back before 0", cover(0, 0, 0, 4), cover(5, 1, 0, 1), false},
        {"back to 0", cover(0, 0, 0, 4), cover(4, 1, 0, 1), true},
        {"old end past 2^64", cover(kMax - 3, 0, 0, 4), cover(0, 0, 0, 1), false},
        {"new end past 2^64", cover(0, 0, kMax, 1), cover(0, 0, 0, 1), false},
        {"old position past 2^64", cover(kMax, 0, 0, 0), cover(1, 0, 0, 0), false},
    };
    for (const Case& c : cases) {
        sspatch_TCovers cur;
        sspatch_covers_init(&cur);
        Bytes both = c.first;
        both.insert(both.end(), c.second.begin(), c.second.end());
        sspatch_covers_setCoversCache(&cur, both.data(), both.data() + both.size());
        // Either cover may be the one that is refused, so the case counts as good when both
        // decode; && stops at the first failure.
        const bool ok = sspatch_covers_nextCover(&cur) && sspatch_covers_nextCover(&cur);
        EXPECT_EQ(ok, c.ok) << c.name;
    }
    // 3, 300 and 70000 take 1, 2 and 3 bytes, so the six cuts fall between integers as well as
    // inside them.
    const Bytes whole = cover(3, 0, 300, 70000);
    for (size_t n = 0; n < whole.size(); ++n) {
        sspatch_TCovers cur;
        sspatch_covers_init(&cur);
        sspatch_covers_setCoversCache(&cur, whole.data(), whole.data() + n);
        EXPECT_FALSE(sspatch_covers_nextCover(&cur)) << n;
    }
}

TEST(SingleDiffBody, EmptyNewDataIsOneZeroLengthCover) {
    // Even with no new bytes there is one cover, coded as three zero bytes for delta, gap and
    // length. The leading 3 and 1 add up to the 4 bytes of stepMemSize, and with those two bytes
    // themselves the body comes to 6.
    const SingleDiff d = planSingleDiff(randomBytes(50, 2), Bytes(), {});
    EXPECT_EQ(d.body, (Bytes{0x03, 0x01, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(d.header.coverCount, 1u);
    EXPECT_EQ(d.header.stepMemSize, 4u);
    EXPECT_EQ(d.header.uncompressedSize, 6u);
}
