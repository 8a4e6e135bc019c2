// diffSingleStream() / patchSingleStream(): single compressed diffs between files.
#include <stdexcept>

#include "binding/diff_compress_plugin.h"
#include "binding/diff_file_set.h"
#include "binding/drivers.h"
#include "binding/file_checks.h"
#include "binding/patch_files.h"
#include "binding/patch_listener.h"
#include "diff/diff.h"
#include "patch/patch.h"
#include "streams/file_for_patch.h"

namespace {

// Block size of the digest matcher: exact copies of at least this many bytes are found.
const size_t kMatchBlockSize = 64;

}  // namespace

void zelta_single_stream(const char* oldPath, const char* newPath, const char* outDiffPath,
                         uint64_t compressionThreads) {
    if (!oldPath || !newPath || !outDiffPath) throw std::runtime_error("Invalid file path.");
    TLzma2CompressPlugin compressPlugin = diff_compress_plugin(compressionThreads);

    TDiffFileSet files;
    files.openOldAndNew(oldPath, newPath);
    files.openOutDiff(outDiffPath);
    create_single_compressed_diff_stream(&files.newFile.base, &files.oldFile.base, &files.outDiff.base,
                                         &compressPlugin.base, kDefaultPatchStepMemSize, kMatchBlockSize);
    finish_single_diff_file(files, outDiffPath);
}

void zmend_single_stream(const char* oldPath, const char* diffPath, const char* outNewPath) {
    if (!oldPath || !diffPath || !outNewPath) throw std::runtime_error("Invalid file path.");
    TPatchFiles files;
    if (!open_input_file(&files.oldFile, oldPath)) throw std::runtime_error("open old file failed.");
    files.isOldOpen = true;
    if (!open_input_file(&files.diffFile, diffPath)) throw std::runtime_error("open diff file failed.");
    files.isDiffOpen = true;
    refuse_output_over_inputs(outNewPath, {&files.oldFile, &files.diffFile});
    // Sequential: the patcher writes the new data once, front to back, and
    // limits it to the size in the header.
    if (!zmend_TFileStreamOutput_open(&files.newFile, outNewPath, zmend_kMaxStreamPos))
        throw std::runtime_error("open new file for write failed.");
    files.isNewOpen = true;
    {
        TPatchWork work;
        if (!_patch_single_stream_mt(&work.listener, &files.newFile.base, &files.oldFile.base, &files.diffFile.base,
                                     0, nullptr, 1))
            throw std::runtime_error("patch_single_stream() failed!");
    }
    // A failed close leaves the files after it to the quiet closes above.
    files.isNewOpen = false;
    if (!zmend_TFileStreamOutput_close(&files.newFile)) throw std::runtime_error("close new file failed.");
    files.isDiffOpen = false;
    if (!zmend_TFileStreamInput_close(&files.diffFile)) throw std::runtime_error("close diff file failed.");
    files.isOldOpen = false;
    if (!zmend_TFileStreamInput_close(&files.oldFile)) throw std::runtime_error("close old file failed.");
}
