// The window diff writer: the checksum streams, the body's layout (meta
// batches, window ranges), round trips through the patcher with and without
// checksums, compressed and raw, and the statuses of damaged inputs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>

#include "diff/diff.h"
#include "diff/window_diff.h"
#include "patch/patch.h"
#include "crc32/checksum_plugin_demo.h"
#include "encode/compress_plugin_demo.h"
#include "decode/decompress_plugin_demo.h"
#include "diff/vector_stream.h"
#include "support/single_diff_builder.h"
#include "support/support.h"

using namespace ztest;
using zelta_private::TInputCovers;

namespace {

zmend_TChecksum* const kCrc = &crc32ChecksumPlugin;

// Passing an earlier result as crc continues it over further bytes. The test for n keeps that
// running value for empty data, whose pointer may be null: zlib answers a null pointer with its
// initial value instead.
uLong crcOf(const unsigned char* p, size_t n, uLong crc = crc32(0, nullptr, 0)) {
    return n ? crc32_z(crc, p, n) : crc;
}
// Lowest byte first, so 0x11223344 becomes 44 33 22 11, the order in which the plug-in writes its
// sum.
Bytes crcBytes(uLong crc) {
    return {(unsigned char)crc, (unsigned char)(crc >> 8), (unsigned char)(crc >> 16), (unsigned char)(crc >> 24)};
}

// The checksum a handle holds now.
Bytes endOf(zmend_TChecksumHandle h) {
    Bytes sum(4);
    kCrc->end(h, sum.data(), sum.data() + 4);
    return sum;
}

// Opens and begins a checksum, and closes it even when a failed ASSERT leaves the test early.
// Declare it before the stream that uses it, so that it is destroyed after that stream.
struct Handle {
    Handle() : h(kCrc->open(kCrc)) { kCrc->begin(h); }
    ~Handle() { kCrc->close(kCrc, h); }
    zmend_TChecksumHandle h;
};

// Old data, new data made window by window from pieces of each window's old
// range (some with changed bytes) between stretches of text, and the covers.
struct Plan {
    // Covers are in the order of their new positions and do not overlap there, while their old
    // ranges may overlap or go backwards.
    Bytes oldData, newData;
    std::vector<zmend_TWindow> windows;
    Covers covers;
};

struct WindowSpec {
    // Just the old range is chosen here; the window's new position and length follow from the
    // bytes makePlan appends for it.
    uint64_t oldPos, oldLength;
    size_t unclaimedBefore = 0;  // text before the window that no window names
};

// Builds the new data front to back, so the current size of newData is always the position of the
// next piece. Equal arguments give an equal plan, since all randomness comes from seed.
Plan makePlan(uint64_t seed, size_t oldSize, const std::vector<WindowSpec>& specs, size_t coversPerWindow = 5,
              size_t maxCoverLength = 3000) {
    Rng r(seed);
    Plan p;
    p.oldData = textBytes(oldSize, r.next());
    // A random byte every 1 to 64 bytes breaks up the repeats of the small vocabulary, so that
    // stretches of old data differ from each other.
    for (size_t i = 0; i < p.oldData.size(); i += 1 + r.below(64)) p.oldData[i] = (unsigned char)r.next();
    for (const WindowSpec& s : specs) {
        const Bytes lead = textBytes(s.unclaimedBefore, r.next());
        p.newData.insert(p.newData.end(), lead.begin(), lead.end());
        // The position is taken after the lead text, which therefore lies before the window. The
        // length stays 0 until the window's last byte has been appended.
        zmend_TWindow w{s.oldPos, (uint64_t)p.newData.size(), s.oldLength, 0};
        // A window with an empty old range has nothing to copy from and gets no covers, just the
        // tail text.
        for (size_t i = 0; i < coversPerWindow && s.oldLength > 0; ++i) {
            const Bytes gap = textBytes(r.below(50), r.next());
            p.newData.insert(p.newData.end(), gap.begin(), gap.end());
            const uint64_t len = std::min<uint64_t>(s.oldLength, 1 + r.below((uint32_t)maxCoverLength));
            // The added 1 lets a cover end exactly at the end of the old range. For a range of
            // 150000 at 50000 and len 3000, the start lies in 50000..197000, so the cover ends at
            // 200000 at the latest.
            const uint64_t at = s.oldPos + r.below((uint32_t)(s.oldLength - len + 1));
            // The cover must be recorded before its bytes are appended, while the size of newData
            // is still its start.
            p.covers.push_back({at, (uint64_t)p.newData.size(), len});
            p.newData.insert(p.newData.end(), p.oldData.begin() + at, p.oldData.begin() + at + len);
            // Changes up to two bytes among the last len bytes, which are the cover just copied.
            // Such covers match only roughly, so the diff must also carry the differences.
            for (size_t k = 0, n = r.below(3); k < n; ++k) p.newData[p.newData.size() - 1 - r.below((uint32_t)len)] ^= 0x21;
        }
        const Bytes tail = textBytes(r.below(50), r.next());
        p.newData.insert(p.newData.end(), tail.begin(), tail.end());
        // Counts gaps, covers and tail, but not the lead text that came before newPos.
        w.newLength = p.newData.size() - w.newPos;
        p.windows.push_back(w);
    }
    return p;
}

// Changes a copy, so the shared plug-in keeps its own level. Callers pass the address of its base
// and must keep the returned object alive while the diff is written.
TLzma2CompressPlugin compressor() {
    TLzma2CompressPlugin c = lzma2CompressPlugin;
    c.compressLevel = 6;
    return c;
}

// Writes the plan's own windows and covers without a search, so a test knows exactly what the diff
// must contain. A null compress stores the body raw, and a null checksum leaves the checksums out.
Bytes writeDiff(const Plan& p, const zelta_TCompress* compress, zmend_TChecksum* checksum, bool isHaveSubDiff = true,
                uint64_t stepMem = 262144) {
    Bytes diff;
    zelta_private::TVectorAsStreamOutput out(diff);
    const zmend_TStreamInput n = inputOf(p.newData), o = inputOf(p.oldData);
    serialize_window_diff(&n, &o, TInputCovers(p.covers), p.windows, &out, compress, checksum, stepMem,
                          isHaveSubDiff);
    return diff;
}

// Returns 0 when the diff turns oldData into exactly newData, otherwise one of the
// zmend_kWindowPatch statuses.
int check(const Bytes& newData, const Bytes& oldData, const Bytes& diff, zmend_TChecksum* checksum = kCrc) {
    const zmend_TStreamInput n = inputOf(newData), o = inputOf(oldData), d = inputOf(diff);
    return check_window_diff(&n, &o, &d, &lzma2DecompressPlugin, checksum);
}

// Patches into memory with the chosen checks.
struct Checks {
    bool isNew, isOld, isDiff;
};
// Returns the patcher's status and leaves the patched bytes in out. The patcher asks for its
// plug-ins, checks and memory through a callback, which finds this call's settings in L.
int patchWith(const Bytes& diff, const Bytes& oldData, Bytes& out, Checks checks) {
    struct L {
        wpatch_TListener base;
        Checks checks;
        Bytes cache;
    } l{{nullptr, nullptr, nullptr}, checks, {}};
    // Set after l exists because it points at l itself. The lambda captures nothing, so that it
    // can serve as a plain function pointer, and this is its one way to the checks and the cache.
    l.base.import = &l;
    l.base.onDiffInfo = [](wpatch_TListener* b, const zmend_windowDiffInfo* info, zmend_TDecompress** dp,
                           zmend_TChecksum** cp, zmend_BOOL* isNew, zmend_BOOL* isOld, zmend_BOOL* isDiff,
                           unsigned char** begin, unsigned char** end) -> zmend_BOOL {
        L* self = (L*)b->import;
        *dp = &lzma2DecompressPlugin;
        *cp = kCrc;
        *isNew = self->checks.isNew;
        *isOld = self->checks.isOld;
        *isDiff = self->checks.isDiff;
        // The size depends on the diff: its largest old window, its step memory and 16384 bytes
        // more. The vector belongs to l, so the memory stays valid until patch_window_diff has
        // returned.
        self->cache.resize((size_t)(info->windowOldBufSize + info->stepMemSize) + 16384);
        *begin = self->cache.data();
        *end = self->cache.data() + self->cache.size();
        return 1;
    };
    zmend_windowDiffInfo info;
    const zmend_TStreamInput d = inputOf(diff), o = inputOf(oldData);
    // The head is read ahead of patching because the output must have its full size first; a bad
    // head is reported as a status, like the patcher's own errors.
    if (!getWindowDiffInfo(&info, &d, 0)) return zmend_kWindowPatchHeadError;
    // Must come before outputOf, which takes pointers into out.
    out.assign((size_t)info.newDataSize, 0);
    zmend_TStreamOutput os = outputOf(out);
    return patch_window_diff(&l.base, &os, &o, &d, 0);
}

zmend_windowDiffInfo headOf(const Bytes& diff) {
    zmend_windowDiffInfo info;
    const zmend_TStreamInput d = inputOf(diff);
    // EXPECT rather than ASSERT, since ASSERT can be used only in functions that return void.
    EXPECT_TRUE(getWindowDiffInfo(&info, &d, 0));
    return info;
}

// The body read back window by window, by the layout the patcher expects.
struct ParsedWindow {
    size_t describedBefore;  // descriptions read just before this window
    uint64_t oldPos, oldLength, coverCount, newLength;
};

// Reads one packed integer at pos and moves pos behind it. Running out of bytes or a malformed
// integer throws, which fails the test that is parsing.
uint64_t getUInt(const Bytes& b, size_t& pos, int tagBits = 0, unsigned* tag = nullptr) {
    const unsigned char* p = b.data() + pos;
    uint64_t v;
    if (pos >= b.size()) throw std::runtime_error("body cut off");
    // The tag is the top bit of the first byte, and unpacking with tagBits 1 leaves it out of the
    // value. A caller that passes tag must therefore pass tagBits 1 as well.
    if (tag) *tag = b[pos] >> 7;
    if (!zmend_unpackUIntWithTag(&p, b.data() + b.size(), &v, tagBits)) throw std::runtime_error("bad integer");
    pos = (size_t)(p - b.data());
    return v;
}

// A second reader of the body, so the layout is tested apart from the patcher. A window consists
// of its cover count and then steps, and some windows are preceded by a batch of old range
// descriptions. Old positions run on across batches, while covers start afresh in each window.
std::vector<ParsedWindow> parseBody(const Bytes& body, uint64_t windowCount) {
    std::vector<ParsedWindow> out;
    std::vector<std::pair<uint64_t, uint64_t>> descs;
    size_t pos = 0;
    uint64_t lastOldEnd = 0;
    for (uint64_t w = 0; w < windowCount; ++w) {
        ParsedWindow pw{0, 0, 0, 0, 0};
        // Descriptions arrive ahead of need: 64 before window 0, then 32 before every 32nd window
        // until all are known. With 97 windows the batches are 64 at window 0, 32 at window 32 and
        // 1 at window 64; window 96 finds nothing left to read.
        if (w % 32 == 0 && descs.size() < windowCount) {
            pw.describedBefore = (size_t)std::min<uint64_t>(w == 0 ? 64 : 32, windowCount - descs.size());
            for (size_t i = 0; i < pw.describedBefore; ++i) {
                const uint64_t len = getUInt(body, pos);
                unsigned tag;
                const uint64_t delta = getUInt(body, pos, 1, &tag);
                // Positions are stored as distances from the end of the previous old range. After
                // a range ending at 100000, one that starts at 50000 has tag 1 and delta 50000;
                // after one ending at 200000, a start at 300000 has tag 0 and delta 100000.
                const uint64_t at = tag ? lastOldEnd - delta : lastOldEnd + delta;
                descs.push_back({at, len});
                lastOldEnd = at + len;
            }
        }
        pw.oldPos = descs.at(w).first;
        pw.oldLength = descs.at(w).second;
        pw.coverCount = getUInt(body, pos);
        sspatch_TCovers cur;
        // Done once per window and not per step, so cover positions continue from step to step and
        // count from the window's start.
        sspatch_covers_init(&cur);
        for (uint64_t left = pw.coverCount; left > 0;) {
            // A step is two lengths, the packed covers, the difference code and then the new bytes
            // that no cover supplies.
            const uint64_t covLen = getUInt(body, pos), codeLen = getUInt(body, pos);
            if (pos + covLen + codeLen > body.size()) throw std::runtime_error("step cut off");
            sspatch_covers_setCoversCache(&cur, body.data() + pos, body.data() + pos + covLen);
            uint64_t gaps = 0;
            while (sspatch_covers_isHaveNextCover(&cur)) {
                if (!sspatch_covers_nextCover(&cur)) throw std::runtime_error("bad cover");
                // The new bytes between two covers stand in the step as they are, with no length
                // of their own; their count follows only from the cover positions.
                gaps += cur.cover.newPos - cur.lastNewEnd;
                --left;
            }
            // Skips the whole step. If a length or gap were misread, the next integer would start
            // at the wrong byte, and the final size check would most likely notice.
            pos += (size_t)(covLen + codeLen + gaps);
        }
        // The last cover ends where the window's new data ends, so no separate length is stored.
        pw.newLength = cur.cover.newPos + cur.cover.length;
        out.push_back(pw);
    }
    // Bytes left over would mean that the writer and this reader disagree about the layout.
    if (pos != body.size()) throw std::runtime_error("body longer than its windows");
    return out;
}

Bytes bodyOf(const Bytes& diff) {
    const zmend_windowDiffInfo info = headOf(diff);
    // parseBody needs raw bytes, so the diff must have been written without compression.
    EXPECT_EQ(info.compressedSize, 0u);
    return Bytes(diff.begin() + (size_t)info.headSize, diff.end());
}

}  // namespace

// In ordered mode the checksum must equal that of the whole data whatever the read pattern.
// Skipped bytes have to be added, and bytes read again must not count twice: in the going back
// case the last read covers 40000 bytes but adds only 30000.
TEST(WindowDiffChecksumStreams, OrderedInputChecksumsEveryByteOnceInOrder) {
    const Bytes data = randomBytes(100000, 1);
    const uLong whole = crcOf(data.data(), data.size());
    typedef std::vector<std::pair<size_t, size_t>> Reads;  // position, length
    struct Case {
        const char* name;
        Reads reads;
    } cases[] = {
        {"in order", {{0, 40000}, {40000, 60000}}},
        {"jumping ahead", {{50000, 10}, {99990, 10}}},
        {"going back", {{0, 70000}, {10, 100}, {60000, 40000}}},
        {"restarting", {{0, 100000}, {0, 100000}}},
        {"nothing read", {}},
    };
    const zmend_TStreamInput real = inputOf(data);
    for (const Case& c : cases) {
        Handle h;
        zelta_private::TChecksumInputStream in(&real, kCrc, h.h, true);
        Bytes buf(100000);
        ASSERT_TRUE(in.read(&in, 0, buf.data(), buf.data() + 5));  // disabled: not counted, not skipped over
        in.setEnabled(true);
        for (const auto& r : c.reads) {
            ASSERT_TRUE(in.read(&in, r.first, buf.data(), buf.data() + r.second)) << c.name;
            EXPECT_EQ(0, memcmp(buf.data(), data.data() + r.first, r.second)) << c.name;
        }
        // Adds what lies behind the furthest read. With nothing read, that is the entire data.
        in.appendRest();
        EXPECT_EQ(endOf(h.h), crcBytes(whole)) << c.name;
    }
}

// In unordered mode the checksum follows the calls and not the positions. The two reads overlap at
// 3000..3999, so those bytes count twice, and swapping the reads would change the sum.
TEST(WindowDiffChecksumStreams, UnorderedInputChecksumsEveryReadAndRestarts) {
    const Bytes data = randomBytes(5000, 2);
    const zmend_TStreamInput real = inputOf(data);
    Handle h;
    zelta_private::TChecksumInputStream in(&real, kCrc, h.h, false);
    Bytes buf(5000);
    in.setEnabled(true);
    ASSERT_TRUE(in.read(&in, 3000, buf.data(), buf.data() + 2000));
    ASSERT_TRUE(in.read(&in, 1000, buf.data(), buf.data() + 3000));
    uLong expected = crcOf(data.data() + 3000, 2000);
    expected = crcOf(data.data() + 1000, 3000, expected);
    // Asks for bytes up to 6000 of a stream of 5000.
    EXPECT_FALSE(in.read(&in, 4000, buf.data(), buf.data() + 2000));  // a failed read adds nothing
    EXPECT_EQ(endOf(h.h), crcBytes(expected));
    in.restart();
    ASSERT_TRUE(in.read(&in, 0, buf.data(), buf.data() + 10));
    EXPECT_EQ(endOf(h.h), crcBytes(crcOf(data.data(), 10)));
}

TEST(WindowDiffChecksumStreams, OutputRestartsAtItsRestartPositionAndRefusesJumps) {
    Bytes written(200);
    const zmend_TStreamOutput real = outputOf(written);
    Handle h;
    // The 3 is the position at which a write may start the checksum over; otherwise an enabled
    // write must continue where the last one ended.
    zelta_private::TChecksumOutputStream out(&real, kCrc, h.h, 3);
    const Bytes a = randomBytes(150, 3), b = randomBytes(50, 4);
    ASSERT_TRUE(out.write(&out, 0, a.data(), a.data() + 3));  // disabled: passed through only
    out.setEnabled(true);
    ASSERT_TRUE(out.write(&out, 3, a.data(), a.data() + 100));
    // Drops the first 100 bytes from the checksum, so that from here it covers just b and what
    // follows it.
    ASSERT_TRUE(out.write(&out, 3, b.data(), b.data() + 50));  // written again from the restart position
    ASSERT_TRUE(out.write(&out, 53, a.data(), a.data() + 7));
    // Position 60 continues correctly, but 60 + 150 goes past the 200 bytes of the real output.
    EXPECT_FALSE(out.write(&out, 60, a.data(), a.data() + 150));  // refused by the real output: nothing appended
    try {
        // The next position is still 60 after the refused write, and 20 is neither that nor the
        // restart position 3.
        out.write(&out, 20, a.data(), a.data() + 1);
        ADD_FAILURE() << "a write that jumps must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TChecksumOutputStream::write() writeToPos error!");
    }
    // Read from the inside out: the 50 bytes of b, then 7 bytes of a.
    EXPECT_EQ(endOf(h.h), crcBytes(crcOf(a.data(), 7, crcOf(b.data(), 50))));
    out.setEnabled(false);
    ASSERT_TRUE(out.write(&out, 0, b.data(), b.data() + 1));
    EXPECT_EQ(written[0], b[0]);
    Bytes back(4);
    ASSERT_NE(out.read_writed, nullptr);
    // Reading back goes through to the real output, where b has replaced the start of a at
    // position 3.
    ASSERT_TRUE(out.read_writed(&out, 3, back.data(), back.data() + 4));
    EXPECT_EQ(back, Bytes(b.begin(), b.begin() + 4));
}

TEST(WindowDiffWriter, RoundTripsWithOrWithoutChecksumsCompressedOrRaw) {
    // The old ranges overlap, go backwards, include an empty one and end with the whole old data.
    const Plan text = makePlan(5, 400000, {{0, 100000}, {50000, 150000}, {300000, 100000}, {10000, 0}, {0, 400000}});
    // Random new data does not compress: the body is stored raw under a compressor's name.
    Plan noise = text;
    // The same length keeps the windows valid for the new bytes.
    noise.newData = randomBytes(text.newData.size(), 6);
    noise.covers.clear();
    TLzma2CompressPlugin lzma2 = compressor();
    struct Case {
        const char* name;
        const Plan* plan;
        bool compress, checksums;
    } cases[] = {
        {"raw", &text, false, false},
        {"raw with checksums", &text, false, true},
        {"compressed", &text, true, false},
        {"compressed with checksums", &text, true, true},
        {"compression refused", &noise, true, false},
        {"compression refused, with checksums", &noise, true, true},
    };
    for (const Case& c : cases) {
        const Plan& p = *c.plan;
        const Bytes diff = writeDiff(p, c.compress ? &lzma2.base : nullptr, c.checksums ? kCrc : nullptr);
        const zmend_windowDiffInfo info = headOf(diff);
        EXPECT_STREQ(info.compressType, c.compress ? "lzma2" : "") << c.name;
        // A size of 0 marks a raw body, although the head still names the compressor. Having
        // covers tells the text plan from the noise plan, whose covers were cleared.
        EXPECT_EQ(info.compressedSize != 0, c.compress && p.covers.size() > 0) << c.name;
        EXPECT_STREQ(info.checksumType, c.checksums ? "crc32" : "") << c.name;
        EXPECT_EQ(info.checksumByteSize, c.checksums ? 4u : 0u) << c.name;
        // Three sums of 4 bytes each, for the old data, the new data and the diff.
        EXPECT_EQ(info.headSize - info.intsEndPos, c.checksums ? 12u : 0u) << c.name;
        EXPECT_EQ(info.extraSize, 0u);
        EXPECT_EQ(info.metaBatchSize, 64u);
        EXPECT_EQ(info.windowCount, 5u);
        // The buffer must hold the largest old range, here that of the last window.
        EXPECT_EQ(info.windowOldBufSize, 400000u);
        EXPECT_EQ(check(p.newData, p.oldData, diff), 0) << c.name;
        // Each stored checksum holds on its own.
        for (Checks checks : {Checks{true, false, false}, Checks{false, true, false}, Checks{false, false, true}}) {
            Bytes out;
            EXPECT_EQ(patchWith(diff, p.oldData, out, checks), 0) << c.name;
            EXPECT_EQ(out, p.newData) << c.name;
        }
    }
}

TEST(WindowDiffWriter, MetaBatchesOf64ThenOf32) {
    // The counts lie on and just past the batch limits: 64 fits the first batch, 96 fills the
    // second, and 65 and 97 leave one description for the next.
    for (size_t count : {1, 64, 65, 96, 97, 130}) {
        std::vector<WindowSpec> specs;
        Rng r(count);
        for (size_t i = 0; i < count; ++i) {
            const uint64_t len = r.below(800);
            // Drawing the position below 40000 - len keeps the range inside the old data, also
            // when len is 0.
            specs.push_back({r.below((uint32_t)(40000 - len)), len});
        }
        const Plan p = makePlan(7, 40000, specs, 2, 200);
        const Bytes diff = writeDiff(p, nullptr, kCrc);
        const std::vector<ParsedWindow> ws = parseBody(bodyOf(diff), count);
        std::vector<std::pair<size_t, size_t>> batches;  // window, descriptions
        for (size_t w = 0; w < count; ++w) {
            if (ws[w].describedBefore) batches.push_back({w, ws[w].describedBefore});
            EXPECT_EQ(ws[w].oldPos, p.windows[w].oldPos) << count << " " << w;
            EXPECT_EQ(ws[w].oldLength, p.windows[w].oldLength) << count << " " << w;
        }
        if (count == 130) {
            // The last batch holds the rest: 130 - 64 - 32 - 32 = 2.
            EXPECT_EQ(batches, (std::vector<std::pair<size_t, size_t>>{{0, 64}, {32, 32}, {64, 32}, {96, 2}}));
        }
        EXPECT_EQ(check(p.newData, p.oldData, diff), 0) << count;
    }
}

// Text that no window claims must still reach the new data. The writer gives it to the following
// window, so the first range is 300 bytes longer than its window's own length.
TEST(WindowDiffWriter, GapsGoToTheNextWindowAndTheLastReachesTheEnd) {
    Plan p = makePlan(8, 100000, {{0, 30000, 300}, {20000, 30000, 700}, {60000, 40000, 1500}, {5000, 1000, 20}});
    // The last window claims less than it must carry.
    p.windows.back().newLength = 1;
    const Bytes diff = writeDiff(p, nullptr, nullptr);
    const std::vector<ParsedWindow> ws = parseBody(bodyOf(diff), 4);
    uint64_t newPos = 0;
    for (size_t w = 0; w < 4; ++w) {
        // Each range ends where its window's own bytes end and takes the text before them.
        const uint64_t end = (w + 1 < 4) ? p.windows[w].newPos + p.windows[w].newLength : p.newData.size();
        EXPECT_EQ(ws[w].newLength, end - newPos) << w;
        newPos = end;
    }
    EXPECT_EQ(check(p.newData, p.oldData, diff), 0);
    // Empty new data: one window of one final cover.
    Plan empty;
    empty.oldData = randomBytes(1000, 9);
    // The old range is not empty but the new data is.
    empty.windows = {{100, 0, 500, 0}};
    const Bytes emptyDiff = writeDiff(empty, nullptr, kCrc);
    // Even a window without new bytes has a closing cover, from which its length of 0 is read.
    EXPECT_EQ(parseBody(bodyOf(emptyDiff), 1)[0].coverCount, 1u);
    EXPECT_EQ(check(empty.newData, empty.oldData, emptyDiff), 0);
}

TEST(WindowDiffWriter, ExactCoversUpToTheLastNewByte) {
    // Without differences no covered new byte is read while writing; the new
    // data checksum must still cover the new data to its end.
    Plan p;
    p.oldData = textBytes(50000, 10);
    p.newData = Bytes(p.oldData.begin() + 1000, p.oldData.begin() + 21000);
    const Bytes fresh = textBytes(300, 11);
    p.newData.insert(p.newData.begin() + 5000, fresh.begin(), fresh.end());
    // The 300 fresh bytes at 5000..5299 are the one gap. The second cover resumes the old data at
    // 6000 and ends at 5300 + 15000 = 20300, the last byte of the new data.
    p.covers = {{1000, 0, 5000}, {6000, 5300, 15000}};
    p.windows = {{0, 0, 50000, p.newData.size()}};
    // The covers match exactly, so the diff must be right with and without difference data.
    for (bool isHaveSubDiff : {false, true}) {
        const Bytes diff = writeDiff(p, nullptr, kCrc, isHaveSubDiff);
        EXPECT_EQ(check(p.newData, p.oldData, diff), 0) << isHaveSubDiff;
        Bytes out;
        // Checks just the new data, so a checksum that stopped short of the end would show up
        // here.
        EXPECT_EQ(patchWith(diff, p.oldData, out, {true, false, false}), 0) << isHaveSubDiff;
    }
}

TEST(WindowDiffWriter, DamagedOldNewOrDiff) {
    const Plan p = makePlan(12, 200000, {{0, 80000}, {60000, 80000}, {150000, 50000}});
    TLzma2CompressPlugin lzma2 = compressor();
    const Bytes diff = writeDiff(p, &lzma2.base, kCrc);
    const Checks all{true, true, true};
    Bytes out;
    ASSERT_EQ(patchWith(diff, p.oldData, out, all), 0);

    // An old byte that a cover uses changes the new data.
    Bytes old = p.oldData;
    old[p.covers[0].oldPos] ^= 1;
    // The new data comes out wrong as well, but the patcher names the old data as the cause.
    EXPECT_EQ(patchWith(diff, old, out, all), zmend_kWindowPatchOldChecksumError);
    // The check compares as it patches, so the first wrong byte stops it.
    EXPECT_EQ(check(p.newData, old, diff), zmend_kWindowPatchNewChecksumError);
    // An old byte of a window that no cover uses changes only the old checksum.
    std::vector<bool> used(old.size());
    for (const zmend_TCover& c : p.covers)
        for (uint64_t k = 0; k < c.length; ++k) used[c.oldPos + k] = true;
    // The search stops at 80000, the end of the first window's old range. If every byte there were
    // used, the result would be 80000 and the assertion below would fail.
    const size_t unused = std::find(used.begin(), used.begin() + 80000, false) - used.begin();
    ASSERT_LT(unused, 80000u);  // inside the first window
    old = p.oldData;
    old[unused] ^= 1;
    // With the new data checked and correct, the differing old checksum does not fail the patch.
    // The same byte is reported further down, where the old check runs alone.
    EXPECT_EQ(patchWith(diff, old, out, all), 0);
    EXPECT_EQ(out, p.newData);
    EXPECT_EQ(check(p.newData, old, diff), 0);
    EXPECT_EQ(patchWith(diff, old, out, {false, true, false}), zmend_kWindowPatchOldChecksumError);

    Bytes newData = p.newData;
    newData[newData.size() / 2] ^= 1;
    EXPECT_EQ(check(newData, p.oldData, diff), zmend_kWindowPatchNewChecksumError);
    // New data longer than the diff's is not reproduced either.
    newData = p.newData;
    newData.push_back(0);
    EXPECT_EQ(check(newData, p.oldData, diff), zmend_kWindowPatchNewChecksumError);

    Bytes damaged = diff;
    // Ten bytes from the end is inside the compressed body, so the head can still be read and the
    // damage is left for the diff checksum to find.
    damaged[damaged.size() - 10] ^= 1;
    EXPECT_EQ(patchWith(damaged, p.oldData, out, all), zmend_kWindowPatchDiffChecksumError);
    EXPECT_EQ(check(p.newData, p.oldData, damaged), zmend_kWindowPatchDiffChecksumError);
    // Without a checksum plug-in a diff with checksums cannot be checked.
    EXPECT_EQ(check(p.newData, p.oldData, diff, nullptr), zmend_kWindowPatchChecksumPluginError);
}

TEST(WindowDiffStream, ReadsFollowEachOtherOrRestartAtZero) {
    const Plan p = makePlan(13, 50000, {{0, 20000}, {10000, 40000}});
    const zmend_TStreamInput n = inputOf(p.newData), o = inputOf(p.oldData);
    // The 4096 limits the step memory; the size of the whole body is known before the first read.
    zelta_private::TWindowDiffStream body(&n, &o, TInputCovers(p.covers), p.windows, 4096, true);
    const size_t size = (size_t)body.streamSize;
    Bytes all(size), again(size);
    ASSERT_TRUE(body.read(&body, 0, all.data(), all.data() + size / 3));
    // Starts where the previous read ended, at a point unrelated to windows or steps, so the
    // stream must keep unread bytes between calls.
    ASSERT_TRUE(body.read(&body, size / 3, all.data() + size / 3, all.data() + size));
    unsigned char b;
    // This position continues the last read, so it fails with a plain false and does not throw.
    EXPECT_FALSE(body.read(&body, size, &b, &b + 1));  // past the last window
    ASSERT_TRUE(body.read(&body, 0, again.data(), again.data() + size));
    EXPECT_EQ(all, again);
    try {
        // After a complete read just 0 would be accepted as a new start.
        body.read(&body, 5, &b, &b + 1);
        ADD_FAILURE() << "a read that neither continues nor restarts must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TWindowDiffStream::read() readFromPos error!");
    }
    EXPECT_EQ(body.getWindowCount(), 2u);
    // The larger of the two old ranges, 20000 and 40000.
    EXPECT_EQ(body.getWindowOldBufSize(), 40000u);
    EXPECT_LE(body.getStepMemSize(), 4096u);
}

namespace {

struct CreateOptions {
    // Small windows, so that a megabyte of data needs many of them.
    uint64_t oldWindowSize = 8192;
    bool canExtendCover = true;
};

// Unlike writeDiff, this also runs the search that chooses covers and windows, so tests can state
// limits for the result but not its exact layout.
Bytes createDiff(const Bytes& newData, const Bytes& oldData, const zelta_TCompress* compress,
                 zmend_TChecksum* checksum, CreateOptions o = {}) {
    Bytes diff;
    zelta_private::TVectorAsStreamOutput out(diff);
    const zmend_TStreamInput n = inputOf(newData), od = inputOf(oldData);
    TWindowDiffOptions search = ztest::windowDiffOptions(o.oldWindowSize);
    search.canExtendCover = o.canExtendCover;
    create_window_diff(&n, &od, &out, compress, checksum, search);
    return diff;
}

std::string benchFile(const std::string& dir) {
    const char* xdg = getenv("XDG_CACHE_HOME");
    const char* home = getenv("HOME");
    const std::string base = xdg ? xdg : std::string(home ? home : "") + "/.cache";
    return base + "/zeltamend-bench/" + dir + "/package/lib/typescript.js";
}

}  // namespace

TEST(CreateWindowDiff, RoundTripsOverManyWindows) {
    Bytes oldData = textBytes(1000000, 14);
    Rng r(15);
    for (size_t i = 0; i < oldData.size(); i += 1 + r.below(64)) oldData[i] = (unsigned char)r.next();
    // Sixty edits leave most of the data unchanged, which the size limit below relies on.
    const Bytes newData = mutate(oldData, 16, 60);
    TLzma2CompressPlugin lzma2 = compressor();
    struct Case {
        const char* name;
        bool compress, checksums, canExtendCover;
    } cases[] = {
        {"raw", false, false, true},
        {"raw with checksums", false, true, true},
        {"compressed", true, false, true},
        {"compressed with checksums", true, true, true},
        {"exact covers with checksums", true, true, false},
    };
    for (const Case& c : cases) {
        CreateOptions o;
        o.canExtendCover = c.canExtendCover;
        const Bytes diff = createDiff(newData, oldData, c.compress ? &lzma2.base : nullptr, c.checksums ? kCrc : nullptr, o);
        const zmend_windowDiffInfo info = headOf(diff);
        // More than 64 + 32 + 32 = 128 windows, so at least a fourth batch is needed.
        EXPECT_GE(info.windowCount, 130u) << c.name;  // several meta batches
        EXPECT_LE(info.windowOldBufSize, 8192u) << c.name;
        EXPECT_EQ(info.compressedSize != 0, c.compress) << c.name;
        EXPECT_LT(diff.size(), newData.size() / 20) << c.name;
        EXPECT_EQ(check(newData, oldData, diff), 0) << c.name;
        Bytes out;
        // A check is requested only when the diff carries the checksums for it.
        EXPECT_EQ(patchWith(diff, oldData, out, {c.checksums, c.checksums, c.checksums}), 0) << c.name;
        EXPECT_EQ(out, newData) << c.name;
    }
}

TEST(CreateWindowDiff, EmptyOrUnrelatedNewData) {
    const Bytes oldData = textBytes(50000, 17);
    TLzma2CompressPlugin lzma2 = compressor();
    for (const Bytes& newData : {Bytes(), randomBytes(30000, 18)}) {
        const Bytes diff = createDiff(newData, oldData, &lzma2.base, kCrc);
        const zmend_windowDiffInfo info = headOf(diff);
        // The search makes no window for empty new data, while unrelated data still needs one to
        // carry its bytes.
        EXPECT_EQ(info.windowCount, newData.empty() ? 0u : 1u);
        EXPECT_EQ(info.compressedSize, 0u);  // nothing to gain from compressing
        EXPECT_EQ(check(newData, oldData, diff), 0) << newData.size();
    }
}

// ZELTAMEND_REAL_PAIRS=1 with the pairs of node bench/fetch.js.
TEST(CreateWindowDiff, RealPairRoundTrips) {
    // Needs files that are not part of the tests, so it runs only on request.
    if (!getenv("ZELTAMEND_REAL_PAIRS")) GTEST_SKIP() << "set ZELTAMEND_REAL_PAIRS=1";
    const std::string oldPath = benchFile("typescript-5.3.3"), newPath = benchFile("typescript-5.4.5");
    // Stops with a hint on how to get the files, before readFile would throw.
    ASSERT_EQ(access(oldPath.c_str(), R_OK), 0) << oldPath << ": run node bench/fetch.js";
    ASSERT_EQ(access(newPath.c_str(), R_OK), 0) << newPath;
    const Bytes oldData = readFile(oldPath), newData = readFile(newPath);
    TLzma2CompressPlugin lzma2 = lzma2CompressPlugin;
    lzma2.compressLevel = 9;
    CreateOptions o;
    // 2 MiB, far above the default of 8192, yet small enough that this pair needs more than one
    // window.
    o.oldWindowSize = 2 << 20;
    for (bool checksums : {false, true}) {
        const Bytes diff = createDiff(newData, oldData, &lzma2.base, checksums ? kCrc : nullptr, o);
        const zmend_windowDiffInfo info = headOf(diff);
        EXPECT_GT(info.windowCount, 1u);
        EXPECT_NE(info.compressedSize, 0u);
        EXPECT_LT(diff.size(), newData.size() / 4);
        EXPECT_EQ(check(newData, oldData, diff), 0) << checksums;
        printf("typescript: %zu windows, diff %zu bytes%s\n", (size_t)info.windowCount, diff.size(),
               checksums ? " with checksums" : "");
    }
}
