// stream_serialize.h: the output stream every diff writer emits through,
// the compressor's output adapter, a byte-range view of another stream
// (optionally decompressed on the fly) and whole-stream compression.
//
// Every failure throws std::runtime_error with the failed step's text; a
// write failure of the diff output is always
// "TDiffStream::pushBack() write stream error!".
#ifndef ZELTAMEND_STREAM_SERIALIZE_H
#define ZELTAMEND_STREAM_SERIALIZE_H

#include <vector>

#include "diff/diff_types.h"
#include "core/plugins.h"
#include "core/streams.h"

namespace zelta_private {

// A fixed-width slot [pos, pos_end) of the diff, holding one packed integer
// that is filled in after the data it describes. {0, 0} means no slot.
struct TPlaceholder {
    zmend_StreamPos_t pos = 0;
    zmend_StreamPos_t pos_end = 0;
    TPlaceholder() = default;
    TPlaceholder(zmend_StreamPos_t _pos, zmend_StreamPos_t _pos_end) : pos(_pos), pos_end(_pos_end) {
        zmend_assert(_pos<=_pos_end);
    }
    bool isNullPos() const { return (pos == 0) && (pos_end == 0); }
    zmend_StreamPos_t size() const { return pos_end - pos; }
};

// Appends bytes at a running write position of out_diff. out_diff must
// accept a write anywhere up to its current end and let later writes
// overwrite earlier ones (slots are filled afterwards; a refused compression
// attempt is overwritten by the raw bytes).
//
// Reserving a slot for a size known only later:
//     TPlaceholder slot = diff.packUInt_reserve(reserveValue);
//     ... diff.pushStream(section, plugin, slot);   // or packUInt_update(slot, v)
// The slot is as wide as the code of reserveValue, so it holds any value up
// to it: writers reserve with the uncompressed size when a compress plug-in
// is in use (a kept compressed form is always smaller) and with 0 otherwise
// (a one-byte slot that will hold 0, "stored raw").
class TDiffStream {
public:
    explicit TDiffStream(const zmend_TStreamOutput* out_diff, zmend_StreamPos_t writePos = 0);
    TDiffStream(const TDiffStream&) = delete;
    TDiffStream& operator=(const TDiffStream&) = delete;

    zmend_StreamPos_t getWritePos() const { return writePos; }

    void pushBack(const unsigned char* data, size_t len);
    void pushBack(const std::vector<unsigned char>& data) { pushBack(data.data(), data.size()); }
    // A packed integer without tag bits.
    void packUInt(zmend_StreamPos_t uValue);
    // packUInt(reserveValue), returning the range it took as a slot.
    TPlaceholder packUInt_reserve(zmend_StreamPos_t reserveValue);
    // uValue in exactly limitOutSize bytes (1 to 11): the packed code padded
    // with leading continuation bytes, e.g. 5 in 3 bytes is 80 80 05.
    void _packUInt_limit(zmend_StreamPos_t uValue, size_t limitOutSize);
    // Rewrites a slot with uValue; the write position is unchanged.
    void packUInt_update(const TPlaceholder& pos, zmend_StreamPos_t uValue);
    // Overwrites a slot (already written) with the first pos.size() bytes of data.
    void stream_update(const TPlaceholder& pos, const unsigned char* data);
    // Copies the whole stream raw, reading it once from its start to its end.
    void _pushStream(const zmend_TStreamInput* stream);
    // Appends the stream compressed when that is strictly smaller than
    // stream->streamSize - cancelSizeOnCancelCompress, else raw (then the
    // cancelSizeOnCancelCompress bytes written just before are dropped).
    // The compressed size, 0 for raw, goes into compressedSizePos unless it
    // is {0, 0}. Returns the compressed size, or streamSize when stored raw.
    // isMustCompress: a refused compression throws instead of storing raw.
    // compressPlugin may be null (always raw). The stream may be read twice,
    // each time from position 0 in order.
    zmend_StreamPos_t pushStream(const zmend_TStreamInput* stream, const zelta_TCompress* compressPlugin,
                                 const TPlaceholder& compressedSizePos, bool isMustCompress = false,
                                 zmend_StreamPos_t cancelSizeOnCancelCompress = 0);

private:
    const zmend_TStreamOutput* out_diff;
    zmend_StreamPos_t writePos;
    TAutoMem _copyBuf;
    void _write(zmend_StreamPos_t pos, const unsigned char* data, size_t len);
};

// The output handed to a compress plug-in: forwards the bytes to out_code
// from basePos on while they stay within the size limit. Bytes beyond it are
// dropped and remembered (isOverLimit), so that the plug-in runs to its end
// and the attempt is discarded afterwards.
class TCompressedStream : public zmend_TStreamOutput {
public:
    TCompressedStream(const zmend_TStreamOutput* out_code, zmend_StreamPos_t basePos, zmend_StreamPos_t limitSize);
    TCompressedStream(const TCompressedStream&) = delete;
    TCompressedStream& operator=(const TCompressedStream&) = delete;
    bool isOverLimit() const { return _isOverLimit; }
    // Bytes received in sequence so far.
    zmend_StreamPos_t receivedSize() const { return _writeToPos; }

private:
    const zmend_TStreamOutput* _out_code;
    zmend_StreamPos_t _basePos;
    zmend_StreamPos_t _curOutPos;
    zmend_StreamPos_t _limitEndPos;
    zmend_StreamPos_t _writeToPos;
    bool _isOverLimit;
    static zmend_BOOL _write_code(const zmend_TStreamOutput* stream, zmend_StreamPos_t writeToPos,
                                  const unsigned char* data, const unsigned char* data_end);
};

// An input over [clipBeginPos, clipEndPos) of another stream. Without a
// decompressor it reads the source directly, at any position. With one it
// decodes the range and must be read in order; a read at 0 restarts
// decoding, a read anywhere else throws "check readFromPos==0 error!".
// Reads past streamSize are an assertion failure.
class TStreamClip : public zmend_TStreamInput {
public:
    TStreamClip();  // idle: streamSize 0, no source
    ~TStreamClip();  // closes an open handle, never throws
    TStreamClip(const TStreamClip&) = delete;
    TStreamClip& operator=(const TStreamClip&) = delete;

    // uncompressSize: the decoded size with a decompressor; without one a
    // nonzero value replaces the range length as streamSize.
    void reset(const zmend_TStreamInput* stream, zmend_StreamPos_t clipBeginPos, zmend_StreamPos_t clipEndPos,
               zmend_TDecompress* decompressPlugin = 0, zmend_StreamPos_t uncompressSize = 0);
    // Closes an open handle and makes the clip idle again.
    void clear();
    void openDecompressHandle();
    void closeDecompressHandle();

private:
    const zmend_TStreamInput* _src;
    zmend_StreamPos_t _clipBeginPos;
    zmend_StreamPos_t _clipEndPos;
    zmend_TDecompress* _decompressPlugin;
    zmend_TDecompressHandle _decompressHandle;
    zmend_StreamPos_t _readEndPos;
    static zmend_BOOL _clip_read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                                 unsigned char* out_data, unsigned char* out_data_end);
};

// Compresses the whole stream into out_code (cleared first). out_code stays
// empty without a plug-in, for empty data, when the plug-in fails, or when
// the result is not smaller than the data (unless isMustCompress).
void do_compress(std::vector<unsigned char>& out_code, const zmend_TStreamInput* data,
                 const zelta_TCompress* compressPlugin, bool isMustCompress = false);

}  // namespace zelta_private

#endif
