/*
 * Checks a single compressed diff by applying it: the patcher writes into a stream that compares
 * each piece with the expected new data and stores none of it. When the diff carries a checksum
 * record, the old data is checked against it first, and a checksumming stream is put in front of
 * the comparing one so that the output's checksum can be held against the record at the end. The
 * overloads for memory ranges wrap them as streams and pass them on. A separate helper compares
 * two streams chunk by chunk.
 */
#include "diff/diff_check.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "diff/diff.h"
#include "patch/checksum_record.h"
#include "patch/patch.h"

namespace zelta_private {

namespace {
// Working memory of the patcher beyond one step: enough to load old data of
// up to about 8 MiB whole, and the step cache for larger old data.
const size_t kCheckPatchExtraMemSize = 1024 * 1024 * 8;
const size_t kCompareBufSize = 1024 * 512;  // of a and of b, in zelta_streamDataIsEqual

// base must stay the first member: the callbacks receive a pointer to base, and _onDiffInfo casts
// it back to the whole struct to reach decompressPlugin.
struct TCheckListener {
    sspatch_TListener base;
    zmend_TDecompress* decompressPlugin;
};

zmend_BOOL _onDiffInfo(sspatch_TListener* listener, const zmend_singleCompressedDiffInfo* info,
                       zmend_TDecompress** out_decompressPlugin, unsigned char** out_temp_cache,
                       unsigned char** out_temp_cacheEnd) {
    TCheckListener* self = (TCheckListener*)listener;
    *out_decompressPlugin = (info->compressType[0] != '\0') ? self->decompressPlugin : 0;
    // A failed allocation still answers true: the patcher then fails for
    // want of memory and the check reports that.
    unsigned char* mem = 0;
    // Tested by subtraction because the sum could wrap. With a 32-bit size_t, a stepMemSize of
    // 4290000000 plus 8388608 would wrap to 3421312, far less than the step needs. A size that
    // does not fit leaves mem null, just like a failed malloc.
    if (info->stepMemSize <= SIZE_MAX - kCheckPatchExtraMemSize)
        mem = (unsigned char*)malloc(info->stepMemSize + kCheckPatchExtraMemSize);
    *out_temp_cache = mem;
    *out_temp_cacheEnd = mem ? mem + info->stepMemSize + kCheckPatchExtraMemSize : 0;
    return 1;
}

// Releases the block that _onDiffInfo allocated; free accepts the null left by a failed
// allocation.
void _onPatchFinish(sspatch_TListener*, unsigned char* temp_cache, unsigned char*) { free(temp_cache); }
}  // namespace

void _check_failed(const char* text) { fputs(text, stderr); }

_TCheckOutNewDataStream::_TCheckOutNewDataStream(const zmend_TStreamInput* _newData, unsigned char* _buf,
                                                 size_t _bufSize, zmend_TProgress* _progress)
    : newData(_newData), writedLen(0), buf(_buf), bufSize(_bufSize), progress(_progress) {
    zmend_assert((_buf!=0)&&(_bufSize>0));
    // The callbacks are static, so they find the object through this pointer. A copy of the object
    // would still point at the original, so pass the original by address.
    streamContext = this;
    streamSize = newData->streamSize;
    read_writed = _read_writed;
    write = _write;
}

zmend_BOOL _TCheckOutNewDataStream::_write(const zmend_TStreamOutput* stream, zmend_StreamPos_t writeToPos,
                                           const unsigned char* data, const unsigned char* data_end) {
    _TCheckOutNewDataStream* self = (_TCheckOutNewDataStream*)stream->streamContext;
    // isWriteFinish looks only at the length reached, so a gap or a rewrite must be refused here;
    // otherwise bytes could be skipped and the check still pass.
    if (self->writedLen != writeToPos) {
        _check_failed("check self->writedLen==writeToPos error!\n");
        return 0;
    }
    const zmend_StreamPos_t len = (zmend_StreamPos_t)(data_end - data);
    // writedLen never exceeds streamSize, so the subtraction cannot wrap. With streamSize 100 and
    // writedLen 90, a write of 10 bytes passes and one of 11 fails.
    if (len > self->streamSize - self->writedLen) {
        _check_failed("check self->writedLen<=self->streamSize error!\n");
        return 0;
    }
    zmend_StreamPos_t readPos = writeToPos;
    while (data < data_end) {
        // The expected bytes are read in pieces that fit the buffer: with 512 KiB, a write of 1200
        // KiB is compared as 512, 512 and 176 KiB.
        size_t readLen = self->bufSize;
        if (readLen > (size_t)(data_end - data)) readLen = (size_t)(data_end - data);
        if (!self->newData->read(self->newData, readPos, self->buf, self->buf + readLen)) {
            _check_failed("check self->newData->read(self->newData,readPos,self->buf,self->buf+readLen) error!\n");
            return 0;
        }
        if (0 != memcmp(data, self->buf, readLen)) {
            _check_failed("check 0==memcmp(data,self->buf,readLen) error!\n");
            return 0;
        }
        data += readLen;
        readPos += readLen;
        // only bytes found equal count as written, so read_writed never serves others
        self->writedLen = readPos;
    }
    // Reported once per write call, after all its pieces matched. isStopped lets the caller tell a
    // requested stop from a real failure.
    if (self->progress &&
        !self->progress->report(self->progress, zmend_kStageVerifying, self->writedLen, self->streamSize)) {
        self->isStopped = true;
        return 0;
    }
    return 1;
}

zmend_BOOL _TCheckOutNewDataStream::_read_writed(const zmend_TStreamOutput* stream, zmend_StreamPos_t readFromPos,
                                                 unsigned char* out_data, unsigned char* out_data_end) {
    _TCheckOutNewDataStream* self = (_TCheckOutNewDataStream*)stream->streamContext;
    // This test comes first so that the subtraction in the next one cannot wrap. With writedLen
    // 100, reading 30 bytes from 70 passes and from 71 fails.
    if (readFromPos > self->writedLen) {
        _check_failed("check readFromPos<=self->writedLen error!\n");
        return 0;
    }
    if ((zmend_StreamPos_t)(out_data_end - out_data) > self->writedLen - readFromPos) {
        _check_failed(
            "check (zmend_size_t)(out_data_end-out_data)<=(zmend_StreamPos_t)(self->writedLen-readFromPos) "
            "error!\n");
        return 0;
    }
    return self->newData->read(self->newData, readFromPos, out_data, out_data_end);
}

}  // namespace zelta_private

using namespace zelta_private;

bool check_single_compressed_diff(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                  const zmend_TStreamInput* diff, zmend_TDecompress* decompressPlugin,
                                  size_t threadNum) {
    TCheckOptions options;
    options.threadNum = threadNum;
    return check_single_compressed_diff(newData, oldData, diff, decompressPlugin, options);
}

// Returns false on a failed check or a requested stop, but a failed allocation of the comparison
// buffer throws std::runtime_error.
bool check_single_compressed_diff(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                  const zmend_TStreamInput* diff, zmend_TDecompress* decompressPlugin,
                                  const TCheckOptions& options) {
    TAutoMem buf(kACacheBufSize);
    // A checksum record after the body is checked as a patch driver checks
    // it: it must be sound and name the old data, and the new data must
    // match it. The buffer serves the old data's checksum before the patch.
    zmend_TChecksumRecord record;
    int recordStatus = zmend_kChecksumRecordAbsent;
    zmend_singleCompressedDiffInfo info;
    // If the diff's header cannot be read, the status stays absent and nothing is printed here;
    // the patch call below then decides the result.
    if (getSingleCompressedDiffInfo(&info, diff, 0)) {
        recordStatus = zmend_checkSingleDiffOldData(&record, oldData, diff, &info, buf.data(), buf.data() + buf.size());
        if ((recordStatus != zmend_kChecksumRecordAbsent) && (recordStatus != zmend_kChecksumRecordOk)) {
            _check_failed("check zmend_checkSingleDiffOldData(&record,oldData,diff,&info,buf,bufEnd) error!\n");
            return false;
        }
    }
    _TCheckOutNewDataStream out_newData(newData, buf.data(), buf.size(), options.progress);
    zmend_TChecksumOutputStream checksummedOut;
    // Whichever stream the patcher gets, out_newData does the comparing, so its isStopped and
    // isWriteFinish are valid in both cases.
    const zmend_TStreamOutput* out = &out_newData;
    if (recordStatus == zmend_kChecksumRecordOk) {
        if (!zmend_TChecksumOutputStream_open(&checksummedOut, &out_newData,
                                              zmend_checksumRecordPlugin(record.checksumType))) {
            _check_failed("check zmend_TChecksumOutputStream_open(&checksummedOut,&out_newData,plugin) error!\n");
            return false;
        }
        out = &checksummedOut.base;
    }
    TCheckListener listener;
    listener.base.import = 0;
    listener.base.onDiffInfo = _onDiffInfo;
    listener.base.onPatchFinish = _onPatchFinish;
    listener.decompressPlugin = decompressPlugin;
    bool result = true;
    if (!patch_single_stream(&listener.base, out, oldData, diff, 0, 0, options.threadNum)) {
        if (!out_newData.isStopped)
            _check_failed("check patch_single_stream(&listener,&out_newData,oldData,diff,0,0,threadNum) error!\n");
        result = false;
    } else if (!out_newData.isWriteFinish()) {
        // Every byte written has matched, but the output ended before all of newData was produced.
        _check_failed("check out_newData.isWriteFinish() error!\n");
        result = false;
    } else if (recordStatus == zmend_kChecksumRecordOk) {
        unsigned char checksum[zmend_kChecksumRecordMaxChecksumSize];
        // The output has already been found equal to newData, so a difference here means that the
        // record does not describe this new data. Only checksumByteSize bytes count, as the array
        // has room for the largest checksum.
        if (!zmend_TChecksumOutputStream_end(&checksummedOut, checksum) ||
            (memcmp(checksum, record.newChecksum, record.checksumByteSize) != 0)) {
            _check_failed("check new data checksum==record.newChecksum error!\n");
            result = false;
        }
    }
    // The branches above set result instead of returning so that this close is reached. The
    // condition mirrors the one for opening, since checksummedOut is otherwise uninitialized.
    if (recordStatus == zmend_kChecksumRecordOk) zmend_TChecksumOutputStream_close(&checksummedOut);
    return result;
}

bool check_single_compressed_diff(const unsigned char* newData, const unsigned char* newData_end,
                                  const unsigned char* oldData, const unsigned char* oldData_end,
                                  const unsigned char* diff, const unsigned char* diff_end,
                                  zmend_TDecompress* decompressPlugin, size_t threadNum) {
    zmend_TStreamInput newStream, diffStream;
    mem_as_hStreamInput(&newStream, newData, newData_end);
    mem_as_hStreamInput(&diffStream, diff, diff_end);
    return check_single_compressed_diff(&newStream, oldData, oldData_end, &diffStream, decompressPlugin, threadNum);
}

bool check_single_compressed_diff(const zmend_TStreamInput* newData, const unsigned char* oldData,
                                  const unsigned char* oldData_end, const zmend_TStreamInput* diff,
                                  zmend_TDecompress* decompressPlugin, size_t threadNum) {
    zmend_TStreamInput oldStream;
    mem_as_hStreamInput(&oldStream, oldData, oldData_end);
    return check_single_compressed_diff(newData, &oldStream, diff, decompressPlugin, threadNum);
}

// A failed read also gives false, so false does not prove that the data differ. Two empty streams
// are equal without a read.
bool zelta_streamDataIsEqual(const zmend_TStreamInput* a, const zmend_TStreamInput* b) {
    if (a->streamSize != b->streamSize) return false;
    TAutoMem buf(kCompareBufSize * 2);
    unsigned char* bufA = buf.data();
    unsigned char* bufB = bufA + kCompareBufSize;
    for (zmend_StreamPos_t pos = 0; pos < a->streamSize;) {
        zmend_StreamPos_t len = a->streamSize - pos;
        // The limit keeps each read within its half of the buffer and makes the cast to size_t
        // below lossless.
        if (len > kCompareBufSize) len = kCompareBufSize;
        if (!a->read(a, pos, bufA, bufA + len)) return false;
        if (!b->read(b, pos, bufB, bufB + len)) return false;
        if (0 != memcmp(bufA, bufB, (size_t)len)) return false;
        pos += len;
    }
    return true;
}
