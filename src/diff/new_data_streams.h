// new_data_streams.h: two input streams that diff writers draw section
// bytes from without copying the data.
//
// TNewDataDiffStream: the new bytes that no cover supplies, gap after gap,
// in new-data order.
// TNewDataSubDiffCoverStream: the byte differences new - old (modulo 256)
// under one cover, through a cache of 512 KiB of each side.
#ifndef ZELTAMEND_NEW_DATA_STREAMS_H
#define ZELTAMEND_NEW_DATA_STREAMS_H

#include "diff/diff_types.h"

namespace zelta_private {

// Covers must be sorted by newPos, not overlap in the new data and end
// within it (fatal assertions otherwise). streamSize is the new size minus
// the covered bytes. Reads must start at 0 (which rewinds) or where the last
// read ended, else they throw "TNewDataDiffStream::read() readFromPos error!";
// a read past the end or a failed read of newData returns false.
class TNewDataDiffStream : public zmend_TStreamInput {
public:
    TNewDataDiffStream(const TInputCovers& covers, const zmend_TStreamInput* newData);
    TNewDataDiffStream(const TNewDataDiffStream&) = delete;
    TNewDataDiffStream& operator=(const TNewDataDiffStream&) = delete;

private:
    TInputCovers covers;
    const zmend_TStreamInput* newData;
    zmend_StreamPos_t curGapPos;   // next new byte of the current gap
    zmend_StreamPos_t curGapEnd;
    zmend_StreamPos_t lastNewEnd;  // new end of the last cover passed
    size_t nextCoverIndex;         // covers.size() + 1 once the tail gap is taken
    zmend_StreamPos_t readEndPos;
    void _rewind();
    static zmend_BOOL _read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                            unsigned char* out_data, unsigned char* out_data_end);
};

// The differences under the cover set by setCover(); streamSize is the
// cover's length. With isHaveSubDiff false every cover is an exact copy:
// nothing is allocated or read and all bytes are 0. Otherwise 1 MiB is
// allocated (failure throws "TAutoMem::TAutoMem() realloc() error!") and a
// read outside the cached range loads up to 512 KiB of new and of old data
// from the read position on; a failed load returns false. The cache is kept
// across covers on the same diagonal, so a cover retried in the next step
// or split into parts is not read again.
class TNewDataSubDiffCoverStream : public zmend_TStreamInput {
public:
    TNewDataSubDiffCoverStream(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                               bool isHaveSubDiff);
    TNewDataSubDiffCoverStream(const TNewDataSubDiffCoverStream&) = delete;
    TNewDataSubDiffCoverStream& operator=(const TNewDataSubDiffCoverStream&) = delete;

    void setCover(const zmend_TCover& cover);
    // Makes the current cover newLength bytes long (not longer than it is).
    void shrinkCover(zmend_StreamPos_t newLength);
    const zmend_TCover& getCover() const { return cover; }
    bool isHaveSubDiff() const { return _isHaveSubDiff; }

private:
    const bool _isHaveSubDiff;
    const zmend_TStreamInput* newData;
    const zmend_TStreamInput* oldData;
    zmend_TCover cover;
    TAutoMem _cache;  // new half, then old half; the new half ends up holding the differences
    // The differences cached are those of new [cacheNewBegin, cacheNewEnd)
    // on the diagonal oldPos - newPos = cacheDiagonal.
    zmend_StreamPos_t cacheNewBegin;
    zmend_StreamPos_t cacheNewEnd;
    zmend_StreamPos_t cacheDiagonal;
    bool _load(zmend_StreamPos_t readFromPos);
    static zmend_BOOL _read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                            unsigned char* out_data, unsigned char* out_data_end);
};

}  // namespace zelta_private

#endif
