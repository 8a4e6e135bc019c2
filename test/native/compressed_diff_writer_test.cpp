// The compressed diff writer: the header and its sections against what they
// must hold (compressed sections through xz), sections kept compressed only
// when smaller, the section streams' read rules, round trips through the
// patcher and the check, and the entry points that find covers themselves.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "diff/bytes_rle.h"
#include "diff/compressed_diff.h"
#include "diff/diff.h"
#include "patch/patch_private.h"
#include "encode/compress_plugin_demo.h"
#include "decode/decompress_plugin_demo.h"
#include "diff/vector_stream.h"
#include "support/compressed_diff_builder.h"
#include "support/single_diff_builder.h"
#include "support/support.h"

using namespace ztest;
using zelta_private::TInputCovers;

namespace {

// Takes old before new, while serialize_compressed_diff wants the new stream first; swapping them
// would still compile. A null plugin writes all sections plain.
Bytes writeDiff(const Bytes& oldData, const Bytes& newData, const Covers& covers, const zelta_TCompress* plugin,
                bool isHaveSubDiff = true) {
    Bytes diff;
    zelta_private::TVectorAsStreamOutput out(diff);
    zmend_TStreamInput o = inputOf(oldData), n = inputOf(newData);
    serialize_compressed_diff(&n, &o, TInputCovers(covers), &out, plugin, isHaveSubDiff);
    return diff;
}

// The header and the four sections as stored.
struct Parsed {
    zmend_compressedDiffInfo info;
    TDiffzHead head;
    // These arrays share one index, in the order the sections lie in the diff: covers, run-length
    // control, run-length code, new data.
    Bytes stored[4];
    uint64_t size[4];
    // 0 means that the section is stored plain and that its length is the one in size.
    uint64_t compressedSize[4];
};

// Splits a diff by the sizes in its header and insists that they account for every byte. It throws
// because gtest's ASSERT macros only work in functions that return void.
Parsed parse(const Bytes& diff) {
    Parsed p;
    zmend_TStreamInput in = inputOf(diff);
    if (!read_diffz_head(&p.info, &p.head, &in)) throw std::runtime_error("header");
    // Pairs of plain and compressed size, so section i finds its own at 2 * i and 2 * i + 1.
    const uint64_t sizes[8] = {p.head.coverBufSize,   p.head.compressedCoverBufSize,  p.head.rleCtrlBufSize,
                               p.head.compressedRleCtrlBufSize, p.head.rleCodeBufSize, p.head.compressedRleCodeBufSize,
                               p.head.newDataDiffSize, p.head.compressedNewDataDiffSize};
    size_t pos = (size_t)p.head.headEndPos;
    for (int i = 0; i < 4; ++i) {
        p.size[i] = sizes[2 * i];
        p.compressedSize[i] = sizes[2 * i + 1];
        // A plain size of 100 with a compressed size of 0 takes 100 bytes in the diff; with a
        // compressed size of 40 it takes 40.
        const size_t stored = (size_t)(p.compressedSize[i] ? p.compressedSize[i] : p.size[i]);
        // Has to come before the assign, which would otherwise read past the end of the diff.
        if (pos + stored > diff.size()) throw std::runtime_error("section past the diff");
        p.stored[i].assign(diff.begin() + pos, diff.begin() + pos + stored);
        pos += stored;
    }
    if (pos != diff.size()) throw std::runtime_error("bytes after the sections");
    return p;
}

// A compressed section decoded by xz: the property byte gives the dictionary.
Bytes xzDecode(const Bytes& section) {
    // at() throws on an empty section, where [] would read out of bounds.
    const unsigned char prop = section.at(0);
    // LZMA2 codes the dictionary size as 2 or 3 times a power of two: property 0 gives 2 << 11 =
    // 4096, 1 gives 3 << 11 = 6144, and 22 gives 2 << 22 = 8 MiB.
    const uint64_t dict = (uint64_t)(2 | (prop & 1)) << (prop / 2 + 11);
    TempDir dir;
    // The property byte is dropped because xz's raw format has no header; the dictionary size goes
    // on the command line instead.
    writeFile(dir.file("s.lzma2"), Bytes(section.begin() + 1, section.end()));
    const std::string cmd = "xz --format=raw --lzma2=dict=" + std::to_string(dict) + " -d -c '" + dir.file("s.lzma2") +
                            "' > '" + dir.file("s") + "'";
    if (system(cmd.c_str()) != 0) throw std::runtime_error(cmd);
    return readFile(dir.file("s"));
}

// What each section must hold for these covers.
struct Expected {
    Bytes sections[4];
};
// Builds the sections straight from the covers, without the writer, so the two can be compared
// byte for byte. The covers must be in order of newPos and must not overlap, since each gap runs
// from the end of one cover to the start of the next.
Expected expectedSections(const Bytes& oldData, const Bytes& newData, const Covers& covers, bool isHaveSubDiff) {
    Expected e;
    e.sections[kZCovers] = coverBytes(covers);
    // Starts as zeros over the whole new data, so bytes outside the covers count as no difference
    // and the run-length code still spans everything.
    Bytes differences(newData.size(), 0);
    uint64_t newEnd = 0;
    for (const zmend_TCover& c : covers) {
        e.sections[kZNewData].insert(e.sections[kZNewData].end(), newData.begin() + newEnd, newData.begin() + c.newPos);
        // The difference wraps modulo 256: new 3 over old 5 gives 254, and adding 254 to 5 gives 3
        // again. Without the flag the differences stay zero, which is right only for covers that
        // copy exactly.
        if (isHaveSubDiff)
            for (uint64_t k = 0; k < c.length; ++k)
                differences[c.newPos + k] = (unsigned char)(newData[c.newPos + k] - oldData[c.oldPos + k]);
        newEnd = c.newPos + c.length;
    }
    // The tail after the last cover; with no covers at all this is the entire new data.
    e.sections[kZNewData].insert(e.sections[kZNewData].end(), newData.begin() + newEnd, newData.end());
    // The sections are compared as bytes, so the effort setting here has to yield the same coding
    // as the writer's.
    zelta_private::bytesRLE_save(e.sections[kZCtrl], e.sections[kZCode], differences.data(),
                                 differences.data() + differences.size(), zelta_private::kRle_bestSize);
    return e;
}

// The output buffer is sized to the new data beforehand, and success needs both a true result from
// the patcher and equal bytes. plugin may be null when no section is compressed.
bool patchesTo(const Bytes& diff, const Bytes& oldData, const Bytes& newData, zmend_TDecompress* plugin) {
    Bytes out(newData.size());
    zmend_TStreamInput d = inputOf(diff), o = inputOf(oldData);
    zmend_TStreamOutput w = outputOf(out);
    return patch_decompress(&w, &o, &d, plugin) && out == newData;
}

// patch_decompress reproduces newData, and so does the writer's check.
bool applies(const Bytes& diff, const Bytes& oldData, const Bytes& newData) {
    return patchesTo(diff, oldData, newData, &lzma2DecompressPlugin) &&
           check_compressed_diff(newData.data(), newData.data() + newData.size(), oldData.data(),
                                 oldData.data() + oldData.size(), diff.data(), diff.data() + diff.size(),
                                 &lzma2DecompressPlugin);
}

// Old data, and new data made of text with exact copies of old pieces.
CoveredPair exactPair(uint64_t seed, size_t oldSize, size_t coverCount, size_t maxLen) {
    CoveredPair p;
    Rng r(seed);
    p.oldData = textBytes(oldSize, r.next());
    for (size_t i = 0; i < coverCount; ++i) {
        const Bytes gap = textBytes(r.below(300), r.next());
        p.newData.insert(p.newData.end(), gap.begin(), gap.end());
        // oldSize has to be larger than maxLen: the subtraction is unsigned and would wrap for a
        // copy longer than the old data. len is set before at because at depends on it.
        const size_t len = 1 + r.below((uint32_t)maxLen), at = r.below((uint32_t)(oldSize - len));
        // Recorded before the copy is appended, while newData.size() is still the position where
        // the copy will start.
        p.covers.push_back({at, (uint64_t)p.newData.size(), len});
        p.newData.insert(p.newData.end(), p.oldData.begin() + at, p.oldData.begin() + at + len);
    }
    return p;
}

}  // namespace

TEST(CompressedDiffWriter, HeaderAndSectionsHoldWhatTheyDescribe) {
    const CoveredPair edited = makeCoveredPair(1, 300000, 400, 2000, 600);
    const CoveredPair exact = exactPair(2, 300000, 300, 3000);
    // The exact pair can go without differences because its covers are plain copies. The edited
    // pair needs them, as its new data departs from the old inside the covers.
    struct Case {
        const char* name;
        const CoveredPair* pair;
        bool isHaveSubDiff;
        int threads;
        uint32_t dictSize;
    } cases[] = {
        {"edited covers", &edited, true, 1, 8u << 20},
        {"exact covers", &exact, false, 1, 8u << 20},
        {"two encoder threads over several blocks", &edited, true, 2, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TLzma2CompressPlugin p = lzma2Compressor(c.threads, c.dictSize);
        const Bytes diff = writeDiff(c.pair->oldData, c.pair->newData, c.pair->covers, &p.base, c.isHaveSubDiff);
        const Parsed parsed = parse(diff);
        // The name ends with a zero byte that belongs to the header: 7 + 1 + 5 characters and the
        // zero make 14. The explicit length keeps std::string from stopping before it.
        EXPECT_EQ(std::string(diff.begin(), diff.begin() + 14), std::string("ZELTA13&lzma2\0", 14));
        EXPECT_EQ(parsed.info.newDataSize, c.pair->newData.size());
        EXPECT_EQ(parsed.info.oldDataSize, c.pair->oldData.size());
        EXPECT_EQ(parsed.head.coverCount, c.pair->covers.size());
        const Expected e = expectedSections(c.pair->oldData, c.pair->newData, c.pair->covers, c.isHaveSubDiff);
        int compressed = 0;
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(parsed.size[i], e.sections[i].size());
            // A nonzero compressed size marks the section as compressed, and it must then be
            // strictly smaller than the plain one.
            if (parsed.compressedSize[i]) {
                ++compressed;
                EXPECT_LT(parsed.compressedSize[i], parsed.size[i]);
                // Comparing inside EXPECT_TRUE keeps a failure from printing the section's bytes.
                EXPECT_TRUE(xzDecode(parsed.stored[i]) == e.sections[i]);
            } else {
                EXPECT_TRUE(parsed.stored[i] == e.sections[i]);
            }
        }
        // The header's own count has to match the number of sections with a nonzero compressed
        // size.
        EXPECT_EQ(parsed.info.compressedCount, compressed);
        EXPECT_GE(compressed, 2);  // text compresses
        EXPECT_TRUE(applies(diff, c.pair->oldData, c.pair->newData));
    }
}

TEST(CompressedDiffWriter, KeepsEachSectionCompressedOnlyWhenSmaller) {
    // random gaps between long exact covers: only the covers and the one
    // zero run are worth compressing, and the zero run is too short to gain
    CoveredPair p;
    p.oldData = randomBytes(200000, 3);
    Rng r(4);
    for (int i = 0; i < 2000; ++i) {
        const Bytes gap = randomBytes(50, r.next());
        p.newData.insert(p.newData.end(), gap.begin(), gap.end());
        // Offsets are kept below 190000 so that a copy of 64 bytes ends well inside the 200000
        // bytes of old data.
        const size_t at = r.below(190000);
        p.covers.push_back({at, (uint64_t)p.newData.size(), 64});
        p.newData.insert(p.newData.end(), p.oldData.begin() + at, p.oldData.begin() + at + 64);
    }
    TLzma2CompressPlugin plugin = lzma2Compressor(1);
    const Bytes diff = writeDiff(p.oldData, p.newData, p.covers, &plugin.base, false);
    const Parsed parsed = parse(diff);
    EXPECT_EQ(parsed.compressedSize[kZNewData], 0u);  // random bytes: stored plain
    // The covers are exact, so the differences are one run of 2000 * (50 + 64) = 228000 zeros. Its
    // control code is a few bytes, and compression cannot shorten that.
    EXPECT_EQ(parsed.compressedSize[kZCtrl], 0u);
    // A run of zeros needs no value byte, so the code section is empty.
    EXPECT_EQ(parsed.size[kZCode], 0u);
    EXPECT_NE(parsed.compressedSize[kZCovers], 0u);  // 2000 covers of length 64 code alike
    EXPECT_EQ(parsed.info.compressedCount, 1);
    EXPECT_STREQ(parsed.info.compressType, "lzma2");
    // the slot of a plain section is as wide as its size's code: 0 padded with 0x80
    const size_t slotWidth = zmend_packUInt_size(parsed.size[kZNewData]);
    ASSERT_GT(slotWidth, 1u);
    // Checks all bytes of the slot but its last, which must be 0. A slot three bytes wide would
    // hold 0x80 0x80 0x00, and parse reads that as 0, as the check of compressedSize above shows.
    for (size_t i = parsed.head.headEndPos - slotWidth; i + 1 < parsed.head.headEndPos; ++i) EXPECT_EQ(diff[i], 0x80);
    EXPECT_EQ(diff[parsed.head.headEndPos - 1], 0);
    EXPECT_TRUE(applies(diff, p.oldData, p.newData));

    // without a compressor: no name, one-byte slots of 0, everything plain
    const Bytes raw = writeDiff(p.oldData, p.newData, p.covers, nullptr, false);
    const Parsed rawParsed = parse(raw);
    EXPECT_STREQ(rawParsed.info.compressType, "");
    EXPECT_EQ(rawParsed.info.compressedCount, 0);
    // This stretch of the header holds the four plain sizes and four slots of one byte each, hence
    // the 4.
    EXPECT_EQ(rawParsed.head.headEndPos - rawParsed.head.compressedSizesPos,
              4u + zmend_packUInt_size(rawParsed.size[0]) + zmend_packUInt_size(rawParsed.size[1]) +
                  zmend_packUInt_size(rawParsed.size[2]) + zmend_packUInt_size(rawParsed.size[3]));
    EXPECT_TRUE(patchesTo(raw, p.oldData, p.newData, nullptr));
}

TEST(CompressedDiffWriter, EdgeCasesOfCoversAndSizes) {
    const Bytes text = textBytes(5000, 5);
    struct Case {
        const char* name;
        Bytes oldData, newData;
        Covers covers;
        bool isHaveSubDiff;
        Bytes covers_, ctrl, code, newBytes;  // the plain sections expected
    };
    // With no covers or exact ones the differences are a single run of 5000 zeros. Its length is
    // stored less one, as 4999, with 0 in the two tag bits.
    Bytes oneRun, sCode;
    putTaggedUInt(oneRun, text.size() - 1, 0, 2);
    // The cover {0, 0, 5000} as stored: two zero positions, the first carrying a one-bit tag, then
    // the length.
    putTaggedUInt(sCode, 0, 0, 1);
    putUInt(sCode, 0);
    putUInt(sCode, text.size());
    // Empty new data expects no control bytes at all, since a length stored less one cannot
    // express a run of 0.
    std::vector<Case> cases = {
        {"no covers", randomBytes(100, 6), text, {}, true, {}, oneRun, {}, text},
        {"identical data, one cover", text, text, {{0, 0, text.size()}}, false, sCode, oneRun, {}, {}},
        {"empty new data", text, {}, {}, true, {}, {}, {}, {}},
        {"empty old and new data", {}, {}, {}, true, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes diff = writeDiff(c.oldData, c.newData, c.covers, nullptr, c.isHaveSubDiff);
        const Parsed p = parse(diff);
        EXPECT_TRUE(p.stored[kZCovers] == c.covers_);
        EXPECT_TRUE(p.stored[kZCtrl] == c.ctrl);
        EXPECT_TRUE(p.stored[kZCode] == c.code);
        EXPECT_TRUE(p.stored[kZNewData] == c.newBytes);
        EXPECT_TRUE(patchesTo(diff, c.oldData, c.newData, nullptr));
    }
}

TEST(CompressedDiffWriter, SectionStreamsRestartAtZeroAndRefuseOtherJumps) {
    const CoveredPair p = makeCoveredPair(7, 2000000, 150000, 40, 20);  // covers code to > 512 KiB
    zelta_private::TCoversStream covers{TInputCovers(p.covers)};
    const Bytes expected = coverBytes(p.covers);
    ASSERT_EQ(covers.streamSize, expected.size());
    // 0x80000 is 512 KiB. The test stops here if the generated covers ever code to less than the
    // size it relies on.
    ASSERT_GT(expected.size(), 0x80000u);
    // The second pass starts at 0 on a stream that has just reached its end, so it passes only if
    // the stream rewinds fully.
    for (int pass = 0; pass < 2; ++pass) {
        Bytes got(expected.size());
        size_t pos = 0;
        Rng r(8);
        while (pos < got.size()) {
            // Random piece lengths let a read end in the middle of a cover's code, and the next
            // read has to carry on from there.
            const size_t n = std::min<size_t>(got.size() - pos, 1 + r.below(100000));
            ASSERT_TRUE(covers.read(&covers, pos, got.data() + pos, got.data() + pos + n));
            pos += n;
        }
        EXPECT_TRUE(got == expected) << "pass " << pass;
    }
    unsigned char b[4];
    // This is the position the stream has reached, so it is no jump: the read returns false
    // because nothing is left, and does not throw.
    EXPECT_FALSE(covers.read(&covers, expected.size(), b, b + 1));  // past the last cover
    EXPECT_TRUE(covers.read(&covers, 0, b, b + 4));
    try {
        // After 4 bytes from 0 the stream stands at 4, so 10 is a jump. TCoversStream throws for
        // it, while the difference stream below returns false.
        covers.read(&covers, 10, b, b + 4);
        ADD_FAILURE() << "a jump was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TCoversStream::read() readFromPos error!");
    }

    zmend_TStreamInput n = inputOf(p.newData), o = inputOf(p.oldData);
    // The stream is given pointers to n and o, so both have to stay alive as long as it is read.
    zelta_private::TNewDataSubDiffStream sub(&n, &o, TInputCovers(p.covers), true);
    const Expected e = expectedSections(p.oldData, p.newData, p.covers, true);
    Bytes differences(p.newData.size()), again(p.newData.size());
    ASSERT_TRUE(sub.read(&sub, 0, differences.data(), differences.data() + 1000));
    // Refused because the stream stands at 1000. The next read continues from 1000, which shows
    // that a refusal does not move the position.
    EXPECT_FALSE(sub.read(&sub, 5000, again.data(), again.data() + 10));
    ASSERT_TRUE(sub.read(&sub, 1000, differences.data() + 1000, differences.data() + differences.size()));
    // Reads everything again from 0 in one piece, so the result must not depend on how the reads
    // were cut.
    ASSERT_TRUE(sub.read(&sub, 0, again.data(), again.data() + again.size()));
    EXPECT_TRUE(differences == again);
    Bytes ctrl, code;
    // Coding the streamed differences has to give the sections that expectedSections worked out
    // from the covers.
    zelta_private::bytesRLE_save(ctrl, code, differences.data(), differences.data() + differences.size(), 1);
    EXPECT_TRUE(ctrl == e.sections[kZCtrl] && code == e.sections[kZCode]);
}

TEST(CompressedDiffWriter, ARefusedReadOfTheDataThrowsItsCheck) {
    const CoveredPair p = makeCoveredPair(9, 100000, 50, 1000);
    RecordingInput failingOld(p.oldData, 1);
    zmend_TStreamInput n = inputOf(p.newData);
    Bytes diff;
    zelta_private::TVectorAsStreamOutput out(diff);
    try {
        // The differences are taken against the old data, so with isHaveSubDiff true the writer
        // has to read it and meets the refusal. The failure must surface as an exception and not
        // as a shortened diff.
        serialize_compressed_diff(&n, &failingOld, TInputCovers(p.covers), &out, nullptr, true);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // The message quotes the failing call itself, so a change to the wording of that call has
        // to be made here too.
        EXPECT_STREQ(e.what(), "check oldData->read(oldData,oldPos,cache,cache+rlen) error!");
    }
}

TEST(CompressedDiffWriter, EntryPointsFindCoversAndRoundTrip) {
    const Bytes oldData = textBytes(1500000, 10);
    const Bytes newData = mutate(oldData, 11, 100);
    // Both entry points run with one encoder thread and with two, and each diff must apply
    // whatever the thread count.
    for (int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        TLzma2CompressPlugin p = lzma2Compressor(threads, 256u << 10);
        Bytes streamDiff;
        {
            zelta_private::TVectorAsStreamOutput out(streamDiff);
            zmend_TStreamInput n = inputOf(newData), o = inputOf(oldData);
            create_compressed_diff_stream(&n, &o, &out, &p.base, 64);
        }
        EXPECT_TRUE(applies(streamDiff, oldData, newData));
        // A diff without covers would round-trip as well, with all the new data in it. The limit
        // of a twentieth shows that covers were really found.
        EXPECT_LT(streamDiff.size(), newData.size() / 20);
        EXPECT_EQ(parse(streamDiff).size[kZCode], 0u);  // exact covers: no differences to code

        Bytes memDiff;
        // The new data's range comes before the old one's; all four pointers have the same type,
        // so the compiler would not notice a swap.
        create_compressed_diff(newData.data(), newData.data() + newData.size(), oldData.data(),
                               oldData.data() + oldData.size(), memDiff, &p.base);
        EXPECT_TRUE(applies(memDiff, oldData, newData));
        EXPECT_LT(memDiff.size(), newData.size() / 20);
    }
}

TEST(CompressedDiffCheck, PassesOnlyADiffThatReproducesTheNewData) {
    const CoveredPair p = makeCoveredPair(12, 100000, 100, 1000);
    const Bytes diff = writeDiff(p.oldData, p.newData, p.covers, nullptr);
    // The old data and the null decompressor are fixed, so each case below varies only the new
    // data or the diff.
    auto check = [&](const Bytes& newData, const Bytes& d) {
        return check_compressed_diff(newData.data(), newData.data() + newData.size(), p.oldData.data(),
                                     p.oldData.data() + p.oldData.size(), d.data(), d.data() + d.size(), nullptr);
    };
    EXPECT_TRUE(check(p.newData, diff));
    Bytes changed = p.newData;
    // Flips a single bit in the middle and leaves the size alone, so only a comparison of the
    // contents can notice it.
    changed[changed.size() / 2] ^= 1;
    EXPECT_FALSE(check(changed, diff));
    EXPECT_FALSE(check(Bytes(p.newData.begin(), p.newData.end() - 1), diff));  // sizes differ
    // Empty new data is a valid case: the check has to accept an empty range against a diff that
    // produces nothing.
    const Bytes empty = writeDiff(p.oldData, {}, {}, nullptr);
    EXPECT_TRUE(check({}, empty));
    // the diff needs a decompressor the check was not given
    TLzma2CompressPlugin plugin = lzma2Compressor(1);
    const Bytes compressed = writeDiff(p.oldData, p.newData, p.covers, &plugin.base);
    // If every section were stored plain, the diff would need no decompressor and the refusal
    // expected next would not follow.
    ASSERT_NE(parse(compressed).info.compressedCount, 0);
    EXPECT_FALSE(check(p.newData, compressed));
}
