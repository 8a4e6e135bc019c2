// The single compressed diff writer: exact bytes against a diff coded
// independently, step planning (full steps, splits, the lowered limit),
// the body stream's read rules, compressed bodies against xz, round trips
// through the patcher, and the entry points that find covers themselves.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "diff/diff.h"
#include "diff/new_data_streams.h"
#include "diff/single_compressed_diff.h"
#include "patch/patch.h"
#include "encode/compress_plugin_demo.h"
#include "decode/decompress_plugin_demo.h"
#include "diff/vector_stream.h"
#include "support/single_diff_builder.h"
#include "support/support.h"

using ztest::Bytes;
using ztest::Covers;
using ztest::lzma2Compressor;
using zelta_private::TInputCovers;

namespace {

// Runs the writer over streams in memory. Without a plugin the body is stored raw. With
// isHaveSubDiff false the covers are taken as exact copies, and their bytes are not compared.
Bytes writeDiff(const Bytes& oldData, const Bytes& newData, const Covers& covers,
                const zelta_TCompress* plugin = nullptr, uint64_t stepMem = kDefaultPatchStepMemSize,
                bool isHaveSubDiff = true) {
    Bytes diff;
    zelta_private::TVectorAsStreamOutput out(diff);
    zmend_TStreamInput o = ztest::inputOf(oldData), n = ztest::inputOf(newData);
    serialize_single_compressed_diff(&n, &o, TInputCovers(covers), &out, plugin, stepMem, isHaveSubDiff);
    return diff;
}

// One step as parse() finds it. coverBytes is the packed length of the cover list, and newBytes is
// the sum of the gaps before its covers, whose bytes follow the code.
struct Step {
    Covers covers;
    uint64_t coverBytes = 0;
    Bytes code;
    uint64_t newBytes = 0;
};

struct Parsed {
    zmend_singleCompressedDiffInfo info;
    Bytes body;  // uncompressed
    std::vector<Step> steps;
};

// Reads one packed integer at pos and moves pos past it on success only. Seven bits are stored per
// byte, high part first, with the top bit set while more follow: 0x82 0x2C is 2 * 128 + 44 = 300.
// With tagBits, the top bits of the first byte are a tag and the number starts below them.
bool unpack(const Bytes& b, size_t& pos, uint64_t& v, int tagBits = 0, unsigned* tag = nullptr) {
    const unsigned char* p = b.data() + pos;
    // Has to come before the tag is taken, which reads b[pos].
    if (pos >= b.size()) return false;
    if (tag) *tag = b[pos] >> (8 - tagBits);
    if (!zmend_unpackUIntWithTag(&p, b.data() + b.size(), &v, tagBits)) return false;
    pos = (size_t)(p - b.data());
    return true;
}

// Reads the header and cuts the body into steps, checking the layout as it goes.
Parsed parse(const Bytes& diff) {
    Parsed r;
    zmend_TStreamInput in = ztest::inputOf(diff);
    // The checks here are EXPECT ones, since a failing ASSERT returns without a value and does not
    // compile in a function that has a result.
    EXPECT_TRUE(getSingleCompressedDiffInfo(&r.info, &in, 0));
    const size_t bodyPos = (size_t)r.info.diffDataPos;
    // A compressed size of 0 means a raw body, whose length is then the uncompressed size.
    if (r.info.compressedSize == 0) {
        r.body.assign(diff.begin() + bodyPos, diff.begin() + bodyPos + (size_t)r.info.uncompressedSize);
    } else {
        zmend_TDecompress* d = ztest::testLzma2Decompressor();
        // The range handed to the decompressor is the body's place inside the whole diff, not a
        // separate buffer.
        zmend_TDecompressHandle h = d->open(d, r.info.uncompressedSize, &in, bodyPos, bodyPos + r.info.compressedSize);
        EXPECT_TRUE(h != nullptr);
        r.body.resize((size_t)r.info.uncompressedSize);
        EXPECT_TRUE(d->decompress_part(h, r.body.data(), r.body.data() + r.body.size()));
        d->close(d, h);
    }
    size_t pos = 0;
    // The header counts covers, not steps, so the loop ends when the covers are used up. The last
    // ends are kept over step borders, because the first cover of a step is coded relative to the
    // last one of the step before.
    uint64_t left = r.info.coverCount, lastOldEnd = 0, lastNewEnd = 0;
    while (left > 0) {
        Step s;
        uint64_t codeSize = 0;
        if (!unpack(r.body, pos, s.coverBytes) || !unpack(r.body, pos, codeSize)) {
            ADD_FAILURE() << "step sizes cut off";
            return r;
        }
        // The limit covers the packed cover list and the code. The gap bytes do not count towards
        // it, nor do the two size fields.
        EXPECT_LE(s.coverBytes + codeSize, r.info.stepMemSize);
        size_t cpos = pos, cend = pos + (size_t)s.coverBytes;
        while (cpos < cend) {
            uint64_t oldDelta, gap, length;
            unsigned tag = 0;
            EXPECT_TRUE(unpack(r.body, cpos, oldDelta, 1, &tag) && unpack(r.body, cpos, gap) &&
                        unpack(r.body, cpos, length));
            // The old position is a distance from the end of the previous cover, and tag 1 means
            // backwards: after a cover that ends at 3500, one at 100 is stored as tag 1 and 3400.
            // The new position needs no sign, as covers are in the order of the new data.
            zmend_TCover c{tag ? lastOldEnd - oldDelta : lastOldEnd + oldDelta, lastNewEnd + gap, length};
            s.covers.push_back(c);
            s.newBytes += gap;
            lastOldEnd = c.oldPos + c.length;
            lastNewEnd = c.newPos + c.length;
            --left;
        }
        s.code.assign(r.body.begin() + cend, r.body.begin() + cend + (size_t)codeSize);
        // The gap bytes follow the code in one piece. They are skipped here; their total length is
        // known from the covers just read.
        pos = cend + (size_t)codeSize + (size_t)s.newBytes;
        r.steps.push_back(s);
    }
    EXPECT_EQ(pos, r.body.size()) << "body not consumed exactly";
    // Holds with a tail of uncovered bytes too, as the final zero-length cover has that tail as
    // its gap and so ends at the new size.
    EXPECT_EQ(lastNewEnd, r.info.newDataSize);
    return r;
}

Covers allCovers(const Parsed& p) {
    Covers all;
    for (const Step& s : p.steps) all.insert(all.end(), s.covers.begin(), s.covers.end());
    return all;
}

// The step size as the header has to state it: the largest cover list and code found together in
// one step.
uint64_t largestStep(const Parsed& p) {
    uint64_t m = 0;
    for (const Step& s : p.steps) m = std::max<uint64_t>(m, s.coverBytes + s.code.size());
    return m;
}

// Applies the diff with the test's own helper and then runs the library's check on it. The check
// has to succeed without writing to stderr.
void expectRoundTrip(const Bytes& diff, const Bytes& oldData, const Bytes& newData) {
    Bytes back;
    EXPECT_TRUE(ztest::applySingleDiff(diff, oldData, back));
    EXPECT_TRUE(back == newData);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(check_single_compressed_diff(newData.data(), newData.data() + newData.size(), oldData.data(),
                                             oldData.data() + oldData.size(), diff.data(), diff.data() + diff.size(),
                                             &lzma2DecompressPlugin, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Old data of random bytes and new data made of the given pieces: a cover
// copies old bytes (with every byte changed when noisy, so its code is as
// long as the cover), a gap is fresh text.
struct Piece {
    // Unused when the piece is a gap; the same holds for `noisy`.
    uint64_t oldPos;
    uint64_t length;
    bool isGap;
    bool noisy;
};
// Pieces are appended in order, so the covers come out sorted by new position. A cover's old range
// must lie within oldSize, as the copy does not check it. A seed gives the same pair on every run.
ztest::CoveredPair buildPair(size_t oldSize, const std::vector<Piece>& pieces, uint64_t seed = 1) {
    ztest::CoveredPair p;
    p.oldData = ztest::randomBytes(oldSize, seed);
    ztest::Rng r(seed + 1);
    for (const Piece& pc : pieces) {
        if (pc.isGap) {
            Bytes t = ztest::textBytes((size_t)pc.length, r.next());
            p.newData.insert(p.newData.end(), t.begin(), t.end());
            continue;
        }
        // Recorded before the bytes are appended, while the size of the new data is still the
        // cover's start.
        p.covers.push_back({pc.oldPos, (uint64_t)p.newData.size(), pc.length});
        // The added value lies between 1 and 255, so modulo 256 no noisy byte equals its old one.
        // The differences hold no zero run that would shorten the code.
        for (uint64_t i = 0; i < pc.length; ++i)
            p.newData.push_back((unsigned char)(p.oldData[(size_t)(pc.oldPos + i)] + (pc.noisy ? 1 + r.below(255) : 0)));
    }
    return p;
}

}  // namespace

TEST(SingleDiffWriter, EmptyNewDataIsOneStepWithTheFinalCover) {
    // A cover list of 3 bytes, code of 1 byte, then the cover (old distance 0, gap 0, length 0)
    // and the code, a zero run of length 0. List and code make the step size of 4, and the whole
    // body is 6 bytes.
    const Bytes body = {0x03, 0x01, 0x00, 0x00, 0x00, 0x00};
    for (bool withPlugin : {false, true}) {
        SCOPED_TRACE(withPlugin);
        TLzma2CompressPlugin p = lzma2Compressor(1);
        const Bytes oldData = ztest::textBytes(300, 2);
        const Bytes diff = writeDiff(oldData, {}, {}, withPlugin ? &p.base : nullptr);
        Bytes expect;
        // The type names the compressor even though this body is stored raw with it as well.
        const std::string type = withPlugin ? "ZELTASF20&lzma2" : "ZELTASF20&";
        expect.insert(expect.end(), type.begin(), type.end());
        // new size 0, old size 300, 1 cover, step size 4, body 6, stored raw
        const Bytes fields = {0x00, 0x00, 0x82, 0x2C, 0x01, 0x04, 0x06, 0x00};
        // The first zero byte ends the type string and the second is the new size. 0x82 0x2C is
        // the old size of 300.
        expect.insert(expect.end(), fields.begin(), fields.end());
        expect.insert(expect.end(), body.begin(), body.end());
        EXPECT_EQ(diff, expect);
        expectRoundTrip(diff, oldData, {});
    }
}

// Where everything fits one step, the writer's bytes are those of a diff
// coded independently by the test's own builder.
TEST(SingleDiffWriter, OneStepDiffsMatchAnIndependentCoder) {
    struct TCase {
        const char* name;
        ztest::CoveredPair pair;
    };
    // After the first cover ends at old position 3500, the second starts at 100, so its distance
    // is negative. The last cover is noisy, which puts real differences into the code.
    ztest::CoveredPair moved = buildPair(4000, {{3000, 500, false, false}, {0, 20, true, false},
                                                {100, 700, false, false}, {2000, 40, false, true}});
    // 10 bytes of gap and a cover of 1000 make up the whole new data, so no tail is left for a
    // final cover.
    ztest::CoveredPair toTheEnd = buildPair(3000, {{0, 10, true, false}, {5, 1000, false, false}});
    ztest::CoveredPair noCovers = buildPair(100, {{0, 900, true, false}});
    ztest::CoveredPair equal;
    equal.oldData = ztest::randomBytes(5000, 4);
    equal.newData = equal.oldData;
    equal.covers = {{0, 0, 5000}};
    const TCase cases[] = {
        {"random covers with edits", ztest::makeCoveredPair(7, 20000, 30, 400)},
        {"moved blocks, an old position behind the last end", moved},
        {"covered to the last byte", toTheEnd},
        {"no covers", noCovers},
        {"equal data", equal},
        {"empty old data", buildPair(0, {{0, 50, true, false}})},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        const Bytes diff = writeDiff(tc.pair.oldData, tc.pair.newData, tc.pair.covers);
        // One list holding all the covers makes the builder plan a single step.
        const Bytes expect = ztest::planSingleDiff(tc.pair.oldData, tc.pair.newData, {tc.pair.covers}).bytes();
        EXPECT_EQ(diff, expect);
        expectRoundTrip(diff, tc.pair.oldData, tc.pair.newData);
        const Parsed p = parse(diff);
        // A final zero-length cover is added when bytes follow the last cover, or when there is no
        // cover at all. Equal data therefore has a count of 1, and data without covers has 1 too.
        const bool hasTail = tc.pair.covers.empty() ||
                             tc.pair.covers.back().newPos + tc.pair.covers.back().length < tc.pair.newData.size();
        EXPECT_EQ(p.info.coverCount, tc.pair.covers.size() + (hasTail ? 1 : 0));
    }
}

TEST(SingleDiffWriter, StepPlanning) {
    // A noisy cover's code is about as long as the cover.
    struct TCase {
        const char* name;
        ztest::CoveredPair pair;
        uint64_t stepMem;
        // The cuts round down at each try: 10000 gives 7500, 5625, 4218 and then 3163, the first
        // that fits 4096 with its overhead. The remaining 6837 gives 5127 and then 3845. A length
        // of 0 is the final cover.
        std::vector<uint64_t> lengths;  // covers of the diff, the final one included
        std::vector<size_t> perStep;    // covers in each step
    };
    const TCase cases[] = {
        // 10000 > 4096: the first part is 10000 * (3/4)^4 (3163); the rest,
        // alone in the next step, is split again (6837 -> 3845) and its rest
        // fills a third step.
        {"a cover too large for a step is split at 3/4, 9/16, ...",
         buildPair(20000, {{100, 10000, false, true}}), 4096, {3163, 3845, 2992}, {1, 1, 1}},
        // The third cover does not fit a step more than half full: it starts
        // the next step whole.
        {"a full step starts the next",
         buildPair(20000, {{0, 1500, false, true}, {2000, 1500, false, true}, {4000, 1500, false, true},
                           {0, 10, true, false}}),
         4096, {1500, 1500, 1500, 0}, {2, 2}},
        // New data of 5000 bytes lowers the 256 KiB limit to 5000: a noisy
        // cover of 5000 bytes no longer fits whole.
        {"the limit is lowered to the new size",
         buildPair(6000, {{0, 5000, false, true}}), kDefaultPatchStepMemSize, {3750, 1250}, {1, 1}},
        // ... but never below 4096.
        {"small new data keeps 4096", buildPair(6000, {{0, 1000, false, true}}), kDefaultPatchStepMemSize,
         {1000}, {1}},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        const Bytes diff = writeDiff(tc.pair.oldData, tc.pair.newData, tc.pair.covers, nullptr, tc.stepMem);
        expectRoundTrip(diff, tc.pair.oldData, tc.pair.newData);
        const Parsed p = parse(diff);
        const Covers all = allCovers(p);
        std::vector<uint64_t> lengths;
        for (const zmend_TCover& c : all) lengths.push_back(c.length);
        EXPECT_EQ(lengths, tc.lengths);
        std::vector<size_t> perStep;
        for (const Step& s : p.steps) perStep.push_back(s.covers.size());
        EXPECT_EQ(perStep, tc.perStep);
        EXPECT_EQ(p.info.coverCount, all.size());
        // The header states what the largest step really needs, not the limit that was asked for,
        // so a patcher reserves no more than that.
        EXPECT_EQ(p.info.stepMemSize, largestStep(p));
        // The limit the planner works with. New data of 5000 bytes with the 256 KiB default gives
        // 5000; new data of 1000 bytes gives the minimum of 4096.
        const uint64_t limit = std::min<uint64_t>(
            tc.stepMem, std::max<uint64_t>(tc.pair.newData.size(), kMinPatchStepMemSize));
        EXPECT_LE(p.info.stepMemSize, limit);
        // split parts continue each other in old and new data: joined again they are the input
        Covers joined;
        for (const zmend_TCover& c : all) {
            // The final cover belongs to the writer and has no counterpart in the input.
            if (c.length == 0) continue;
            // Both positions must continue, or two neighbours that touch in the new data but come
            // from different old places would be merged. The first case gives 3163 + 3845 + 2992 =
            // 10000 again.
            if (!joined.empty() && joined.back().newPos + joined.back().length == c.newPos &&
                joined.back().oldPos + joined.back().length == c.oldPos)
                joined.back().length += c.length;
            else
                joined.push_back(c);
        }
        EXPECT_EQ(joined.size(), tc.pair.covers.size());
        // Both sizes bound the loop, so a wrong count is reported above without reading past the
        // shorter list.
        for (size_t i = 0; i < joined.size() && i < tc.pair.covers.size(); ++i) {
            EXPECT_EQ(joined[i].oldPos, tc.pair.covers[i].oldPos);
            EXPECT_EQ(joined[i].newPos, tc.pair.covers[i].newPos);
            EXPECT_EQ(joined[i].length, tc.pair.covers[i].length);
        }
    }
}

// Exact covers read nothing to plan: each step's code is one zero run.
TEST(SingleDiffWriter, ExactCoversGiveOneZeroRunPerStep) {
    ztest::CoveredPair pair = buildPair(300000, {{1000, 70000, false, false}, {0, 30, true, false},
                                                 {200000, 90000, false, false}, {500, 600, false, false},
                                                 {0, 7, true, false}});
    const Bytes diff = writeDiff(pair.oldData, pair.newData, pair.covers, nullptr, 4096, false);
    expectRoundTrip(diff, pair.oldData, pair.newData);
    const Parsed p = parse(diff);
    // 160600 covered bytes fit one step despite the 4096 limit, because a single packed run length
    // is the whole code.
    ASSERT_EQ(p.steps.size(), 1u);
    Bytes code;
    ztest::putUInt(code, 70000 + 90000 + 600);
    EXPECT_EQ(p.steps[0].code, code);
    // Three covers and the final one, which carries the tail of 7 bytes.
    EXPECT_EQ(p.info.coverCount, 4u);

    // the old data is never read: the same diff comes from an old stream that fails every read
    zmend_TStreamInput noOld = ztest::inputOf(pair.oldData);
    // Just the read function is replaced. The stream keeps its size, which the header stores.
    noOld.read = [](const zmend_TStreamInput*, zmend_StreamPos_t, unsigned char*, unsigned char*) {
        return (zmend_BOOL)0;
    };
    zmend_TStreamInput n = ztest::inputOf(pair.newData);
    Bytes again;
    zelta_private::TVectorAsStreamOutput out(again);
    serialize_single_compressed_diff(&n, &noOld, TInputCovers(pair.covers), &out, nullptr, 4096, false);
    EXPECT_TRUE(again == diff);
}

TEST(SingleDiffWriter, BodyStreamReadRules) {
    std::vector<Piece> pieces;
    for (uint64_t i = 0; i < 30; ++i) {
        // Every third cover is noisy and fills its step with about a thousand bytes of code; the
        // others add next to nothing. The last one ends at 29 * 1500 + 1290 = 44790, well inside
        // the old data.
        pieces.push_back({i * 1500, 1000 + i * 10, false, i % 3 == 0});
        pieces.push_back({0, 50 + i, true, false});
    }
    ztest::CoveredPair pair = buildPair(60000, pieces);
    zmend_TStreamInput o = ztest::inputOf(pair.oldData), n = ztest::inputOf(pair.newData);
    // The same stream the body is made from, read directly here to test its own rules. Its
    // arguments must match those of writeDiff() below for the bytes to agree.
    zelta_private::TStepStream steps(&n, &o, TInputCovers(pair.covers), 4096, true);
    const Bytes body = parse(writeDiff(pair.oldData, pair.newData, pair.covers, nullptr, 4096)).body;
    ASSERT_EQ(steps.streamSize, body.size());
    // Splitting and the final cover can only raise the count.
    ASSERT_GE(steps.getCoverCount(), pair.covers.size());
    // With more than two steps the reads below cross step borders, not just the parts within one
    // step.
    ASSERT_GT(parse(writeDiff(pair.oldData, pair.newData, pair.covers, nullptr, 4096)).steps.size(), 2u);

    // in pieces of changing size, twice: a read at 0 starts the body again
    for (int pass = 0; pass < 2; ++pass) {
        Bytes got(body.size());
        // The pass number seeds the lengths, so the second pass cuts the body at other places than
        // the first.
        ztest::Rng r(pass);
        for (size_t pos = 0; pos < got.size();) {
            // Pieces of 1 to 5000 bytes: some are smaller than a step's parts, others span several
            // of them.
            size_t len = std::min<size_t>(got.size() - pos, 1 + r.below(5000));
            ASSERT_TRUE(steps.read(&steps, pos, got.data() + pos, got.data() + pos + len));
            pos += len;
        }
        EXPECT_TRUE(got == body);
    }
    unsigned char buf[16];
    // Running past the end is answered with false, whereas a jump to another position, below,
    // throws.
    EXPECT_FALSE(steps.read(&steps, steps.streamSize, buf, buf + 8)) << "past the end";
    ASSERT_TRUE(steps.read(&steps, 0, buf, buf + 16));
    try {
        // The last read ended at 16, so 100 neither continues it nor starts again at 0.
        steps.read(&steps, 100, buf, buf + 16);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "check readFromPos==0 error!");
    }
    // A start at 0 also has to work after the exception, with no trace of the refused read.
    ASSERT_TRUE(steps.read(&steps, 0, buf, buf + 16));
    EXPECT_EQ(0, memcmp(buf, body.data(), 16));
}

TEST(SingleDiffWriter, SectionStreams) {
    ztest::CoveredPair pair = buildPair(2000000, {{0, 30, true, false}, {1000, 1300000, false, true},
                                                  {0, 5, true, false}, {10, 100, false, false},
                                                  {0, 9, true, false}});
    zmend_TStreamInput n = ztest::inputOf(pair.newData), o = ztest::inputOf(pair.oldData);
    // Presents the uncovered bytes of the new data as one continuous stream, in the order of the
    // covers.
    zelta_private::TNewDataDiffStream gaps(TInputCovers(pair.covers), &n);
    Bytes expectGaps;
    // Builds the expected stream by hand: the bytes between one cover's end and the next one's
    // start, then the tail. The gaps of 30, 5 and 9 make 44 bytes.
    uint64_t end = 0;
    for (const zmend_TCover& c : pair.covers) {
        expectGaps.insert(expectGaps.end(), pair.newData.begin() + end, pair.newData.begin() + c.newPos);
        end = c.newPos + c.length;
    }
    expectGaps.insert(expectGaps.end(), pair.newData.begin() + end, pair.newData.end());
    ASSERT_EQ(gaps.streamSize, expectGaps.size());
    Bytes got(expectGaps.size());
    ASSERT_TRUE(gaps.read(&gaps, 0, got.data(), got.data() + 20));
    // These 24 bytes begin inside the first gap and pass over both covers: 10 + 5 + 9.
    ASSERT_TRUE(gaps.read(&gaps, 20, got.data() + 20, got.data() + got.size()));
    EXPECT_EQ(got, expectGaps);
    EXPECT_FALSE(gaps.read(&gaps, 0, got.data(), got.data() + got.size() + 1)) << "past the end";
    ASSERT_TRUE(gaps.read(&gaps, 0, got.data(), got.data() + 10));
    // One byte is left out after the read that ended at 10, which is enough to be refused.
    EXPECT_THROW(gaps.read(&gaps, 11, got.data(), got.data() + 1), std::runtime_error);

    // differences across cache reloads, forwards, backwards and after a shrink
    zelta_private::TNewDataSubDiffCoverStream sub(&n, &o, true);
    const zmend_TCover& big = pair.covers[0];
    sub.setCover(big);
    ASSERT_EQ(sub.streamSize, big.length);
    // Compares a read with new minus old, taken modulo 256: an old byte of 250 and a new one of 4
    // give 10. The cover comes from the stream at each call, so the check also follows a shrink or
    // a new cover. A failing ASSERT leaves just this lambda, not the test.
    auto expectDiff = [&](uint64_t from, uint64_t len) {
        const zmend_TCover c = sub.getCover();
        Bytes d((size_t)len);
        ASSERT_TRUE(sub.read(&sub, from, d.data(), d.data() + d.size()));
        for (uint64_t i = 0; i < len; ++i)
            ASSERT_EQ(d[(size_t)i], (unsigned char)(pair.newData[(size_t)(c.newPos + from + i)] -
                                                    pair.oldData[(size_t)(c.oldPos + from + i)]))
                << from + i;
    };
    expectDiff(0, big.length);
    expectDiff(1000000, 300000);
    // Goes back from the end of the cover almost to its start. Unlike the body and gap streams,
    // this one may be read at any position within its size.
    expectDiff(10, 600000);
    sub.shrinkCover(700000);
    // Ends exactly at the new length of 700000; the read after it goes one byte further and has to
    // fail.
    expectDiff(690000, 10000);
    unsigned char b[2];
    EXPECT_FALSE(sub.read(&sub, 699999, b, b + 2)) << "past the shrunk end";
    // a part further along the same diagonal
    sub.setCover({big.oldPos + 5000, big.newPos + 5000, 1000});
    expectDiff(0, 1000);

    zelta_private::TNewDataSubDiffCoverStream zeros(&n, &o, false);
    zeros.setCover(big);
    // The buffer starts with sevens and the cover is noisy, with no real difference of 0. Zeros
    // here can only have been written by the stream without comparing the data.
    Bytes z(1000, 7);
    ASSERT_TRUE(zeros.read(&zeros, 5, z.data(), z.data() + z.size()));
    EXPECT_EQ(z, Bytes(1000, 0));
}

// The body of a compressed diff is one raw LZMA2 section behind its property
// byte: xz decodes it to exactly the body the writer stores when it has no
// compressor.
TEST(SingleDiffWriter, CompressedBodyDecodesWithXz) {
    const Bytes oldData = ztest::textBytes(600000, 21);
    const Bytes newData = ztest::mutate(oldData, 22, 200);
    Covers covers;
    {
        Bytes probe;
        // covers from the search, so the body is what diff() writes
        create_single_compressed_diff(newData.data(), newData.data() + newData.size(), oldData.data(),
                                      oldData.data() + oldData.size(), probe);
        covers = allCovers(parse(probe));
        if (covers.back().length == 0) covers.pop_back();  // the final cover is the writer's own
    }
    const Bytes rawDiff = writeDiff(oldData, newData, covers);
    // The reference for both compressed cases: threads and dictionary size may change the
    // compressed bytes but not what they decode to.
    const Bytes rawBody = parse(rawDiff).body;
    struct TCase {
        const char* name;
        int threads;
        uint32_t dictSize;
    };
    // A small dictionary makes small blocks, so the second case joins the output of two threads
    // into one section.
    for (const TCase& tc : {TCase{"one thread", 1, 8u << 20}, TCase{"two threads, several blocks", 2, 4096}}) {
        SCOPED_TRACE(tc.name);
        TLzma2CompressPlugin p = lzma2Compressor(tc.threads, tc.dictSize);
        const Bytes diff = writeDiff(oldData, newData, covers, &p.base);
        const Parsed parsed = parse(diff);
        // A body that did not compress would be stored raw with a size of 0 here, and xz would
        // have nothing to decode.
        ASSERT_NE(parsed.info.compressedSize, 0u);
        ASSERT_STREQ(parsed.info.compressType, "lzma2");
        const size_t bodyPos = (size_t)parsed.info.diffDataPos;
        const unsigned char prop = diff[bodyPos];
        // The LZMA2 coding of a dictionary size: the low bit picks 2 or 3, and the rest is the
        // shift. Byte 0 means 2 << 11 = 4096, and byte 22 means 2 << 22 = 8 MiB.
        const uint64_t dict = (uint64_t)(2 | (prop & 1)) << (prop / 2 + 11);
        ztest::TempDir dir;
        // Leaves out the property byte, since the raw format has no header and xz gets the
        // dictionary size from the command line. The compressed size counts that byte, so the end
        // is not moved by one.
        ztest::writeFile(dir.file("body.lzma2"),
                         Bytes(diff.begin() + bodyPos + 1, diff.begin() + bodyPos + (size_t)parsed.info.compressedSize));
        // Needs xz on the PATH; without it the command fails and so does the test.
        const std::string cmd = "xz --format=raw --lzma2=dict=" + std::to_string(dict) + " -d -c '" +
                                dir.file("body.lzma2") + "' > '" + dir.file("body") + "'";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        EXPECT_TRUE(ztest::readFile(dir.file("body")) == rawBody);
        EXPECT_LT(diff.size(), rawDiff.size());
        expectRoundTrip(diff, oldData, newData);
    }
}

TEST(SingleDiffWriter, RoundTrips) {
    struct TCase {
        const char* name;
        ztest::CoveredPair pair;
    };
    const TCase cases[] = {
        {"many small covers", ztest::makeCoveredPair(31, 100000, 300, 600)},
        {"long covers", ztest::makeCoveredPair(32, 1500000, 12, 400000, 3000)},
        {"covers crossing 512 KiB caches", buildPair(3000000, {{10, 1200000, false, false}, {0, 100, true, false},
                                                               {1500000, 200000, false, true}})},
    };
    // The 256 KiB dictionary keeps the blocks of the second plugin small, so that long bodies give
    // both threads work.
    TLzma2CompressPlugin one = lzma2Compressor(1), two = lzma2Compressor(2, 256u << 10);
    const zelta_TCompress* plugins[] = {nullptr, &one.base, &two.base};
    for (const TCase& tc : cases) {
        for (const zelta_TCompress* plugin : plugins) {
            // Three pairs, three ways to store the body and two step limits make 18 diffs.
            for (uint64_t stepMem : {(uint64_t)4096, kDefaultPatchStepMemSize}) {
                SCOPED_TRACE(std::string(tc.name) + (plugin ? (plugin == &one.base ? " lzma2" : " lzma2 x2") : " raw") +
                             " step " + std::to_string(stepMem));
                const Bytes diff = writeDiff(tc.pair.oldData, tc.pair.newData, tc.pair.covers, plugin, stepMem);
                expectRoundTrip(diff, tc.pair.oldData, tc.pair.newData);
                EXPECT_LE(parse(diff).info.stepMemSize, stepMem);
            }
        }
    }
}

TEST(SingleDiffWriter, FailuresThrowTheirTexts) {
    ztest::CoveredPair pair = ztest::makeCoveredPair(41, 20000, 20, 500);
    // An input stream with its own state behind the base struct. The read callback receives the
    // base pointer and casts it back, so it must not be copied into a plain zmend_TStreamInput.
    struct TFailing : zmend_TStreamInput {
        const Bytes* data;
        // A read that ends beyond this position fails. With 0, every read of at least one byte
        // does.
        uint64_t failFrom;
    };
    auto failingInput = [](const Bytes& data, uint64_t failFrom) {
        // Not zeroed by this declaration, so each base field is set below. The stream keeps a
        // pointer to the data, which has to outlive it.
        TFailing f;
        f.streamContext = nullptr;
        f.streamSize = data.size();
        f.reserved = nullptr;
        f.data = &data;
        f.failFrom = failFrom;
        f.read = [](const zmend_TStreamInput* s, zmend_StreamPos_t pos, unsigned char* out, unsigned char* end) {
            const TFailing* self = (const TFailing*)s;
            if (pos + (end - out) > self->failFrom) return (zmend_BOOL)0;
            memcpy(out, self->data->data() + pos, end - out);
            return (zmend_BOOL)1;
        };
        return f;
    };
    // The text must match exactly. An exception that is not a runtime_error is not caught here and
    // fails the test by itself.
    auto expectThrow = [&](const char* text, auto&& run) {
        try {
            run();
            ADD_FAILURE() << "no exception, expected " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    zmend_TStreamInput o = ztest::inputOf(pair.oldData), n = ztest::inputOf(pair.newData);
    const TInputCovers covers(pair.covers);
    {
        SCOPED_TRACE("output refuses writes");
        zmend_TStreamOutput out{};
        // The largest possible size rules out lack of room as the reason for the failure.
        out.streamSize = zmend_kMaxStreamPos;
        out.write = [](const zmend_TStreamOutput*, zmend_StreamPos_t, const unsigned char*, const unsigned char*) {
            return (zmend_BOOL)0;
        };
        expectThrow("TDiffStream::pushBack() write stream error!",
                    [&] { serialize_single_compressed_diff(&n, &o, covers, &out, nullptr, 4096, true); });
    }
    {
        SCOPED_TRACE("old data fails while the steps are planned");
        // With isHaveSubDiff true the planner measures the code of the covers and has to read old
        // data for it, so the error comes before the body is written.
        TFailing badOld = failingInput(pair.oldData, 0);
        Bytes diff;
        zelta_private::TVectorAsStreamOutput out(diff);
        expectThrow("TSingleStreamRLE0::maxCodeSize() appendData->read()",
                    [&] { serialize_single_compressed_diff(&n, &badOld, covers, &out, nullptr, 4096, true); });
    }
    {
        SCOPED_TRACE("new data of a gap fails while the raw body is copied");
        // exact covers plan without reading
        TFailing badNew = failingInput(pair.newData, 0);
        Bytes diff;
        zelta_private::TVectorAsStreamOutput out(diff);
        expectThrow("TDiffStream::_pushStream() stream->read() error!",
                    [&] { serialize_single_compressed_diff(&badNew, &o, covers, &out, nullptr, 4096, false); });
    }
    {
        SCOPED_TRACE("new data throws while two compressor threads run");
        ztest::CoveredPair big = ztest::makeCoveredPair(42, 100000, 40, 2000, 2000);
        zmend_TStreamInput throwingNew = ztest::inputOf(big.newData);
        // Static because a lambda that becomes a function pointer can capture nothing. It must be
        // set before the first read.
        static const zmend_TStreamInput* realNew;
        zmend_TStreamInput bigNew = ztest::inputOf(big.newData), bigOld = ztest::inputOf(big.oldData);
        realNew = &bigNew;
        throwingNew.read = [](const zmend_TStreamInput*, zmend_StreamPos_t pos, unsigned char* out,
                              unsigned char* end) -> zmend_BOOL {
            // Lets the first 30000 bytes through, so the compressor has been given work before the
            // exception comes. The text has to reach the caller unchanged, not be replaced by an
            // error of the compressor.
            if (pos > 30000) throw std::runtime_error("new data thrown");
            return realNew->read(realNew, pos, out, end);
        };
        Bytes diff;
        zelta_private::TVectorAsStreamOutput out(diff);
        // With a 4096-byte dictionary the input is cut into many small blocks, which keeps both
        // threads in play.
        TLzma2CompressPlugin p = lzma2Compressor(2, 4096);
        expectThrow("new data thrown", [&] {
            serialize_single_compressed_diff(&throwingNew, &bigOld, TInputCovers(big.covers), &out, &p.base, 4096,
                                             false);
        });
    }
}

// Covers from the search, into a vector or any output; the cases of the
// driver's tests run this path too.
TEST(SingleDiffWriter, CreateFindsCoversAndRoundTrips) {
    const Bytes oldData = ztest::textBytes(200000, 51);
    const Bytes newData = ztest::mutate(oldData, 52, 30);
    TLzma2CompressPlugin p = lzma2Compressor(1);
    Bytes diff = {1, 2, 3};  // replaced, not appended to
    create_single_compressed_diff(newData.data(), newData.data() + newData.size(), oldData.data(),
                                  oldData.data() + oldData.size(), diff, &p.base);
    expectRoundTrip(diff, oldData, newData);
    // 30 edits in 200000 bytes should cost little; a search that missed long matches would go over
    // this bound.
    EXPECT_LT(diff.size(), 2000u);
    Bytes viaStream;
    zelta_private::TVectorAsStreamOutput out(viaStream);
    create_single_compressed_diff(newData.data(), newData.data() + newData.size(), oldData.data(),
                                  oldData.data() + oldData.size(), &out, &p.base);
    // Both overloads must give the same bytes, whether the diff goes to a vector or to a stream.
    EXPECT_TRUE(viaStream == diff);
}

TEST(SingleDiffWriter, CreateFromStreamsUsesExactCovers) {
    const Bytes oldData = ztest::randomBytes(400000, 61);
    const Bytes newData = ztest::mutate(oldData, 62, 40);
    zmend_TStreamInput o = ztest::inputOf(oldData), n = ztest::inputOf(newData);
    TLzma2CompressPlugin p = lzma2Compressor(1);
    Bytes diff;
    zelta_private::TVectorAsStreamOutput out(diff);
    // This entry point finds its covers through the streams, without the whole data being handed
    // over in memory. The covers it makes are exact copies, which the loop below relies on.
    create_single_compressed_diff_stream(&n, &o, &out, &p.base, kDefaultPatchStepMemSize, 64);
    expectRoundTrip(diff, oldData, newData);
    // exact copies: every step's code is a single zero run
    const Parsed parsed = parse(diff);
    for (const Step& s : parsed.steps) {
        // Sums the covered bytes of one step. The final cover adds 0, so the expected code is the
        // packed sum and nothing else; a single differing byte under a cover would break the run
        // and change the code.
        uint64_t covered = 0;
        for (const zmend_TCover& c : s.covers) covered += c.length;
        Bytes code;
        ztest::putUInt(code, covered);
        EXPECT_EQ(s.code, code);
    }
    // random old data: most of the new data is found
    EXPECT_LT(diff.size(), newData.size() / 10);
}
