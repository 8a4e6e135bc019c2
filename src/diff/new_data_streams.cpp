/*
 * Serves new data to a diff writer as two streams: one strings together the gaps between covers,
 * the other yields new minus old under a single cover. Each object is its own stream: the
 * constructor points streamContext at it, and the static _read casts that back. The gap stream
 * keeps its place between reads and goes forward only, while the difference stream takes any
 * position within the cover last set and answers from a cache that _load fills.
 */
#include "diff/new_data_streams.h"

#include <string.h>

namespace zelta_private {

namespace {
const size_t kSubDiffHalfCacheSize = 0x80000;  // of new data, and as much of old data
}  // namespace

TNewDataDiffStream::TNewDataDiffStream(const TInputCovers& _covers, const zmend_TStreamInput* _newData)
    : covers(_covers), newData(_newData) {
    const zmend_StreamPos_t newDataSize = newData->streamSize;
    zmend_StreamPos_t lastNewEnd = 0;
    zmend_StreamPos_t coveredSize = 0;
    for (size_t i = 0; i < covers.size(); ++i) {
        const zmend_TCover& cover = covers[i];
        zmend_assert(cover.newPos>=lastNewEnd);
        lastNewEnd = cover.newPos + cover.length;
        zmend_assert(lastNewEnd>=cover.newPos);  // no wrap-around
        coveredSize += cover.length;
    }
    zmend_assert(newDataSize>=lastNewEnd);
    streamContext = this;
    // Example: with 100 new bytes and covers at [10,30) and [50,90), coveredSize is 60 and the
    // stream holds 40 bytes, taken from [0,10), [30,50) and [90,100). The subtraction is right
    // only because covers do not overlap.
    streamSize = newDataSize - coveredSize;
    read = _read;
    reserved = 0;
    _rewind();
}

void TNewDataDiffStream::_rewind() {
    curGapPos = curGapEnd = 0;
    lastNewEnd = 0;
    nextCoverIndex = 0;
    readEndPos = 0;
}

zmend_BOOL TNewDataDiffStream::_read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                                     unsigned char* out_data, unsigned char* out_data_end) {
    TNewDataDiffStream* self = (TNewDataDiffStream*)stream->streamContext;
    if (readFromPos == 0) {
        self->_rewind();
    } else if (readFromPos != self->readEndPos) {
        throw std::runtime_error("TNewDataDiffStream::read() readFromPos error!");
    }
    const zmend_StreamPos_t readLen = (zmend_StreamPos_t)(out_data_end - out_data);
    // readFromPos is 0 or the end of the last accepted read, neither of which passes streamSize,
    // so the subtraction cannot wrap.
    if (readLen > self->streamSize - readFromPos) return 0;
    self->readEndPos = readFromPos + readLen;
    while (out_data < out_data_end) {
        // The gap is used up, so take the one before the next cover or, after the last cover, the
        // tail. Adjoining covers give an empty gap, which the continue skips by testing again.
        if (self->curGapPos == self->curGapEnd) {
            const size_t coverCount = self->covers.size();
            if (self->nextCoverIndex < coverCount) {
                const zmend_TCover& curCover = self->covers[self->nextCoverIndex++];
                zmend_assert(self->lastNewEnd<=curCover.newPos);
                self->curGapPos = self->lastNewEnd;
                self->curGapEnd = curCover.newPos;
                self->lastNewEnd = curCover.newPos + curCover.length;
            } else if (self->nextCoverIndex == coverCount) {
                // Moving the index past coverCount marks the tail as taken, so a further round
                // fails instead of serving the tail twice.
                ++self->nextCoverIndex;
                self->curGapPos = self->lastNewEnd;
                self->curGapEnd = self->newData->streamSize;
            } else {
                return 0;
            }
            continue;
        }
        zmend_StreamPos_t len = self->curGapEnd - self->curGapPos;
        if (len > (zmend_StreamPos_t)(out_data_end - out_data)) len = (zmend_StreamPos_t)(out_data_end - out_data);
        if (!self->newData->read(self->newData, self->curGapPos, out_data, out_data + len)) return 0;
        self->curGapPos += len;
        out_data += len;
    }
    return 1;
}

TNewDataSubDiffCoverStream::TNewDataSubDiffCoverStream(const zmend_TStreamInput* _newData,
                                                       const zmend_TStreamInput* _oldData, bool isHaveSubDiff)
    : _isHaveSubDiff(isHaveSubDiff),
      newData(_newData),
      oldData(_oldData),
      cover{0, 0, 0},
      _cache(isHaveSubDiff ? kSubDiffHalfCacheSize * 2 : 0),
      cacheNewBegin(0),
      cacheNewEnd(0),
      cacheDiagonal(0) {
    streamContext = this;
    streamSize = 0;
    read = _read;
    reserved = 0;
}

void TNewDataSubDiffCoverStream::setCover(const zmend_TCover& _cover) {
    cover = _cover;
    streamSize = cover.length;
}

void TNewDataSubDiffCoverStream::shrinkCover(zmend_StreamPos_t newLength) {
    zmend_assert(newLength<=cover.length);
    cover.length = newLength;
    streamSize = newLength;
}

// Fills the cache from readFromPos to the end of the cover, or for half the cache if that is
// shorter. Example: a cover of 600000 bytes loads 524288 at position 0 and the remaining 75712 at
// position 524288.
bool TNewDataSubDiffCoverStream::_load(zmend_StreamPos_t readFromPos) {
    zmend_assert(readFromPos<cover.length);
    zmend_StreamPos_t n = cover.length - readFromPos;
    if (n > kSubDiffHalfCacheSize) n = kSubDiffHalfCacheSize;
    unsigned char* newBuf = _cache.data();
    unsigned char* oldBuf = newBuf + kSubDiffHalfCacheSize;
    cacheNewBegin = cacheNewEnd = 0;  // nothing valid while loading
    if (!newData->read(newData, cover.newPos + readFromPos, newBuf, newBuf + n)) return false;
    if (!oldData->read(oldData, cover.oldPos + readFromPos, oldBuf, oldBuf + n)) return false;
    for (size_t i = 0; i < (size_t)n; ++i) newBuf[i] = (unsigned char)(newBuf[i] - oldBuf[i]);
    cacheNewBegin = cover.newPos + readFromPos;
    cacheNewEnd = cacheNewBegin + n;
    cacheDiagonal = cover.oldPos - cover.newPos;
    return true;
}

zmend_BOOL TNewDataSubDiffCoverStream::_read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                                             unsigned char* out_data, unsigned char* out_data_end) {
    TNewDataSubDiffCoverStream* self = (TNewDataSubDiffCoverStream*)stream->streamContext;
    const zmend_StreamPos_t readLen = (zmend_StreamPos_t)(out_data_end - out_data);
    // Testing the position first keeps the second subtraction from wrapping. Together the tests
    // also meet _load's precondition that the position lies inside the cover.
    if ((readFromPos > self->cover.length) || (readLen > self->cover.length - readFromPos)) return 0;
    if (!self->_isHaveSubDiff) {
        memset(out_data, 0, (size_t)readLen);
        return 1;
    }
    const zmend_StreamPos_t diagonal = self->cover.oldPos - self->cover.newPos;
    while (out_data < out_data_end) {
        const zmend_StreamPos_t newPos = self->cover.newPos + readFromPos;
        // The range alone is not enough for a hit: on another diagonal the same new bytes are
        // paired with other old bytes. After a miss the test is repeated, and as _load caches at
        // least one byte, the loop advances.
        if ((diagonal != self->cacheDiagonal) || (newPos < self->cacheNewBegin) || (newPos >= self->cacheNewEnd)) {
            if (!self->_load(readFromPos)) return 0;
            continue;
        }
        zmend_StreamPos_t len = self->cacheNewEnd - newPos;
        if (len > (zmend_StreamPos_t)(out_data_end - out_data)) len = (zmend_StreamPos_t)(out_data_end - out_data);
        memcpy(out_data, self->_cache.data() + (size_t)(newPos - self->cacheNewBegin), (size_t)len);
        out_data += len;
        readFromPos += len;
    }
    return 1;
}

}  // namespace zelta_private
