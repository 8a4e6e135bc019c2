// single_diff_header.h: normalising the header of a single compressed diff.
//
// A diff whose body the writer stored raw (compressed size 0) still names its
// compressor; the name is cut out so that the diff declares no compressor:
// "ZELTASF20&lzma2\0..." becomes "ZELTASF20&\0...".
#ifndef ZELTAMEND_SINGLE_DIFF_HEADER_H
#define ZELTAMEND_SINGLE_DIFF_HEADER_H

#include <stdint.h>

#include <vector>

#include "patch/patch.h"

// Where the bytes from srcPos on move to and the diff's size afterwards;
// all zero when nothing is to be moved.
struct TSingleDiffHeaderLayout {
    bool isNeedRewrite;
    uint64_t srcPos;       // the compressor name's terminating zero byte
    uint64_t dstPos;       // right after "ZELTASF20&"
    uint64_t newDiffSize;
};

// info: the diff's header as getSingleCompressedDiffInfo read it; diffSize:
// the whole diff's size; headBytes: its first ten bytes (read only when a
// rewrite is needed and the diff is long enough). Throws
// "single diff header layout error." when the diff is shorter than its
// compressor name says or does not start with "ZELTASF20&" (kVerifyFailed:
// only diffs this module wrote are given to it).
TSingleDiffHeaderLayout single_diff_header_layout(const zmend_singleCompressedDiffInfo& info, uint64_t diffSize,
                                                  const unsigned char* headBytes);

// Names transform after the compressor of a diff held in memory and puts
// the transform block (the files' sizes, then rest) after the compress type.
void single_diff_add_transform(std::vector<unsigned char>& diff, const char* transform, uint64_t fileNewSize,
                               uint64_t fileOldSize, const std::vector<unsigned char>& rest = {});

// Applies the layout to a diff held in memory.
void single_diff_header_rewrite(std::vector<unsigned char>& diff, const TSingleDiffHeaderLayout& layout);

#endif
