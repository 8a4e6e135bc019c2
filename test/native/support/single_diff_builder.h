// Builds single compressed diffs ("ZELTASF20") byte by byte, independently of
// the diff writer, so that patch tests can make exactly the diffs they need,
// valid or not. Nothing here checks what it is asked to write.
#ifndef ZELTAMEND_TEST_SINGLE_DIFF_BUILDER_H
#define ZELTAMEND_TEST_SINGLE_DIFF_BUILDER_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "core/plugins.h"
#include "support/support.h"

namespace ztest {

using Covers = std::vector<zmend_TCover>;

// Packed integers: plain, with tag bits in the first byte, and padded at the
// front with 0x80 bytes to a fixed width.
void putUInt(Bytes& out, uint64_t value);
void putTaggedUInt(Bytes& out, uint64_t value, unsigned tag, int tagBits = 1);
void putPaddedUInt(Bytes& out, uint64_t value, size_t width);

// One cover as both formats code it: the old position against oldEnd (tag 1
// when it lies before), the gap after newEnd, the length. Both ends then
// move to the cover's ends.
void putCover(Bytes& out, const zmend_TCover& cover, uint64_t& oldEnd, uint64_t& newEnd);
// Covers coded one after the other, from ends 0: the covers section of a
// compressed diff, or the covers of a first step.
Bytes coverBytes(const Covers& covers);

// The RLE-0 code of difference bytes: a zero run, then raw and zero runs alternating.
Bytes rle0Code(const Bytes& differences);

struct SingleDiffHeader {
    uint64_t newDataSize = 0;
    uint64_t oldDataSize = 0;
    uint64_t coverCount = 0;
    uint64_t stepMemSize = 0;
    uint64_t uncompressedSize = 0;
    uint64_t compressedSize = 0;
    std::string compressType;
    size_t compressedSizeWidth = 0;  // pads compressedSize to this many bytes when larger than its code
};
Bytes headerBytes(const SingleDiffHeader& header);

struct SingleDiff {
    SingleDiffHeader header;
    Bytes body;  // as stored: compressed when header.compressedSize != 0
    Bytes bytes() const;
};

// Codes a diff of newData against oldData whose steps hold the given
// absolute covers (in new order). The new bytes between covers travel raw;
// each covered byte carries the difference new - old (bytes outside the old
// data count as 0). When the covers end before newData does, or there are
// none, a final zero-length cover is added to the last step (to a step of
// its own when there are no steps). Header sizes and counts follow the body.
// codePadding zero bytes follow each step's code, unread by a patcher.
SingleDiff planSingleDiff(const Bytes& oldData, const Bytes& newData, const std::vector<Covers>& steps,
                          size_t codePadding = 0);
// Cuts covers into steps of at most coversPerStep.
std::vector<Covers> splitSteps(const Covers& covers, size_t coversPerStep);

// A compressed section: the LZMA2 dictionary property byte, then the raw
// LZMA2 stream of liblzma (preset 6, 64 KiB dictionary).
Bytes lzma2Section(const Bytes& data);
// An LZMA2 section (property byte propByte) of chunkCount * 2 MiB zero bytes,
// then tail: liblzma codes one 2 MiB chunk of zeros, repeated behind a state
// reset for each copy, so that gigabytes cost milliseconds to make.
Bytes zerosSection(unsigned char propByte, size_t chunkCount, const Bytes& tail = Bytes());
// Stores the body as lzma2Section(body) under compressType.
void compressBody(SingleDiff& diff, const std::string& compressType = "lzma2");
// A decompressor of such sections over liblzma's raw LZMA2 decoder, for
// tests that must not depend on the module's own plug-in. Accepts "lzma2".
zmend_TDecompress* testLzma2Decompressor();

// Old data, new data made from it, and the covers that make it: pieces of
// random old data (some with changed bytes) between stretches of fresh
// text-like bytes, so that bodies compress.
struct CoveredPair {
    Bytes oldData;
    Bytes newData;
    Covers covers;
};
CoveredPair makeCoveredPair(uint64_t seed, size_t oldSize, size_t coverCount, size_t maxCoverLength,
                            size_t maxGap = 32);

// Applies diff to oldData with patch_single_stream, giving it a temp cache of
// stepMemSize + tempCacheExtra bytes and the decompressor plugin. out gets
// the header's new data size (when the header reads). False when the patch fails.
bool applySingleDiff(const Bytes& diff, const Bytes& oldData, Bytes& out, size_t tempCacheExtra = 16384,
                     zmend_TDecompress* plugin = testLzma2Decompressor());
// The same over any streams.
bool applySingleDiff(const zmend_TStreamInput& diff, const zmend_TStreamInput& oldData, Bytes& out,
                     size_t tempCacheExtra = 16384, zmend_TDecompress* plugin = testLzma2Decompressor());

// An input that fails a read starting before (furthest position read -
// lookBehind) or after the furthest position read: a source that can only go
// forward, with a small window behind it.
struct ForwardOnlyInput : zmend_TStreamInput {
    ForwardOnlyInput(const Bytes& data, uint64_t lookBehind);
    const Bytes& data;
    uint64_t lookBehind;
    uint64_t furthest = 0;
    bool violated = false;
};

// An input over data that records each read (position, length); reads that
// reach failFrom or beyond fail.
struct RecordingInput : zmend_TStreamInput {
    explicit RecordingInput(const Bytes& data, uint64_t failFrom = ~(uint64_t)0);
    const Bytes& data;
    uint64_t failFrom;
    std::vector<std::pair<uint64_t, uint64_t>> reads;
};

}  // namespace ztest

#endif
