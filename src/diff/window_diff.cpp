// Window diffs: the body stream, the checksum streams, the serializer and the check.
#include "diff/window_diff.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "diff/diff.h"
#include "diff/diff_check.h"
#include "diff/pack_uint.h"
#include "diff/window_search.h"
#include "patch/patch.h"

namespace zelta_private {

namespace {
const size_t kHeadLengthPos = zmend_kWindowDiffMagicSize;  // two bytes, low first: header size - 10
// Bounds the stack buffer into which serialize_window_diff reads the header back for the diff
// checksum, so a header that outgrows it must be refused before that point.
const size_t kMaxWindowDiffHeadSize = 4096;
const size_t kMaxChecksumTypeLength = 263;
const size_t kChecksumGapBufSize = 16384;
// Working memory of the check's patcher beyond the old window buffer and one step.
const size_t kCheckPatchExtraMemSize = 1024 * 1024 * 8;
}  // namespace

// ---- TChecksumInputStream ----

TChecksumInputStream::TChecksumInputStream(const zmend_TStreamInput* realIn, zmend_TChecksum* checksumPlugin,
                                           zmend_TChecksumHandle checksumHandle, bool isOrdered)
    : _realIn(realIn),
      _checksumPlugin(checksumPlugin),
      _checksumHandle(checksumHandle),
      _checksummedPos(0),
      _isEnabled(false),
      _isOrdered(isOrdered),
      _gapBuf(isOrdered ? kChecksumGapBufSize : 0) {
    zmend_assert(realIn&&checksumPlugin&&checksumHandle);
    streamContext = this;
    streamSize = realIn->streamSize;
    read = _read;
    reserved = 0;
}

// Starts the sum again from nothing. TWindowDiffStream calls this when the body is produced from
// the start again, because the old windows are then read, and summed, a second time.
void TChecksumInputStream::restart() {
    _checksumPlugin->begin(_checksumHandle);
    _checksummedPos = 0;
}

// Reads and appends [_checksummedPos, pos).
bool TChecksumInputStream::_appendTo(zmend_StreamPos_t pos) {
    // Runs in ordered mode alone: without order _gapBuf is empty, so n would be 0 and the loop
    // would not end. From 100 to 40000 it reads pieces of 16384, 16384 and 7132 bytes. After a
    // failed read, _checksummedPos still tells exactly how much has been summed.
    while (_checksummedPos < pos) {
        const size_t n = (size_t)std::min<zmend_StreamPos_t>(pos - _checksummedPos, _gapBuf.size());
        if (!_realIn->read(_realIn, _checksummedPos, _gapBuf.data(), _gapBuf.data() + n)) return false;
        _checksumPlugin->append(_checksumHandle, _gapBuf.data(), _gapBuf.data() + n);
        _checksummedPos += n;
    }
    return true;
}

// Sums the new data behind the last byte a read has reached, so that the checksum covers the
// stream to its end. Call it before the plugin's end(); without order it does nothing, since such
// a sum covers just what was read.
void TChecksumInputStream::appendRest() {
    if (_isOrdered && !_appendTo(streamSize))
        throw std::runtime_error("TChecksumInputStream::appendRest() read error!");
}

// Passes the read on and, when enabled, feeds the checksum. In ordered mode each byte of the
// stream is summed once and in stream order, however the reads jump; otherwise the bytes are
// summed as they are read, repeats included.
zmend_BOOL TChecksumInputStream::_read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                                       unsigned char* out_data, unsigned char* out_data_end) {
    TChecksumInputStream* self = (TChecksumInputStream*)stream->streamContext;
    // A read that starts beyond the summed part first sums the bytes it skips. This also ensures
    // _checksummedPos >= readFromPos below, so the offset computed there cannot wrap.
    if (self->_isEnabled && self->_isOrdered && !self->_appendTo(readFromPos)) return 0;
    if (!self->_realIn->read(self->_realIn, readFromPos, out_data, out_data_end)) return 0;
    if (!self->_isEnabled) return 1;
    if (!self->_isOrdered) {
        self->_checksumPlugin->append(self->_checksumHandle, out_data, out_data_end);
        return 1;
    }
    // Only the part not yet summed is appended. With 100 bytes summed, a read of [80, 130) appends
    // from offset 20, that is [100, 130); a read of [20, 60) appends nothing.
    const zmend_StreamPos_t readEnd = readFromPos + (zmend_StreamPos_t)(out_data_end - out_data);
    if (readEnd > self->_checksummedPos) {
        self->_checksumPlugin->append(self->_checksumHandle, out_data + (size_t)(self->_checksummedPos - readFromPos),
                                      out_data_end);
        self->_checksummedPos = readEnd;
    }
    return 1;
}

// ---- TChecksumOutputStream ----

TChecksumOutputStream::TChecksumOutputStream(const zmend_TStreamOutput* realOut, zmend_TChecksum* checksumPlugin,
                                             zmend_TChecksumHandle checksumHandle, zmend_StreamPos_t restartPos)
    : _realOut(realOut),
      _checksumPlugin(checksumPlugin),
      _checksumHandle(checksumHandle),
      _isEnabled(false),
      _restartPos(restartPos),
      _writeEndPos(0) {
    zmend_assert(realOut&&checksumPlugin&&checksumHandle);
    streamContext = this;
    streamSize = realOut->streamSize;
    // The callback is offered only when the real stream has one, so a caller testing it for null
    // learns what the real stream can do.
    read_writed = realOut->read_writed ? _read_writed : 0;
    write = _write;
}

zmend_BOOL TChecksumOutputStream::_read_writed(const zmend_TStreamOutput* stream, zmend_StreamPos_t readFromPos,
                                               unsigned char* out_data, unsigned char* out_data_end) {
    const TChecksumOutputStream* self = (const TChecksumOutputStream*)stream->streamContext;
    return self->_realOut->read_writed(self->_realOut, readFromPos, out_data, out_data_end);
}

// While enabled, a write must either continue where the last one ended or go to _restartPos, since
// the checksum can take bytes only in sequence. A write at _restartPos begins the sum anew, so a
// body written a second time over the first is summed as if it were the only one.
zmend_BOOL TChecksumOutputStream::_write(const zmend_TStreamOutput* stream, zmend_StreamPos_t writeToPos,
                                         const unsigned char* data, const unsigned char* data_end) {
    TChecksumOutputStream* self = (TChecksumOutputStream*)stream->streamContext;
    const bool isRestart = self->_isEnabled && (writeToPos == self->_restartPos);
    if (self->_isEnabled && !isRestart && (writeToPos != self->_writeEndPos))
        throw std::runtime_error("TChecksumOutputStream::write() writeToPos error!");
    // The real write goes first: when it fails, neither the sum nor _writeEndPos has moved.
    if (!self->_realOut->write(self->_realOut, writeToPos, data, data_end)) return 0;
    // Kept up to date while disabled too, so the position is right when summing is switched on.
    self->_writeEndPos = writeToPos + (zmend_StreamPos_t)(data_end - data);
    if (!self->_isEnabled) return 1;
    if (isRestart) self->_checksumPlugin->begin(self->_checksumHandle);
    self->_checksumPlugin->append(self->_checksumHandle, data, data_end);
    return 1;
}

// ---- TWindowDiffStream ----

TWindowDiffStream::TWindowDiffStream(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                     const TInputCovers& covers, const std::vector<zmend_TWindow>& inWindows,
                                     zmend_StreamPos_t _patchStepMemSize, bool _isHaveSubDiff,
                                     TChecksumInputStream* _oldChecksum)
    : patchStepMemSize(_patchStepMemSize),
      isHaveSubDiff(_isHaveSubDiff),
      newDataSize(newData->streamSize),
      oldDataSize(oldData->streamSize),
      oldChecksum(_oldChecksum),
      _newStream(newData),
      _oldStream(oldData) {
    streamContext = this;
    streamSize = 0;
    read = _read;
    reserved = 0;

    // One buffer, sized for the longest old window, serves the windows in turn.
    for (const zmend_TWindow& w : inWindows) windowOldBufSize = std::max(windowOldBufSize, w.oldLength);
    _oldStreamMem.realloc((size_t)windowOldBufSize);

    // Cut the new data into the windows' ranges and give each its covers.
    windows.resize(inWindows.size());
    zmend_StreamPos_t curNewPos = 0;
    size_t coveri = 0;
    for (size_t wi = 0; wi < inWindows.size(); ++wi) {
        const zmend_TWindow& w = inWindows[wi];
        // Each window takes the new data from where the previous one ended, so a gap before
        // w.newPos falls to the window behind it. With the previous end at 100, a window at 120 of
        // length 50 becomes [100, 170). The last window is stretched or cut to end at newDataSize,
        // so that no tail is left out.
        const zmend_StreamPos_t g = curNewPos;
        zmend_StreamPos_t len = (w.newPos >= g) ? w.newLength + (w.newPos - g) : w.newLength;
        if ((wi + 1 == inWindows.size()) && (g <= newDataSize)) len = newDataSize - g;
        const zmend_StreamPos_t windowEnd = g + len;
        TWindowInfo& win = windows[wi];
        win.oldPos = w.oldPos;
        win.oldLength = w.oldLength;
        win.newPos = g;
        win.newLength = len;
        // The covers must be sorted by newPos: coveri moves forward only, and each window takes
        // the covers that start before its end. A cover must lie wholly within one window, in the
        // new data and in the old, because it is stored relative to both starts: old position 1030
        // in a window at 1000 becomes 30.
        size_t i = coveri;
        for (; (i < covers.size()) && (covers[i].newPos < windowEnd); ++i) {
            zmend_assert(covers[i].newPos+covers[i].length<=windowEnd);
            zmend_assert((covers[i].oldPos>=w.oldPos)&&(covers[i].oldPos+covers[i].length<=w.oldPos+w.oldLength));
            win.covers.push_back({covers[i].oldPos - w.oldPos, covers[i].newPos - g, covers[i].length});
        }
        coveri = i;
        curNewPos = windowEnd;

        // A planning pass: the step stream is built just to learn its size, cover count and memory
        // need, then dropped. The body pass builds it again later, so that the step streams of
        // many windows are not held at once.
        _openStepStream(win, false);
        win.bodySize = stepStream->streamSize;
        win.coverCount = stepStream->getCoverCount();
        stepMemSize = std::max(stepMemSize, stepStream->getStepMemSize());
        stepStream.reset();
        packUInt(win.head, win.coverCount);
        maxWindowCoverCount = std::max(maxWindowCoverCount, win.coverCount);
        coverCount += win.coverCount;
    }
    // A cover left over here would lie behind the last window and be missing from the diff.
    zmend_assert(coveri==covers.size());
    zmend_assert(curNewPos==newDataSize);

    // Descriptions: the first batch holds up to 64, each later one up to 32.
    zmend_StreamPos_t lastOldEnd = 0;
    size_t described = 0;
    // The loop body runs once even without windows, which leaves a single empty batch. For 100
    // windows the batches hold 64, 32 and 4 descriptions.
    do {
        const size_t batch = metaBatches.empty() ? kWindowMetaBatchSize : kWindowMetaBatchSize / 2;
        const size_t count = std::min(batch, windows.size() - described);
        std::vector<unsigned char> bytes;
        for (size_t i = 0; i < count; ++i, ++described) {
            const TWindowInfo& win = windows[described];
            packUInt(bytes, win.oldLength);
            // The old position is coded as a distance from the end of the previous old window,
            // with a one-bit tag for the direction. After an end at 5000, a window at 5300 gives
            // 300 with tag 0 and one at 4200 gives 800 with tag 1. lastOldEnd carries over from
            // batch to batch, so a reader must not reset it between them.
            if (win.oldPos < lastOldEnd) packUIntWithTag(bytes, lastOldEnd - win.oldPos, 1, 1);
            else packUIntWithTag(bytes, win.oldPos - lastOldEnd, 0, 1);
            lastOldEnd = win.oldPos + win.oldLength;
        }
        metaBatches.push_back(std::move(bytes));
    } while (described < windows.size());

    // The total has to be exact before a byte of the body is produced, as the serializer writes it
    // into the header first.
    for (const std::vector<unsigned char>& b : metaBatches) streamSize += b.size();
    for (const TWindowInfo& win : windows) streamSize += win.head.size() + win.bodySize;
}

// Builds the step stream of a window. Its old window is read whole whenever
// the body is produced, so that the old data checksum sees it, and when
// planning only when the differences need it.
void TWindowDiffStream::_openStepStream(const TWindowInfo& win, bool isForBody) {
    // The previous step stream was given pointers to newClip and to the old window members, so it
    // goes before those are set to another window.
    stepStream.reset();
    newClip.reset(_newStream, win.newPos, win.newPos + win.newLength);
    const zmend_StreamPos_t oldLen = win.oldLength;
    const zmend_TStreamInput* oldWindow;
    if (isHaveSubDiff || isForBody) {
        zmend_assert(_oldStreamMem.size()>=oldLen);
        if (oldLen > 0)
            zelta_check(_oldStream->read(_oldStream,win.oldPos,_oldStreamMem.data(),_oldStreamMem.data()+oldLen));
    }
    // With sub-diffs the step stream takes the old bytes from the buffer just filled. Its own
    // reads therefore do not pass through _oldStream, where they would enter the old checksum a
    // second time.
    if (isHaveSubDiff) {
        mem_as_hStreamInput(&oldWindowMem, _oldStreamMem.data(), _oldStreamMem.data() + (size_t)oldLen);
        oldWindow = &oldWindowMem;
    } else {
        oldClip.reset(_oldStream, win.oldPos, win.oldPos + oldLen);
        oldWindow = &oldClip;
    }
    // The covers are relative to the window, which fits the two streams handed over here, as both
    // begin at the window's start.
    stepStream.reset(new TStepStream(&newClip, oldWindow, TInputCovers(win.covers), patchStepMemSize, isHaveSubDiff));
}

// Goes back to the first byte of the body. The old checksum restarts because the old windows will
// be read again; the new one needs no restart, since its ordered stream skips bytes it has already
// summed.
void TWindowDiffStream::_rewind() {
    stepStream.reset();
    curWindow = 0;
    curPart = kMetaBatch;
    partPos = 0;
    nextMetaBatch = 0;
    if (oldChecksum) oldChecksum->restart();
}

// Produces the body as a state machine. A window yields its batch of descriptions if one is due,
// then its head, then its step stream; curPart names the part and partPos the offset in it. The
// loop crosses from part to part, so a read may start and stop anywhere, and the next call resumes
// there. Asking for bytes behind the last window fails.
bool TWindowDiffStream::_readTo(unsigned char* out_data, unsigned char* out_data_end) {
    while (out_data < out_data_end) {
        if (curWindow >= windows.size()) return false;
        const TWindowInfo& win = windows[curWindow];
        const size_t want = (size_t)(out_data_end - out_data);
        switch (curPart) {
            case kMetaBatch: {
                // A batch goes out only in front of the window _metaBatchWindow names for it;
                // other windows go straight to their head.
                if ((nextMetaBatch >= metaBatches.size()) || (_metaBatchWindow(nextMetaBatch) != curWindow)) {
                    curPart = kHead;
                    break;
                }
                const std::vector<unsigned char>& b = metaBatches[nextMetaBatch];
                const size_t n = std::min(want, b.size() - (size_t)partPos);
                memcpy(out_data, b.data() + partPos, n);
                out_data += n;
                partPos += n;
                if (partPos == b.size()) {
                    ++nextMetaBatch;
                    partPos = 0;
                    curPart = kHead;
                }
            } break;
            case kHead: {
                const size_t n = std::min(want, win.head.size() - (size_t)partPos);
                memcpy(out_data, win.head.data() + partPos, n);
                out_data += n;
                partPos += n;
                if (partPos == win.head.size()) {
                    partPos = 0;
                    curPart = kBody;
                }
            } break;
            case kBody: {
                // Opened on first need, so just one window's old data is in memory at a time.
                // Opening also reads the whole old window through the checksum stream, in window
                // order.
                if (!stepStream) {
                    _openStepStream(win, true);
                    // The size planned by the constructor already stands in the header and in
                    // streamSize, so a second build of another size would break the offsets of
                    // what follows.
                    zelta_check(stepStream->streamSize==win.bodySize);
                }
                const size_t n = (size_t)std::min<zmend_StreamPos_t>(want, win.bodySize - partPos);
                if (n > 0) {
                    if (!stepStream->read(stepStream.get(), partPos, out_data, out_data + n)) return false;
                    out_data += n;
                    partPos += n;
                }
                if (partPos == win.bodySize) {
                    // The step stream is dropped at once, so a null stepStream tells the next
                    // window's body that it must open its own.
                    stepStream.reset();
                    partPos = 0;
                    curPart = kMetaBatch;
                    ++curWindow;
                }
            } break;
        }
    }
    return true;
}

// Reads have to follow one another without gaps, because the parts are generated on the way. The
// one jump allowed is back to 0, which rewinds and lets a caller produce the whole body again.
zmend_BOOL TWindowDiffStream::_read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                                    unsigned char* out_data, unsigned char* out_data_end) {
    TWindowDiffStream* self = (TWindowDiffStream*)stream->streamContext;
    if (readFromPos != self->nextReadPos) {
        if (readFromPos != 0) throw std::runtime_error("TWindowDiffStream::read() readFromPos error!");
        self->_rewind();
    }
    self->nextReadPos = readFromPos + (zmend_StreamPos_t)(out_data_end - out_data);
    return self->_readTo(out_data, out_data_end);
}

namespace {

// Indexes both the handles and the checksum slots of the header, whose order in the file is
// therefore this one. The diff's slot must stay last: its sum covers the header up to that slot,
// and so the other two sums as well.
enum { kChecksumOld = 0, kChecksumNew = 1, kChecksumDiff = 2 };

// The three checksum handles, closed however the serializer ends.
struct TChecksumHandles {
    explicit TChecksumHandles(zmend_TChecksum* _plugin) : plugin(_plugin) {}
    ~TChecksumHandles() {
        // Handles start at 0 and only opened ones are closed, so this works after a failure
        // halfway through opening, and with a null plugin, when none was opened.
        for (zmend_TChecksumHandle h : handles)
            if (h) plugin->close(plugin, h);
    }
    TChecksumHandles(const TChecksumHandles&) = delete;
    TChecksumHandles& operator=(const TChecksumHandles&) = delete;
    zmend_TChecksum* plugin;
    zmend_TChecksumHandle handles[3] = {0, 0, 0};
};

void _pushText(TDiffStream& out, const char* text) {
    out.pushBack((const unsigned char*)text, strlen(text));
}

// base has to stay the first member: _onWindowDiffInfo casts the listener pointer it gets back to
// this type.
struct TWindowCheckListener {
    wpatch_TListener base;
    zmend_TDecompress* decompressPlugin;
    zmend_TChecksum* checksumPlugin;
};

// Called with the parsed header to choose plugins and supply working memory. A diff without a
// compress type gets no decompressor, and the three checks are switched on only when the diff
// carries checksums and the caller gave a plugin. Answering 0 refuses the diff.
zmend_BOOL _onWindowDiffInfo(wpatch_TListener* listener, const zmend_windowDiffInfo* info,
                             zmend_TDecompress** out_decompressPlugin, zmend_TChecksum** out_checksumPlugin,
                             zmend_BOOL* inout_isCheckNew, zmend_BOOL* out_isCheckOld, zmend_BOOL* out_isCheckDiff,
                             unsigned char** out_temp_cache, unsigned char** out_temp_cacheEnd) {
    TWindowCheckListener* self = (TWindowCheckListener*)listener;
    *out_decompressPlugin = (info->compressType[0] != '\0') ? self->decompressPlugin : 0;
    if ((info->checksumByteSize != 0) && self->checksumPlugin) {
        *out_checksumPlugin = self->checksumPlugin;
        *inout_isCheckNew = *out_isCheckOld = *out_isCheckDiff = 1;
    }
    const zmend_StreamPos_t bufSize = info->windowOldBufSize;
    // The sizes come from the diff's header, so their sum is tested by subtraction before it is
    // formed. The second test runs only if the first passed, which keeps its right side from going
    // below zero.
    if ((bufSize > SIZE_MAX - kCheckPatchExtraMemSize) ||
        (info->stepMemSize > SIZE_MAX - kCheckPatchExtraMemSize - bufSize))
        return 0;
    const size_t memSize = (size_t)(bufSize + info->stepMemSize) + kCheckPatchExtraMemSize;
    // The block holds the old window buffer, one step and the fixed extra. Ownership passes
    // through out_temp_cache, and _onWindowPatchFinish frees it.
    unsigned char* mem = (unsigned char*)malloc(memSize);
    if (!mem) return 0;
    *out_temp_cache = mem;
    *out_temp_cacheEnd = mem + memSize;
    return 1;
}

void _onWindowPatchFinish(wpatch_TListener*, unsigned char* temp_cache, unsigned char*) {
    free(temp_cache);
}

}  // namespace

}  // namespace zelta_private

using namespace zelta_private;

// Writes the header with reserved slots, then the body, then goes back to fill the slots whose
// values are known only afterwards. out_diff must therefore accept writes to earlier positions
// and, with a checksum plugin, be able to read back what was written.
void serialize_window_diff(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                           const TInputCovers& covers, const std::vector<zmend_TWindow>& windows,
                           const zmend_TStreamOutput* out_diff, const zelta_TCompress* compressPlugin,
                           zmend_TChecksum* checksumPlugin, zmend_StreamPos_t patchStepMemSize, bool isHaveSubDiff) {
    zmend_assert(patchStepMemSize>=kMinPatchStepMemSize);
    // A step larger than the new data would only cost the patcher memory, so the size is lowered
    // to the new data's, though not below kMinPatchStepMemSize.
    if (newData->streamSize < patchStepMemSize)
        patchStepMemSize = std::max<zmend_StreamPos_t>(newData->streamSize, kMinPatchStepMemSize);

    size_t checksumByteSize = 0;
    TChecksumHandles handles(checksumPlugin);
    std::unique_ptr<TChecksumInputStream> newIn, oldIn;
    std::unique_ptr<TChecksumOutputStream> diffOut;
    if (checksumPlugin) {
        checksumByteSize = checksumPlugin->checksumByteSize(checksumPlugin);
        zmend_assert(checksumByteSize>0);
        for (zmend_TChecksumHandle& h : handles.handles) {
            h = checksumPlugin->open(checksumPlugin);
            zmend_assert(h!=0);
            checksumPlugin->begin(h);
        }
        // The new data is summed in full and in order. The old data is summed as the body reads
        // it, window after window, so parts outside the windows do not count and overlapping parts
        // count twice.
        newIn.reset(new TChecksumInputStream(newData, checksumPlugin, handles.handles[kChecksumNew], true));
        oldIn.reset(new TChecksumInputStream(oldData, checksumPlugin, handles.handles[kChecksumOld], false));
        diffOut.reset(new TChecksumOutputStream(out_diff, checksumPlugin, handles.handles[kChecksumDiff], 0));
    }
    // The planning reads made by this constructor stay out of the sums because the checksum
    // streams are not enabled yet.
    TWindowDiffStream body(newIn ? newIn.get() : newData, oldIn ? oldIn.get() : oldData, covers, windows,
                           patchStepMemSize, isHaveSubDiff, oldIn.get());
    TDiffStream outDiff(diffOut ? (const zmend_TStreamOutput*)diffOut.get() : out_diff, 0);

    _pushText(outDiff, zmend_kWindowDiffMagic);
    const unsigned char headLength[2] = {0, 0};
    outDiff.pushBack(headLength, 2);
    if (compressPlugin) {
        const char* type = compressPlugin->typeName();
        _check_type(type);
        _pushText(outDiff, type);
    }
    _pushText(outDiff, "&");
    if (checksumPlugin) {
        const char* type = checksumPlugin->checksumType();
        zmend_assert(strlen(type)<=kMaxChecksumTypeLength);
        _pushText(outDiff, type);
    }
    const unsigned char terminator = 0;
    outDiff.pushBack(&terminator, 1);
    // Room is reserved for a number as large as the raw body size. That is enough, since a
    // compressed size is entered later only if it is smaller.
    const TPlaceholder compressedSizePos = outDiff.packUInt_reserve(compressPlugin ? body.streamSize : 0);
    outDiff.packUInt(body.streamSize);
    outDiff.packUInt(newData->streamSize);
    outDiff.packUInt(oldData->streamSize);
    outDiff.packUInt(body.getCoverCount());
    outDiff.packUInt(body.getWindowCount());
    outDiff.packUInt(kWindowMetaBatchSize);
    outDiff.packUInt(body.getStepMemSize());
    outDiff.packUInt(body.getMaxWindowCoverCount());
    outDiff.packUInt(body.getWindowOldBufSize());
    outDiff.packUInt(checksumByteSize);
    outDiff.packUInt(0);  // extraSize
    TPlaceholder checksumPos[3];
    if (checksumPlugin) {
        // Zero bytes hold the places of the three sums, and the position of each is kept for the
        // update.
        const std::vector<unsigned char> zeros(checksumByteSize, 0);
        for (TPlaceholder& slot : checksumPos) {
            const zmend_StreamPos_t pos = outDiff.getWritePos();
            outDiff.pushBack(zeros);
            slot = TPlaceholder(pos, outDiff.getWritePos());
        }
    }
    const zmend_StreamPos_t headSize = outDiff.getWritePos();
    zmend_assert(headSize<=kMaxWindowDiffHeadSize);
    // A header of 300 bytes stores 290, as the bytes 0x22 and 0x01. The limit of 4096 checked
    // above keeps the value within two bytes.
    const unsigned char headLengthCode[2] = {(unsigned char)(headSize - 10), (unsigned char)((headSize - 10) >> 8)};
    outDiff.stream_update(TPlaceholder(kHeadLengthPos, kHeadLengthPos + 2), headLengthCode);

    // Summing starts here, after the header and before the body's first byte. With headSize as the
    // restart position, the first body write begins the diff checksum, and so would a second
    // attempt at the body.
    if (checksumPlugin) {
        newIn->setEnabled(true);
        oldIn->setEnabled(true);
        diffOut->setRestartPos(headSize);
        diffOut->setEnabled(true);
    }
    const zmend_StreamPos_t storedSize = outDiff.pushStream(&body, compressPlugin, TPlaceholder(), false, 0);
    // The updates that follow go back into the header. Left enabled, the stream would throw at
    // them, as they neither continue the body nor start at headSize.
    if (checksumPlugin) diffOut->setEnabled(false);
    // pushStream answers the body size when it stored the body raw, which the header calls 0.
    if (compressPlugin) outDiff.packUInt_update(compressedSizePos, (storedSize < body.streamSize) ? storedSize : 0);

    if (checksumPlugin) {
        zmend_TChecksumHandle* h = handles.handles;
        std::vector<unsigned char> sum(checksumByteSize);
        checksumPlugin->end(h[kChecksumOld], sum.data(), sum.data() + sum.size());
        outDiff.stream_update(checksumPos[kChecksumOld], sum.data());
        // The body may not have read the new data to its end, so the rest is summed before the
        // checksum is closed.
        newIn->appendRest();
        checksumPlugin->end(h[kChecksumNew], sum.data(), sum.data() + sum.size());
        outDiff.stream_update(checksumPos[kChecksumNew], sum.data());
        // The diff checksum: the body as written, then the header up to that checksum.
        unsigned char head[kMaxWindowDiffHeadSize];
        // This step comes last because the header bytes read back must be final: the compressed
        // size and the old and new sums are already in place. The header ends the sum although it
        // opens the file, and the diff's own slot is left out.
        const size_t headLen = (size_t)checksumPos[kChecksumDiff].pos;
        zmend_assert(out_diff->read_writed!=0);
        zmend_assert(out_diff->read_writed(out_diff,0,head,head+headLen));
        checksumPlugin->append(h[kChecksumDiff], head, head + headLen);
        checksumPlugin->end(h[kChecksumDiff], sum.data(), sum.data() + sum.size());
        outDiff.stream_update(checksumPos[kChecksumDiff], sum.data());
    }
}

// Finds the matches and the old windows they need, then serializes both. canExtendCover goes to
// both calls: it governs the covers in the search and switches on sub-diffs in the serializer, so
// the two stay in step.
void create_window_diff(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                        const zmend_TStreamOutput* out_diff, const zelta_TCompress* compressPlugin,
                        zmend_TChecksum* checksumPlugin, const TWindowDiffOptions& o) {
    TOutputCovers covers;
    TWindows windows;
    get_match_covers_and_window(newData, oldData, ~(zmend_StreamPos_t)0, o.oldWindowSize, o.kSegSize, false, covers,
                                windows, o.minBigCoverLength, o.digestBlockSize, o.packBlockSize, o.minMatchScore,
                                o.useFastMatch, o.mtsets, o.canExtendCover);
    serialize_window_diff(newData, oldData, TInputCovers(covers), windows, out_diff, compressPlugin, checksumPlugin,
                          o.patchStepMemSize, o.canExtendCover);
}

// Applies the diff to oldData with out_newData as the output, which is built on newData and not on
// a place to store the result. The answer is the patcher's status, except that an incomplete
// output turns success into zmend_kWindowPatchNewChecksumError.
int check_window_diff(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                      const zmend_TStreamInput* diff, zmend_TDecompress* decompressPlugin,
                      zmend_TChecksum* checksumPlugin, size_t threadNum) {
    (void)threadNum;
    TAutoMem buf(kACacheBufSize);
    _TCheckOutNewDataStream out_newData(newData, buf.data(), buf.size());
    TWindowCheckListener listener;
    listener.base.import = 0;
    listener.base.onDiffInfo = _onWindowDiffInfo;
    listener.base.onPatchFinish = _onWindowPatchFinish;
    listener.decompressPlugin = decompressPlugin;
    listener.checksumPlugin = checksumPlugin;
    const int status = patch_window_diff(&listener.base, &out_newData, oldData, diff, 0);
    // A diff of fewer bytes than newData holds can patch without fault; it still does not reproduce newData.
    if ((status == zmend_kWindowPatchOk) && !out_newData.isWriteFinish()) {
        _check_failed("check out_newData.isWriteFinish() error!\n");
        return zmend_kWindowPatchNewChecksumError;
    }
    return status;
}
