// sink_output.h: new data handed, in order, to whatever takes it.
#ifndef ZELTAMEND_SINK_OUTPUT_H
#define ZELTAMEND_SINK_OUTPUT_H

#include <stddef.h>

#include "core/streams.h"

// New data as the patch produces it, in order; false stops the patch.
struct TNewDataSink {
    virtual bool write(const unsigned char* data, size_t size) = 0;

protected:
    ~TNewDataSink() = default;
};

// An output stream that takes writes front to back only, streamSize bytes
// at most, and hands them to sink; written counts what it took.
struct TSinkOutput : zmend_TStreamOutput {
    TSinkOutput(TNewDataSink& sink, zmend_StreamPos_t size) : sink(sink) {
        streamContext = this;
        streamSize = size;
        read_writed = nullptr;
        write = writeNext;
    }
    static zmend_BOOL writeNext(const zmend_TStreamOutput* stream, zmend_StreamPos_t pos, const unsigned char* data,
                                const unsigned char* dataEnd) {
        TSinkOutput* self = (TSinkOutput*)stream->streamContext;
        const zmend_StreamPos_t n = (zmend_StreamPos_t)(dataEnd - data);
        if ((pos != self->written) || (n > self->streamSize - pos)) return 0;
        if (!self->sink.write(data, (size_t)n)) return 0;
        self->written += n;
        return 1;
    }
    TNewDataSink& sink;
    zmend_StreamPos_t written = 0;
};

#endif
