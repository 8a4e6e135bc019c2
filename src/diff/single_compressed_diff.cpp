/*
 * Writes a diff as a header followed by one body stream, which may be compressed as a whole. The
 * body is a run of steps, each holding two packed lengths, cover codes, run-length codes and then
 * new bytes that no cover supplies. TStepStream walks the covers twice through the same doStep: in
 * its constructor to gather sizes, because the header states totals ahead of the body, and again
 * while _read pulls bytes. Both walks must choose the same steps and splits, or the totals would
 * not match the body.
 */
#include "diff/single_compressed_diff.h"

#include <string.h>

#include <algorithm>

#include "diff/diff.h"
#include "diff/pack_uint.h"
#include "patch/patch.h"

namespace zelta_private {

namespace {

const size_t kMaxCompressTypeLength = 263;  // what a header reader accepts

void _pushCoverCode(std::vector<unsigned char>& out, const zmend_TCover& cover, zmend_StreamPos_t lastOldEnd,
                    zmend_StreamPos_t lastNewEnd) {
    unsigned char code[kMaxCoverCodeSize];
    unsigned char* end = code;
    _packCoverCode(&end, code + kMaxCoverCodeSize, cover, lastOldEnd, lastNewEnd);
    out.insert(out.end(), code, end);
}

}  // namespace

// Must count exactly the bytes _packCoverCode writes for the same arguments, as the sizing pass
// adds this up instead of making the codes.
zmend_StreamPos_t _coverCodeSize(const zmend_TCover& cover, zmend_StreamPos_t lastOldEnd,
                                 zmend_StreamPos_t lastNewEnd) {
    const zmend_StreamPos_t oldDelta =
        (cover.oldPos < lastOldEnd) ? lastOldEnd - cover.oldPos : cover.oldPos - lastOldEnd;
    return zmend_packUIntWithTag_size(oldDelta, 1) + zmend_packUInt_size(cover.newPos - lastNewEnd) +
           zmend_packUInt_size(cover.length);
}

void _packCoverCode(unsigned char** out_code, unsigned char* out_code_end, const zmend_TCover& cover,
                    zmend_StreamPos_t lastOldEnd, zmend_StreamPos_t lastNewEnd) {
    // The tag bit holds the sign of the old distance: with lastOldEnd 500, oldPos 480 is coded as
    // 20 with tag 1 and oldPos 530 as 30 with tag 0. The new distance has no sign, so newPos must
    // not lie before lastNewEnd.
    if (cover.oldPos < lastOldEnd)
        packUIntWithTag(out_code, out_code_end, lastOldEnd - cover.oldPos, 1, 1);
    else
        packUIntWithTag(out_code, out_code_end, cover.oldPos - lastOldEnd, 0, 1);
    packUInt(out_code, out_code_end, cover.newPos - lastNewEnd);
    packUInt(out_code, out_code_end, cover.length);
}

void _check_type(const char* type) {
    const size_t len = strlen(type);
    zmend_assert((len>=1)&&(len<=kMaxCompressTypeLength));
    // An '&' in the type could be taken for the separator that _pushTypeText puts between magic
    // and type.
    zmend_assert(strchr(type,'&')==0);
}

void _pushTypeText(TDiffStream& out_diff, const char* magic, const zelta_TCompress* compressPlugin) {
    out_diff.pushBack((const unsigned char*)magic, strlen(magic));
    const unsigned char separator = '&';
    out_diff.pushBack(&separator, 1);
    if (compressPlugin) {
        const char* type = compressPlugin->typeName();
        _check_type(type);
        out_diff.pushBack((const unsigned char*)type, strlen(type));
    }
    const unsigned char terminator = 0;
    out_diff.pushBack(&terminator, 1);
}

TStepStream::TStepStream(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                         const TInputCovers& _covers, zmend_StreamPos_t _patchStepMemSize, bool isHaveSubDiff)
    : subDiffCoverStream(newData, oldData, isHaveSubDiff),
      newDataDiff(_covers, newData),
      covers(_covers),
      patchStepMemSize(_patchStepMemSize),
      newDataSize(newData->streamSize) {
    streamContext = this;
    streamSize = 0;
    read = _read;
    reserved = 0;

    isSizingPass = true;
    bodySize = 0;
    beginStep();
    while (doStep()) {
    }
    // Kept apart because beginStep resets the running values for the second pass.
    finalCoverCount = coverCount;
    finalStepMemSize = curMaxStepMemSize;
    isSizingPass = false;
    beginStep();
    streamSize = bodySize;
}

void TStepStream::beginStep() {
    coverCount = covers.size();
    isHaveTailCover = isHaveLeftCover = isHaveRightCover = false;
    if (covers.size() == 0) {
        // A cover of length 0 at the end of the new data carries the last gap as its new distance.
        // Its oldPos is chosen to make the old distance 0. Without covers it is added even if the
        // new data is empty.
        tailCover = {0, newDataSize, 0};
        isHaveTailCover = true;
    } else {
        const zmend_TCover& last = covers[covers.size() - 1];
        if (last.newPos + last.length < newDataSize) {
            tailCover = {last.oldPos + last.length, newDataSize, 0};
            isHaveTailCover = true;
        }
    }
    if (isHaveTailCover) ++coverCount;

    step_buf.clear();
    step_dataDiff.clear();
    stepReadPos = 0;
    curMaxStepMemSize = 0;
    // These ends are reset here but not when a step is flushed, so the coded distances run on
    // across step borders.
    lastOldEnd = lastNewEnd = 0;
    step_bufCover.clear();
    step_bufCover_size = 0;
    step_rle0.clear();
    nextCoverIndex = 0;
    pendingCover = nullptr;
    step_dataDiffSize = 0;
    newDataDiffReadPos = 0;
}

// The code size of the current step with the first length bytes of the
// cover set in subDiffCoverStream added.
zmend_StreamPos_t TStepStream::_needCodeSize(zmend_StreamPos_t length) {
    // length is not looked at on this path: the stream must already be set or shrunk to it, so
    // doStep calls shrinkCover first.
    if (subDiffCoverStream.isHaveSubDiff()) return step_rle0.maxCodeSize(&subDiffCoverStream);
    return step_rle0.maxCodeSizeByZeroLen(length);
}

void TStepStream::_dropCurCover(zmend_StreamPos_t savedBufCoverSize) {
    step_bufCover_size = savedBufCoverSize;
    if (!isSizingPass) step_bufCover.resize((size_t)savedBufCoverSize);
}

// Takes the gap bytes of the covers placed since the last clip. The ranges of successive steps
// adjoin, which newDataDiff needs because it can only be read in sequence.
void TStepStream::_clipStepDataDiff() {
    step_dataDiff.reset(&newDataDiff, newDataDiffReadPos - step_dataDiffSize, newDataDiffReadPos);
    step_dataDiffSize = 0;
}

// Each call places a cover, closes a step or splits a cover; false means that everything is placed
// and flushed. A left part goes before its right part, and both before the next cover, to keep
// new-data order. If pendingCover stays set, the next call tries that cover again.
bool TStepStream::doStep() {
    if (!pendingCover) {
        if (isHaveLeftCover) {
            isHaveLeftCover = false;
            pendingCover = &leftCover;
        } else if (isHaveRightCover) {
            // cleared at once too, so that a right part may be split again
            isHaveRightCover = false;
            pendingCover = &rightCover;
        } else if (nextCoverIndex < covers.size()) {
            pendingCover = &covers[nextCoverIndex++];
        } else if (isHaveTailCover) {
            isHaveTailCover = false;
            pendingCover = &tailCover;
        } else {
            if (step_bufCover_size == 0) return false;
            _last_flush_step();
            return true;
        }
    }
    // A copy is needed, since pendingCover may point at rightCover, which a split overwrites.
    curCover = *pendingCover;
    const zmend_StreamPos_t saved = step_bufCover_size;

    if (isSizingPass) {
        step_bufCover_size += _coverCodeSize(curCover, lastOldEnd, lastNewEnd);
    } else {
        _pushCoverCode(step_bufCover, curCover, lastOldEnd, lastNewEnd);
        step_bufCover_size = step_bufCover.size();
    }

    subDiffCoverStream.setCover(curCover);
    zmend_StreamPos_t need = _needCodeSize(curCover.length);
    if (step_bufCover_size + need <= patchStepMemSize) {
        if (subDiffCoverStream.isHaveSubDiff())
            step_rle0.append(&subDiffCoverStream);
        else
            step_rle0.appendByZeroLen(curCover.length);
        // The gap is counted only once its cover is accepted, so a step that closes early does not
        // take the gap of the cover it dropped.
        const zmend_StreamPos_t gap = curCover.newPos - lastNewEnd;
        if (gap != 0) {
            newDataDiffReadPos += gap;
            step_dataDiffSize += gap;
        }
        lastNewEnd = curCover.newPos + curCover.length;
        lastOldEnd = curCover.oldPos + curCover.length;
        pendingCover = nullptr;
        return true;
    }

    // Example: with a limit of 1000, a step already holding 510 bytes of codes is closed, while
    // one holding 200 gets a first part of the cover instead.
    if (saved + step_rle0.maxCodeSizeByZeroLen(0) >= patchStepMemSize / 2) {
        // the step is full; the cover opens the next one
        _dropCurCover(saved);
        _clipStepDataDiff();
        _flush_step_code();
        return true;
    }

    // Too large for what is left of a step that is less than half full:
    // place a first part that fits, then the rest.
    zelta_check((!isHaveLeftCover)&&(!isHaveRightCover));
    isHaveLeftCover = isHaveRightCover = true;
    leftCover = rightCover = curCover;
    zmend_StreamPos_t clen = curCover.length;
    for (;;) {
        // Cuts a quarter off until the codes fit: 1000, 750, 562, 421. step_bufCover_size still
        // counts the code of the whole cover, which is no shorter than that of the left part, so
        // the left part will fit when the next call places it.
        clen = (clen * 3) / 4;
        subDiffCoverStream.shrinkCover(clen);
        zelta_check(clen>0);
        need = _needCodeSize(clen);
        if (step_bufCover_size + need <= patchStepMemSize) break;
    }
    leftCover.length = clen;
    rightCover.oldPos += clen;
    rightCover.newPos += clen;
    rightCover.length -= clen;
    _dropCurCover(saved);
    // One cover has become two, and the count written to the header must include both.
    ++coverCount;
    pendingCover = nullptr;
    return true;
}

void TStepStream::_flush_step_code() {
    step_rle0.finishAppend();
    const zmend_StreamPos_t codeSize = step_rle0.fixed_code.size();
    // Only the codes count towards the step's memory size; the two packed lengths and the new
    // bytes go into bodySize alone.
    const zmend_StreamPos_t size = step_bufCover_size + codeSize;
    curMaxStepMemSize = std::max(curMaxStepMemSize, size);
    if (isSizingPass) {
        zmend_assert(step_buf.empty());
        bodySize += size + step_dataDiff.streamSize + zmend_packUInt_size(step_bufCover_size) +
                    zmend_packUInt_size(codeSize);
    } else {
        zmend_assert(step_bufCover_size==step_bufCover.size());
        step_buf.clear();
        packUInt(step_buf, step_bufCover_size);
        packUInt(step_buf, codeSize);
        step_buf.insert(step_buf.end(), step_bufCover.begin(), step_bufCover.end());
        step_buf.insert(step_buf.end(), step_rle0.fixed_code.begin(), step_rle0.fixed_code.end());
    }
    step_bufCover.clear();
    step_bufCover_size = 0;
    step_rle0.clear();
}

void TStepStream::_last_flush_step() {
    if (step_bufCover_size != 0) {
        _clipStepDataDiff();
        _flush_step_code();
    }
    zmend_assert(curMaxStepMemSize<=patchStepMemSize);
    // The gaps of the placed covers, with the tail, must add up to the whole gap stream.
    zmend_assert(newDataDiffReadPos==newDataDiff.streamSize);
}

zmend_BOOL TStepStream::_read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                              unsigned char* out_data, unsigned char* out_data_end) {
    TStepStream* self = (TStepStream*)stream->streamContext;
    const zmend_StreamPos_t readLen = (zmend_StreamPos_t)(out_data_end - out_data);
    if (readFromPos != self->nextReadPos) {
        zelta_check(readFromPos==0);
        self->beginStep();
    }
    if ((readFromPos > self->streamSize) || (readLen > self->streamSize - readFromPos)) return 0;
    self->nextReadPos = readFromPos + readLen;
    while (out_data < out_data_end) {
        zmend_StreamPos_t stepDataLen = self->step_buf.size() + self->step_dataDiff.streamSize;
        if (self->stepReadPos == stepDataLen) {
            self->step_buf.clear();
            self->step_dataDiff.clear();
            self->stepReadPos = 0;
            // A call may only place or split a cover, so repeat until a flush fills step_buf. The
            // previous step has been read out by now, including its share of newDataDiff, so both
            // of its parts can be replaced.
            while (self->step_buf.empty() && self->doStep()) {
            }
            stepDataLen = self->step_buf.size() + self->step_dataDiff.streamSize;
            zelta_check(stepDataLen>0);
        }
        const size_t bufSize = self->step_buf.size();
        size_t len = (size_t)std::min<zmend_StreamPos_t>(stepDataLen - self->stepReadPos,
                                                         (zmend_StreamPos_t)(out_data_end - out_data));
        if (self->stepReadPos < bufSize) {
            len = std::min(len, bufSize - (size_t)self->stepReadPos);
            memcpy(out_data, self->step_buf.data() + (size_t)self->stepReadPos, len);
        } else {
            if (!self->step_dataDiff.read(&self->step_dataDiff, self->stepReadPos - bufSize, out_data,
                                          out_data + len))
                return 0;
        }
        self->stepReadPos += len;
        out_data += len;
    }
    return 1;
}

}  // namespace zelta_private

void serialize_single_compressed_diff(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                      const zelta_private::TInputCovers& covers, const zmend_TStreamOutput* out_diff,
                                      const zelta_TCompress* compressPlugin, zmend_StreamPos_t patchStepMemSize,
                                      bool isHaveSubDiff) {
    using namespace zelta_private;
    zmend_assert(patchStepMemSize>=kMinPatchStepMemSize);
    if (newData->streamSize < patchStepMemSize)
        patchStepMemSize = std::max<zmend_StreamPos_t>(newData->streamSize, kMinPatchStepMemSize);
    // Built before the header is written, as its sizing pass supplies the cover count, step memory
    // size and body size.
    TStepStream stepStream(newData, oldData, covers, patchStepMemSize, isHaveSubDiff);
    TDiffStream outDiff(out_diff, 0);
    _pushTypeText(outDiff, zmend_kSingleCompressedDiffMagic, compressPlugin);
    outDiff.packUInt(newData->streamSize);
    outDiff.packUInt(oldData->streamSize);
    outDiff.packUInt(stepStream.getCoverCount());
    outDiff.packUInt(stepStream.getStepMemSize());
    outDiff.packUInt(stepStream.streamSize);
    // The compressed size is known only after the body has been compressed, so its place is
    // reserved here and handed to pushStream.
    const TPlaceholder compressedSizePos = outDiff.packUInt_reserve(compressPlugin ? stepStream.streamSize : 0);
    outDiff.pushStream(&stepStream, compressPlugin, compressedSizePos, false, 0);
}
