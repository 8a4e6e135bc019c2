// compressed_diff.h: the section streams of the compressed diff writer.
//
// A compressed diff ("ZELTA13") keeps four sections, each compressed on its
// own: the coded covers, the control and code buffers of a byte RLE of the
// differences (new - old under the covers, 0 in the gaps, one byte per new
// byte), and the new bytes no cover supplies. The covers and the new bytes
// are generated while they are read, so that a section read twice (a
// refused compression, then the raw copy) is made twice instead of stored.
#ifndef ZELTAMEND_COMPRESSED_DIFF_H
#define ZELTAMEND_COMPRESSED_DIFF_H

#include "diff/diff_types.h"

namespace zelta_private {

// The covers section. Reads must start at 0 (which rewinds) or where the
// last one ended, else they throw "TCoversStream::read() readFromPos error!";
// a read past the last cover returns false. Holds a 512 KiB buffer.
class TCoversStream : public zmend_TStreamInput {
public:
    explicit TCoversStream(const TInputCovers& covers);
    TCoversStream(const TCoversStream&) = delete;
    TCoversStream& operator=(const TCoversStream&) = delete;

private:
    TInputCovers covers;
    TAutoMem _buf;
    size_t readPos = 0;  // next byte of the buffer to hand out
    size_t fillPos = 0;  // end of the coded bytes in the buffer
    size_t nextCover = 0;
    zmend_StreamPos_t lastOldEnd = 0;
    zmend_StreamPos_t lastNewEnd = 0;
    zmend_StreamPos_t readEndPos = 0;
    void _rewind();
    void _fill();
    static zmend_BOOL _read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                            unsigned char* out_data, unsigned char* out_data_end);
};

// One difference byte per new byte: new - old where a cover supplies it,
// 0 elsewhere. With isHaveSubDiff false every cover is an exact copy, so
// every byte is 0 and nothing is read or allocated; otherwise old bytes go
// through a 512 KiB buffer. Reads must start at 0 (which rewinds) or where
// the last one ended (else they return false); a failed read of the data
// throws the failed check.
class TNewDataSubDiffStream : public zmend_TStreamInput {
public:
    TNewDataSubDiffStream(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                          const TInputCovers& covers, bool isHaveSubDiff);
    TNewDataSubDiffStream(const TNewDataSubDiffStream&) = delete;
    TNewDataSubDiffStream& operator=(const TNewDataSubDiffStream&) = delete;
    // Fatal unless every byte has been read: a section built from part of
    // the differences would not patch.
    void assertReadEnd() const;

private:
    const zmend_TStreamInput* newData;
    const zmend_TStreamInput* oldData;
    TInputCovers covers;
    bool isHaveSubDiff;
    TAutoMem _cache;
    zmend_StreamPos_t curReadNewPos = 0;
    zmend_StreamPos_t curOldPos = 0;       // old position of curReadNewPos inside a cover
    bool isInCover = false;
    zmend_StreamPos_t stretchLeft = 0;    // bytes left in the current covered or uncovered stretch
    size_t nextCover = 0;
    zmend_StreamPos_t curReadPos = 0;
    void _rewind();
    void _nextStretch();
    static zmend_BOOL _read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                            unsigned char* out_data, unsigned char* out_data_end);
};

}  // namespace zelta_private

#endif
