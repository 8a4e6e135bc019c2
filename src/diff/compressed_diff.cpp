// The compressed diff writer: its section streams, the serializer and the
// entry points that find covers for it.
#include "diff/compressed_diff.h"

#include <string.h>

#include "diff/bytes_rle.h"
#include "diff/cover_search.h"
#include "diff/diff.h"
#include "diff/new_data_streams.h"
#include "diff/single_compressed_diff.h"
#include "diff/stream_serialize.h"
#include "diff/window_search.h"
#include "patch/patch.h"
#include "diff/vector_stream.h"

namespace zelta_private {

namespace {
// Also the chunk in which covers are coded and old bytes are read, so it must be no smaller than
// kMaxCoverCodeSize: with less room _fill() would code nothing, and _read() would take that for
// the end of the covers.
const size_t kSectionBufSize = 0x80000;
}  // namespace

// A dry run over the covers finds the coded size, because the serializer writes the size of a
// section before its bytes. It measures against the same previous ends as _fill() codes against:
// after a cover at old 10, new 0, length 20, the next one is measured from old end 30 and new end
// 20.
TCoversStream::TCoversStream(const TInputCovers& _covers) : covers(_covers), _buf(kSectionBufSize) {
    zmend_StreamPos_t size = 0, oldEnd = 0, newEnd = 0;
    for (size_t i = 0; i < covers.size(); ++i) {
        size += _coverCodeSize(covers[i], oldEnd, newEnd);
        oldEnd = covers[i].oldPos + covers[i].length;
        newEnd = covers[i].newPos + covers[i].length;
    }
    streamContext = this;
    streamSize = size;
    read = _read;
    reserved = 0;
}

void TCoversStream::_rewind() {
    // Equal positions mean an empty buffer, so the next read codes from the first cover again,
    // relative to ends of 0 as in the constructor.
    readPos = fillPos = 0;
    nextCover = 0;
    lastOldEnd = lastNewEnd = 0;
    readEndPos = 0;
}

// Overwrites the buffer from its start, so it may run only once all coded bytes are handed out.
// With no cover left it leaves fillPos at 0, which _read() takes as the end.
void TCoversStream::_fill() {
    unsigned char* code = _buf.data();
    unsigned char* const end = _buf.data_end();
    // Stops while a code of the largest size still fits, so a code is not split between two fills.
    while ((nextCover < covers.size()) && ((size_t)(end - code) >= kMaxCoverCodeSize)) {
        const zmend_TCover& cover = covers[nextCover++];
        _packCoverCode(&code, end, cover, lastOldEnd, lastNewEnd);
        lastOldEnd = cover.oldPos + cover.length;
        lastNewEnd = cover.newPos + cover.length;
    }
    readPos = 0;
    fillPos = (size_t)(code - _buf.data());
}

zmend_BOOL TCoversStream::_read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                                unsigned char* out_data, unsigned char* out_data_end) {
    TCoversStream* self = (TCoversStream*)stream->streamContext;
    if (readFromPos == 0)
        self->_rewind();
    else if (readFromPos != self->readEndPos)
        throw std::runtime_error("TCoversStream::read() readFromPos error!");
    const zmend_StreamPos_t len = (zmend_StreamPos_t)(out_data_end - out_data);
    // Compared as a remainder so that no sum can wrap: with streamSize 10 and readFromPos 6, a
    // read of 5 exceeds the 4 bytes left and is refused.
    if (len > self->streamSize - readFromPos) return 0;
    self->readEndPos = readFromPos + len;
    while (out_data < out_data_end) {
        if (self->readPos == self->fillPos) {
            self->_fill();
            if (self->fillPos == 0) return 0;
        }
        // One read may take several fills, and one fill may serve several reads; readPos keeps the
        // place between calls.
        size_t n = self->fillPos - self->readPos;
        if (n > (size_t)(out_data_end - out_data)) n = (size_t)(out_data_end - out_data);
        memcpy(out_data, self->_buf.data() + self->readPos, n);
        self->readPos += n;
        out_data += n;
    }
    return 1;
}

// Keeps the two stream pointers without owning them, so both must outlive this object. The
// old-byte cache gets its size only when differences are to be computed.
TNewDataSubDiffStream::TNewDataSubDiffStream(const zmend_TStreamInput* _newData, const zmend_TStreamInput* _oldData,
                                             const TInputCovers& _covers, bool _isHaveSubDiff)
    : newData(_newData),
      oldData(_oldData),
      covers(_covers),
      isHaveSubDiff(_isHaveSubDiff),
      _cache(_isHaveSubDiff ? kSectionBufSize : 0) {
    streamContext = this;
    streamSize = newData->streamSize;
    read = _read;
    reserved = 0;
    _rewind();
}

void TNewDataSubDiffStream::assertReadEnd() const {
    // curReadPos is the end of the last read asked for; empty new data passes without a read.
    zmend_assert(curReadPos==streamSize);
}

void TNewDataSubDiffStream::_rewind() {
    curReadNewPos = 0;
    curOldPos = 0;
    isInCover = false;
    // Zero makes the next read call _nextStretch(), which sets curOldPos on entering a cover.
    stretchLeft = 0;
    nextCover = 0;
    curReadPos = 0;
}

// The stretch that starts at curReadNewPos: the gap before the next cover,
// the cover itself, or the new bytes after the last cover.
void TNewDataSubDiffStream::_nextStretch() {
    if (nextCover == covers.size()) {
        isInCover = false;
        stretchLeft = streamSize - curReadNewPos;
        return;
    }
    const zmend_TCover& cover = covers[nextCover];
    // The gap leaves nextCover alone, so the following call finds the same cover: with a first
    // cover at new position 100, the first call gives a gap of 100 bytes and the second the cover.
    if (cover.newPos > curReadNewPos) {
        isInCover = false;
        stretchLeft = cover.newPos - curReadNewPos;
        return;
    }
    // Holds only for covers sorted by newPos without overlap; one that starts before the current
    // position stops here.
    zmend_assert((size_t)cover.newPos==curReadNewPos);
    isInCover = true;
    curOldPos = cover.oldPos;
    stretchLeft = cover.length;
    ++nextCover;
}

zmend_BOOL TNewDataSubDiffStream::_read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                                        unsigned char* out_data, unsigned char* out_data_end) {
    TNewDataSubDiffStream* self = (TNewDataSubDiffStream*)stream->streamContext;
    if (readFromPos == 0)
        self->_rewind();
    else if (readFromPos != self->curReadPos)
        return 0;
    // Moves on in both modes, since assertReadEnd() and the check for consecutive reads depend on
    // it even when the output is all zeros.
    self->curReadPos = readFromPos + (zmend_StreamPos_t)(out_data_end - out_data);
    zmend_assert(self->curReadPos<=self->streamSize);
    if (!self->isHaveSubDiff) {
        memset(out_data, 0, (size_t)(out_data_end - out_data));
        return 1;
    }
    const zmend_TStreamInput* newData = self->newData;
    const zmend_TStreamInput* oldData = self->oldData;
    unsigned char* cache = self->_cache.data();
    // A read may span several stretches, or end inside one, whose rest stays in stretchLeft for
    // the next call. Empty stretches are skipped, as when a cover starts at 0 or touches the one
    // before.
    while (out_data < out_data_end) {
        while (self->stretchLeft == 0) self->_nextStretch();
        size_t len = (size_t)(out_data_end - out_data);
        if (len > self->stretchLeft) len = (size_t)self->stretchLeft;
        if (!self->isInCover) {
            memset(out_data, 0, len);
        } else {
            const zmend_StreamPos_t curReadNewPos = self->curReadNewPos;
            // New bytes go straight to the output and the old ones are subtracted in place, so
            // only old data needs the cache.
            zelta_check(newData->read(newData,curReadNewPos,out_data,out_data+len));
            // The caller chooses len, which may exceed the cache: 0x90000 bytes take one round of
            // 0x80000 and one of 0x10000.
            for (size_t done = 0; done < len;) {
                const size_t rlen = (len - done < kSectionBufSize) ? len - done : kSectionBufSize;
                const zmend_StreamPos_t oldPos = self->curOldPos + done;
                zelta_check(oldData->read(oldData,oldPos,cache,cache+rlen));
                unsigned char* dst = out_data + done;
                // The difference wraps modulo 256: new 0x05 minus old 0xFE gives 0x07, and adding
                // the old byte modulo 256 restores 0x05.
                for (size_t i = 0; i < rlen; ++i) dst[i] = (unsigned char)(dst[i] - cache[i]);
                done += rlen;
            }
            self->curOldPos += len;
        }
        self->curReadNewPos += len;
        self->stretchLeft -= len;
        out_data += len;
    }
    return 1;
}

}  // namespace zelta_private

using namespace zelta_private;

// Writes the type text, the sizes of new and old data, the cover count, a pair of sizes per
// section, then the sections. The run-length buffers are built in memory first, because their
// sizes must be known for the head.
void serialize_compressed_diff(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                               const TInputCovers& covers, const zmend_TStreamOutput* out_diff,
                               const zelta_TCompress* compressPlugin, bool isHaveSubDiff) {
    std::vector<unsigned char> rle_ctrl, rle_code;
    {
        // The inner scope frees the stream and its cache before the sections are written.
        TNewDataSubDiffStream subDiff(newData, oldData, covers, isHaveSubDiff);
        bytesRLE_save(rle_ctrl, rle_code, &subDiff, kRle_bestSize);
        subDiff.assertReadEnd();
    }
    TNewDataDiffStream newDataDiff(covers, newData);  // checks the cover order
    TCoversStream coversStream(covers);
    zmend_TStreamInput ctrlStream, codeStream;
    mem_as_hStreamInput(&ctrlStream, rle_ctrl.data(), rle_ctrl.data() + rle_ctrl.size());
    mem_as_hStreamInput(&codeStream, rle_code.data(), rle_code.data() + rle_code.size());
    // This order fixes both the size pairs in the head and the section data, so the two loops
    // below must walk the same array.
    const zmend_TStreamInput* const sections[4] = {&coversStream, &ctrlStream, &codeStream, &newDataDiff};

    TDiffStream outDiff(out_diff, 0);
    _pushTypeText(outDiff, zmend_kCompressedDiffMagic, compressPlugin);
    outDiff.packUInt(newData->streamSize);
    outDiff.packUInt(oldData->streamSize);
    outDiff.packUInt(covers.size());
    TPlaceholder compressedSizePos[4];
    for (int i = 0; i < 4; ++i) {
        outDiff.packUInt(sections[i]->streamSize);
        // The compressed size is known only after the section is pushed, so room is reserved here,
        // with the raw size as the bound, and the place is passed to pushStream() below. Without a
        // compressor the bound is 0.
        compressedSizePos[i] = outDiff.packUInt_reserve(compressPlugin ? sections[i]->streamSize : 0);
    }
    for (int i = 0; i < 4; ++i) outDiff.pushStream(sections[i], compressPlugin, compressedSizePos[i], false, 0);
}

void create_compressed_diff_stream(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                   const zmend_TStreamOutput* out_diff, const zelta_TCompress* compressPlugin,
                                   size_t kMatchBlockSize, const zelta_TMTSets_s* mtsets) {
    TOutputCovers covers;
    get_match_covers_by_stream(newData, oldData, covers, kMatchBlockSize, mtsets);
    // These covers are taken as exact copies, so false lets the difference section be zeros
    // without reading either stream again.
    serialize_compressed_diff(newData, oldData, TInputCovers(covers), out_diff, compressPlugin, false);
}

void create_compressed_diff(const unsigned char* newData, const unsigned char* newData_end,
                            const unsigned char* oldData, const unsigned char* oldData_end,
                            const zmend_TStreamOutput* out_diff, const zelta_TCompress* compressPlugin,
                            int minMatchScore, bool useFastMatch, size_t threadNum) {
    TOutputCovers covers;
    zmend_TStreamInput newStream, oldStream;
    get_match_covers_as_streams(newData, newData_end, oldData, oldData_end, covers, minMatchScore, useFastMatch,
                                threadNum, &newStream, &oldStream);
    // The search may extend covers over bytes that differ, so the differences must be computed:
    // with false, those bytes would be patched as plain old bytes.
    serialize_compressed_diff(&newStream, &oldStream, TInputCovers(covers), out_diff, compressPlugin, true);
}

void create_compressed_diff(const unsigned char* newData, const unsigned char* newData_end,
                            const unsigned char* oldData, const unsigned char* oldData_end,
                            std::vector<unsigned char>& out_diff, const zelta_TCompress* compressPlugin,
                            int minMatchScore, bool useFastMatch, size_t threadNum) {
    // Earlier contents are dropped before the inputs are read, so newData and oldData must not
    // point into out_diff.
    out_diff.clear();
    TVectorAsStreamOutput out(out_diff);
    create_compressed_diff(newData, newData_end, oldData, oldData_end, &out, compressPlugin, minMatchScore,
                           useFastMatch, threadNum);
}
