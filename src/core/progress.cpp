// The output that reports each write to a progress hook.
#include "core/progress.h"

extern "C" {

// Wraps another output so that each write first reports the position where it will end, and goes
// on to that output only if the hook answers true. Init points streamContext at the wrapper
// itself, which is how the write and read-back functions find the hook, the stage and the total
// again. Read-back passes through without a report.
static zmend_BOOL _progress_write(const zmend_TStreamOutput* stream, zmend_StreamPos_t writeToPos,
                                  const unsigned char* data, const unsigned char* data_end) {
    const zmend_TProgressOutput* self = (const zmend_TProgressOutput*)stream->streamContext;
    const zmend_StreamPos_t end = writeToPos + (zmend_StreamPos_t)(data_end - data);
    if (!self->progress->report(self->progress, self->stage, end, self->total)) return 0;
    return self->out->write(self->out, writeToPos, data, data_end);
}

static zmend_BOOL _progress_read_writed(const zmend_TStreamOutput* stream, zmend_StreamPos_t readFromPos,
                                        unsigned char* out_data, unsigned char* out_data_end) {
    const zmend_TProgressOutput* self = (const zmend_TProgressOutput*)stream->streamContext;
    return self->out->read_writed(self->out, readFromPos, out_data, out_data_end);
}

void zmend_TProgressOutput_init(zmend_TProgressOutput* self, const zmend_TStreamOutput* out,
                                zmend_TProgress* progress, int stage, zmend_StreamPos_t total) {
    self->base.streamContext = self;
    self->base.streamSize = out->streamSize;
    // A null stays null, so a caller that tests the pointer still sees a write-only output, and
    // _progress_read_writed never calls through null.
    self->base.read_writed = out->read_writed ? _progress_read_writed : 0;
    self->base.write = _progress_write;
    self->out = out;
    self->progress = progress;
    self->stage = stage;
    self->total = total;
}

}  // extern "C"
