// single_compressed_diff.h: the body of a single compressed diff as an input
// stream that produces its steps on demand.
//
// A step is: packed size of its coded covers, packed size of its zero-run
// code, the coded covers, the code (differences under the step's covers),
// then the new bytes of the gaps before each of its covers. A coded cover is
// the old position relative to the previous cover's old end (one tag bit,
// set when it lies before), the gap after the previous cover's new end, and
// the length. No step's coded covers and code together exceed the step limit,
// so a patcher holds one step at a time. The last cover always ends at the new
// data's end: a zero-length final cover is added when the covers stop short.
//
// Planning: covers are placed in order; a cover that does not fit closes the
// step when the step is at least half full, and is otherwise split (at 3/4,
// 9/16, ... of its length) so that its first part fits.
#ifndef ZELTAMEND_SINGLE_COMPRESSED_DIFF_H
#define ZELTAMEND_SINGLE_COMPRESSED_DIFF_H

#include <vector>

#include "diff/bytes_rle.h"
#include "diff/diff_types.h"
#include "diff/new_data_streams.h"
#include "diff/stream_serialize.h"

namespace zelta_private {

// One cover as both diff formats code it: the old position's distance from
// lastOldEnd (one tag bit, set when it lies before), the gap after
// lastNewEnd, the length.
zmend_StreamPos_t _coverCodeSize(const zmend_TCover& cover, zmend_StreamPos_t lastOldEnd,
                                 zmend_StreamPos_t lastNewEnd);
const size_t kMaxCoverCodeSize = 3 * zmend_kMaxPackedUIntBytes;
// Writes the code at *out_code (at most kMaxCoverCodeSize bytes) and advances it.
void _packCoverCode(unsigned char** out_code, unsigned char* out_code_end, const zmend_TCover& cover,
                    zmend_StreamPos_t lastOldEnd, zmend_StreamPos_t lastNewEnd);

// A compressor name as diff headers take it: 1 to 263 characters, no '&'
// (fatal assertion otherwise).
void _check_type(const char* type);
// Writes magic, '&', the compressor's name when there is one, and 0x00.
void _pushTypeText(TDiffStream& out_diff, const char* magic, const zelta_TCompress* compressPlugin);

// Construction runs a sizing pass over all covers (reading the differences
// when isHaveSubDiff, nothing otherwise), so streamSize, getCoverCount() and
// getStepMemSize() are known before the first read. Reads must follow each
// other or restart at 0 (which regenerates the body); anything else throws
// "check readFromPos==0 error!". Failed reads of the data return false.
// patchStepMemSize is used as given: callers lower it for small new data.
class TStepStream : public zmend_TStreamInput {
public:
    TStepStream(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData, const TInputCovers& covers,
                zmend_StreamPos_t patchStepMemSize, bool isHaveSubDiff);
    TStepStream(const TStepStream&) = delete;
    TStepStream& operator=(const TStepStream&) = delete;

    // Covers of the body: the input covers, one more per split, plus the final cover.
    zmend_StreamPos_t getCoverCount() const { return finalCoverCount; }
    // The largest coded covers + code of a step.
    zmend_StreamPos_t getStepMemSize() const { return finalStepMemSize; }

private:
    TNewDataSubDiffCoverStream subDiffCoverStream;
    TNewDataDiffStream newDataDiff;
    TInputCovers covers;
    zmend_StreamPos_t patchStepMemSize;
    zmend_StreamPos_t newDataSize;
    zmend_StreamPos_t coverCount = 0;
    zmend_StreamPos_t finalCoverCount = 0;
    zmend_StreamPos_t curMaxStepMemSize = 0;
    zmend_StreamPos_t finalStepMemSize = 0;
    zmend_StreamPos_t lastOldEnd = 0;
    zmend_StreamPos_t lastNewEnd = 0;
    std::vector<unsigned char> step_bufCover;
    TSingleStreamRLE0 step_rle0;
    zmend_StreamPos_t step_dataDiffSize = 0;
    zmend_StreamPos_t newDataDiffReadPos = 0;
    bool isHaveTailCover = false;
    bool isHaveLeftCover = false;
    bool isHaveRightCover = false;
    zmend_TCover tailCover{0, 0, 0};
    zmend_TCover leftCover{0, 0, 0};
    zmend_TCover rightCover{0, 0, 0};
    size_t nextCoverIndex = 0;
    zmend_TCover curCover{0, 0, 0};
    const zmend_TCover* pendingCover = nullptr;
    bool isSizingPass = false;
    zmend_StreamPos_t bodySize = 0;
    zmend_StreamPos_t step_bufCover_size = 0;
    std::vector<unsigned char> step_buf;
    TStreamClip step_dataDiff;
    zmend_StreamPos_t nextReadPos = 0;
    zmend_StreamPos_t stepReadPos = 0;

    void beginStep();
    bool doStep();
    zmend_StreamPos_t _needCodeSize(zmend_StreamPos_t length);
    void _dropCurCover(zmend_StreamPos_t savedBufCoverSize);
    void _clipStepDataDiff();
    void _flush_step_code();
    void _last_flush_step();
    static zmend_BOOL _read(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                            unsigned char* out_data, unsigned char* out_data_end);
};

}  // namespace zelta_private

#endif
