// digest_matcher.h: covers between two streams found by block digests,
// without loading either stream whole.
//
// The old data is cut into blocks of kMatchBlockSize bytes (the last block is
// the last kMatchBlockSize bytes), each with a rolling 64-bit digest, a bloom
// filter of the digests and an index of the blocks in digest order. A window
// of one block then slides over the new data; where its digest is a block
// digest, candidate blocks are compared byte for byte and the best match is
// extended both ways. The covers are exact copies, sorted by new position and
// not overlapping.
#ifndef ZELTAMEND_DIGEST_MATCHER_H
#define ZELTAMEND_DIGEST_MATCHER_H

#include <stdint.h>

#include <vector>

#include "diff/diff_types.h"  // before bloom_filter.h, which needs size_t
#include "diff/bloom_filter.h"

namespace zelta_private {

class TDigestMatcher {
public:
    // Reads the old data once to build the block digests; neither stream is
    // owned, both must stay valid until search_cover has returned.
    TDigestMatcher(const zmend_TStreamInput* oldData, const zmend_TStreamInput* newData, size_t kMatchBlockSize,
                   const zelta_TMTSets_s& threadSets);
    TDigestMatcher(const TDigestMatcher&) = delete;
    TDigestMatcher& operator=(const TDigestMatcher&) = delete;

    // Appends the covers found, in new-data order.
    void search_cover(TOutputCovers* out_covers);
    size_t getSearchThreadNum() const { return 1; }

    // The block size actually used (small old data gets smaller blocks).
    size_t blockSize() const { return (size_t)kMatchBlockSize; }
    uint64_t blockCount() const { return (uint64_t)blockDigests.size(); }

private:
    const zmend_TStreamInput* m_oldData;
    const zmend_TStreamInput* m_newData;
    std::vector<uint64_t> blockDigests;
    TBloomFilter m_filter;
    std::vector<uint32_t> m_sorted_limit;
    std::vector<uint64_t> m_sorted_larger;
    bool isLargeIndex = false;
    zelta_TMTSets_s m_mtsets;
    TAutoMem cacheMem;
    uint64_t m_newCacheSize = 0;
    uint64_t m_oldCacheSize = 0;
    uint64_t m_oldMinCacheSize = 0;
    uint64_t backupCacheSize = 0;
    uint64_t kMatchBlockSize = 0;

    void getDigests();
    void getBlocksHash_parallel();
    template <class TIndex>
    void sortIndex(std::vector<TIndex>& index);
    template <class TIndex>
    void _search_cover(const std::vector<TIndex>& index, TOutputCovers* out_covers);
};

}  // namespace zelta_private

#endif
