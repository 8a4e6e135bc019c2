// The compressed diff: its header, the byte RLE decoder, the patcher with and
// without a block of its own, and every check that makes a diff valid.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>

#include "patch/patch_private.h"
#include "decode/decompress_plugin_demo.h"
#include "support/compressed_diff_builder.h"
#include "support/single_diff_builder.h"
#include "support/support.h"

using namespace ztest;

namespace {

const size_t kMiB = 1 << 20;

// How a diff is applied: block 0 is patch_decompress, anything else
// patch_decompress_with_cache with a block of that many bytes.
struct Way {
    const char* name;
    size_t block;
};
// For old data of 4 MiB: the first loads it whole, the second caches the
// covers, the third is below the cache threshold and reads by position.
const Way kWays[] = {{"patch_decompress", 0},
                     {"whole old", 8 * kMiB},
                     {"cover cache", 4 * kMiB},
                     {"small block", 64 * 1024}};

// A newSize of all ones asks for the size in the diff's header. Callers pass a size of their own
// to offer an output of the wrong length, or to keep the output's size from depending on the
// header being readable.
bool applyWith(const Bytes& diff, const zmend_TStreamInput& oldData, Bytes& out, size_t block,
               zmend_TDecompress* plugin = testLzma2Decompressor(), uint64_t newSize = ~(uint64_t)0) {
    zmend_TStreamInput d = inputOf(diff);
    if (newSize == ~(uint64_t)0) {
        zmend_compressedDiffInfo info;
        // An unreadable header gives size 0, so the patcher still runs, on an empty output, and
        // its own result is what gets returned.
        newSize = getCompressedDiffInfo(&info, &d) ? info.newDataSize : 0;
    }
    // Clearing to zeros first means that bytes left in the vector by an earlier call cannot pass
    // for patched output.
    out.assign((size_t)newSize, 0);
    zmend_TStreamOutput o = outputOf(out);
    if (block == 0) return patch_decompress(&o, &oldData, &d, plugin);
    Bytes cache(block);
    // The block lives just for this call, and its end pointer is exclusive, so a block of 65536
    // bytes hands over exactly that many.
    return patch_decompress_with_cache(&o, &oldData, &d, plugin, cache.data(), cache.data() + cache.size());
}

bool applyWith(const Bytes& diff, const Bytes& oldData, Bytes& out, size_t block,
               zmend_TDecompress* plugin = testLzma2Decompressor()) {
    return applyWith(diff, inputOf(oldData), out, block, plugin);
}

bool readHead(const Bytes& bytes, zmend_compressedDiffInfo& info, TDiffzHead& head) {
    zmend_TStreamInput in = inputOf(bytes);
    return read_diffz_head(&info, &head, &in);
}

// The zeros give the parser bytes to read beyond the text, so a header with a wrong magic is not
// refused merely because the input ended.
Bytes text(const std::string& s, size_t zeros = 0) {
    Bytes b(s.begin(), s.end());
    b.resize(b.size() + zeros, 0);
    return b;
}

// Old data of 4 MiB whose first 64 KiB the small fixtures use, so that every
// way of caching is reached.
const Bytes& bigOld() {
    // Built on first use from a fixed seed, then shared. The reference stays good for the whole
    // run, so streams and covers made from it in different tests see the same bytes.
    static const Bytes old = randomBytes(4 * kMiB, 99);
    return old;
}

}  // namespace

TEST(CompressedDiffHeader, ReadsEveryFieldAndPosition) {
    const CoveredPair p = makeCoveredPair(1, 5000, 30, 200);
    CompressedDiff d = planCompressedDiff(p.oldData, p.newData, p.covers);
    // Two of the four sections are compressed, hence a compressedCount of 2. The control and code
    // sections stay plain, and a plain section is marked by a compressed size of 0.
    compressSection(d, kZCovers);
    compressSection(d, kZNewData);
    const Bytes bytes = d.bytes();
    zmend_compressedDiffInfo info;
    TDiffzHead head;
    ASSERT_TRUE(readHead(bytes, info, head));
    EXPECT_EQ(info.newDataSize, p.newData.size());
    EXPECT_EQ(info.oldDataSize, p.oldData.size());
    EXPECT_EQ(info.compressedCount, 2);
    EXPECT_STREQ(info.compressType, "lzma2");
    EXPECT_EQ(head.coverCount, p.covers.size());
    EXPECT_EQ(head.coverBufSize, d.size[kZCovers]);
    EXPECT_EQ(head.compressedCoverBufSize, d.stored[kZCovers].size());
    EXPECT_EQ(head.rleCtrlBufSize, d.size[kZCtrl]);
    EXPECT_EQ(head.compressedRleCtrlBufSize, 0u);
    EXPECT_EQ(head.rleCodeBufSize, d.size[kZCode]);
    EXPECT_EQ(head.compressedRleCodeBufSize, 0u);
    EXPECT_EQ(head.newDataDiffSize, d.size[kZNewData]);
    EXPECT_EQ(head.compressedNewDataDiffSize, d.stored[kZNewData].size());
    // The magic takes 8 bytes, "lzma2" 5 and its terminating zero 1, so the types end at 14.
    EXPECT_EQ(head.typesEndPos, 8u + 5 + 1);
    // The new size, the old size and the cover count come straight after the type. Packed integers
    // vary in length, so the expected position is summed from their real packed sizes.
    const uint64_t afterSizes = head.typesEndPos + zmend_packUInt_size(p.newData.size()) +
                                zmend_packUInt_size(p.oldData.size()) + zmend_packUInt_size(p.covers.size());
    EXPECT_EQ(head.compressedSizesPos, afterSizes);
    const uint64_t sectionsSize = d.stored[0].size() + d.stored[1].size() + d.stored[2].size() + d.stored[3].size();
    // The header's end is worked out from the back: whatever the stored sections do not occupy
    // must be header.
    EXPECT_EQ(head.headEndPos, bytes.size() - sectionsSize);
    // Covers are the first section, so they end at the header's end plus their stored size, which
    // here is the compressed one.
    EXPECT_EQ(head.coverEndPos, head.headEndPos + d.stored[kZCovers].size());

    zmend_compressedDiffInfo pub;
    zmend_TStreamInput in = inputOf(bytes);
    ASSERT_TRUE(getCompressedDiffInfo(&pub, &in));
    EXPECT_EQ(pub.compressedCount, 2);
}

TEST(CompressedDiffHeader, AcceptsOrRefusesTheseHeaders) {
    const Bytes good = planCompressedDiff(Bytes(), Bytes(), {}).bytes();
    Bytes extraByte = good;
    extraByte.push_back(0);
    Bytes badMagic = good;
    badMagic[7] = 0;  // "ZELTA13" then 0x00 instead of '&'
    Bytes cutInteger = good;
    // With empty data on both sides the sections hold nothing, so the diff's last byte belongs to
    // the last header integer and removing it cuts that integer.
    cutInteger.pop_back();
    // new size, old size, cover count, then size and compressed size of each section
    auto header = [](std::vector<uint64_t> values, size_t width) {
        // The zero pushed right after the magic ends an empty compress type. Each value then takes
        // exactly width bytes, which lets the same numbers be tried at 11 bytes and at 12.
        Bytes h = text("ZELTA13&");
        h.push_back(0);
        for (uint64_t v : values) putPaddedUInt(h, v, width);
        return h;
    };
    // By index: 0 new size, 1 old size, 2 cover count, then pairs from 3 for covers, 5 for
    // control, 7 for code and 9 for new data. With 5 new bytes the limits are 6 covers, 3 to 33
    // bytes per cover, 5 * 11 = 55 control bytes, and 5 bytes each for code and new data.
    const std::vector<uint64_t> sound = {5, 5, 1, 5, 0, 5, 0, 5, 0, 5, 0};
    auto soundBut = [&](std::initializer_list<std::pair<size_t, uint64_t>> changes) {
        // Works on a copy, so changes from one row do not leak into the next. {2, 6}, {3, 18}
        // means six covers in 18 bytes, the least they can take at 3 bytes each.
        std::vector<uint64_t> values = sound;
        for (const auto& c : changes) values[c.first] = c.second;
        return header(values, 1);
    };
    auto withType = [&](size_t n) {
        CompressedDiff d = planCompressedDiff(Bytes(), Bytes(), {});
        d.compressType = std::string(n, 'x');
        return d.bytes();
    };
    struct Case {
        const char* name;
        Bytes bytes;
        // Expected result of reading the header alone. No section is decoded here, which is why
        // headers with no section bytes behind them can count as sound.
        bool ok;
    } cases[] = {
        {"valid", good, true},
        {"one byte after the sections (checked by the patcher)", extraByte, true},
        {"integers padded to 11 bytes", header(sound, 11), true},
        {"a final cover of length 0 after one per new byte", soundBut({{2, 6}, {3, 18}}), true},
        {"one more cover", soundBut({{2, 7}, {3, 21}}), false},
        {"covers section too short for its covers", soundBut({{3, 2}}), false},
        {"covers section of 33 bytes per cover", soundBut({{3, 33}}), true},
        {"covers section longer", soundBut({{3, 34}}), false},
        {"control section of 11 bytes per new byte", soundBut({{5, 55}}), true},
        {"control section longer", soundBut({{5, 56}}), false},
        {"code section longer than the new data", soundBut({{7, 6}}), false},
        {"new data section longer than the new data", soundBut({{9, 6}}), false},
        {"compress type of 263 characters", withType(263), true},
        {"compress type of 264 characters", withType(264), false},
        {"empty", Bytes(), false},
        {"0x00 in place of '&'", badMagic, false},
        {"single compressed diff magic", text("ZELTASF20&lzma2", 20), false},
        {"shorter magic", text("ZELTA1&", 20), false},
        {"no terminator", text("ZELTA13&lzma2"), false},
        {"last integer cut off", cutInteger, false},
        {"integer of 12 bytes", header(sound, 12), false},
    };
    for (const Case& c : cases) {
        zmend_compressedDiffInfo info;
        TDiffzHead head;
        // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
        // it was.
        EXPECT_EQ(readHead(c.bytes, info, head), c.ok) << c.name;
    }
}

TEST(CompressedDiffHeader, CoversSectionIsTheSingleDiffCoverCoding) {
    const CoveredPair p = makeCoveredPair(2, 3000, 20, 100);
    // The braces make a list holding one set of covers, so the single diff has just one step to
    // compare with.
    const SingleDiff single = planSingleDiff(p.oldData, p.newData, {p.covers});
    const Bytes covers = planCompressedDiff(p.oldData, p.newData, p.covers).stored[kZCovers];
    // the single diff's one step: its two lengths, then its cover bytes,
    // which end with the final zero-length cover when new bytes follow
    const unsigned char* body = single.body.data();
    const unsigned char* end = body + single.body.size();
    zmend_StreamPos_t coverLen, codeLen;
    // Unpacking moves body forward. Both lengths must be read, in this order, before body points
    // at the first cover byte.
    ASSERT_TRUE(zmend_unpackUInt(&body, end, &coverLen));
    ASSERT_TRUE(zmend_unpackUInt(&body, end, &codeLen));
    const bool hasTail = p.covers.back().newPos + p.covers.back().length < p.newData.size();
    // The final cover of the single diff costs 3 bytes, one for each of its integers. The
    // compressed diff leaves it out, so the lengths differ by that much when new bytes follow the
    // last cover.
    EXPECT_EQ(coverLen, covers.size() + (hasTail ? 3 : 0));
    EXPECT_EQ(Bytes(body, body + covers.size()), covers);
}

TEST(BytesRleDecoder, DecodesEveryItemTypeAcrossRequestsAndSmallBuffers) {
    Rng r(3);
    Bytes differences;
    for (int i = 0; i < 300; ++i) {
        const size_t n = 1 + r.below(700);
        const int kind = (int)r.below(4);
        // Kinds 0 and 1 make runs of 0x00 and 0xFF, kind 2 a run of one value from 1 to 254, and
        // kind 3 random bytes that mostly have to be stored one by one.
        const unsigned char v = kind == 0 ? 0 : kind == 1 ? 0xFF : (unsigned char)(1 + r.below(254));
        for (size_t k = 0; k < n; ++k) differences.push_back(kind == 3 ? (unsigned char)r.next() : v);
    }
    Bytes ctrl, code;
    byteRle(differences, ctrl, code);
    zmend_TStreamInput ctrlIn = inputOf(ctrl), codeIn = inputOf(code);
    // About a quarter of some 105000 differences are random, so the code section is far larger
    // than either buffer and the clips must refill in the middle of items.
    for (size_t bufSize : {264u, 4096u}) {
        Bytes ctrlBuf(bufSize), codeBuf(bufSize);
        TBytesRleDecoder dec;
        // A new decoder is reset for each buffer size before its clips are set up, so no
        // unfinished run carries over from the previous pass.
        _bytesRle_decoder_reset(&dec);
        _TStreamCacheClip_init(&dec.ctrlClip, &ctrlIn, 0, ctrl.size(), ctrlBuf.data(), bufSize);
        _TStreamCacheClip_init(&dec.rleCodeClip, &codeIn, 0, code.size(), codeBuf.data(), bufSize);
        // The decoder adds to what the output already holds, so got starts as a copy of base and
        // base is kept for the comparison.
        Bytes base = randomBytes(differences.size(), 4), got = base;
        size_t pos = 0;
        while (pos < got.size()) {
            // Requests reach up to 3000 bytes while the generated stretches have at most 700, so
            // one request can span several items and stop inside another. The rest of that item
            // must be carried to the next request.
            const size_t n = std::min<size_t>(got.size() - pos, 1 + r.below(3000));
            // every third request drops its bytes, as the gaps between covers do
            const bool drop = r.below(3) == 0;
            // A null output consumes n differences without writing. If it consumed a different
            // number, the requests after it would be compared against shifted differences and
            // fail.
            ASSERT_TRUE(_bytesRle_decoder_add(&dec, drop ? nullptr : got.data() + pos, n));
            for (size_t k = pos; k < pos + n; ++k) {
                // The sum wraps at 256: a base byte of 0x10 with a difference of 0xFF gives 0x0F.
                const unsigned char expected = drop ? base[k] : (unsigned char)(base[k] + differences[k]);
                ASSERT_EQ(got[k], expected) << "at " << k << " buffer " << bufSize;
            }
            pos += n;
        }
        // Finished means that both sections are used up with no run pending, so asking for even
        // one more byte, dropped or not, has to fail.
        EXPECT_TRUE(_bytesRle_decoder_isFinish(&dec));
        EXPECT_FALSE(_bytesRle_decoder_add(&dec, nullptr, 1));
    }
}

TEST(BytesRleDecoder, RunsOf64BitLengthAreDroppedWithoutTouchingMemory) {
    Bytes ctrl, code;
    // A run is stored as its length less one, so this is a run of 2^40 zeros. Tag 0 marks zeros
    // and tag 1 marks 0xFF; neither takes a code byte, so the code section can stay empty.
    putTaggedUInt(ctrl, ((uint64_t)1 << 40) - 1, 0, 2);
    putTaggedUInt(ctrl, 0xFFFFFFFFFFFFFFFEull, 1, 2);  // as long as a run can be
    putTaggedUInt(ctrl, 0xFFFFFFFFFFFFFFFFull, 1, 2);  // one more would wrap its count
    zmend_TStreamInput ctrlIn = inputOf(ctrl), codeIn = inputOf(code);
    unsigned char ctrlBuf[264], codeBuf[264];
    TBytesRleDecoder dec;
    _bytesRle_decoder_reset(&dec);
    _TStreamCacheClip_init(&dec.ctrlClip, &ctrlIn, 0, ctrl.size(), ctrlBuf, sizeof(ctrlBuf));
    _TStreamCacheClip_init(&dec.rleCodeClip, &codeIn, 0, code.size(), codeBuf, sizeof(codeBuf));
    ASSERT_TRUE(_bytesRle_decoder_add(&dec, nullptr, (uint64_t)1 << 40));
    // This request takes the second run whole: the stored 2^64 - 2 stands for 2^64 - 1 bytes. Both
    // requests pass null, as no buffer could hold such lengths.
    ASSERT_TRUE(_bytesRle_decoder_add(&dec, nullptr, 0xFFFFFFFFFFFFFFFFull));
    // The third item is still unread, so the decoder is not finished. Its stored value plus one
    // would be 0 in 64 bits, and the next request must fail rather than take that as an empty run.
    EXPECT_FALSE(_bytesRle_decoder_isFinish(&dec));
    EXPECT_FALSE(_bytesRle_decoder_add(&dec, nullptr, 1));
}

namespace {

// Old data, new data and the covers between them, for the patcher tables.
struct Fixture {
    const char* name;
    Bytes oldData;
    Bytes newData;
    Covers covers;
};

std::vector<Fixture> fixtures() {
    std::vector<Fixture> f;
    f.push_back({"no covers", randomBytes(3000, 5), textBytes(20000, 6), {}});
    {
        // covers back to back, copied exactly: the new data section is empty
        Fixture x{"covers without gaps or differences", randomBytes(100000, 7), {}, {}};
        Rng r(8);
        for (int i = 0; i < 40; ++i) {
            const size_t len = 1 + r.below(5000), at = r.below((uint32_t)(x.oldData.size() - len));
            // The cover is recorded before its bytes are appended, so the current size of the new
            // data is its start. Fields are old position, new position and length, and drawing at
            // below size - len keeps the copy inside the old data.
            x.covers.push_back({at, (uint64_t)x.newData.size(), len});
            x.newData.insert(x.newData.end(), x.oldData.begin() + at, x.oldData.begin() + at + len);
        }
        f.push_back(x);
    }
    {
        const CoveredPair p = makeCoveredPair(9, 4 * kMiB, 2000, 6000, 3000);
        f.push_back({"edited data", p.oldData, p.newData, p.covers});
    }
    {
        // one long cover whose bytes all differ by the same value, then 0xFF
        Fixture x{"runs of one difference", randomBytes(300000, 10), {}, {}};
        x.newData.assign(x.oldData.begin() + 1000, x.oldData.begin() + 201000);
        // The first 150000 bytes get a difference of 7 and the last 50000 one of 0xFF, which is a
        // decrease by one. That exercises a run that needs its value stored and one that does not.
        for (size_t i = 0; i < x.newData.size(); ++i) x.newData[i] += (i < 150000) ? 7 : 0xFF;
        x.covers.push_back({1000, 0, 200000});
        f.push_back(x);
    }
    // The output is empty here, so the patcher has to succeed without writing a byte.
    f.push_back({"empty new data", randomBytes(1000, 11), {}, {}});
    // With no old bytes there can be no covers, and the new data section carries all 5000 bytes.
    f.push_back({"empty old data", {}, textBytes(5000, 12), {}});
    return f;
}

// Which sections a diff stores compressed.
struct Mask {
    const char* name;
    std::vector<ZSection> compressed;
};
// The last mask mixes both kinds, so decompressed and plain sections are read side by side in one
// patch.
const Mask kMasks[] = {{"all plain", {}},
                       {"all compressed", {kZCovers, kZCtrl, kZCode, kZNewData}},
                       {"covers and new data compressed", {kZCovers, kZNewData}}};

CompressedDiff makeDiff(const Fixture& f, const Mask& m) {
    // Planning leaves the sections plain, and compressing them afterwards changes how they are
    // stored, not what they decode to.
    CompressedDiff d = planCompressedDiff(f.oldData, f.newData, f.covers);
    for (ZSection s : m.compressed) compressSection(d, s);
    return d;
}

// A small valid diff over the start of bigOld(), for the tables of bad diffs.
struct SmallCase {
    Covers covers;
    Bytes newData;
};
SmallCase smallCase() {
    SmallCase c;
    Rng r(13);
    const Bytes& old = bigOld();
    for (int i = 0; i < 30; ++i) {
        const Bytes gap = textBytes(r.below(50), r.next());
        c.newData.insert(c.newData.end(), gap.begin(), gap.end());
        // Starts below 60000 and lengths up to 2000 keep the covers within the first 62000 bytes
        // of the old data, inside its first 64 KiB.
        const size_t len = 1 + r.below(2000), at = r.below(60000);
        c.covers.push_back({at, (uint64_t)c.newData.size(), len});
        c.newData.insert(c.newData.end(), old.begin() + at, old.begin() + at + len);
        // Changing the last byte makes each cover end in a nonzero difference. Without it the
        // covers would be exact copies and there would be no code bytes for the edits below to
        // remove.
        c.newData.back() ^= 0x5A;
    }
    // The 100 bytes after the last cover give the diff a gap at its end, and they are the room
    // that the case of a cover passing the new data has to exceed.
    const Bytes tail = textBytes(100, 14);
    c.newData.insert(c.newData.end(), tail.begin(), tail.end());
    return c;
}

// A plug-in that forwards to the test decompressor, optionally failing to open or close.
bool g_failOpen = false, g_failClose = false;
zmend_TDecompressHandle faultyOpen(zmend_TDecompress*, zmend_StreamPos_t size, const zmend_TStreamInput* code,
                                   zmend_StreamPos_t begin, zmend_StreamPos_t end) {
    if (g_failOpen) return nullptr;
    // The real decompressor is passed as the plug-in, not g_faulty, because the handle it returns
    // is its own and later goes back to it.
    return testLzma2Decompressor()->open(testLzma2Decompressor(), size, code, begin, end);
}
zmend_BOOL faultyClose(zmend_TDecompress*, zmend_TDecompressHandle h) {
    // The real handle is closed before a failure is reported, so simulating the fault leaks
    // nothing.
    testLzma2Decompressor()->close(testLzma2Decompressor(), h);
    return !g_failClose;
}
zmend_BOOL faultyPart(zmend_TDecompressHandle h, unsigned char* out, unsigned char* outEnd) {
    return testLzma2Decompressor()->decompress_part(h, out, outEnd);
}
zmend_BOOL faultyCanOpen(const char* type) {
    return testLzma2Decompressor()->canOpen(type);
}
zmend_TDecompress g_faulty = {faultyCanOpen, faultyOpen, faultyClose, faultyPart, nullptr, 0};

}  // namespace

TEST(CompressedPatch, EveryWayReproducesTheNewData) {
    for (const Fixture& f : fixtures()) {
        for (const Mask& m : kMasks) {
            const Bytes diff = makeDiff(f, m).bytes();
            for (const Way& w : kWays) {
                // plain diffs need no plug-in
                zmend_TDecompress* plugin = m.compressed.empty() ? nullptr : &lzma2DecompressPlugin;
                Bytes out;
                ASSERT_TRUE(applyWith(diff, f.oldData, out, w.block, plugin)) << f.name << ", " << m.name << ", " << w.name;
                ASSERT_EQ(out, f.newData) << f.name << ", " << m.name << ", " << w.name;
            }
        }
    }
}

TEST(CompressedPatch, NoCoversDiffHoldsOneZeroRunAndTheWholeNewData) {
    const Bytes newData = textBytes(7000, 15);
    const CompressedDiff d = planCompressedDiff(randomBytes(10, 16), newData, {});
    Bytes run;
    // New bytes outside covers count as zero differences, so 7000 of them are one zero run, stored
    // as 6999.
    putTaggedUInt(run, newData.size() - 1, 0, 2);
    EXPECT_TRUE(d.stored[kZCovers].empty());
    EXPECT_EQ(d.stored[kZCtrl], run);
    EXPECT_TRUE(d.stored[kZCode].empty());
    EXPECT_EQ(d.stored[kZNewData], newData);
    // Length less one has no value for an empty run, so empty new data must give no control item.
    EXPECT_TRUE(planCompressedDiff(randomBytes(10, 16), {}, {}).stored[kZCtrl].empty());
}

// Each row takes a valid diff, breaks it with its edit and expects a refusal from all the ways of
// applying it. An edit that changes a section's bytes normally adjusts the header's size as well,
// so that the diff still parses and the intended check is reached.
TEST(CompressedPatch, RejectsEveryInvalidDiff) {
    const SmallCase base = smallCase();
    const Bytes& old = bigOld();
    const size_t n = base.newData.size();
    using Edit = std::function<void(CompressedDiff&)>;
    auto plan = [&](const Mask& m) {
        CompressedDiff d = planCompressedDiff(old, base.newData, base.covers);
        for (ZSection s : m.compressed) compressSection(d, s);
        return d;
    };
    // Replaces the covers section and its size but leaves coverCount alone. An edit that adds a
    // cover has to raise the count itself.
    auto withCovers = [&](CompressedDiff& d, Covers c) {
        d.stored[kZCovers] = coverBytes(c);
        d.size[kZCovers] = d.stored[kZCovers].size();
    };
    struct Case {
        const char* name;
        Mask mask;
        Edit edit;
        zmend_TDecompress* plugin = testLzma2Decompressor();
        uint64_t outSize = ~(uint64_t)0;  // default: the header's new data size
        // A switch that the loop raises just before the patch and lowers just after it; null for
        // rows that need none.
        bool* fault = nullptr;
    };
    const Mask plain{"", {}}, covers{"", {kZCovers}}, all{"", {kZCovers, kZCtrl, kZCode, kZNewData}};
    std::vector<Case> cases = {
        {"new data section reaching past the diff", plain, [](CompressedDiff& d) { d.size[kZNewData] += 1; }},
        {"compressed section reaching past the diff", covers,
         [](CompressedDiff& d) { d.compressedSize[kZCovers] = d.size[kZCovers] + 1000; }},
        {"section sizes adding up past 2^64", plain,
         [](CompressedDiff& d) { d.size[kZCtrl] = ~(uint64_t)0 - 10; }},
        {"one byte after the new data section", plain, [](CompressedDiff& d) { d.stored[kZNewData].push_back(0); }},
        {"a cover reaching past the new data", plain,
         [&](CompressedDiff& d) {
             Covers c = base.covers;
             c.back().length += 200;  // the tail is 100 bytes
             withCovers(d, c);
         }},
        {"a cover reaching past the old data", plain,
         [&](CompressedDiff& d) {
             Covers c = base.covers;
             // The cover now ends at old.size() + 1, the smallest overrun there is.
             c[3].oldPos = old.size() - c[3].length + 1;
             withCovers(d, c);
         }},
        {"a new gap wrapping around", plain,
         [&](CompressedDiff& d) {
             d.stored[kZCovers].clear();
             putTaggedUInt(d.stored[kZCovers], 0, 0, 1);
             // The gap is 2^64 - 1 and the length 2, so a plain 64-bit sum would give an end of 1,
             // which looks well inside the new data. The check has to hold without relying on that
             // sum.
             putUInt(d.stored[kZCovers], ~(uint64_t)0);
             putUInt(d.stored[kZCovers], 2);
             d.size[kZCovers] = d.stored[kZCovers].size();
         }},
        {"a cover of length 0 before the last", plain,
         [&](CompressedDiff& d) {
             Covers c = base.covers;
             c.insert(c.begin() + 3, {c[3].oldPos, c[3].newPos, 0});
             withCovers(d, c);
             // The count goes up with the inserted cover, so the refusal comes from the empty
             // cover and not from a count that disagrees.
             d.coverCount += 1;
         }},
        {"a byte after the last cover", plain,
         [](CompressedDiff& d) {
             d.stored[kZCovers].push_back(0);
             // Declaring the extra byte puts it inside the covers section. Left undeclared, it
             // would shift the sections behind it instead.
             d.size[kZCovers] += 1;
         }},
        {"more cover bytes than coverCount covers", plain, [](CompressedDiff& d) { d.coverCount -= 1; }},
        {"fewer covers than coverCount", plain, [](CompressedDiff& d) { d.coverCount += 1; }},
        {"a run left over", plain,
         [](CompressedDiff& d) {
             // A stored 0 is a run of one zero, one byte more than the new data has room for.
             putTaggedUInt(d.stored[kZCtrl], 0, 0, 2);
             d.size[kZCtrl] = d.stored[kZCtrl].size();
         }},
        {"a run longer than the new data", plain,
         [&](CompressedDiff& d) {
             d.stored[kZCtrl].clear();
             d.stored[kZCode].clear();
             // The stored n means n + 1 zeros, one byte too many. The code section is emptied too,
             // since this run uses none of it.
             putTaggedUInt(d.stored[kZCtrl], n, 0, 2);
             d.size[kZCtrl] = d.stored[kZCtrl].size();
             d.size[kZCode] = 0;
         }},
        {"control section ending early", plain,
         [](CompressedDiff& d) {
             d.stored[kZCtrl].pop_back();
             d.size[kZCtrl] -= 1;
         }},
        {"a code byte left over", plain,
         [](CompressedDiff& d) {
             // No control item asks for this byte, so it shows up just at the end, when the
             // decoder is checked for being finished.
             d.stored[kZCode].push_back(1);
             d.size[kZCode] += 1;
         }},
        {"code section ending early", plain,
         [](CompressedDiff& d) {
             d.stored[kZCode].pop_back();
             d.size[kZCode] -= 1;
         }},
        {"a new byte left over", plain,
         [](CompressedDiff& d) {
             // The covers leave no gap for this byte, so all output can be written and a byte
             // still remain.
             d.stored[kZNewData].push_back(1);
             d.size[kZNewData] += 1;
         }},
        {"fewer new bytes than declared", plain, [](CompressedDiff& d) { d.newDataSize += 1; }},
        {"more new bytes than declared", plain, [](CompressedDiff& d) { d.newDataSize -= 1; }},
        {"old data size other than the old data's", plain, [](CompressedDiff& d) { d.oldDataSize += 1; }},
        {"output smaller than the new data", plain, [](CompressedDiff&) {}, testLzma2Decompressor(), n - 1},
        {"output larger than the new data", plain, [](CompressedDiff&) {}, testLzma2Decompressor(), n + 1},
        {"compressed sections without a plug-in", covers, [](CompressedDiff&) {}, nullptr},
        {"a compress type the plug-in refuses", all, [](CompressedDiff& d) { d.compressType = "zstd"; }},
        {"compressed sections under no compress type", covers,
         [](CompressedDiff& d) { d.compressType = ""; }},
        {"a compressed section that does not decode", all,
         [](CompressedDiff& d) {
             Bytes& s = d.stored[kZNewData];
             // One byte in three is flipped from the second on. The stored size stays the same, so
             // the layout is sound and the failure has to come from decoding.
             for (size_t i = 1; i < s.size(); i += 3) s[i] ^= 0xA5;
         }},
        {"a compressed section decoding to fewer bytes", covers,
         [](CompressedDiff& d) { d.size[kZCovers] += 1; }},
        {"a compressed section decoding to more bytes", plain,
         [](CompressedDiff& d) {
             // The section is compressed with one byte more than d.size declares. The size stays
             // as it was, so the patcher must notice that the stream has not ended where the
             // header says it does.
             Bytes more = d.stored[kZCtrl];
             more.push_back(0);
             d.stored[kZCtrl] = lzma2Section(more);
             d.compressedSize[kZCtrl] = d.stored[kZCtrl].size();
             // The plan was plain, so the type has to be set by hand; with a nonzero compressed
             // size and no type this would become a different case.
             d.compressType = "lzma2";
         },
         &lzma2DecompressPlugin},
        {"a byte after a compressed section's end marker", covers,
         [](CompressedDiff& d) {
             d.stored[kZCovers].push_back(0);
             d.compressedSize[kZCovers] += 1;
         },
         &lzma2DecompressPlugin},
        {"a decompressor that cannot be opened", all, [](CompressedDiff&) {}, &g_faulty, ~(uint64_t)0,
         &g_failOpen},
        {"a decompressor that cannot be closed", all, [](CompressedDiff&) {}, &g_faulty, ~(uint64_t)0,
         &g_failClose},
    };
    for (const Case& c : cases) {
        // A fresh plan for each row, so edits do not pile up.
        CompressedDiff d = plan(c.mask);
        c.edit(d);
        const Bytes bytes = d.bytes();
        for (const Way& w : kWays) {
            if (c.fault) *c.fault = true;
            Bytes out;
            // The default follows the edited header. Where newDataSize is changed, the output
            // agrees with the header and the refusal has to come from the contents.
            const uint64_t outSize = (c.outSize == ~(uint64_t)0) ? d.newDataSize : c.outSize;
            // EXPECT does not leave the function, so the switch below is lowered even after a
            // mismatch.
            EXPECT_FALSE(applyWith(bytes, inputOf(old), out, w.block, c.plugin, outSize)) << c.name << ", " << w.name;
            if (c.fault) *c.fault = false;
        }
    }
    // the unedited diff applies every way, so each failure above is the edit's
    const Bytes good = plan(all).bytes();
    for (const Way& w : kWays) {
        Bytes out;
        // With both switches down, g_faulty works like the decompressor it forwards to, so the two
        // fault rows fail by their switch alone.
        ASSERT_TRUE(applyWith(good, old, out, w.block, &g_faulty)) << w.name;
        EXPECT_EQ(out, base.newData);
    }
}

TEST(CompressedPatch, TheSmallestBlockIsSixBuffersOf264Bytes) {
    const SmallCase c = smallCase();
    CompressedDiff d = planCompressedDiff(bigOld(), c.newData, c.covers);
    compressSection(d, kZNewData);
    const Bytes diff = d.bytes();
    zmend_TStreamInput diffIn = inputOf(diff), oldIn = inputOf(bigOld());
    // 6 * 264 is 1584 bytes; one less cannot give all six buffers their 264.
    for (size_t size : {6 * 264, 6 * 264 - 1}) {
        Bytes out(c.newData.size()), block(size);
        zmend_TStreamOutput o = outputOf(out);
        // Called directly, so no part of the block goes to caching old data. The null cover list
        // makes the patcher read the covers from the diff.
        const bool ok = _patch_decompress_cache(&o, &oldIn, &diffIn, testLzma2Decompressor(), nullptr, block.data(),
                                                block.data() + block.size());
        EXPECT_EQ(ok, size == 6 * 264) << size;
        if (ok) {
            EXPECT_EQ(out, c.newData);
        }
    }
}

TEST(CompressedPatch, CoversFromAnotherSourceMustComeInOrderAndInRange) {
    const SmallCase c = smallCase();
    const Bytes diff = planCompressedDiff(bigOld(), c.newData, c.covers).bytes();
    zmend_TStreamInput diffIn = inputOf(diff), oldIn = inputOf(bigOld());
    auto applyWithCovers = [&](const Covers& covers) {
        // Storage for the array, owned here, so it must outlive the patch that reads the covers
        // through it.
        std::vector<uint64_t> items(4 * covers.size() + 8);
        TArrayCovers array;
        TArrayCovers_init(&array, items.data(), 0);
        for (const zmend_TCover& cover : covers) TArrayCovers_push(&array, &cover);
        Bytes out(c.newData.size()), block(5 * 4096);
        zmend_TStreamOutput o = outputOf(out);
        const bool ok = _patch_decompress_cache(&o, &oldIn, &diffIn, nullptr, &array.ICovers, block.data(),
                                                block.data() + block.size());
        // Success needs the right output too. A false result therefore means either a refusal or
        // wrong bytes.
        return ok && out == c.newData;
    };
    EXPECT_TRUE(applyWithCovers(c.covers));
    Covers overlapping = c.covers;
    overlapping[5].newPos -= 1;  // starts inside the cover before it
    overlapping[5].oldPos -= 1;
    // Start and length change together, so the cover keeps its end and its distance between old
    // and new positions.
    overlapping[5].length += 1;
    EXPECT_FALSE(applyWithCovers(overlapping));
    Covers swapped = c.covers;
    // Both covers remain valid by themselves; just their order breaks the rule that new positions
    // ascend.
    std::swap(swapped[3], swapped[4]);
    EXPECT_FALSE(applyWithCovers(swapped));
    Covers pastOld = c.covers;
    pastOld[2].oldPos = bigOld().size() - pastOld[2].length + 1;
    EXPECT_FALSE(applyWithCovers(pastOld));
    Covers pastNew = c.covers;
    // It starts in the 100 bytes after the last cover, so its order is right, but it ends at size
    // - 10 + 11, one byte past the new data.
    pastNew.push_back({0, c.newData.size() - 10, 11});
    EXPECT_FALSE(applyWithCovers(pastNew));
}

namespace {

// Many short covers over 4 MiB of old data: with 240000 of them the array
// needs 3.84 MB, more than the smallest caching block holds.
struct ManyCovers {
    Bytes newData;
    Covers covers;
};
const ManyCovers& manyCovers() {
    static const ManyCovers m = [] {
        ManyCovers x;
        Rng r(17);
        const Bytes& old = bigOld();
        for (int i = 0; i < 240000; ++i) {
            x.newData.push_back((unsigned char)r.next());
            const size_t at = r.below((uint32_t)old.size() - 8);
            // Taken after the random byte is pushed, so a gap of one byte precedes each cover.
            // That makes 5 new bytes per cover, 1200000 in all.
            x.covers.push_back({at, (uint64_t)x.newData.size(), 4});
            x.newData.insert(x.newData.end(), old.begin() + at, old.begin() + at + 4);
        }
        return x;
    }();
    return m;
}

}  // namespace

TEST(CompressedPatchCache, ChoosesHowToReadOldDataByTheBlockAndKeepsTheOutput) {
    const Bytes& old = bigOld();
    // That is 3145728 + 786432 = 3932160 bytes, the point at which caching begins for this old
    // data.
    const size_t minCaching = 3 * kMiB + 6 * 131072;
    // The first two rows below use these covers with bigOld() instead of the pair's own old data.
    // The diff is still valid, because its differences are planned against whichever old data the
    // row names.
    const CoveredPair edited = makeCoveredPair(18, old.size(), 3000, 4000, 200);
    const ManyCovers& many = manyCovers();
    struct Case {
        const char* name;
        const Bytes* oldData;
        const Bytes* newData;
        const Covers* covers;
        size_t block;
        // The order of these values matters: the checks below compare them with <= and >= to tell
        // which outcomes replace the old stream and which ones supply a cover list.
        enum { kNone, kWhole, kArrayAndCache, kArray, kList } expect;
    } cases[] = {
        {"whole old data", &old, &edited.newData, &edited.covers, old.size() + 6 * 4096 + 40, Case::kWhole},
        {"one byte too small for the whole", &old, &edited.newData, &edited.covers, old.size() + 6 * 4096 + 39,
         Case::kArrayAndCache},
        {"smallest caching block", &edited.oldData, &edited.newData, &edited.covers, minCaching,
         Case::kArrayAndCache},
        {"one byte too small for caching", &edited.oldData, &edited.newData, &edited.covers, minCaching - 1,
         Case::kNone},
        {"covers fit, no room for their old bytes", &old, &many.newData, &many.covers, 4100000, Case::kArray},
        {"covers do not fit", &old, &many.newData, &many.covers, minCaching, Case::kList},
    };
    for (const Case& c : cases) {
        CompressedDiff d = planCompressedDiff(*c.oldData, *c.newData, *c.covers);
        compressSection(d, kZCovers);
        const Bytes diff = d.bytes();
        zmend_TStreamInput diffIn = inputOf(diff), oldData = inputOf(*c.oldData);
        Bytes block(c.block);
        unsigned char *begin = block.data(), *end = begin + block.size();
        const zmend_TStreamInput* oldStream = &oldData;
        zmend_TCovers* coverList = nullptr;
        zmend_BOOL readError = 0;
        // Works through its pointers: it may replace the old stream, supply a cover list, and move
        // begin and end inwards past the memory it keeps. What lies between them afterwards is
        // left for the stream buffers.
        const bool prepared = _patch_cache(&coverList, &oldStream, c.newData->size(), &diffIn,
                                           testLzma2Decompressor(), kCacheCount, &begin, &end, &readError);
        // A block too small for caching is no error: the call returns false, readError stays clear
        // and the patch goes on uncached.
        EXPECT_FALSE(readError) << c.name;
        EXPECT_EQ(prepared, c.expect != Case::kNone) << c.name;
        EXPECT_EQ(coverList != nullptr, c.expect >= Case::kArrayAndCache) << c.name;
        EXPECT_EQ(oldStream != &oldData, c.expect <= Case::kArrayAndCache && c.expect != Case::kNone) << c.name;
        switch (c.expect) {
            case Case::kWhole:
                // The whole old data sits at the back of the block, so end moves down by its size.
                EXPECT_EQ(end, block.data() + block.size() - c.oldData->size()) << c.name;
                break;
            case Case::kArrayAndCache:
                // the cached bytes leave the stream buffers their share
                EXPECT_GE((size_t)(end - begin), 6 * kBestACacheSize) << c.name;
                // The cover array and the cached old bytes both come off the front, so begin lies
                // beyond the 16 bytes per cover that the array alone takes.
                EXPECT_GT(begin, block.data() + 16 * c.covers->size()) << c.name;
                EXPECT_EQ(end, block.data() + block.size()) << c.name;
                break;
            case Case::kArray:
                // For 240000 covers the array takes 64 + 3840000 bytes. Of the 4100000 in the
                // block 259936 remain, which go to the stream buffers rather than to old bytes.
                EXPECT_EQ(begin, block.data() + 64 + 16 * c.covers->size()) << c.name;
                EXPECT_EQ(end, block.data() + block.size()) << c.name;
                break;
            case Case::kList:
                // Covers that do not fit as an array are read one after another from the diff, and
                // the list doing so keeps its state at the back of the block.
                EXPECT_EQ(end, block.data() + block.size() - _kCoverListMemSize) << c.name;
                break;
            default:
                // Nothing was kept, so the whole block must still be available.
                EXPECT_EQ(begin, block.data()) << c.name;
                EXPECT_EQ(end, block.data() + block.size()) << c.name;
        }
        // Closed while the block is still alive, since the list may have its state there.
        if (coverList) coverList->close(coverList);
        Bytes out;
        // The same block size again through the public call, to show that the chosen method does
        // not alter the result, the uncached one included.
        ASSERT_TRUE(applyWith(diff, *c.oldData, out, c.block)) << c.name;
        EXPECT_EQ(out, *c.newData) << c.name;
    }
}

TEST(CompressedPatchCache, CachedOldDataIsReadAscendingInFewReads) {
    // 5000 covers of at most 500 bytes: all of them fit in the cache
    const CoveredPair p = makeCoveredPair(19, 8 * kMiB, 5000, 500, 100);
    const Bytes diff = planCompressedDiff(p.oldData, p.newData, p.covers).bytes();
    // Two recorders over the same data keep the reads of the two runs apart.
    RecordingInput direct(p.oldData), cached(p.oldData);
    Bytes out;
    ASSERT_TRUE(applyWith(diff, direct, out, 0));
    EXPECT_EQ(out, p.newData);
    // A 4 MiB block cannot hold the 8 MiB of old data, so the covers' bytes are cached instead. At
    // most 2500000 bytes of them, 80064 for the array and 786432 for the buffers come to 3366496,
    // which fits.
    ASSERT_TRUE(applyWith(diff, cached, out, 4 * kMiB));
    EXPECT_EQ(out, p.newData);
    // Without a cache the old data is read at least once per cover, 5000 times or more, against
    // fewer than 100 reads with it.
    EXPECT_GE(direct.reads.size(), p.covers.size());
    EXPECT_LT(cached.reads.size(), 100u);
    // Strictly rising start positions mean that the cache is filled in old data order, although
    // the covers use the old data in the order of the new.
    for (size_t i = 1; i < cached.reads.size(); ++i) EXPECT_GT(cached.reads[i].first, cached.reads[i - 1].first);
}

TEST(CompressedPatchCache, AReadErrorWhileCachingFailsThePatch) {
    const CoveredPair p = makeCoveredPair(20, 4 * kMiB, 500, 2000, 100);
    const Bytes diff = planCompressedDiff(p.oldData, p.newData, p.covers).bytes();
    // The larger block loads the old data whole and the smaller one caches the covers' bytes, so
    // the error is met in both ways of reading ahead.
    for (size_t block : {8 * kMiB, 4 * kMiB}) {
        RecordingInput failing(p.oldData, p.oldData.size() / 2);
        Bytes out;
        EXPECT_FALSE(applyWith(diff, failing, out, block)) << block;
    }
}
