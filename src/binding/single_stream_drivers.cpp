// diffSingleStream() / patchSingleStream(): single compressed diffs between files.
#include <stdexcept>

#include "binding/diff_compress_plugin.h"
#include "binding/diff_file_set.h"
#include "binding/drivers.h"
#include "binding/file_checks.h"
#include "binding/patch_files.h"
#include "binding/patch_listener.h"
#include "binding/record_check.h"
#include "diff/diff.h"
#include "patch/patch.h"
#include "streams/file_for_patch.h"

namespace {

// Block size of the digest matcher: exact copies of at least this many bytes are found.
const size_t kMatchBlockSize = 64;

}  // namespace

void zelta_single_stream(const char* oldPath, const char* newPath, const char* outDiffPath,
                         const TDiffOptions& options) {
    if (!oldPath || !newPath || !outDiffPath) throw std::runtime_error("Invalid file path.");
    TLzma2CompressPlugin compressPlugin = diff_compress_plugin(options.compressionThreads);

    TDiffFileSet files;
    files.openOldAndNew(oldPath, newPath);
    files.openOutDiff(outDiffPath);
    create_single_compressed_diff_stream(&files.newFile.base, &files.oldFile.base, &files.outDiff.base,
                                         &compressPlugin.base, kDefaultPatchStepMemSize, kMatchBlockSize);
    finish_single_diff_file(files, outDiffPath, diff_checksum_plugin(options));
}

void zmend_single_stream(const char* oldPath, const char* diffPath, const char* outNewPath) {
    if (!oldPath || !diffPath || !outNewPath) throw std::runtime_error("Invalid file path.");
    TPatchFiles files;
    files.openInputs(oldPath, diffPath);
    refuse_output_over_inputs(outNewPath, {&files.oldFile, &files.diffFile});
    // A record is checked against the old file before the new file is
    // created: one more read of the old file, front to back. A diff whose
    // header or old size is wrong is left to the patcher to refuse.
    TRecordCheck record("patch_single_stream() failed!");
    zmend_singleCompressedDiffInfo info;
    if (getSingleCompressedDiffInfo(&info, &files.diffFile.base, 0) &&
        (info.oldDataSize == files.oldFile.base.streamSize))
        record.checkOldData(&files.oldFile.base, &files.diffFile.base, info);
    // Sequential: the patcher writes the new data once, front to back, and
    // limits it to the size in the header.
    files.openNew(outNewPath, zmend_kMaxStreamPos);
    {
        TPatchWork work;
        if (!_patch_single_stream_mt(&work.listener, record.newDataOutput(&files.newFile.base), &files.oldFile.base,
                                     &files.diffFile.base, 0, nullptr, 1))
            throw std::runtime_error("patch_single_stream() failed!");
    }
    record.checkNewData();
    files.closeAll();
}
