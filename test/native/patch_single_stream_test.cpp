// The single-stream patcher: the three ways of reading old data, a diff that
// can only be read forward, compressed bodies, and bad diffs.
#include <gtest/gtest.h>
#include <string.h>

#include "patch/patch_private.h"
#include "decode/decompress_plugin_demo.h"
#include "support/single_diff_builder.h"
#include "support/support.h"

using namespace ztest;

namespace {

// 12288 bytes, the least temp cache beyond stepMemSize with which patch_single_stream works; one
// byte less makes it fail.
const size_t kMinExtra = 3 * 4096;

// A listener with a temp cache of stepMemSize + extra bytes that records its calls.
struct Listener {
    // base.import points at this object, so a copied or moved Listener still refers to the old one
    // until import is set again.
    explicit Listener(size_t extraBytes, zmend_TDecompress* p = testLzma2Decompressor())
        : extra(extraBytes), plugin(p) {
        base.import = this;
        base.onDiffInfo = onDiffInfo;
        base.onPatchFinish = onPatchFinish;
    }
    // The cache can only be sized here, because stepMemSize comes from the diff's header.
    // Returning 0 makes the patch fail before any memory has been handed over, and onPatchFinish
    // is then not called.
    static zmend_BOOL onDiffInfo(sspatch_TListener* l, const zmend_singleCompressedDiffInfo* info,
                                 zmend_TDecompress** out_plugin, unsigned char** out_begin, unsigned char** out_end) {
        Listener* self = (Listener*)l->import;
        if (self->refuse) return 0;
        self->cache.resize(info->stepMemSize + self->extra);
        *out_plugin = self->plugin;
        *out_begin = self->cache.data();
        *out_end = self->cache.data() + self->cache.size();
        return 1;
    }
    // Must get back exactly the range that onDiffInfo gave out, so the cache may not be resized
    // between the two calls.
    static void onPatchFinish(sspatch_TListener* l, unsigned char* begin, unsigned char* end) {
        Listener* self = (Listener*)l->import;
        ++self->finishCalls;
        EXPECT_EQ(begin, self->cache.data());
        EXPECT_EQ(end, self->cache.data() + self->cache.size());
    }
    sspatch_TListener base;
    size_t extra;
    zmend_TDecompress* plugin;
    bool refuse = false;
    int finishCalls = 0;
    Bytes cache;
};

// out must already have the size of the new data: the patch writes into it through a stream and
// doesn't grow it. One byte too few makes it fail.
bool patchTo(Bytes& out, const Bytes& diff, const zmend_TStreamInput& oldData, Listener& l) {
    zmend_TStreamInput d = inputOf(diff);
    zmend_TStreamOutput o = outputOf(out);
    return patch_single_stream(&l.base, &o, &oldData, &d, 0, nullptr, 1);
}

// new data that old data fills mostly, in steps of coversPerStep covers
struct Case {
    CoveredPair pair;
    SingleDiff diff;
};
// Builds the old and new data first, then a raw diff whose covers are grouped into steps. With 20
// covers and 6 per step, the groups hold 6, 6, 6 and 2.
Case makeCase(uint64_t seed, size_t oldSize, size_t covers, size_t maxLen, size_t coversPerStep) {
    Case c{makeCoveredPair(seed, oldSize, covers, maxLen), {}};
    c.diff = planSingleDiff(c.pair.oldData, c.pair.newData, splitSteps(c.pair.covers, coversPerStep));
    return c;
}

// Looks only at where each read starts, not at its length, and is true when there were no reads.
bool allReadsAligned(const RecordingInput& in) {
    for (const auto& r : in.reads)
        if (r.first % 4096 != 0) return false;
    return true;
}

}  // namespace

TEST(SingleStreamPatch, ThreeWaysOfReadingOldDataGiveTheSameNewData) {
    const Case c = makeCase(1, 6000000, 400, 3000, 50);
    const Bytes diff = c.diff.bytes();
    const size_t stepMem = c.diff.header.stepMemSize;
    const size_t oldSize = c.pair.oldData.size();
    // The memory beyond stepMemSize decides how old data is read. For these 6000000 bytes, 16384
    // is too little to cache anything useful, the middle size holds windows for a step's covers,
    // and the last leaves room for the whole old data next to the 12288 byte minimum and 40 bytes
    // more.
    struct Mode {
        const char* name;
        size_t extra;
    } modes[] = {
        {"direct", 16384},
        {"step cache", stepMem + 3604480 + 100000},
        {"whole", oldSize + kMinExtra + 40},
    };
    for (const Mode& m : modes) {
        RecordingInput old(c.pair.oldData);
        Listener l(m.extra);
        Bytes out(c.pair.newData.size());
        ASSERT_TRUE(patchTo(out, diff, old, l)) << m.name;
        EXPECT_EQ(out, c.pair.newData) << m.name;
        EXPECT_EQ(l.finishCalls, 1);
        if (!strcmp(m.name, "whole")) {
            // Loading whole means a single read from 0 over all old data, with no further access
            // to the stream.
            ASSERT_EQ(old.reads.size(), 1u);
            EXPECT_EQ(old.reads[0], std::make_pair((uint64_t)0, (uint64_t)oldSize));
        } else if (!strcmp(m.name, "step cache")) {
            // The loader reads ascending, 4096-aligned windows; no read at a cover's own position.
            EXPECT_TRUE(allReadsAligned(old));
            // One window can serve several covers, so there are fewer reads than covers.
            EXPECT_LT(old.reads.size(), c.pair.covers.size());
        } else {
            // Direct reading goes to each cover's own position, which is rarely a multiple of
            // 4096, and needs at least one read per cover.
            EXPECT_FALSE(allReadsAligned(old));
            EXPECT_GE(old.reads.size(), c.pair.covers.size());
        }
    }
}

TEST(SingleStreamPatch, StepCacheServesOneStepInSeveralBatches) {
    // One step whose short covers add up to about three times the cache.
    CoveredPair p = makeCoveredPair(2, 6000000, 700, 32768);
    for (auto& cv : p.covers) ASSERT_LE(cv.length, 32768u);
    // All covers go into one step, so the step cache has to be refilled within that step rather
    // than between steps.
    const SingleDiff d = planSingleDiff(p.oldData, p.newData, {p.covers});
    RecordingInput old(p.oldData);
    Listener l(d.header.stepMemSize + 3604480 + 100000);
    Bytes out(p.newData.size());
    ASSERT_TRUE(patchTo(out, d.bytes(), old, l));
    EXPECT_EQ(out, p.newData);
    // Reads ascend within one batch, so a start lower than the one before marks a new batch.
    // Starts of 0, 8192, 4096 would count as two passes.
    size_t passes = 1;
    for (size_t i = 1; i < old.reads.size(); ++i)
        if (old.reads[i].first < old.reads[i - 1].first) ++passes;
    EXPECT_GE(passes, 3u);
    EXPECT_TRUE(allReadsAligned(old));
}

// The limit follows from the 16384 extra bytes: less the 12288 byte minimum and 40 bytes more,
// 4056 are left for old data. At 4057 it no longer fits and each of the 30 covers is read by
// itself.
TEST(SingleStreamPatch, OldDataOf4056BytesIsLoadedWholeAndOf4057ReadDirectly) {
    for (size_t oldSize : {4056, 4057}) {
        const Case c = makeCase(3, oldSize, 30, 200, 7);
        RecordingInput old(c.pair.oldData);
        Listener l(16384);
        Bytes out(c.pair.newData.size());
        ASSERT_TRUE(patchTo(out, c.diff.bytes(), old, l));
        EXPECT_EQ(out, c.pair.newData);
        if (oldSize == 4056) {
            EXPECT_EQ(old.reads.size(), 1u);
        } else {
            EXPECT_GE(old.reads.size(), 30u);
        }
    }
}

TEST(SingleStreamPatch, TempCacheOfStepMemSizePlus12288IsTheMinimum) {
    const Case c = makeCase(4, 50000, 40, 2000, 10);
    for (size_t extra : {kMinExtra, kMinExtra - 1}) {
        Listener l(extra);
        Bytes out(c.pair.newData.size());
        const bool ok = patchTo(out, c.diff.bytes(), inputOf(c.pair.oldData), l);
        EXPECT_EQ(ok, extra == kMinExtra);
        if (ok) {
            EXPECT_EQ(out, c.pair.newData);
        }
        // Finish is expected for the cache that is too small as well: onDiffInfo has succeeded by
        // then, so the memory must be given back whether or not the patch works.
        EXPECT_EQ(l.finishCalls, 1);
    }
}

TEST(SingleStreamPatch, DiffReadStrictlyForward) {
    const Case c = makeCase(5, 100000, 300, 2000, 20);
    SingleDiff compressed = c.diff;
    compressBody(compressed);
    // The casts give both pointers the same type, without which the braced list could not be
    // deduced.
    for (const SingleDiff* d : {&c.diff, (const SingleDiff*)&compressed}) {
        const Bytes diff = d->bytes();
        ForwardOnlyInput in(diff, 4096);
        Listener l(16384);
        Bytes out(c.pair.newData.size());
        zmend_TStreamInput old = inputOf(c.pair.oldData);
        zmend_TStreamOutput o = outputOf(out);
        ASSERT_TRUE(patch_single_stream(&l.base, &o, &old, &in, 0, nullptr, 1));
        EXPECT_FALSE(in.violated);
        // The patcher has to reach the last byte of the diff, so nothing at its end goes unread.
        EXPECT_EQ(in.furthest, diff.size());
        EXPECT_EQ(out, c.pair.newData);
    }
    // The forward-only stream does catch a look back beyond its window.
    ForwardOnlyInput probe(c.diff.body, 4096);
    unsigned char b[1];
    Bytes all(8192);
    ASSERT_TRUE(probe.read(&probe, 0, all.data(), all.data() + all.size()));
    // With 8192 bytes read and a window of 4096, the oldest position still in reach is 4096, so
    // 4095 is one byte too far back.
    EXPECT_FALSE(probe.read(&probe, 4095, b, b + 1));
    // Reading stopped at 8192, so starting at 8193 would skip a byte; a gap is refused just like a
    // look back.
    EXPECT_FALSE(probe.read(&probe, 8193, b, b + 1));
    EXPECT_TRUE(probe.violated);
}

TEST(SingleStreamPatch, CompressedBodies) {
    const Case c = makeCase(6, 20000, 60, 500, 9);
    SingleDiff compressed = c.diff;
    compressBody(compressed);
    // Makes sure that the body really is marked as compressed; with a size of 0 it would be
    // treated as raw and the loop would test the raw path twice.
    ASSERT_NE(compressed.header.compressedSize, 0u);
    SingleDiff rawNamed = c.diff;
    rawNamed.header.compressType = "lzma2";  // a type with compressedSize 0 is a raw body
    for (const SingleDiff* d : {(const SingleDiff*)&compressed, (const SingleDiff*)&rawNamed}) {
        Bytes out;
        ASSERT_TRUE(applySingleDiff(d->bytes(), c.pair.oldData, out));
        EXPECT_EQ(out, c.pair.newData);
    }
    // A raw body needs no decompressor.
    Bytes out;
    EXPECT_TRUE(applySingleDiff(rawNamed.bytes(), c.pair.oldData, out, 16384, nullptr));
    EXPECT_FALSE(applySingleDiff(compressed.bytes(), c.pair.oldData, out, 16384, nullptr));
    SingleDiff cut = compressed;
    // The header still states the full compressedSize, so the body ends before the size it
    // promises.
    cut.body.pop_back();
    EXPECT_FALSE(applySingleDiff(cut.bytes(), c.pair.oldData, out));
    SingleDiff damaged = compressed;
    damaged.body[damaged.body.size() / 2] ^= 0x55;
    EXPECT_FALSE(applySingleDiff(damaged.bytes(), c.pair.oldData, out));
    // The module's decoder holds the body to its size: nothing after the
    // end marker within compressedSize, and nothing decoded beyond it.
    EXPECT_TRUE(applySingleDiff(compressed.bytes(), c.pair.oldData, out, 16384, &lzma2DecompressPlugin));
    SingleDiff trailing = compressed;
    // The header is raised along with the body, so the sizes agree and only the decoder can notice
    // the byte after its end marker.
    trailing.body.push_back(0);
    ++trailing.header.compressedSize;
    EXPECT_FALSE(applySingleDiff(trailing.bytes(), c.pair.oldData, out, 16384, &lzma2DecompressPlugin));
    SingleDiff longer = compressed;
    // This section is intact and its compressedSize is right, but it decodes to one byte more than
    // the unchanged uncompressedSize allows.
    Bytes more = c.diff.body;
    more.push_back(0);
    longer.body = lzma2Section(more);
    longer.header.compressedSize = longer.body.size();
    EXPECT_FALSE(applySingleDiff(longer.bytes(), c.pair.oldData, out, 16384, &lzma2DecompressPlugin));
}

TEST(SingleStreamPatch, UnopenableDecompressorStillFinishes) {
    const Case c = makeCase(7, 5000, 10, 100, 3);
    SingleDiff d = c.diff;
    compressBody(d);
    d.body[0] = 0xFF;  // not a dictionary property
    Listener l(16384);
    Bytes out(c.pair.newData.size());
    EXPECT_FALSE(patchTo(out, d.bytes(), inputOf(c.pair.oldData), l));
    // The decompressor fails to open after onDiffInfo has handed out the cache, so finish is still
    // due, exactly once.
    EXPECT_EQ(l.finishCalls, 1);
    Listener refusing(16384);
    refusing.refuse = true;
    EXPECT_FALSE(patchTo(out, d.bytes(), inputOf(c.pair.oldData), refusing));
    // A refusal hands out no memory, so there is nothing to finish.
    EXPECT_EQ(refusing.finishCalls, 0);
}

TEST(SingleStreamPatch, EdgesOfTheFormat) {
    const Bytes old = randomBytes(300, 8);
    const Bytes neu = mutate(old, 9, 5);
    // Each cover is old position, new position, length: old bytes 10 to 59 go to new 0 to 49, and
    // old 100 to 139 to new 60 to 99. The new bytes between and after them have to come from the
    // diff.
    const Covers covers = {{10, 0, 50}, {100, 60, 40}};
    auto diffOf = [&](const std::vector<Covers>& steps, const Bytes& n) { return planSingleDiff(old, n, steps); };
    // Failing cases leave expect empty, since their output is not compared.
    struct Edge {
        const char* name;
        SingleDiff diff;
        Bytes expect;
        bool ok;
    };
    std::vector<Edge> edges;
    {
        SingleDiff d;
        d.header.oldDataSize = old.size();
        edges.push_back({"no covers, no body, no new data", d, Bytes(), true});
        // push_back has already copied d, so changing it here leaves the edge before it untouched.
        d.header.newDataSize = 1;
        edges.push_back({"no covers, no body, one new byte", d, Bytes(), false});
    }
    edges.push_back({"empty new data", diffOf({}, Bytes()), Bytes(), true});
    edges.push_back({"covers in one step", diffOf({covers}, neu), neu, true});
    edges.push_back({"a step without covers", diffOf({{covers[0]}, {}, {covers[1]}}, neu), Bytes(), false});
    {
        // A step's code may exceed twice its covered bytes by the slack, no more.
        const Bytes part(neu.begin(), neu.begin() + std::min(old.size(), neu.size()));
        const Covers whole = {{0, 0, part.size()}};
        // With a single step, stepMemSize is that step's cover bytes plus its code bytes, so
        // taking away the cover bytes leaves the code size.
        const size_t codeSize = diffOf({whole}, part).header.stepMemSize - coverBytes(whole).size();
        const size_t most = 2 * part.size() + sspatch_kMaxStepCodeSlack;
        // The last argument pads the code up to the limit exactly. If part has 300 bytes the limit
        // is 600 plus the slack, and a code of 20 bytes would get 580 plus the slack as padding.
        edges.push_back({"code bytes left over up to the slack", planSingleDiff(old, part, {whole}, most - codeSize),
                         part, true});
        edges.push_back({"one more left over", planSingleDiff(old, part, {whole}, most - codeSize + 1), Bytes(),
                         false});
    }
    edges.push_back({"no covers at all", diffOf({}, neu), neu, true});
    // The second cover jumps from old position 200 back to 5. Only new positions have to ascend,
    // so this is valid.
    edges.push_back({"a cover that goes back in old data",
                     diffOf({{{200, 0, 30}, {5, 30, 30}}}, neu), neu, true});
    // A cover of length 0 is refused between others but accepted as the last one, as the next edge
    // shows.
    edges.push_back({"zero-length cover in the middle", diffOf({{covers[0], {60, 50, 0}, covers[1]}}, neu),
                     Bytes(), false});
    edges.push_back({"last cover at the old end, length 0", diffOf({{covers[0], {old.size(), neu.size(), 0}}}, neu),
                     neu, true});
    // Old data has 300 bytes, so position 300 with length 1 ends at 301, one byte outside. Length
    // 0 at the same position is fine.
    edges.push_back({"cover at the old end, length 1", diffOf({{covers[0], {old.size(), 50, 1}}}, neu), Bytes(),
                     false});
    // 250 + 51 = 301 is again one byte past the end, this time for a cover that starts well
    // inside.
    edges.push_back({"cover past the old end", diffOf({{covers[0], {250, 60, 51}}}, neu), Bytes(), false});
    {
        SingleDiff d = diffOf({covers}, neu);
        // Body and uncompressedSize grow together, so the header fits the body and the surplus
        // shows only once the last step is done.
        d.body.push_back(0);
        ++d.header.uncompressedSize;
        edges.push_back({"one byte after the last step", d, Bytes(), false});
        // d is rebuilt before each change, so that every edge has a single fault and can't fail
        // because of an earlier one.
        d = diffOf({covers}, neu);
        d.body.pop_back();
        --d.header.uncompressedSize;
        edges.push_back({"body one byte short", d, Bytes(), false});
        d = diffOf({covers}, neu);
        --d.header.coverCount;
        edges.push_back({"one cover more than counted", d, Bytes(), false});
        d = diffOf({covers}, neu);
        ++d.header.coverCount;
        edges.push_back({"one cover fewer than counted", d, Bytes(), false});
        d = diffOf({covers}, neu);
        --d.header.stepMemSize;
        edges.push_back({"a step larger than stepMemSize", d, Bytes(), false});
        d = diffOf({covers}, neu);
        ++d.header.newDataSize;
        edges.push_back({"new data one byte longer than the body gives", d, Bytes(), false});
        d = diffOf({covers}, neu);
        // The body is raw, so uncompressedSize says how much of the diff it takes up; 1000 more
        // runs past the end of the input.
        d.header.uncompressedSize += 1000;
        edges.push_back({"body beyond the end of the diff", d, Bytes(), false});
    }
    for (const Edge& e : edges) {
        Bytes out;
        const bool ok = applySingleDiff(e.diff.bytes(), old, out);
        EXPECT_EQ(ok, e.ok) << e.name;
        // An edge that succeeds with nothing to compare is covered by the size check below.
        if (ok && e.expect.size()) {
            EXPECT_EQ(out, e.expect) << e.name;
        }
        if (ok) {
            EXPECT_EQ(out.size(), e.diff.header.newDataSize) << e.name;
        }
    }
}

TEST(SingleStreamPatch, SizesAreCheckedAgainstTheStreams) {
    const Case c = makeCase(10, 2000, 10, 100, 4);
    const Bytes diff = c.diff.bytes();
    Bytes out;
    Bytes longer = c.pair.oldData;
    // The old bytes the diff needs are all there unchanged, but the stream's size no longer equals
    // the header's oldDataSize, which is enough to refuse it.
    longer.push_back(0);
    EXPECT_FALSE(applySingleDiff(diff, longer, out));
    // A larger output gets exactly the new data and nothing after it.
    Bytes big(c.pair.newData.size() + 10, 0xCC);
    Listener l(16384);
    ASSERT_TRUE(patchTo(big, diff, inputOf(c.pair.oldData), l));
    EXPECT_EQ(Bytes(big.begin(), big.begin() + c.pair.newData.size()), c.pair.newData);
    EXPECT_EQ(Bytes(big.end() - 10, big.end()), Bytes(10, 0xCC));
    Bytes small(c.pair.newData.size() - 1);
    EXPECT_FALSE(patchTo(small, diff, inputOf(c.pair.oldData), l));
}

TEST(SingleStreamPatch, ReadAndWriteErrorsFail) {
    const Case c = makeCase(11, 20000, 50, 500, 10);
    const Bytes diff = c.diff.bytes();
    // The first size reads old data directly, the second has room to load it whole, so a read
    // error has to be passed on by both ways.
    for (size_t extra : {(size_t)16384, c.pair.oldData.size() + 20000}) {
        RecordingInput failingOld(c.pair.oldData, c.pair.oldData.size() / 2);
        Listener l(extra);
        Bytes out(c.pair.newData.size());
        EXPECT_FALSE(patchTo(out, diff, failingOld, l)) << extra;
    }
    // Failing only 10 bytes before the end lets most of the patch run first, so the error arises
    // while steps are being read and not in the header.
    RecordingInput failingDiff(diff, diff.size() - 10);
    Listener l(16384);
    Bytes out(c.pair.newData.size());
    zmend_TStreamInput old = inputOf(c.pair.oldData);
    zmend_TStreamOutput o = outputOf(out);
    EXPECT_FALSE(patch_single_stream(&l.base, &o, &old, &failingDiff, 0, nullptr, 1));
    o.write = [](const zmend_TStreamOutput*, zmend_StreamPos_t, const unsigned char*, const unsigned char*) {
        return (zmend_BOOL)0;
    };
    EXPECT_FALSE(patch_single_stream(&l.base, &o, &old, &failingDiff, 0, nullptr, 1));
}

TEST(SingleStreamPatch, CoversListenerSeesEachStep) {
    const Case c = makeCase(12, 3000, 20, 100, 6);
    struct Seen {
        sspatch_TCoversListener base;
        std::vector<uint64_t> resets;
        std::vector<zmend_TCover> covers;
        sspatch_TCovers cursor;
        int ends = 0;
    } seen;
    // Done once and not for each step, so the cursor carries its state from one step's covers to
    // the next.
    sspatch_covers_init(&seen.cursor);
    seen.base.import = &seen;
    // The callbacks are plain function pointers, so these lambdas can't capture anything and reach
    // seen through import.
    seen.base.onStepCoversReset = [](sspatch_TCoversListener* l, zmend_StreamPos_t left) {
        ((Seen*)l->import)->resets.push_back(left);
    };
    seen.base.onStepCovers = [](sspatch_TCoversListener* l, const unsigned char* b, const unsigned char* e) {
        Seen* s = (Seen*)l->import;
        // A null range is the signal that no more steps follow; it must come exactly once, after
        // the last covers.
        if (!b) {
            EXPECT_EQ(e, nullptr);
            ++s->ends;
            return;
        }
        sspatch_covers_setCoversCache(&s->cursor, b, e);
        while (sspatch_covers_isHaveNextCover(&s->cursor)) {
            ASSERT_TRUE(sspatch_covers_nextCover(&s->cursor));
            s->covers.push_back(s->cursor.cover);
        }
    };
    Listener l(16384);
    Bytes out(c.pair.newData.size());
    const Bytes diffBytes = c.diff.bytes();
    zmend_TStreamInput diff = inputOf(diffBytes);
    zmend_TStreamInput old = inputOf(c.pair.oldData);
    zmend_TStreamOutput o = outputOf(out);
    ASSERT_TRUE(patch_single_stream(&l.base, &o, &old, &diff, 0, &seen.base, 1));
    EXPECT_EQ(seen.ends, 1);
    // Each value is the number of covers not yet handed out. The diff holds 21, one more than the
    // pair, so steps of 6 leave 15, 9 and 3, and a last call reports 0.
    EXPECT_EQ(seen.resets, (std::vector<uint64_t>{21, 15, 9, 3, 0}));
    ASSERT_EQ(seen.covers.size(), 21u);
    // The 21st cover is not part of the pair, so only the first 20 have something to be compared
    // with.
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(seen.covers[i].oldPos, c.pair.covers[i].oldPos);
        EXPECT_EQ(seen.covers[i].newPos, c.pair.covers[i].newPos);
        EXPECT_EQ(seen.covers[i].length, c.pair.covers[i].length);
    }
}

TEST(SingleStreamPatch, LowerEntries) {
    const Case c = makeCase(13, 8000, 30, 300, 8);
    const SingleDiff& d = c.diff;
    const Bytes diff = d.bytes();
    // The body is the last part of the diff, so its start is found by counting back from the end.
    const uint64_t bodyPos = diff.size() - d.body.size();
    zmend_TStreamInput in = inputOf(diff), old = inputOf(c.pair.oldData);
    for (bool outCache : {true, false}) {
        // Without the output cache 8192 extra bytes are enough; with it 12288 are needed. So 8192
        // works only when outCache is false, 8191 in neither case and 100000 in both.
        for (size_t extra : {(size_t)8192, (size_t)8191, (size_t)100000}) {
            Bytes cache(d.header.stepMemSize + extra), out(c.pair.newData.size());
            zmend_TStreamOutput o = outputOf(out);
            const bool ok = patch_single_stream_diff(&o, &old, &in, bodyPos, diff.size(), d.header.coverCount,
                                                     d.header.stepMemSize, cache.data(), cache.data() + cache.size(),
                                                     nullptr, outCache);
            EXPECT_EQ(ok, extra >= (outCache ? 12288u : 8192u)) << outCache << " " << extra;
            if (ok) {
                EXPECT_EQ(out, c.pair.newData);
            }
        }
    }
    SingleDiff z = d;
    compressBody(z);
    const Bytes zdiff = z.bytes();
    zmend_TStreamInput zin = inputOf(zdiff);
    Bytes cache(d.header.stepMemSize + 16384), out(c.pair.newData.size());
    zmend_TStreamOutput o = outputOf(out);
    // This entry reads no header, so the caller passes the body's position and sizes. The position
    // is worked out from zdiff and not taken from bodyPos, as the changed header fields can alter
    // the header's length.
    ASSERT_TRUE(_patch_single_compressed_diff_mt(&o, &old, &zin, zdiff.size() - z.body.size(), z.header.uncompressedSize,
                                                 z.header.compressedSize, testLzma2Decompressor(),
                                                 z.header.coverCount, z.header.stepMemSize, cache.data(),
                                                 cache.data() + cache.size(), nullptr, 1));
    EXPECT_EQ(out, c.pair.newData);
}

namespace {

// Checks the range and drops the data. pos is compared first so that the subtraction can't wrap:
// with a stream of 100 bytes, 10 bytes at 90 pass and 11 fail.
zmend_BOOL sinkWrite(const zmend_TStreamOutput* s, zmend_StreamPos_t pos, const unsigned char* b,
                     const unsigned char* e) {
    return pos <= s->streamSize && (uint64_t)(e - b) <= s->streamSize - pos;
}

}  // namespace

// Any bytes given as a diff end in success or failure, never a crash or a hang,
// whichever way old data is read.
TEST(SingleStreamPatch, MutatedDiffsNeverMisbehave) {
    struct Base {
        Bytes diff, old;
        size_t extra;
    };
    std::vector<Base> bases;
    for (uint64_t seed = 20; seed < 26; ++seed) {
        const bool big = seed == 25;  // old data read through the step cache
        Case c = makeCase(seed, big ? 4000000 : 3000 + 500 * seed, 25, 400, 6);
        // The small old data has 13000 to 15000 bytes, so 16384 extra bytes, for odd seeds, lead
        // to direct reads, while 100000 have room to load it whole.
        const size_t extra = big ? c.diff.header.stepMemSize + 3700000 : (seed % 2 ? 16384 : 100000);
        bases.push_back({c.diff.bytes(), c.pair.oldData, extra});
        // The raw diff has been copied into bases by now, so each seed gives one raw and one
        // compressed base, 12 in all.
        compressBody(c.diff);
        bases.push_back({c.diff.bytes(), c.pair.oldData, extra});
    }
    std::vector<Listener> listeners;  // their temp caches are reused
    for (const Base& b : bases) listeners.emplace_back(b.extra);
    // A fixed seed makes a failing iteration repeatable.
    Rng rng(99);
    size_t failures = 0, runs = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        const size_t k = rng.below((uint32_t)bases.size());
        const Base& base = bases[k];
        Bytes diff = base.diff;
        switch (rng.below(4)) {
            case 0:  // a few changed bytes anywhere
            case 1:
                // The mask is 1 to 255 and never 0, so each step really changes the byte it picks.
                for (int n = 1 + rng.below(4); n > 0; --n) diff[rng.below((uint32_t)diff.size())] ^= 1 + rng.below(255);
                break;
            case 2:  // cut short
                // The new length is below the old one, so at least one byte is lost, and the diff
                // may even become empty.
                diff.resize(rng.below((uint32_t)diff.size()));
                break;
            default:  // bytes inserted
                diff.insert(diff.begin() + rng.below((uint32_t)diff.size()), 1 + rng.below(8),
                            (unsigned char)rng.next());
        }
        zmend_singleCompressedDiffInfo info;
        zmend_TStreamInput in = inputOf(diff);
        // A diff whose header is refused counts as a failure but not as a run, since the patcher
        // never sees it.
        if (!getSingleCompressedDiffInfo(&info, &in, 0)) {
            ++failures;
            continue;
        }
        // A changed header can ask for a huge stepMemSize, which onDiffInfo would allocate.
        // Anything over 16 MiB is skipped and counts neither as a run nor as a failure.
        if (info.stepMemSize > (16u << 20)) continue;  // a driver would refuse to allocate it
        Listener& l = listeners[k];
        // The vector may have moved its listeners while growing, which leaves import pointing at
        // the old place, so it is set again before use.
        l.base.import = &l;
        // newDataSize comes from the changed header and may be enormous, so the sink only claims
        // that size and stores nothing.
        zmend_TStreamOutput sink = {nullptr, info.newDataSize, nullptr, sinkWrite};
        zmend_TStreamInput old = inputOf(base.old);
        ++runs;
        if (!patch_single_stream(&l.base, &sink, &old, &in, 0, nullptr, 1)) ++failures;
    }
    // Guards the test itself: more than half of the 20000 diffs must get past the header, or the
    // patcher would hardly be exercised.
    EXPECT_GT(runs, 10000u);
    EXPECT_GT(failures, 10000u);
}
