// diffSingleStream() / patchSingleStream(): single compressed diffs between files.
#include "drivers/diff_compress_plugin.h"
#include "drivers/diff_file_set.h"
#include "drivers/driver_error.h"
#include "drivers/drivers.h"
#include "drivers/patch_files.h"
#include "drivers/patch_listener.h"
#include "drivers/progress_hook.h"
#include "drivers/record_check.h"
#include "drivers/transform_patch.h"
#include "diff/diff.h"
#include "patch/patch.h"
#include "core/file_for_patch.h"

namespace {

// Block size of the digest matcher: exact copies of at least this many bytes are found.
const size_t kMatchBlockSize = 64;

}  // namespace

void zelta_single_stream(const char* oldPath, const char* newPath, const char* outDiffPath,
                         const TDiffOptions& options) {
    require_paths(oldPath, newPath, outDiffPath);
    TCompressor compressPlugin = diff_compress_plugin(options.compressionThreads, options.progress);

    write_single_diff_file(oldPath, newPath, outDiffPath, options,
                           [&](TDiffFileSet& files, const zmend_TStreamInput* newData) {
        create_single_compressed_diff_stream(newData, &files.oldFile.base, &files.outDiff.base, compressPlugin.get(),
                                             kDefaultPatchStepMemSize, kMatchBlockSize);
    });
}

void zmend_single_stream(const char* oldPath, const char* diffPath, const char* outNewPath,
                         const TPatchOptions& options) {
    require_paths(oldPath, diffPath, outNewPath);
    const char* const kFailed = "patch_single_stream() failed!";
    TPatchFiles files;
    files.openInputs(oldPath, diffPath);
    files.refuseOutputOverInputs(outNewPath);
    // The header is judged before the new file is created, so that each of
    // its refusals has a code of its own and leaves no file behind. A record
    // is checked against the old file then too: one more read of the old
    // file, front to back.
    zmend_singleCompressedDiffInfo info;
    if (!getSingleCompressedDiffInfo(&info, &files.diffFile.base, 0))
        files.throwPatchFailure(kFailed, nullptr, ErrorCode::kInvalidDiff);
    check_single_diff_header(info, files.oldFile.base.streamSize, kFailed);
    check_memory_limit(single_diff_memory_need(info, 0), options.maxMemory);
    TRecordCheck record(kFailed);
    try {
        record.checkOldData(&files.oldFile.base, &files.diffFile.base, info, options.requireChecksum);
    } catch (const DriverError& e) {
        // A record that could not be read may be a file that failed.
        if (e.code == ErrorCode::kCorruptDiff) files.throwIfFileFailed(e.what());
        throw;
    }
    // Sequential: the patcher writes the new data once, front to back, and
    // limits it to the size in the header.
    files.openNew(outNewPath, zmend_kMaxStreamPos);
    {
        TTransformPatch transform(info, &files.oldFile.base, kFailed);
        TPatchWork work(transform.oldData());
        TReportedOutput out(transform.output(record.newDataOutput(&files.newFile.base)), options.progress,
                            info.newDataSize);
        if (!_patch_single_stream_mt(&work.listener, out.stream(), transform.oldData(), &files.diffFile.base, 0,
                                     nullptr, 1))
            files.throwPatchFailure(kFailed, &work.decompressor.base);
        transform.finish();
    }
    files.finishNew(kFailed);
    record.checkNewData();
    files.closeAll();
}
