// patch(): applies a single compressed diff held in memory.
#include <string.h>

#include <functional>
#include <new>

#include "drivers/driver_error.h"
#include "drivers/drivers.h"
#include "drivers/patch_listener.h"
#include "drivers/progress_hook.h"
#include "drivers/record_check.h"
#include "drivers/sink_output.h"
#include "drivers/transform_patch.h"
#include "patch/patch.h"
#include "diff/vector_stream.h"

namespace {

const char* const kFailed = "patch_single_stream_mem() failed!";

// The header, and with it what the caller allows, judged before anything is
// allocated from it: the record's sizes must be the header's, and the new
// data counts towards maxMemory.
zmend_singleCompressedDiffInfo acceptHeader(const zmend_TStreamInput* diff, uint64_t oldSize,
                                            const TPatchOptions& options) {
    zmend_singleCompressedDiffInfo info;
    if (!getSingleCompressedDiffInfo(&info, diff, 0))
        throw DriverError(ErrorCode::kInvalidDiff, "getSingleCompressedDiffInfo_mem() failed, invalid diff data!");
    if (oldSize != info.fileOldSize) throw DriverError(ErrorCode::kOldSizeMismatch, kOldSizeMismatchMessage);
    check_single_diff_header(info, oldSize, kFailed);
    if (info.fileNewSize > options.maxNewDataSize)
        throw DriverError(ErrorCode::kResultTooLarge, "New data size exceeds the largest Buffer!");
    TRecordCheck::checkRecord(diff, info, options.requireChecksum, kFailed);
    check_memory_limit(single_diff_memory_need(info, info.fileNewSize), options.maxMemory);
    return info;
}

// The patch into out; written tells how much out took, which must be the
// whole new data. progress (may be null) is told as it is written.
void patchInto(const zmend_TStreamInput* oldStream, const zmend_TStreamInput* diff,
               const zmend_singleCompressedDiffInfo& info, const zmend_TStreamOutput* out,
               const std::function<uint64_t()>& written, TProgressHook* progress) {
    // Wrong old data is found before any new data is made.
    TRecordCheck record(kFailed);
    record.checkOldData(oldStream, diff, info);
    TTransformPatch transform(info, oldStream, kFailed);
    TPatchWork work(transform.oldData());
    TReportedOutput reported(transform.output(record.newDataOutput(out)), progress, info.newDataSize);
    if (!_patch_single_stream_mt(&work.listener, reported.stream(), transform.oldData(), diff, 0, nullptr, 1))
        throw DriverError(work.decompressor.base.errorCode == zmend_kDecompressMemError ? ErrorCode::kOutOfMemory
                                                                                          : ErrorCode::kCorruptDiff,
                          kFailed);
    transform.finish();
    if (written() != info.fileNewSize) throw DriverError(ErrorCode::kCorruptDiff, kFailed);
    record.checkNewData();
}

// Memory the caller owns.
struct TMemorySink : TNewDataSink {
    TMemorySink(unsigned char* data, uint64_t size) : at(data), end(data + size) {}
    bool write(const unsigned char* data, size_t size) override {
        if (size > (size_t)(end - at)) return false;
        memcpy(at, data, size);
        at += size;
        return true;
    }
    unsigned char* at;
    unsigned char* end;
};

}  // namespace

uint64_t zmend_new_data_size(uint64_t oldSize, const unsigned char* diffData, uint64_t diffSize,
                             const TPatchOptions& options) {
    zmend_TStreamInput diffStream;
    mem_as_hStreamInput(&diffStream, diffData, diffData + diffSize);
    return acceptHeader(&diffStream, oldSize, options).fileNewSize;
}

void zmend_into(const unsigned char* oldData, uint64_t oldSize, const unsigned char* diffData, uint64_t diffSize,
                unsigned char* newData, uint64_t newSize, TProgressHook* progress) {
    zmend_TStreamInput diffStream, oldStream;
    mem_as_hStreamInput(&diffStream, diffData, diffData + diffSize);
    mem_as_hStreamInput(&oldStream, oldData, oldData + oldSize);
    TPatchOptions options;  // the others were judged with the size
    options.maxNewDataSize = newSize;
    const zmend_singleCompressedDiffInfo info = acceptHeader(&diffStream, oldSize, options);
    if (info.fileNewSize != newSize) throw DriverError(ErrorCode::kInternal, kFailed);
    TMemorySink sink(newData, newSize);
    TSinkOutput out(sink, newSize);
    patchInto(&oldStream, &diffStream, info, &out, [&] { return out.written; }, progress);
}

void zmend(const unsigned char* oldData, uint64_t oldSize, const unsigned char* diffData, uint64_t diffSize,
           std::vector<unsigned char>& out_newData, const TPatchOptions& options) {
    zmend_TStreamInput diffStream, oldStream;
    mem_as_hStreamInput(&diffStream, diffData, diffData + diffSize);
    mem_as_hStreamInput(&oldStream, oldData, oldData + oldSize);
    const zmend_singleCompressedDiffInfo info = acceptHeader(&diffStream, oldSize, options);
    if (info.fileNewSize > (uint64_t)out_newData.max_size()) throw std::bad_alloc();
    // Reserved, not filled: the pages are taken as the patch writes them, so a
    // header that declares far more new data than its body makes costs nothing.
    out_newData.clear();
    out_newData.reserve((size_t)info.fileNewSize);
    zelta_private::TVectorAsStreamOutput newStream(out_newData);
    newStream.streamSize = info.fileNewSize;
    patchInto(&oldStream, &diffStream, info, &newStream, [&] { return (uint64_t)out_newData.size(); },
              options.progress);
}
