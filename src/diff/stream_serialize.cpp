/*
 * Writes a diff as a run of appended bytes whose size fields are filled in later, and supplies the
 * adapters that connect compressors and decompressors to it. A caller reserves a slot, pushes a
 * section, and the slot is then rewritten in place with the section's compressed size. The
 * compressor writes straight into the diff output beyond the current write position, which moves
 * only once the result is accepted. The clip stream works in the other direction, reading a range
 * of a stream raw or through a decompressor whose handle it owns.
 */
#include "diff/stream_serialize.h"

#include <string.h>

namespace zelta_private {

namespace {
const size_t kCopyBufSize = 0x80000;

// Puts the write position back when the scope ends, also when a write throws.
struct TRestoreWritePos {
    // Held by reference, so the destructor changes the stream's own member. Without the restore, a
    // throw during a slot rewrite would leave the position in the middle of the diff and the next
    // append would overwrite finished data.
    zmend_StreamPos_t& writePos;
    const zmend_StreamPos_t saved;
    ~TRestoreWritePos() { writePos = saved; }
};

// Caps the sum at the largest position instead of wrapping: with b = 3, an a of max - 1 exceeds
// max - 3 and gives max. A wrapped limit would look tiny and refuse valid output.
inline zmend_StreamPos_t _addSaturated(zmend_StreamPos_t a, zmend_StreamPos_t b) {
    return (a > zmend_kMaxStreamPos - b) ? zmend_kMaxStreamPos : a + b;
}
}  // namespace

TDiffStream::TDiffStream(const zmend_TStreamOutput* _out_diff, zmend_StreamPos_t _writePos)
    : out_diff(_out_diff), writePos(_writePos), _copyBuf(kCopyBufSize) {}

void TDiffStream::_write(zmend_StreamPos_t pos, const unsigned char* data, size_t len) {
    if (!out_diff->write(out_diff, pos, data, data + len))
        throw std::runtime_error("TDiffStream::pushBack() write stream error!");
}

void TDiffStream::pushBack(const unsigned char* data, size_t len) {
    // An empty vector may hand over a null pointer, and the writer is spared an empty range.
    if (len == 0) return;
    _write(writePos, data, len);
    writePos += len;
}

void TDiffStream::packUInt(zmend_StreamPos_t uValue) {
    unsigned char codeBuf[zmend_kMaxPackedUIntBytes];
    unsigned char* codeEnd = codeBuf;
    zelta_check(zmend_packUInt(&codeEnd,codeBuf+zmend_kMaxPackedUIntBytes,uValue));
    pushBack(codeBuf, (size_t)(codeEnd - codeBuf));
}

// Writing a real code fixes the slot's width. At seven bits a byte, reserving with 300 takes two
// bytes, so the slot can later take values up to 16383.
TPlaceholder TDiffStream::packUInt_reserve(zmend_StreamPos_t reserveValue) {
    const zmend_StreamPos_t pos = writePos;
    packUInt(reserveValue);
    return TPlaceholder(pos, writePos);
}

void TDiffStream::_packUInt_limit(zmend_StreamPos_t uValue, size_t limitOutSize) {
    zelta_check(limitOutSize<=zmend_kMaxPackedUIntBytes);
    if (limitOutSize == 0) throw std::runtime_error("packUInt_fixSize() out_code size error!");
    unsigned char code[zmend_kMaxPackedUIntBytes];
    zmend_StreamPos_t v = uValue;
    // Filled from the last byte back, that byte being the one without the continuation bit. For
    // 300 in 3 bytes: the low seven bits give 2C, the remaining 2 gives 82 and the remaining 0
    // gives 80, so the code is 80 82 2C.
    code[limitOutSize - 1] = (unsigned char)(v & 0x7F);
    v >>= 7;
    for (size_t i = limitOutSize - 1; i > 0; --i) {
        code[i - 1] = (unsigned char)(0x80 | (v & 0x7F));
        v >>= 7;
    }
    // what is left did not fit into the first byte's seven bits
    if (v != 0) throw std::runtime_error("packUInt_fixSize() out_code too small error!");
    pushBack(code, limitOutSize);
}

void TDiffStream::packUInt_update(const TPlaceholder& pos, zmend_StreamPos_t uValue) {
    TRestoreWritePos restore{writePos, writePos};
    writePos = pos.pos;
    // A {0, 0} slot has width 0 and throws here, so test isNullPos() first, as pushStream does.
    _packUInt_limit(uValue, (size_t)(pos.pos_end - pos.pos));
    zmend_assert(writePos==pos.pos_end);
}

void TDiffStream::stream_update(const TPlaceholder& pos, const unsigned char* data) {
    zmend_assert(pos.pos<=pos.pos_end);
    zelta_check(pos.pos_end<=writePos);
    TRestoreWritePos restore{writePos, writePos};
    writePos = pos.pos;
    pushBack(data, (size_t)(pos.pos_end - pos.pos));
    zmend_assert(writePos==pos.pos_end);
}

void TDiffStream::_pushStream(const zmend_TStreamInput* stream) {
    unsigned char* buf = _copyBuf.data();
    for (zmend_StreamPos_t pos = 0; pos < stream->streamSize;) {
        zmend_StreamPos_t len = stream->streamSize - pos;
        if (len > kCopyBufSize) len = kCopyBufSize;
        if (!stream->read(stream, pos, buf, buf + len))
            throw std::runtime_error("TDiffStream::_pushStream() stream->read() error!");
        pushBack(buf, (size_t)len);
        pos += len;
    }
}

zmend_StreamPos_t TDiffStream::pushStream(const zmend_TStreamInput* stream, const zelta_TCompress* compressPlugin,
                                          const TPlaceholder& compressedSizePos, bool isMustCompress,
                                          zmend_StreamPos_t cancelSizeOnCancelCompress) {
    // The raw path steps writePos back by this count, which would wrap if fewer bytes had been
    // written.
    zelta_check(writePos>=cancelSizeOnCancelCompress);
    zelta_check(stream->streamSize>=cancelSizeOnCancelCompress);
    const zmend_StreamPos_t streamSize = stream->streamSize;
    zmend_StreamPos_t compressedSize = 0;
    // The size test also keeps the subtraction in limitSize from wrapping. For 100 stream bytes
    // and 3 droppable ones the limit is 96: 3 + 96 = 99 bytes in the diff against 100 raw. A null
    // plug-in goes raw even with isMustCompress.
    if (compressPlugin && (isMustCompress || (streamSize > cancelSizeOnCancelCompress))) {
        // Without isMustCompress the compressed form must save at least one
        // byte over the raw one, dropped bytes included.
        const zmend_StreamPos_t limitSize =
            isMustCompress ? _addSaturated(compressPlugin->maxCompressedSize(streamSize), 1)
                           : streamSize - cancelSizeOnCancelCompress - 1;
        TCompressedStream out_code(out_diff, writePos, limitSize);
        const zmend_StreamPos_t codeSize = compressPlugin->compress(compressPlugin, &out_code, stream);
        // Each test catches a different refusal: bytes dropped at the limit, a plug-in reporting
        // failure with 0, and a reported size above the limit.
        if ((!out_code.isOverLimit()) && (codeSize != 0) && (codeSize <= limitSize))
            compressedSize = codeSize;
        else if (isMustCompress)
            throw std::runtime_error(
                "TDiffStream::pushStream() compress failed: maxCompressedSize() too small or compressPlugin "
                "returned 0 (must compress).");
    }
    if (compressedSize != 0) {
        writePos += compressedSize;
    } else {
        // The raw bytes overwrite whatever the refused attempt wrote.
        writePos -= cancelSizeOnCancelCompress;
        _pushStream(stream);
    }
    // The size is known only now. If the slot was reserved too narrow, this throws after the
    // section has been written.
    if (!compressedSizePos.isNullPos()) packUInt_update(compressedSizePos, compressedSize);
    return (compressedSize != 0) ? compressedSize : streamSize;
}

TCompressedStream::TCompressedStream(const zmend_TStreamOutput* out_code, zmend_StreamPos_t basePos,
                                     zmend_StreamPos_t limitSize)
    : _out_code(out_code),
      _basePos(basePos),
      _curOutPos(basePos),
      _limitEndPos(_addSaturated(basePos, limitSize)),
      _writeToPos(0),
      _isOverLimit(false) {
    // The callback receives the base-class pointer and finds the object through this field, so the
    // object must stay at one address.
    streamContext = this;
    streamSize = 0;
    read_writed = 0;
    write = _write_code;
}

zmend_BOOL TCompressedStream::_write_code(const zmend_TStreamOutput* stream, zmend_StreamPos_t writeToPos,
                                          const unsigned char* data, const unsigned char* data_end) {
    TCompressedStream* self = (TCompressedStream*)stream->streamContext;
    zmend_assert(data<data_end);
    const zmend_StreamPos_t len = (zmend_StreamPos_t)(data_end - data);
    if (writeToPos == self->_writeToPos) {
        self->_writeToPos += len;
        // _curOutPos stays at or below _limitEndPos, so the difference cannot wrap. With a limit
        // of 10, a first write of 6 is forwarded, a second 6 finds 4 left and is dropped whole,
        // and a later 2 is dropped too because the flag sticks.
        if ((!self->_isOverLimit) && (len <= self->_limitEndPos - self->_curOutPos)) {
            if (!self->_out_code->write(self->_out_code, self->_curOutPos, data, data_end)) return 0;
            self->_curOutPos += len;
            return 1;
        }
        self->_isOverLimit = true;
        return 1;
    }
    // Anything else may only rewrite bytes already received.
    if (!((writeToPos < self->_writeToPos) && (len <= self->_writeToPos - writeToPos)))
        throw std::runtime_error("TCompressedStream::write() writeToPos error!");
    // The bytes to rewrite may not have been forwarded, and the attempt will be discarded anyway.
    if (self->_isOverLimit) return 1;
    return self->_out_code->write(self->_out_code, self->_basePos + writeToPos, data, data_end);
}

TStreamClip::TStreamClip()
    : _src(0), _clipBeginPos(0), _clipEndPos(0), _decompressPlugin(0), _decompressHandle(0), _readEndPos(0) {
    streamContext = this;
    streamSize = 0;
    read = _clip_read;
    reserved = 0;
}

TStreamClip::~TStreamClip() {
    // Ignores the result of close, because closeDecompressHandle() throws on failure and a
    // destructor must not.
    if (_decompressHandle) _decompressPlugin->close(_decompressPlugin, _decompressHandle);
}

void TStreamClip::reset(const zmend_TStreamInput* stream, zmend_StreamPos_t clipBeginPos,
                        zmend_StreamPos_t clipEndPos, zmend_TDecompress* decompressPlugin,
                        zmend_StreamPos_t uncompressSize) {
    // Must come before the members change: the old handle has to be closed by the plug-in that
    // opened it.
    closeDecompressHandle();
    streamSize = 0;
    zmend_assert(clipBeginPos<=clipEndPos);
    zmend_assert(clipEndPos<=stream->streamSize);
    _src = stream;
    _clipBeginPos = clipBeginPos;
    _clipEndPos = clipEndPos;
    _decompressPlugin = decompressPlugin;
    _decompressHandle = 0;
    _readEndPos = 0;
    // With a decompressor even an uncompressSize of 0 is taken as given. Without one, 0 means the
    // range length: [100, 150) gives 50.
    streamSize = (decompressPlugin || uncompressSize) ? uncompressSize : (clipEndPos - clipBeginPos);
    // Comes last because opening uses streamSize and the range set above.
    if (decompressPlugin) openDecompressHandle();
}

void TStreamClip::clear() {
    closeDecompressHandle();
    streamSize = 0;
    _src = 0;
    _clipBeginPos = _clipEndPos = 0;
    _decompressPlugin = 0;
    _readEndPos = 0;
}

void TStreamClip::openDecompressHandle() {
    zmend_assert(_decompressHandle==0);
    zmend_assert(_decompressPlugin!=0);
    _decompressHandle = _decompressPlugin->open(_decompressPlugin, streamSize, _src, _clipBeginPos, _clipEndPos);
    zelta_check(_decompressHandle!=0);
}

void TStreamClip::closeDecompressHandle() {
    zmend_TDecompressHandle handle = _decompressHandle;
    if (!handle) return;
    // Forgotten before closing, so that a failing close, which throws, is not followed by a second
    // one from the destructor.
    _decompressHandle = 0;
    zelta_check(_decompressPlugin->close(_decompressPlugin,handle));
}

zmend_BOOL TStreamClip::_clip_read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                                   unsigned char* out_data, unsigned char* out_data_end) {
    TStreamClip* self = (TStreamClip*)stream->streamContext;
    zmend_assert(out_data<out_data_end);
    const zmend_StreamPos_t readLen = (zmend_StreamPos_t)(out_data_end - out_data);
    // With 40 bytes decoded so far, a read at 40 continues, one at 0 reopens the handle and one at
    // 20 throws. The raw path skips this because its source is addressed by position.
    if ((readFromPos != self->_readEndPos) && self->_decompressPlugin) {
        // decoding only goes forward: the one other place to read from is the start
        zelta_check(readFromPos==0);
        self->closeDecompressHandle();
        self->openDecompressHandle();
    }
    zmend_assert(readFromPos<=self->streamSize);
    zmend_assert(readFromPos+readLen <= self->streamSize);
    self->_readEndPos = readFromPos + readLen;
    if (self->_decompressPlugin)
        return self->_decompressPlugin->decompress_part(self->_decompressHandle, out_data, out_data_end);
    return self->_src->read(self->_src, self->_clipBeginPos + readFromPos, out_data, out_data_end);
}

// A refused result is not an error here, even with isMustCompress: out_code is left empty, so the
// caller has to test its size.
void do_compress(std::vector<unsigned char>& out_code, const zmend_TStreamInput* data,
                 const zelta_TCompress* compressPlugin, bool isMustCompress) {
    out_code.clear();
    if ((!compressPlugin) || (data->streamSize == 0)) return;
    const zmend_StreamPos_t maxCodeSize = compressPlugin->maxCompressedSize(data->streamSize);
    // A worst-case size not above the data's own size is treated as unusable, and compression is
    // not tried.
    if (maxCodeSize <= data->streamSize) return;
    out_code.resize((size_t)maxCodeSize, 0);
    zmend_TStreamOutput out;
    memset(&out, 0, sizeof(out));
    mem_as_hStreamOutput(&out, out_code.data(), out_code.data() + out_code.size());
    const zmend_StreamPos_t codeSize = compressPlugin->compress(compressPlugin, &out, data);
    // a size beyond the buffer cannot have been written into it
    if ((codeSize != 0) && (codeSize <= maxCodeSize) && (isMustCompress || (codeSize < data->streamSize)))
        out_code.resize((size_t)codeSize);
    else
        out_code.clear();
}

}  // namespace zelta_private
