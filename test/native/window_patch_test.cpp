// The window diff patcher over diffs built here byte by byte: the header
// reader, old window loading, meta batches, and the status of every failure
// with and without checksums.
#include <gtest/gtest.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <string>

#include "patch/patch.h"
#include "patch/patch_private.h"
#include "crc32/checksum_plugin_demo.h"
#include "support/single_diff_builder.h"
#include "support/support.h"

using namespace ztest;

namespace {

// One window as the builder takes it: its old range, its new bytes and its
// covers in window coordinates.
struct Window {
    // oldPos + oldLength must stay within the old data: buildWindowDiff cuts the range out with
    // plain iterators and checks nothing. A length of 0 is allowed and gives a window without old
    // bytes.
    uint64_t oldPos = 0;
    uint64_t oldLength = 0;
    Bytes newData;
    Covers covers;
};

// The header's values in a form that tests can set one by one, including combinations that
// buildWindowDiff would not produce. Nothing here is validated, and headBytes writes whatever it
// finds.
struct WindowHead {
    uint64_t newDataSize = 0, oldDataSize = 0, coverCount = 0, windowCount = 0, metaBatchSize = 64,
             stepMemSize = 0, maxWindowCoverCount = 0, windowOldBufSize = 0, checksumByteSize = 0, extraSize = 0,
             uncompressedSize = 0, compressedSize = 0;
    std::string compressType, checksumType;
    size_t compressedSizeWidth = 0;  // pads compressedSize to this many bytes
    size_t padding = 0;              // unread bytes between the integers and the checksums
    Bytes checksums;                 // old, new, diff
    // Lets a test store a length that disagrees with the bytes that follow. -1 means the length is
    // computed, since 0 is itself a value to test.
    int headLength = -1;             // replaces the true head length when set
};

// Serializes the header: eight magic bytes, a two-byte length, the type string, the integers,
// padding and checksums. The length can be known only when the rest is written, so it is filled in
// last.
Bytes headBytes(const WindowHead& h) {
    // The two zeros hold the place of the length, which is patched in at out[8] and out[9] below.
    Bytes out = {'Z', 'E', 'L', 'T', 'A', 'W', '2', '6', 0, 0};
    out.insert(out.end(), h.compressType.begin(), h.compressType.end());
    // The separator is written even when both types are empty, so a header without plug-ins still
    // has "&" and the closing zero here.
    out.push_back('&');
    out.insert(out.end(), h.checksumType.begin(), h.checksumType.end());
    out.push_back(0);
    // compressedSize stands apart from the loop below because it alone may be padded to a fixed
    // width.
    putPaddedUInt(out, h.compressedSize, h.compressedSizeWidth);
    // The order of this list is the order in the header. Moving an entry makes the reader assign
    // values to the wrong fields.
    for (uint64_t v : {h.uncompressedSize, h.newDataSize, h.oldDataSize, h.coverCount, h.windowCount,
                       h.metaBatchSize, h.stepMemSize, h.maxWindowCoverCount, h.windowOldBufSize,
                       h.checksumByteSize, h.extraSize})
        putUInt(out, v);
    // Padding lengthens the header without touching a value, which is how AcceptsAndRefuses
    // reaches an exact head length.
    out.insert(out.end(), h.padding, 0);
    out.insert(out.end(), h.checksums.begin(), h.checksums.end());
    // The length leaves out the ten bytes of magic and length field. It is stored low byte first:
    // 263 is 0x0107, so out[8] becomes 7 and out[9] becomes 1.
    const size_t L = (h.headLength >= 0) ? (size_t)h.headLength : out.size() - 10;
    out[8] = (unsigned char)L;
    out[9] = (unsigned char)(L >> 8);
    return out;
}

// Holds a diff in parts, so that a test can damage one of them after building. Changing a part
// does not update the stored checksums; sealDiffChecksum has to be called again if the diff
// checksum should still match.
struct WindowDiff {
    WindowHead head;
    Bytes body;      // as stored
    Bytes trailing;  // bytes after the body
    Bytes bytes() const {
        Bytes out = headBytes(head);
        out.insert(out.end(), body.begin(), body.end());
        out.insert(out.end(), trailing.begin(), trailing.end());
        return out;
    }
};

struct BuildOptions {
    // Must be at least 2, because buildWindowDiff takes a remainder by half of it.
    uint64_t metaBatchSize = 64;
    // Passed to splitSteps for the covers of each window, so it influences the stepMemSize that
    // ends up in the header.
    size_t coversPerStep = 4;
    bool checksums = false;
    bool compress = false;
    Bytes extra;  // body bytes before the first window
};

// Writes the low 32 bits, lowest byte first, whatever the width of uLong: 0xCBF43926 becomes 26 39
// F4 CB.
void putCrc(Bytes& out, uLong crc) {
    for (int i = 0; i < 4; ++i) out.push_back((unsigned char)(crc >> (8 * i)));
}
// Continues crc over the first n bytes of b. The separate n lets sealDiffChecksum leave the end of
// the header out.
uLong crcOf(uLong crc, const Bytes& b, size_t n) {
    return n ? crc32_z(crc, b.data(), n) : crc;  // a null buffer would restart it
}

// The stored diff checksum: what follows the header, then the header up to that checksum.
void sealDiffChecksum(WindowDiff& d) {
    // Room for all three checksums is made before the header is serialized, because the head
    // length counts them and is itself part of the checksummed bytes. With 8 bytes here the stored
    // length would be 4 too small and the sum would not match the finished header.
    d.head.checksums.resize(12);
    const Bytes head = headBytes(d.head);
    uLong crc = crc32(0, nullptr, 0);
    // A CRC depends on the order of its input, so body, trailing bytes and header must be chained
    // in exactly this sequence.
    crc = crcOf(crc, d.body, d.body.size());
    crc = crcOf(crc, d.trailing, d.trailing.size());
    // The last four bytes are the slot of the diff checksum itself and cannot be part of it.
    crc = crcOf(crc, head, head.size() - 4);
    // Cutting back to 8 keeps the old and new checksums and drops the slot, or an earlier diff
    // checksum. That is why a diff can be sealed again after a change.
    d.head.checksums.resize(8);
    putCrc(d.head.checksums, crc);
}

// Builds the body first, gathering the header's sums and maxima on the way, then stores the body
// raw or compressed and adds the checksums. The body holds the extra bytes, then for each window
// its cover count and single diff body, with batches of old ranges placed in between.
WindowDiff buildWindowDiff(const Bytes& oldData, const std::vector<Window>& windows, const BuildOptions& o = {}) {
    WindowDiff d;
    WindowHead& h = d.head;
    Bytes body = o.extra;
    const uint64_t n = windows.size(), half = o.metaBatchSize / 2;
    // described counts the windows whose old range is already written and runs ahead of w.
    // lastOldEnd is the old end of the last described window and carries over from one batch to
    // the next.
    uint64_t described = 0, lastOldEnd = 0;
    uLong oldCrc = crc32(0, nullptr, 0), newCrc = crc32(0, nullptr, 0);
    for (uint64_t w = 0; w < n; ++w) {
        // The first batch describes metaBatchSize windows, later ones half as many, so a window's
        // range is written before its body. With metaBatchSize 4 and 7 windows, w = 0 describes
        // windows 0 to 3, w = 2 describes 4 and 5, w = 4 describes 6, and at w = 6 nothing is
        // left.
        if (w % half == 0 && described < n) {
            const uint64_t count = std::min(w == 0 ? o.metaBatchSize : half, n - described);
            for (uint64_t i = 0; i < count; ++i, ++described) {
                const Window& win = windows[described];
                putUInt(body, win.oldLength);
                // Positions are stored as the distance from the previous window's old end, with
                // tag 1 for a step back. For the ranges {0, 5000}, {4000, 7000}, {15000, 5000} the
                // distances are 0 with tag 0, 1000 with tag 1, and 4000 with tag 0, counted from
                // 11000.
                if (win.oldPos < lastOldEnd) putTaggedUInt(body, lastOldEnd - win.oldPos, 1);
                else putTaggedUInt(body, win.oldPos - lastOldEnd, 0);
                lastOldEnd = win.oldPos + win.oldLength;
            }
        }
        const Window& win = windows[w];
        // Covers use window coordinates, so the window is planned against a copy of its own old
        // bytes, where position 0 is win.oldPos.
        const Bytes oldWin(oldData.begin() + win.oldPos, oldData.begin() + win.oldPos + win.oldLength);
        const SingleDiff s = planSingleDiff(oldWin, win.newData, splitSteps(win.covers, o.coversPerStep));
        putUInt(body, s.header.coverCount);
        body.insert(body.end(), s.body.begin(), s.body.end());
        // Counts come from the planned diff and not from win.covers, so the header agrees with
        // what was written into the body.
        h.coverCount += s.header.coverCount;
        h.maxWindowCoverCount = std::max(h.maxWindowCoverCount, s.header.coverCount);
        h.stepMemSize = std::max(h.stepMemSize, s.header.stepMemSize);
        // The maxima describe the largest single window, while coverCount and newDataSize are sums
        // over the windows.
        h.windowOldBufSize = std::max(h.windowOldBufSize, win.oldLength);
        h.newDataSize += win.newData.size();
        // The old checksum runs over whole windows in window order. Old bytes that two windows
        // share are counted twice, and bytes outside the windows not at all.
        oldCrc = crcOf(oldCrc, oldWin, oldWin.size());
        newCrc = crcOf(newCrc, win.newData, win.newData.size());
    }
    // The size of all old data, which may reach beyond the last window.
    h.oldDataSize = oldData.size();
    h.windowCount = n;
    h.metaBatchSize = o.metaBatchSize;
    h.extraSize = o.extra.size();
    // Includes the extra bytes, because body started out as a copy of them.
    h.uncompressedSize = body.size();
    // A raw body leaves compressedSize at 0, and that zero is what tells the two kinds of body
    // apart.
    if (o.compress) {
        d.body = lzma2Section(body);
        h.compressType = "lzma2";
        h.compressedSize = d.body.size();
        // The field takes the width that the uncompressed size needs, so its length does not vary
        // with how well the body compresses.
        h.compressedSizeWidth = zmend_packUInt_size(body.size());
    } else {
        d.body = body;
    }
    // Has to come last: the diff checksum covers the stored body and the other header fields, so
    // setting one of them afterwards would invalidate it.
    if (o.checksums) {
        h.checksumType = "crc32";
        h.checksumByteSize = 4;
        putCrc(h.checksums, oldCrc);
        putCrc(h.checksums, newCrc);
        sealDiffChecksum(d);
    }
    return d;
}

// New bytes for a window: pieces of its old bytes, some with changed bytes,
// between stretches of text.
Window makeWindow(const Bytes& oldData, uint64_t oldPos, uint64_t oldLength, Rng& r, size_t coverCount = 6,
                  size_t maxLength = 400) {
    Window w;
    w.oldPos = oldPos;
    w.oldLength = oldLength;
    // A window without old bytes gets no pieces, and its new data is then just the tail text.
    for (size_t i = 0; i < coverCount && oldLength > 0; ++i) {
        const Bytes gap = textBytes(r.below(40), r.next());
        w.newData.insert(w.newData.end(), gap.begin(), gap.end());
        const uint64_t len = std::min<uint64_t>(oldLength, 1 + r.below((uint32_t)maxLength));
        // The + 1 lets a piece end exactly at the window's end. A piece as long as the window
        // leaves 0 as its one possible start.
        const uint64_t at = r.below((uint32_t)(oldLength - len + 1));
        // The cover is recorded before its bytes are appended, while newData.size() is still the
        // position where they will start.
        w.covers.push_back({at, (uint64_t)w.newData.size(), len});
        w.newData.insert(w.newData.end(), oldData.begin() + oldPos + at, oldData.begin() + oldPos + at + len);
        // About half the pieces get one changed byte, so covers are not all exact copies and the
        // diff has to carry differences too. The index counts back from the end by less than len
        // and so stays inside the piece.
        if (r.below(2)) w.newData[w.newData.size() - 1 - r.below((uint32_t)len)] ^= 0x5A;
    }
    // The tail has at least one byte, so a window made here ends in bytes that no cover supplies.
    // The Statuses test relies on this when it changes the last byte of the body.
    const Bytes tail = textBytes(1 + r.below(40), r.next());
    w.newData.insert(w.newData.end(), tail.begin(), tail.end());
    return w;
}

std::vector<Window> makeWindows(const Bytes& oldData, const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                                uint64_t seed, size_t coverCount = 6) {
    // One generator serves all windows in turn, so changing a range or the cover count also
    // changes the content of the windows after it.
    Rng r(seed);
    std::vector<Window> ws;
    for (const auto& range : ranges) ws.push_back(makeWindow(oldData, range.first, range.second, r, coverCount));
    return ws;
}

// Windows follow each other in the new data without gaps, so the expected output is simply their
// new bytes joined.
Bytes newDataOf(const std::vector<Window>& ws) {
    Bytes out;
    for (const Window& w : ws) out.insert(out.end(), w.newData.begin(), w.newData.end());
    return out;
}

// Checksum plug-ins that break the rules one at a time.
size_t eightBytes(const zmend_TChecksum*) {
    // Disagrees with the 4 bytes that buildWindowDiff stores as checksumByteSize. The type name
    // still matches, so the size alone causes the refusal.
    return 8;
}
zmend_TChecksumHandle openNothing(zmend_TChecksum*) {
    // Stands for a plug-in that matches in type and size but cannot be started.
    return nullptr;
}
zmend_TChecksum otherSizeChecksum = {crc32ChecksumPlugin.checksumType, eightBytes,
                                     crc32ChecksumPlugin.open,         crc32ChecksumPlugin.close,
                                     crc32ChecksumPlugin.begin,        crc32ChecksumPlugin.append,
                                     crc32ChecksumPlugin.end};
zmend_TChecksum noOpenChecksum = {crc32ChecksumPlugin.checksumType, crc32ChecksumPlugin.checksumByteSize,
                                  openNothing,                      crc32ChecksumPlugin.close,
                                  crc32ChecksumPlugin.begin,        crc32ChecksumPlugin.append,
                                  crc32ChecksumPlugin.end};

// A listener with a temp cache of windowOldBufSize + stepMemSize + extra bytes.
struct Listener {
    Listener() {
        // The callbacks are static functions and get back to this object through base.import.
        base.import = this;
        base.onDiffInfo = onDiffInfo;
        base.onPatchFinish = onPatchFinish;
    }
    // A copy's base.import would still point to the original, so its callbacks would change the
    // wrong object.
    Listener(const Listener&) = delete;
    static zmend_BOOL onDiffInfo(wpatch_TListener* l, const zmend_windowDiffInfo* info,
                                 zmend_TDecompress** out_decompress, zmend_TChecksum** out_checksum,
                                 zmend_BOOL* inout_checkNew, zmend_BOOL* out_checkOld, zmend_BOOL* out_checkDiff,
                                 unsigned char** out_begin, unsigned char** out_end) {
        Listener* self = (Listener*)l->import;
        // Saved before the value is overwritten below, so a test can see what the patcher
        // proposed.
        self->presetCheckNew = *inout_checkNew;
        if (self->refuse) return 0;
        *out_decompress = self->decompress;
        *out_checksum = self->checksum;
        *inout_checkNew = self->checkNew;
        *out_checkOld = self->checkOld;
        *out_checkDiff = self->checkDiff;
        // Accepts the diff but leaves the cache pointers as the patcher passed them. This differs
        // from a refusal: the status is 5 instead of 4, and onPatchFinish is still called.
        if (self->noCache) return 1;
        // The patcher gets raw pointers into this vector, which is a member so that it outlives
        // the callback. It must not be resized while a patch runs.
        self->cache.resize((size_t)(info->windowOldBufSize + info->stepMemSize) + self->extra);
        *out_begin = self->cache.data();
        *out_end = self->cache.data() + self->cache.size();
        return 1;
    }
    static void onPatchFinish(wpatch_TListener* l, unsigned char*, unsigned char*) {
        // Counted rather than flagged, so that a second call for the same patch would show.
        ++((Listener*)l->import)->finishCalls;
    }
    wpatch_TListener base;
    zmend_TDecompress* decompress = testLzma2Decompressor();
    zmend_TChecksum* checksum = &crc32ChecksumPlugin;
    bool checkNew = true, checkOld = true, checkDiff = true;
    bool refuse = false, noCache = false;
    // The smallest amount that works: with one byte less the patch ends in status 5.
    size_t extra = 3 * 4096;
    bool presetCheckNew = false;
    int finishCalls = 0;
    Bytes cache;
};

// An output over a vector whose writes fail once they reach failFrom.
struct FailingOutput : zmend_TStreamOutput {
    // The vector is never resized here; its size at construction becomes streamSize and thereby
    // the room the patcher sees.
    FailingOutput(Bytes& d, uint64_t fail) : zmend_TStreamOutput(), data(d), failFrom(fail) {
        streamContext = this;
        streamSize = d.size();
        write = doWrite;
    }
    static zmend_BOOL doWrite(const zmend_TStreamOutput* s, zmend_StreamPos_t pos, const unsigned char* b,
                              const unsigned char* e) {
        FailingOutput* self = (FailingOutput*)s->streamContext;
        // A write that would end beyond the limit is refused whole, and nothing of it is copied.
        // With failFrom 100, ten bytes at position 90 pass and eleven fail. The second test keeps
        // memcpy inside the vector.
        if (pos + (uint64_t)(e - b) > self->failFrom || pos + (uint64_t)(e - b) > self->data.size()) return 0;
        memcpy(self->data.data() + pos, b, (size_t)(e - b));
        return 1;
    }
    Bytes& data;
    uint64_t failFrom;
};

// The caller must size out beforehand, since its size is the output's size. The default
// outFailFrom is the largest 64-bit value, which leaves the vector's own size as the limit.
int patchTo(Bytes& out, const zmend_TStreamInput& diff, const zmend_TStreamInput& old, Listener& l,
            uint64_t outFailFrom = ~(uint64_t)0) {
    FailingOutput o(out, outFailFrom);
    return patch_window_diff(&l.base, &o, &old, &diff, 0);
}
int patchTo(Bytes& out, const Bytes& diff, const Bytes& old, Listener& l) {
    return patchTo(out, inputOf(diff), inputOf(old), l);
}

// Reads a header that starts at pos within diff, without touching the body.
bool readHead(zmend_windowDiffInfo& info, const Bytes& diff, uint64_t pos = 0) {
    const zmend_TStreamInput in = inputOf(diff);
    return getWindowDiffInfo(&info, &in, pos);
}

}  // namespace

TEST(WindowDiffHeader, ReadsEveryFieldAndPosition) {
    const Bytes old = randomBytes(20000, 1);
    // The second range steps back into the first and the third jumps ahead, so the body holds
    // distances of both signs.
    const auto ws = makeWindows(old, {{0, 5000}, {4000, 7000}, {15000, 5000}}, 2);
    BuildOptions o;
    o.checksums = true;
    o.compress = true;
    const WindowDiff d = buildWindowDiff(old, ws, o);
    // Three foreign bytes go first, so the header has to be found at position 3. The positions
    // checked below are still counted from the header's own start.
    Bytes diff = {'x', 'y', 'z'};
    const Bytes body = d.bytes();
    diff.insert(diff.end(), body.begin(), body.end());
    zmend_windowDiffInfo info;
    ASSERT_TRUE(readHead(info, diff, 3));
    const WindowHead& h = d.head;
    EXPECT_EQ(info.newDataSize, h.newDataSize);
    EXPECT_EQ(info.oldDataSize, 20000u);
    EXPECT_EQ(info.coverCount, h.coverCount);
    EXPECT_EQ(info.windowCount, 3u);
    EXPECT_EQ(info.metaBatchSize, 64u);
    EXPECT_EQ(info.stepMemSize, h.stepMemSize);
    EXPECT_EQ(info.maxWindowCoverCount, h.maxWindowCoverCount);
    // The largest of the three windows, not their sum.
    EXPECT_EQ(info.windowOldBufSize, 7000u);
    EXPECT_EQ(info.checksumByteSize, 4u);
    EXPECT_EQ(info.extraSize, 0u);
    EXPECT_EQ(info.uncompressedSize, h.uncompressedSize);
    EXPECT_EQ(info.compressedSize, h.compressedSize);
    EXPECT_STREQ(info.compressType, "lzma2");
    EXPECT_STREQ(info.checksumType, "crc32");
    const size_t headSize = headBytes(h).size();
    EXPECT_EQ(info.headSize, headSize);
    // Three checksums of 4 bytes end the header. The integers end at the same place because this
    // header has no padding.
    EXPECT_EQ(info.checksumsPos, headSize - 12);
    EXPECT_EQ(info.intsEndPos, headSize - 12);
    // sizesPos is where the integers after compressedSize begin: 10 fixed bytes, 11 for the type
    // string, 1 for its closing zero, then the padded field.
    EXPECT_EQ(info.sizesPos, 10 + strlen("lzma2&crc32") + 1 + h.compressedSizeWidth);

    // The raw header stays in the caller's buffer, which must hold all of it.
    const zmend_TStreamInput in = inputOf(body);
    Bytes buf(headSize);
    // bufSize goes in as the buffer's capacity and comes back as the header's size, so it has to
    // be set again after the failed call.
    size_t bufSize = headSize - 1;
    EXPECT_FALSE(_getWindowDiffInfo(&info, &in, 0, buf.data(), &bufSize));
    bufSize = headSize;
    ASSERT_TRUE(_getWindowDiffInfo(&info, &in, 0, buf.data(), &bufSize));
    EXPECT_EQ(bufSize, headSize);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), body.begin()));
}

// Starts from one consistent header and changes a few values per case. Most limits are tested as a
// pair, the last accepted value and the first refused one, so a bound that is off by one fails by
// name.
TEST(WindowDiffHeader, AcceptsAndRefuses) {
    WindowHead base;
    base.newDataSize = 1000;
    base.oldDataSize = 5000;
    // With 1000 new bytes and 3 windows, at most 1000 + 3 = 1003 covers are accepted.
    base.coverCount = 9;
    base.windowCount = 3;
    base.stepMemSize = 100;
    base.maxWindowCoverCount = 4;
    base.windowOldBufSize = 3000;
    // The size limits follow from these values. The largest body is 2 * 1000 + 71 * 9 + 33 * 3 =
    // 2738 bytes, and a body of 2000 bytes has room for 2000 / 3 = 666 windows. Changing a base
    // value means working out the cases below again.
    base.uncompressedSize = 2000;
    // What the unpadded header already counts toward its length, so padding of 263 - baseRest
    // gives a length of exactly 263.
    const size_t baseRest = headBytes(base).size() - 10;
    const uint64_t kOver = 4 << 20;
    struct Case {
        const char* name;
        std::function<void(WindowHead&)> change;
        bool ok;
    } cases[] = {
        {"as built", [](WindowHead&) {}, true},
        {"metaBatchSize 2", [](WindowHead& h) { h.metaBatchSize = 2; }, true},
        {"metaBatchSize 32", [](WindowHead& h) { h.metaBatchSize = 32; }, true},
        {"metaBatchSize 48", [](WindowHead& h) { h.metaBatchSize = 48; }, false},
        {"metaBatchSize 128", [](WindowHead& h) { h.metaBatchSize = 128; }, false},
        {"metaBatchSize 1", [](WindowHead& h) { h.metaBatchSize = 1; }, false},
        {"metaBatchSize 0", [](WindowHead& h) { h.metaBatchSize = 0; }, false},
        {"head length 263", [&](WindowHead& h) { h.padding = 263 - baseRest; }, true},
        {"head length 264", [&](WindowHead& h) { h.padding = 264 - baseRest; }, false},
        {"head length 0", [](WindowHead& h) { h.headLength = 0; }, false},
        {"checksums", [](WindowHead& h) { h.checksumType = "crc32", h.checksumByteSize = 4, h.checksums.resize(12); },
         true},
        {"checksum type without checksums", [](WindowHead& h) { h.checksumType = "crc32"; }, false},
        {"checksums without a type", [](WindowHead& h) { h.checksumByteSize = 4, h.checksums.resize(12); }, false},
        {"checksums beyond the header",
         [](WindowHead& h) { h.checksumType = "crc32", h.checksumByteSize = 4, h.checksums.resize(11); }, false},
        {"huge checksum size", [](WindowHead& h) { h.checksumType = "x", h.checksumByteSize = ~0ull / 3 + 1; },
         false},
        {"windowOldBufSize = oldDataSize", [](WindowHead& h) { h.windowOldBufSize = 5000; }, true},
        {"windowOldBufSize > oldDataSize", [](WindowHead& h) { h.windowOldBufSize = 5001; }, false},
        {"no windows, no old window", [](WindowHead& h) { h.windowCount = 0, h.windowOldBufSize = 0; }, true},
        {"no windows but an old window", [](WindowHead& h) { h.windowCount = 0; }, false},
        {"compressedSize = uncompressedSize", [](WindowHead& h) { h.compressedSize = 2000; }, true},
        {"compressedSize > uncompressedSize", [](WindowHead& h) { h.compressedSize = 2001; }, false},
        {"stepMemSize = newDataSize + 4 MiB", [&](WindowHead& h) {
             // The other values are raised so that only the limit under test decides. stepMemSize
             // is 1 MiB + 4 MiB = 5 MiB, well below the 64 MiB body, and 2^20 covers allow a body
             // of about 73 MiB.
             h.newDataSize = h.coverCount = 1 << 20, h.uncompressedSize = 1 << 26, h.stepMemSize = h.newDataSize + kOver;
         }, true},
        {"stepMemSize above newDataSize + 4 MiB", [&](WindowHead& h) {
             h.newDataSize = h.coverCount = 1 << 20, h.uncompressedSize = 1 << 26,
             h.stepMemSize = h.newDataSize + kOver + 1;
         }, false},
        {"stepMemSize = uncompressedSize", [](WindowHead& h) { h.stepMemSize = 2000; }, true},
        {"a step larger than the body", [](WindowHead& h) { h.stepMemSize = 2001; }, false},
        {"a cover per new byte and a final one per window", [](WindowHead& h) { h.coverCount = 1003; }, true},
        {"more covers than that", [](WindowHead& h) { h.coverCount = 1004; }, false},
        // new bytes twice, 71 bytes per cover, 33 per window
        {"the largest body its windows can make", [](WindowHead& h) { h.uncompressedSize = 2738; }, true},
        {"a larger body", [](WindowHead& h) { h.uncompressedSize = 2739; }, false},
        {"4 KiB before the first window", [](WindowHead& h) { h.extraSize = 4096; }, true},
        {"more before the first window", [](WindowHead& h) { h.extraSize = 4097; }, false},
        {"a window per three body bytes", [](WindowHead& h) { h.windowCount = 666; }, true},
        {"more windows", [](WindowHead& h) { h.windowCount = 667; }, false},
        {"padded compressedSize", [](WindowHead& h) { h.compressedSize = 5, h.compressedSizeWidth = 3; }, true},
    };
    for (const Case& c : cases) {
        // Each case works on a fresh copy, so no change carries over to the next one.
        WindowHead h = base;
        c.change(h);
        const Bytes bytes = headBytes(h);
        zmend_windowDiffInfo info;
        EXPECT_EQ(readHead(info, bytes), c.ok) << c.name;
        if (c.ok) {
            // For the padded case this shows that the extra width does not alter the value.
            EXPECT_EQ(info.compressedSize, h.compressedSize) << c.name;
            EXPECT_EQ(info.headSize, bytes.size()) << c.name;
        }
    }
    Bytes bad = headBytes(base);
    // Replaces the last magic byte, so everything behind the magic is still valid and the magic
    // alone is at fault.
    bad[7] = '5';
    zmend_windowDiffInfo info;
    EXPECT_FALSE(readHead(info, bad));
    // Every cut through the header fails.
    const Bytes good = headBytes(base);
    for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(readHead(info, Bytes(good.begin(), good.begin() + n))) << n;
}

TEST(WindowPatch, RoundTripsStoredRawOrCompressedWithOrWithoutChecksums) {
    const Bytes old = randomBytes(60000, 3);
    // The ranges overlap, jump ahead, step back to an empty window and end in one that overlaps an
    // earlier range, so one patch meets several kinds of transition.
    const auto ws = makeWindows(old, {{0, 20000}, {10000, 20000}, {40000, 20000}, {5000, 0}, {30000, 25000}}, 4, 30);
    const Bytes expected = newDataOf(ws);
    for (bool checksums : {false, true}) {
        for (bool compress : {false, true}) {
            BuildOptions o;
            o.checksums = checksums;
            o.compress = compress;
            const WindowDiff d = buildWindowDiff(old, ws, o);
            ASSERT_EQ(d.head.compressedSize != 0, compress);
            const Bytes diff = d.bytes();
            // The diff is read strictly forward, without looking back.
            ForwardOnlyInput in(diff, 0);
            Listener l;
            Bytes out(expected.size() + 7, 0xEE);  // a larger output keeps its tail
            EXPECT_EQ(patchTo(out, in, inputOf(old), l), zmend_kWindowPatchOk) << checksums << compress;
            EXPECT_FALSE(in.violated);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + expected.size()), expected);
            EXPECT_EQ(Bytes(out.begin() + expected.size(), out.end()), Bytes(7, 0xEE));
            // The patcher proposes to check new data exactly when the diff carries checksums.
            EXPECT_EQ(l.presetCheckNew, checksums);
            EXPECT_EQ(l.finishCalls, 1);
        }
    }
}

TEST(WindowPatch, EmptyNewDataAndSkippedExtraBytes) {
    const Bytes old = randomBytes(3000, 5);
    // A window that has old bytes but makes no new ones: its range is still described and counts
    // in the old checksum.
    Window empty;
    empty.oldPos = 100;
    empty.oldLength = 2000;
    BuildOptions o;
    o.checksums = true;
    // These bytes stand before the first batch of ranges. If they were not skipped, they would be
    // read as window lengths and positions.
    o.extra = {1, 2, 3};
    WindowDiff d = buildWindowDiff(old, {empty}, o);
    Listener l;
    Bytes out;
    EXPECT_EQ(patchTo(out, d.bytes(), old, l), zmend_kWindowPatchOk);
    // Nothing at all: no windows, no body.
    WindowDiff none = buildWindowDiff(old, {});
    EXPECT_EQ(none.body.size(), 0u);
    Listener l2;
    EXPECT_EQ(patchTo(out, none.bytes(), old, l2), zmend_kWindowPatchOk);
}

// Each case patches two windows and compares the reads of old data with a list. The second window
// may read only what the first did not load: after 1000..2999, a window over 500..3499 reads
// 500..999 and 3000..3499.
TEST(WindowPatch, OldWindowOverlapReadsOnlyWhatIsMissing) {
    typedef std::pair<uint64_t, uint64_t> R;  // position, length
    struct Case {
        const char* name;
        R prev, curr;
        std::vector<R> reads;  // old reads for curr
    } cases[] = {
        {"same range", {1000, 2000}, {1000, 2000}, {}},
        {"inside", {1000, 2000}, {1500, 1000}, {}},
        {"starts inside, ends after", {1000, 2000}, {2000, 2000}, {{3000, 1000}}},
        {"starts before, ends inside", {1000, 2000}, {500, 1500}, {{500, 500}}},
        {"starts before, ends after", {1000, 2000}, {500, 3000}, {{500, 500}, {3000, 500}}},
        {"right behind", {1000, 2000}, {3000, 1000}, {{3000, 1000}}},
        {"before", {1000, 2000}, {0, 800}, {{0, 800}}},
        {"after an empty window", {1000, 0}, {1000, 800}, {{1000, 800}}},
    };
    const Bytes old = randomBytes(6000, 6);
    for (const Case& c : cases) {
        const auto ws = makeWindows(old, {c.prev, c.curr}, 7);
        BuildOptions o;
        o.checksums = true;  // the old checksum covers both windows whole
        const WindowDiff d = buildWindowDiff(old, ws, o);
        RecordingInput in(old);
        Listener l;
        const Bytes diff = d.bytes();
        Bytes out(newDataOf(ws).size());
        l.checkNew = false;  // so that a wrong old window shows as status 10
        EXPECT_EQ(patchTo(out, inputOf(diff), in, l), zmend_kWindowPatchOk) << c.name;
        EXPECT_EQ(out, newDataOf(ws)) << c.name;
        std::vector<R> expected;
        // An empty window causes no read, so it must not appear in the expected list.
        if (c.prev.second) expected.push_back(c.prev);
        expected.insert(expected.end(), c.reads.begin(), c.reads.end());
        EXPECT_EQ(in.reads, expected) << c.name;
    }
    // Consecutive windows of one old range read it once.
    const auto ws = makeWindows(old, {{200, 3000}, {200, 3000}, {200, 3000}, {200, 3000}}, 8);
    RecordingInput in(old);
    Listener l;
    Bytes out(newDataOf(ws).size());
    const Bytes diff = buildWindowDiff(old, ws).bytes();
    EXPECT_EQ(patchTo(out, inputOf(diff), in, l), zmend_kWindowPatchOk);
    EXPECT_EQ(out, newDataOf(ws));
    // Comparing the complete list also rules out empty or repeated reads.
    EXPECT_EQ(in.reads, (std::vector<R>{{200, 3000}}));
}

TEST(WindowPatch, MetaBatchesAheadOfTheirWindows) {
    const Bytes old = randomBytes(40000, 9);
    Rng r(10);
    for (uint64_t batch : {2, 4, 64}) {
        // The counts lie below, at and beyond batch borders. With batches of 64, 130 windows are
        // described in four portions: 64 at window 0, 32 at window 32, 32 at window 64 and the
        // last 2 at window 96.
        for (size_t count : {1, 2, 3, 33, 130}) {
            std::vector<Window> ws;
            for (size_t i = 0; i < count; ++i) {
                // May be 0, so empty windows also turn up among the others.
                const uint64_t len = r.below(600);
                ws.push_back(makeWindow(old, r.below((uint32_t)(old.size() - len)), len, r, 2, 100));
            }
            BuildOptions o;
            o.metaBatchSize = batch;
            // Compresses just the largest count, so batches are also read through a decompressor.
            o.compress = count > 100;
            const Bytes diff = buildWindowDiff(old, ws, o).bytes();
            Listener l;
            Bytes out(newDataOf(ws).size());
            EXPECT_EQ(patchTo(out, diff, old, l), zmend_kWindowPatchOk) << batch << " " << count;
            EXPECT_EQ(out, newDataOf(ws)) << batch << " " << count;
        }
    }
}

// Damages one thing per case and expects an exact status. The same damage gives different results
// depending on the checks: a body cut short ends in 7 without checksums, 11 with the new check
// alone and 12 with all checks on.
TEST(WindowPatch, Statuses) {
    const Bytes old = randomBytes(30000, 11);
    // The third window ends at 29000, so cutting the old data to 28000 puts part of it out of
    // reach, while an extra byte at 30000 lies outside all windows.
    const auto ws = makeWindows(old, {{0, 9000}, {8000, 9000}, {20000, 9000}, {2000, 4000}}, 12, 10);
    const Bytes expected = newDataOf(ws);
    BuildOptions withSums;
    withSums.checksums = true;
    const WindowDiff checked = buildWindowDiff(old, ws, withSums);
    const WindowDiff plain = buildWindowDiff(old, ws);

    // Holds its own copies of the diff and the old data, so a case can damage them freely. Its
    // Listener cannot be copied, so a Scenario is built in place for each case.
    struct Scenario {
        Scenario(const WindowDiff& d, const Bytes& o, size_t n) : diff(d), old(o), outSize(n) {}
        WindowDiff diff;
        Bytes old;
        size_t outSize;
        uint64_t outFailFrom = ~(uint64_t)0;
        uint64_t diffFailFrom = ~(uint64_t)0;
        Listener l;
    };
    // The body ends with the last window's tail, raw new bytes.
    auto lastGapByte = [](WindowDiff& d) -> unsigned char& { return d.body.back(); };
    struct Case {
        const char* name;
        bool withChecksums;
        std::function<void(Scenario&)> change;
        int status;
        // 0 where the patch ends before the listener has accepted it, as with statuses 1, 2 and 4,
        // and 1 in the other cases.
        int finishCalls;
    } cases[] = {
        {"checked", true, [](Scenario&) {}, 0, 1},
        {"plain", false, [](Scenario&) {}, 0, 1},
        {"plain with every check asked", false, [](Scenario& s) { s.l.checksum = nullptr; }, 0, 1},
        {"bad header", true, [](Scenario& s) { s.diff.head.metaBatchSize = 48; }, 1, 0},
        {"output one byte short", true, [](Scenario& s) { --s.outSize; }, 2, 0},
        {"refused", true, [](Scenario& s) { s.l.refuse = true; }, 4, 0},
        {"no temp cache", true, [](Scenario& s) { s.l.noCache = true; }, 5, 1},
        {"temp cache one byte short", true, [](Scenario& s) { s.l.extra = 3 * 4096 - 1; }, 5, 1},
        {"no checksum plug-in", true, [](Scenario& s) { s.l.checksum = nullptr; }, 8, 1},
        {"checksum plug-in of another size", true, [](Scenario& s) { s.l.checksum = &otherSizeChecksum; }, 8, 1},
        {"checksum handle not opened", true, [](Scenario& s) { s.l.checksum = &noOpenChecksum; }, 9, 1},
        {"old data changed", true, [&](Scenario& s) { s.old[ws[0].oldPos + ws[0].covers[0].oldPos] ^= 1; }, 10, 1},
        {"old data changed, old check off", true,
         [&](Scenario& s) { s.old[ws[0].oldPos + ws[0].covers[0].oldPos] ^= 1, s.l.checkOld = false; }, 11, 1},
        {"stored old checksum wrong, new data right", true,
         [](Scenario& s) { s.diff.head.checksums[0] ^= 1, sealDiffChecksum(s.diff); }, 0, 1},
        {"stored old checksum wrong, new check off", true,
         [](Scenario& s) { s.diff.head.checksums[0] ^= 1, sealDiffChecksum(s.diff), s.l.checkNew = false; }, 10, 1},
        {"new byte of the diff changed", true, [&](Scenario& s) { lastGapByte(s.diff) ^= 1; }, 12, 1},
        {"new byte of the diff changed, diff check off", true,
         [&](Scenario& s) { lastGapByte(s.diff) ^= 1, s.l.checkDiff = false; }, 11, 1},
        {"new byte of the diff changed, no checks", false, [&](Scenario& s) { lastGapByte(s.diff) ^= 1; }, 0, 1},
        {"byte after the diff, diff check only", true,
         [](Scenario& s) { s.diff.trailing = {7}, s.l.checkNew = false; }, 12, 1},
        {"byte after the diff, new data right", true, [](Scenario& s) { s.diff.trailing = {7}; }, 0, 1},
        {"byte after the diff unreadable, diff check only", true,
         [](Scenario& s) {
             // Sealing again makes the checksum right for the added byte, so a mismatch cannot be
             // what ends the patch.
             s.diff.trailing = {7}, sealDiffChecksum(s.diff), s.l.checkNew = false;
             // Reads fail from the first byte after the body on. The windows can be patched, but
             // the trailing byte cannot be read for the diff checksum, which gives 7 and not 12.
             s.diffFailFrom = headBytes(s.diff.head).size() + s.diff.body.size();
         },
         7, 1},
        {"body cut short, no checks", false, [](Scenario& s) { s.diff.body.pop_back(); }, 7, 1},
        {"body cut short, new check only", true,
         [](Scenario& s) { s.diff.body.pop_back(), s.l.checkDiff = s.l.checkOld = false; }, 11, 1},
        {"body cut short", true, [](Scenario& s) { s.diff.body.pop_back(); }, 12, 1},
        {"body one byte long", false, [](Scenario& s) { s.diff.body.push_back(0), ++s.diff.head.uncompressedSize; },
         7, 1},
        {"old data too short", true, [](Scenario& s) { s.old.resize(28000); }, 3, 1},
        {"old data too short, no checks", false, [](Scenario& s) { s.old.resize(28000); }, 3, 1},
        {"old data one byte long, no checks", false, [](Scenario& s) { s.old.push_back(0); }, 0, 1},
        {"output fails midway", true, [&](Scenario& s) { s.outFailFrom = expected.size() / 2; }, 11, 1},
        {"output fails midway, no checks", false, [&](Scenario& s) { s.outFailFrom = expected.size() / 2; }, 7, 1},
        {"a window beyond windowOldBufSize", false, [](Scenario& s) { --s.diff.head.windowOldBufSize; }, 7, 1},
        {"a window with more covers than maxWindowCoverCount", false,
         [](Scenario& s) { --s.diff.head.maxWindowCoverCount; }, 7, 1},
        {"extraSize one too many", false, [](Scenario& s) { s.diff.head.extraSize = 1; }, 7, 1},
        {"compressed body without a decompressor", false,
         [](Scenario& s) {
             // The body is replaced before its size is taken on the next line, so compressedSize
             // is that of the compressed bytes.
             s.diff.body = lzma2Section(s.diff.body), s.diff.head.compressType = "lzma2";
             s.diff.head.compressedSize = s.diff.body.size(), s.l.decompress = nullptr;
         },
         7, 1},
    };
    for (const Case& c : cases) {
        Scenario s(c.withChecksums ? checked : plain, old, expected.size());
        c.change(s);
        // Serialized after the change, so edits to the header fields and to the body both reach
        // the patcher.
        const Bytes diff = s.diff.bytes();
        RecordingInput in(diff, s.diffFailFrom);
        Bytes out(s.outSize);
        EXPECT_EQ(patchTo(out, in, inputOf(s.old), s.l, s.outFailFrom), c.status) << c.name;
        EXPECT_EQ(s.l.finishCalls, c.finishCalls) << c.name;
        // A changed diff byte without checksums gives status 0 but different output, so cases with
        // "changed" in their name are not compared. The name matters here: using that word for a
        // new case turns the comparison off.
        if (c.status == 0 && strstr(c.name, "changed") == nullptr) {
            EXPECT_EQ(out, expected) << c.name;
        }
    }
}

// Calls the inner patch function directly, with a cache of chosen size and the body starting at
// info.headSize. One byte below the minimum must fail, while the minimum and a larger cache must
// give the same output.
TEST(WindowPatch, TempCacheOfOldBufferStepAnd12288IsEnough) {
    const Bytes old = randomBytes(20000, 13);
    const auto ws = makeWindows(old, {{0, 15000}, {5000, 15000}}, 14, 60);
    const WindowDiff d = buildWindowDiff(old, ws);
    const Bytes diff = d.bytes();
    zmend_windowDiffInfo info;
    ASSERT_TRUE(readHead(info, diff));
    const zmend_TStreamInput in = inputOf(diff), o = inputOf(old);
    for (size_t extra : {3 * 4096 - 1, 3 * 4096, 3 * 4096 + 5000}) {
        Bytes cache((size_t)(info.windowOldBufSize + info.stepMemSize) + extra);
        // Sized from the header that was read, so the output stream has exactly the room the diff
        // asks for.
        Bytes out(info.newDataSize);
        zmend_TStreamOutput os = outputOf(out);
        EXPECT_EQ(_patch_window_diff(&os, &o, &in, info.headSize, &info, nullptr, nullptr, nullptr, cache.data(),
                                     cache.data() + cache.size()),
                  extra >= 3 * 4096)
            << extra;
        if (extra >= 3 * 4096) {
            EXPECT_EQ(out, newDataOf(ws));
        }
    }
}

TEST(WindowPatch, OldWindowCacheSizing) {
    // The rows with kMax would wrap around in a plain sum: twice kMax, for example, becomes kMax -
    // 1.
    const size_t kMax = ~(size_t)0;
    struct Case {
        // For base 100 and both reserves 10, the least memory is 2 * 100 + 10 + 10 = 220, which
        // gives 200. With 1000, 780 are left; less reserveB that is 770, and half of it, 385, is
        // added to 200 for 585. The limit is applied to the result.
        size_t base, reserveA, reserveB, memSize, limit, expected;
    } cases[] = {
        {0, 10, 10, 1000, 1000, 0},     // nothing to cache
        {100, 10, 10, 219, 1000, 0},    // not even twice the base fits
        {100, 10, 10, 220, 1000, 200},  // exactly twice the base
        {100, 10, 10, 240, 1000, 205},  // half of what is left beyond reserveB
        {100, 10, 10, 1000, 1000, 585},
        {100, 10, 10, 1000, 150, 150},  // capped at the limit
        {kMax, 0, 0, kMax, 1000, 1000},
        {100, kMax, kMax, kMax, 1000, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_patch_is_can_cache_window_old_canUsedSize(c.base, c.reserveA, c.reserveB, c.memSize, c.limit),
                  c.expected)
            << c.base << " " << c.memSize << " " << c.limit;
}

TEST(Crc32Checksum, KnownValueLowByteFirstAndRestartable) {
    zmend_TChecksum* p = &crc32ChecksumPlugin;
    EXPECT_STREQ(p->checksumType(), "crc32");
    ASSERT_EQ(p->checksumByteSize(p), 4u);
    zmend_TChecksumHandle h = p->open(p);
    ASSERT_NE(h, nullptr);
    // The array also holds a closing zero, which is left out by ending at text + 9.
    const unsigned char text[] = "123456789";
    unsigned char sum[4];
    // The second pass uses the same handle, so state left over from the first would change its
    // result.
    for (int pass = 0; pass < 2; ++pass) {  // begin starts afresh
        p->begin(h);
        p->append(h, text, text + 4);
        // In zlib a null buffer restarts the CRC, so handing this range straight on would lose the
        // first four digits.
        p->append(h, nullptr, nullptr);  // an empty range changes nothing
        p->append(h, text + 4, text + 9);
        p->end(h, sum, sum + 4);
        // The CRC-32 of these nine digits is 0xCBF43926, stored lowest byte first, the order in
        // which putCrc writes checksums into a diff.
        EXPECT_EQ(Bytes(sum, sum + 4), (Bytes{0x26, 0x39, 0xF4, 0xCB})) << pass;
    }
    p->close(p, h);
    // close must accept a null handle as well, which is what a failed open returns.
    p->close(p, nullptr);
}
