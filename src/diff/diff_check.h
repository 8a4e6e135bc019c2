// diff_check.h: the output stream the checks patch into.
#ifndef ZELTAMEND_DIFF_CHECK_H
#define ZELTAMEND_DIFF_CHECK_H

#include <stddef.h>

#include "core/progress.h"
#include "core/streams.h"

namespace zelta_private {

// Bytes of the comparison buffer every check gives.
const size_t kACacheBufSize = 1024 * 512;

// An output that keeps nothing: each write must continue the previous one
// and equal the expected bytes of newData at its position; anything else
// prints the failed condition on standard error and returns false.
// read_writed serves bytes already written (a patcher copying from its own
// output) from newData, since they are equal. With progress, each write
// reports the bytes found equal so far (zmend_kStageVerifying); when the
// hook says stop the write fails quietly and isStopped is set.
struct _TCheckOutNewDataStream : public zmend_TStreamOutput {
    _TCheckOutNewDataStream(const zmend_TStreamInput* newData, unsigned char* buf, size_t bufSize,
                            zmend_TProgress* progress = nullptr);
    // All of newData has been written and found equal.
    bool isWriteFinish() const { return writedLen == streamSize; }

    const zmend_TStreamInput* newData;
    zmend_StreamPos_t writedLen;
    unsigned char* buf;
    size_t bufSize;
    zmend_TProgress* progress;
    bool isStopped = false;

private:
    static zmend_BOOL _read_writed(const zmend_TStreamOutput* stream, zmend_StreamPos_t readFromPos,
                                   unsigned char* out_data, unsigned char* out_data_end);
    static zmend_BOOL _write(const zmend_TStreamOutput* stream, zmend_StreamPos_t writeToPos,
                             const unsigned char* data, const unsigned char* data_end);
};

// Prints one diagnostic line of a failed check to standard error.
void _check_failed(const char* text);

}  // namespace zelta_private

#endif
