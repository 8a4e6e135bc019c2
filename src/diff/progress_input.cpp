/*
 * Wraps an input so that each read first reports its end position to a progress hook and then
 * passes through to the wrapped input.
 */
#include "diff/progress_input.h"

#include <stdexcept>

namespace zelta_private {

TReportingInput::TReportingInput(const zmend_TStreamInput* in, zmend_TProgress* progress, int stage)
    : m_in(in), m_progress(progress), m_stage(stage) {
    m_stream.streamContext = this;
    m_stream.streamSize = in->streamSize;
    m_stream.read = readOf;
    m_stream.reserved = nullptr;
}

zmend_BOOL TReportingInput::readOf(const zmend_TStreamInput* stream, zmend_StreamPos_t pos, unsigned char* out,
                                   unsigned char* outEnd) {
    const TReportingInput* self = (const TReportingInput*)stream->streamContext;
    // Example: 100 bytes asked for at position 300 of 1000 are reported as 400 of 1000, before
    // they are read.
    const zmend_StreamPos_t end = pos + (zmend_StreamPos_t)(outEnd - out);
    if (!self->m_progress->report(self->m_progress, self->m_stage, end, stream->streamSize))
        throw std::runtime_error(zmend_kWorkStopped);
    return self->m_in->read(self->m_in, pos, out, outEnd);
}

}  // namespace zelta_private
