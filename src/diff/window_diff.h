// window_diff.h: the body of a window diff ("ZELTAW26") as an input stream,
// and the streams that checksum the data and the diff while it is written.
//
// The body is: the descriptions of the first 64 old windows, then the
// windows, each its cover count and the steps of a single compressed diff
// body over its old window; before window 32k (k >= 1) come the descriptions
// of the next 32 windows while any remain. A description is the old window's
// length, then its start relative to the previous old window's end (one tag
// bit, set when it lies before).
#ifndef ZELTAMEND_WINDOW_DIFF_H
#define ZELTAMEND_WINDOW_DIFF_H

#include <memory>
#include <vector>

#include "diff/diff_types.h"
#include "diff/single_compressed_diff.h"
#include "diff/stream_serialize.h"
#include "core/plugins.h"

namespace zelta_private {

// Window descriptions per batch: all of the first batch, half of each later one.
const size_t kWindowMetaBatchSize = 64;

// Passes every read through to realIn and, while enabled, appends the bytes
// to a checksum handle. Ordered: every byte of realIn is appended once, in
// order, however the reads jump (bytes skipped over are read and appended
// first; bytes read again are not). Unordered: every byte read is appended.
class TChecksumInputStream : public zmend_TStreamInput {
public:
    TChecksumInputStream(const zmend_TStreamInput* realIn, zmend_TChecksum* checksumPlugin,
                         zmend_TChecksumHandle checksumHandle, bool isOrdered);
    TChecksumInputStream(const TChecksumInputStream&) = delete;
    TChecksumInputStream& operator=(const TChecksumInputStream&) = delete;

    void setEnabled(bool isEnabled) { _isEnabled = isEnabled; }
    // Begins the checksum afresh, as for data read again from its start.
    void restart();
    // Ordered: appends what is still missing up to the end of realIn, so
    // that bytes no reader asked for are in the checksum too.
    void appendRest();

private:
    const zmend_TStreamInput* _realIn;
    zmend_TChecksum* _checksumPlugin;
    zmend_TChecksumHandle _checksumHandle;
    zmend_StreamPos_t _checksummedPos;  // ordered: bytes [0, _checksummedPos) are appended
    bool _isEnabled;
    bool _isOrdered;
    TAutoMem _gapBuf;
    bool _appendTo(zmend_StreamPos_t pos);
    static zmend_BOOL _read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                            unsigned char* out_data, unsigned char* out_data_end);
};

// Passes every write through to realOut and, while enabled, appends the
// bytes to a checksum handle: a write at restartPos begins the checksum
// afresh (the body is written again), any other must continue the last one
// (else "TChecksumOutputStream::write() writeToPos error!").
class TChecksumOutputStream : public zmend_TStreamOutput {
public:
    TChecksumOutputStream(const zmend_TStreamOutput* realOut, zmend_TChecksum* checksumPlugin,
                          zmend_TChecksumHandle checksumHandle, zmend_StreamPos_t restartPos);
    TChecksumOutputStream(const TChecksumOutputStream&) = delete;
    TChecksumOutputStream& operator=(const TChecksumOutputStream&) = delete;

    void setEnabled(bool isEnabled) { _isEnabled = isEnabled; }
    void setRestartPos(zmend_StreamPos_t restartPos) { _restartPos = restartPos; }

private:
    const zmend_TStreamOutput* _realOut;
    zmend_TChecksum* _checksumPlugin;
    zmend_TChecksumHandle _checksumHandle;
    bool _isEnabled;
    zmend_StreamPos_t _restartPos;
    zmend_StreamPos_t _writeEndPos;  // after the last write
    static zmend_BOOL _read_writed(const zmend_TStreamOutput* stream, zmend_StreamPos_t readFromPos,
                                   unsigned char* out_data, unsigned char* out_data_end);
    static zmend_BOOL _write(const zmend_TStreamOutput* stream, zmend_StreamPos_t writeToPos,
                             const unsigned char* data, const unsigned char* data_end);
};

// The body of a window diff, produced while it is read. Construction plans
// every window with a step stream (reading the old windows when
// isHaveSubDiff) and keeps only their heads, sizes and covers; reading
// rebuilds one window's step stream at a time, reading its old window whole.
// Reads must follow each other or restart at 0, which regenerates the body
// and restarts oldChecksum (when given); anything else throws
// "TWindowDiffStream::read() readFromPos error!". Reading past the end or a
// failed read of the data returns false.
//   windows: in new-data order, each at or after the previous one's new end;
//     the new data is cut into consecutive ranges, a gap before a window
//     going to that window and the last one reaching the end of the new data.
//   covers: sorted by newPos, each inside the new range and the old window of
//     the window it falls in (fatal assertions otherwise).
//   patchStepMemSize: the step limit, used as given.
class TWindowDiffStream : public zmend_TStreamInput {
public:
    TWindowDiffStream(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                      const TInputCovers& covers, const std::vector<zmend_TWindow>& windows,
                      zmend_StreamPos_t patchStepMemSize, bool isHaveSubDiff,
                      TChecksumInputStream* oldChecksum = nullptr);
    TWindowDiffStream(const TWindowDiffStream&) = delete;
    TWindowDiffStream& operator=(const TWindowDiffStream&) = delete;

    zmend_StreamPos_t getCoverCount() const { return coverCount; }
    zmend_StreamPos_t getWindowCount() const { return windows.size(); }
    zmend_StreamPos_t getStepMemSize() const { return stepMemSize; }
    zmend_StreamPos_t getMaxWindowCoverCount() const { return maxWindowCoverCount; }
    zmend_StreamPos_t getWindowOldBufSize() const { return windowOldBufSize; }

private:
    struct TWindowInfo {
        std::vector<zmend_TCover> covers;  // in window coordinates
        zmend_StreamPos_t oldPos, newPos, oldLength, newLength;
        std::vector<unsigned char> head;   // the packed cover count
        zmend_StreamPos_t bodySize;
        zmend_StreamPos_t coverCount;
    };
    enum TPart { kMetaBatch, kHead, kBody };

    const zmend_StreamPos_t patchStepMemSize;
    const bool isHaveSubDiff;
    const zmend_StreamPos_t newDataSize;
    const zmend_StreamPos_t oldDataSize;
    TChecksumInputStream* const oldChecksum;
    const zmend_TStreamInput* _newStream;
    const zmend_TStreamInput* _oldStream;
    std::vector<TWindowInfo> windows;
    std::vector<std::vector<unsigned char>> metaBatches;
    zmend_StreamPos_t coverCount = 0;
    zmend_StreamPos_t stepMemSize = 0;
    zmend_StreamPos_t maxWindowCoverCount = 0;
    zmend_StreamPos_t windowOldBufSize = 0;
    std::unique_ptr<TStepStream> stepStream;
    TStreamClip newClip;
    TStreamClip oldClip;
    TAutoMem _oldStreamMem;
    zmend_TStreamInput oldWindowMem;
    // read state
    size_t curWindow = 0;
    TPart curPart = kMetaBatch;
    zmend_StreamPos_t partPos = 0;
    size_t nextMetaBatch = 0;
    zmend_StreamPos_t nextReadPos = 0;

    static size_t _metaBatchWindow(size_t batchIndex) {
        return batchIndex == 0 ? 0 : batchIndex * (kWindowMetaBatchSize / 2);
    }
    void _openStepStream(const TWindowInfo& win, bool isForBody);
    void _rewind();
    bool _readTo(unsigned char* out_data, unsigned char* out_data_end);
    static zmend_BOOL _read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                            unsigned char* out_data, unsigned char* out_data_end);
};

}  // namespace zelta_private

#endif
