// patch(): applies a single compressed diff held in memory.
#include <new>

#include "binding/driver_error.h"
#include "binding/drivers.h"
#include "binding/patch_listener.h"
#include "binding/record_check.h"
#include "patch/patch.h"
#include "streams/vector_stream.h"

void zmend(const unsigned char* oldData, uint64_t oldSize, const unsigned char* diffData, uint64_t diffSize,
           std::vector<unsigned char>& out_newData, uint64_t maxNewDataSize) {
    zmend_TStreamInput diffStream;
    mem_as_hStreamInput(&diffStream, diffData, diffData + diffSize);
    zmend_singleCompressedDiffInfo info;
    if (!getSingleCompressedDiffInfo(&info, &diffStream, 0))
        throw DriverError(ErrorCode::kInvalidDiff, "getSingleCompressedDiffInfo_mem() failed, invalid diff data!");
    if (oldSize != info.oldDataSize) throw DriverError(ErrorCode::kOldSizeMismatch, "Old data size mismatch!");
    const char* const kFailed = "patch_single_stream_mem() failed!";
    check_single_diff_header(info, oldSize, kFailed);
    if (info.newDataSize > maxNewDataSize)
        throw DriverError(ErrorCode::kResultTooLarge, "New data size exceeds the largest Buffer!");
    if (info.newDataSize > (uint64_t)out_newData.max_size()) throw std::bad_alloc();
    // Reserved, not filled: the pages are taken as the patch writes them, so a
    // header that declares far more new data than its body makes costs nothing.
    out_newData.clear();
    out_newData.reserve((size_t)info.newDataSize);
    zmend_TStreamInput oldStream;
    mem_as_hStreamInput(&oldStream, oldData, oldData + oldSize);
    // Wrong old data is found before any new data is made.
    TRecordCheck record(kFailed);
    record.checkOldData(&oldStream, &diffStream, info);
    zelta_private::TVectorAsStreamOutput newStream(out_newData);
    newStream.streamSize = info.newDataSize;
    TPatchWork work;
    if (!_patch_single_stream_mt(&work.listener, record.newDataOutput(&newStream), &oldStream, &diffStream, 0,
                                 nullptr, 1))
        throw DriverError(work.decoder.errorCode == zmend_kDecompressMemError ? ErrorCode::kOutOfMemory
                                                                               : ErrorCode::kCorruptDiff,
                          kFailed);
    if (out_newData.size() != info.newDataSize) throw DriverError(ErrorCode::kCorruptDiff, kFailed);
    record.checkNewData();
}
