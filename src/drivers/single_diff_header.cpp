/*
 * Edits the text header of a single compressed diff, where a compressor name sits between the
 * magic and a zero byte. Dropping the name of a raw body takes two steps: the layout is worked out
 * from the parsed header and the first bytes alone, then applied to the diff in memory. Adding a
 * transform lengthens the name instead and inserts a block behind its zero byte.
 */
#include "drivers/single_diff_header.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "drivers/driver_error.h"
#include "diff/pack_uint.h"

TSingleDiffHeaderLayout single_diff_header_layout(const zmend_singleCompressedDiffInfo& info, uint64_t diffSize,
                                                  const unsigned char* headBytes) {
    static const char kHead[] = zmend_kSingleCompressedDiffMagic "&";
    const uint64_t kHeadSize = sizeof(kHead) - 1;
    TSingleDiffHeaderLayout layout = {false, 0, 0, 0};
    if ((info.compressedSize != 0) || (info.compressType[0] == '\0')) return layout;
    const uint64_t len = strlen(info.compressType);
    // The size test comes first, so headBytes is not read for a diff too short to hold magic, name
    // and zero byte.
    if ((diffSize < len + kHeadSize + 1) || (memcmp(headBytes, kHead, (size_t)kHeadSize) != 0))
        throw DriverError(ErrorCode::kVerifyFailed, "single diff header layout error.");
    // With lzma2 in a diff of 100 bytes, len is 5: the bytes from 15 on move to 10 and 95 remain.
    layout.isNeedRewrite = true;
    layout.srcPos = len + kHeadSize;
    layout.dstPos = kHeadSize;
    layout.newDiffSize = diffSize - len;
    return layout;
}

void single_diff_add_transform(std::vector<unsigned char>& diff, const char* transform, uint64_t fileNewSize,
                               uint64_t fileOldSize, const std::vector<unsigned char>& rest) {
    static const char kHead[] = zmend_kSingleCompressedDiffMagic "&";
    const size_t kHeadSize = sizeof(kHead) - 1;
    // std::min keeps the search start inside a diff shorter than the magic, which the next test
    // refuses.
    const size_t end = std::find(diff.begin() + std::min(diff.size(), kHeadSize), diff.end(), 0) - diff.begin();
    if (diff.size() < kHeadSize || memcmp(diff.data(), kHead, kHeadSize) != 0 || end == diff.size())
        throw DriverError(ErrorCode::kVerifyFailed, "single diff header layout error.");
    const std::string text = std::string("+") + transform;
    std::vector<unsigned char> block, inserted(text.begin(), text.end());
    inserted.push_back(0);
    zelta_private::packUInt(block, fileNewSize);
    zelta_private::packUInt(block, fileOldSize);
    block.insert(block.end(), rest.begin(), rest.end());
    if (block.size() > zmend_kMaxTransformBlockSize)
        throw DriverError(ErrorCode::kVerifyFailed, "single diff header layout error.");
    zelta_private::packUInt(inserted, block.size());
    inserted.insert(inserted.end(), block.begin(), block.end());
    // The old zero byte goes because inserted brings its own, after the transform's name and
    // before the block's length.
    diff.erase(diff.begin() + end);
    diff.insert(diff.begin() + end, inserted.begin(), inserted.end());
}

void single_diff_header_rewrite(std::vector<unsigned char>& diff, const TSingleDiffHeaderLayout& layout) {
    if (!layout.isNeedRewrite) return;
    // The ranges can overlap, hence memmove; shrinking first would cut off the tail before it is
    // moved.
    memmove(diff.data() + layout.dstPos, diff.data() + layout.srcPos, (size_t)(diff.size() - layout.srcPos));
    diff.resize((size_t)layout.newDiffSize);
}
