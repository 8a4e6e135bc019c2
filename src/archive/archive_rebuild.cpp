// Runs an archive recipe as it arrives: copy records pass their bytes on,
// deflate records deflate theirs with the recorded zlib settings.
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "archive/archive.h"
#include "archive/deflate_trace.h"

extern "C" {

namespace {

// Turns a recipe that arrives in pieces of any size into the new file's bytes.
// zmend_archiveRebuild_init makes the object an output stream whose write is rebuildWrite, a state
// machine that reads a record's integers and then copies the payload, deflates it or hands it to
// the trace encoder. Parsing and deflating state stays in the object between writes, so a record
// may be split anywhere. outPos follows what reached the output and may not pass newSize. After
// the last write isDone tells whether the result is whole, and close releases a deflater left
// open.
enum { kTag, kFields, kCopy, kDeflate, kEnd, kTrace };

int fieldCount(zmend_StreamPos_t tag) {
    return (tag == zmend_kArchiveRecordCopy) ? 1 : (tag == zmend_kArchiveRecordDeflate) ? 6 : 0;
}

bool emit(zmend_TArchiveRebuild* self, const unsigned char* data, size_t n) {
    if (n == 0) return true;
    // outPos never exceeds newSize, so this subtraction cannot wrap, as outPos + n could.
    if (n > self->newSize - self->outPos) return false;
    if (!self->out->write(self->out, self->outPos, data, data + n)) return false;
    self->outPos += n;
    return true;
}

// Moves what the deflater made to the output; false when it made more than recorded.
bool drain(zmend_TArchiveRebuild* self, z_stream* z) {
    const size_t made = sizeof(self->buf) - z->avail_out;
    // With 100 bytes left to make, 101 made fail here before any of them is written.
    if (made > self->codeLeft) return false;
    self->codeLeft -= made;
    if (!emit(self, self->buf, made)) return false;
    z->next_out = self->buf;
    z->avail_out = sizeof(self->buf);
    return true;
}

// Clears the pointer after freeing, so the end of a record, a failure and close may each call it.
void endDeflate(zmend_TArchiveRebuild* self) {
    if (!self->zstream) return;
    deflateEnd((z_stream*)self->zstream);
    free(self->zstream);
    self->zstream = 0;
}

// Output gathers in buf across calls and is drained when buf is full or the stream ends. Without
// isLast it returns once the input is taken; with isLast it finishes the stream, frees the
// deflater and requires that exactly the recorded size was made.
bool deflateSome(zmend_TArchiveRebuild* self, const unsigned char* data, size_t n, bool isLast) {
    z_stream* z = (z_stream*)self->zstream;
    z->next_in = (Bytef*)data;
    z->avail_in = (uInt)n;
    for (;;) {
        const int r = deflate(z, isLast ? Z_FINISH : Z_NO_FLUSH);
        if (r == Z_STREAM_ERROR) return false;
        if (z->avail_out == 0 || r == Z_STREAM_END) {
            if (!drain(self, z)) return false;
        }
        if (r == Z_STREAM_END) break;
        if (!isLast && z->avail_in == 0 && z->avail_out != 0) break;
    }
    if (!isLast) return true;
    if (!drain(self, z)) return false;
    endDeflate(self);
    return self->codeLeft == 0;
}

bool beginRecord(zmend_TArchiveRebuild* self) {
    const zmend_StreamPos_t tag = self->fields[0];
    if (tag == zmend_kArchiveRecordCopy) {
        self->left = self->fields[1];
        self->state = kCopy;
        return true;
    }
    const zmend_StreamPos_t* f = self->fields + 1;
    // Checked as wide unsigned integers, before the casts to int below could change a value.
    if (f[0] > 9 || f[1] < 9 || f[1] > 15 || f[2] < 1 || f[2] > 9 || f[3] > Z_FIXED) return false;
    z_stream* z = (z_stream*)malloc(sizeof(z_stream));
    if (!z) return false;
    memset(z, 0, sizeof(*z));
    // Negative window bits ask zlib for a raw deflate stream, without the zlib header and
    // checksum.
    if (deflateInit2(z, (int)f[0], Z_DEFLATED, -(int)f[1], (int)f[2], (int)f[3]) != Z_OK) {
        free(z);
        return false;
    }
    self->zstream = z;
    z->next_out = self->buf;
    z->avail_out = sizeof(self->buf);
    self->left = f[4];
    self->codeLeft = f[5];
    self->state = kDeflate;
    // An empty payload brings no later call that could end the stream, so it is finished here.
    return self->left != 0 || deflateSome(self, 0, 0, true);
}

zmend_BOOL rebuildWrite(const zmend_TStreamOutput* stream, zmend_StreamPos_t writeToPos, const unsigned char* data,
                        const unsigned char* data_end) {
    zmend_TArchiveRebuild* self = (zmend_TArchiveRebuild*)stream->streamContext;
    if (self->isFailed || writeToPos != self->inPos) return 0;
    self->inPos += (zmend_StreamPos_t)(data_end - data);
    while (data < data_end) {
        switch (self->state) {
            case kTag:
            case kFields: {
                const unsigned char b = *data++;
                // Integers come in groups of 7 bits, highest first, with the top bit set on all
                // bytes but the last: 0x81 0x00 gives 1 * 128 + 0 = 128. Bits at 57 and above
                // would be lost by the next shift.
                if (self->valueBytes == zmend_kMaxPackedUIntBytes || (self->value >> 57)) goto fail;
                self->value = (self->value << 7) | (b & 0x7f);
                ++self->valueBytes;
                if (b & 0x80) break;
                if (self->field == (int)(sizeof(self->fields) / sizeof(self->fields[0]))) goto fail;
                self->fields[self->field++] = self->value;
                self->value = 0;
                self->valueBytes = 0;
                if (self->state == kTag) {
                    if (self->fields[0] == zmend_kArchiveRecordEnd) {
                        self->state = kEnd;
                        break;
                    }
                    if (self->fields[0] == zmend_kArchiveRecordTrace && self->trace) {
                        // The encoder writes to out by itself; outPos stays at the record's start
                        // until the record is complete and its size is added.
                        zmend_traceEncoder_begin(self->trace, self->out, self->outPos, self->newSize);
                        self->state = kTrace;
                        self->field = 0;
                        break;
                    }
                    if (fieldCount(self->fields[0]) == 0) goto fail;
                    self->state = kFields;
                    break;
                }
                if (self->field == 1 + fieldCount(self->fields[0])) {
                    if (!beginRecord(self)) goto fail;
                }
                break;
            }
            case kCopy:
            case kDeflate: {
                const zmend_StreamPos_t avail = (zmend_StreamPos_t)(data_end - data);
                const size_t n = (size_t)((avail < self->left) ? avail : self->left);
                // zlib counts its input in an unsigned int, so a longer piece goes in several
                // steps.
                const size_t step = (n < (1u << 30)) ? n : (1u << 30);
                self->left -= step;
                if (self->state == kCopy) {
                    if (!emit(self, data, step)) goto fail;
                } else if (!deflateSome(self, data, step, self->left == 0)) {
                    goto fail;
                }
                data += step;
                break;
            }
            case kTrace: {
                size_t used;
                zmend_StreamPos_t made;
                const int r = zmend_traceEncoder_push(self->trace, data, (size_t)(data_end - data), &used, &made);
                if (r == 0) goto fail;
                data += used;
                if (r == 2) {
                    self->outPos += made;
                    self->state = kTag;
                }
                break;
            }
            default:
                goto fail;  // bytes after the end record
        }
        // Also ends a record without payload, for which no byte would come to trigger it. A closed
        // deflater shows that its stream was finished.
        if ((self->state == kCopy || self->state == kDeflate) && self->left == 0 && self->zstream == 0) {
            self->state = kTag;
            self->field = 0;
        }
    }
    return 1;
fail:
    self->isFailed = 1;
    endDeflate(self);
    return 0;
}

}  // namespace

// The object points to itself through streamContext, so it must not be moved afterwards. Trace
// records are refused until trace is set after this call.
void zmend_archiveRebuild_init(zmend_TArchiveRebuild* self, const zmend_TStreamOutput* out,
                               zmend_StreamPos_t recipeSize, zmend_StreamPos_t newSize) {
    self->base.streamContext = self;
    self->base.streamSize = recipeSize;
    self->base.read_writed = 0;
    self->base.write = rebuildWrite;
    self->out = out;
    self->outPos = 0;
    self->newSize = newSize;
    self->inPos = 0;
    self->state = kTag;
    self->field = 0;
    self->value = 0;
    self->valueBytes = 0;
    self->left = 0;
    self->codeLeft = 0;
    self->zstream = 0;
    self->trace = 0;
    self->isFailed = 0;
}

zmend_BOOL zmend_archiveRebuild_isDone(const zmend_TArchiveRebuild* self) {
    return !self->isFailed && self->state == kEnd && self->inPos == self->base.streamSize &&
           self->outPos == self->newSize;
}

void zmend_archiveRebuild_close(zmend_TArchiveRebuild* self) { endDeflate(self); }

}  // extern "C"
