// progress_input.h: an input of the diff side that tells a progress hook how
// far it was read.
#ifndef ZELTAMEND_PROGRESS_INPUT_H
#define ZELTAMEND_PROGRESS_INPUT_H

#include "core/progress.h"
#include "core/streams.h"

namespace zelta_private {

// Reads in (from any thread) after telling progress, at stage, how far they
// reach of in's size; once the hook says stop a read throws
// std::runtime_error(zmend_kWorkStopped) instead. The diff side stops by
// throwing: a read that only failed would make the compressor store its
// input raw and go on. stream() is in itself when progress is null. Not to
// be moved.
class TReportingInput {
public:
    TReportingInput(const zmend_TStreamInput* in, zmend_TProgress* progress, int stage);
    TReportingInput(const TReportingInput&) = delete;
    TReportingInput& operator=(const TReportingInput&) = delete;
    const zmend_TStreamInput* stream() const { return m_progress ? &m_stream : m_in; }

private:
    static zmend_BOOL readOf(const zmend_TStreamInput* stream, zmend_StreamPos_t pos, unsigned char* out,
                             unsigned char* outEnd);

    zmend_TStreamInput m_stream;
    const zmend_TStreamInput* m_in;
    zmend_TProgress* m_progress;
    int m_stage;
};

}  // namespace zelta_private

#endif
