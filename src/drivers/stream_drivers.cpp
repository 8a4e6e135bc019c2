// diffStream() / patchStream(): compressed diffs between files.
#include "drivers/diff_compress_plugin.h"
#include "drivers/diff_file_set.h"
#include "drivers/driver_error.h"
#include "drivers/drivers.h"
#include "drivers/patch_files.h"
#include "drivers/patch_listener.h"
#include "drivers/progress_hook.h"
#include "drivers/record_check.h"
#include "diff/diff.h"
#include "diff/progress_input.h"
#include "patch/patch.h"
#include "decode/decoders.h"
#include "core/file_for_patch.h"

namespace {

// Block size of the digest matcher: exact copies of at least this many bytes are found.
const size_t kMatchBlockSize = 64;

}  // namespace

const char* const kChecksumRefusedByDiffStream =
    "checksum is not supported by diffStream(): its format rejects trailing bytes.";

void zelta_stream(const char* oldPath, const char* newPath, const char* outDiffPath, const TDiffOptions& options) {
    require_paths(oldPath, newPath, outDiffPath);
    if (options.checksum) throw DriverError(ErrorCode::kInvalidArgValue, kChecksumRefusedByDiffStream);
    TCompressor compressPlugin = diff_compress_plugin(options.compressionThreads, options.progress);
    TDiffFileSet files;
    files.openOldAndNew(oldPath, newPath);
    files.openOutDiff(outDiffPath);
    files.write([&] {
        zelta_private::TReportingInput newFile(&files.newFile.base, options.progress, zmend_kStageMatching);
        create_compressed_diff_stream(newFile.stream(), &files.oldFile.base, &files.outDiff.base, compressPlugin.get(),
                                      kMatchBlockSize);
    });
    files.closeOutDiff();
    files.openDiffCheck();
    TCheckOptions checkOptions;
    checkOptions.progress = options.progress;
    zmend_TDecompressor decoder;
    if (!zmend_decompressorFor(&decoder, compressPlugin->typeName(), nullptr))
        files.throwFailure("check_compressed_diff() failed, diff code error!", ErrorCode::kVerifyFailed);
    if (!check_compressed_diff(&files.newFile.base, &files.oldFile.base, &files.diffCheck.base, &decoder.base,
                               checkOptions))
        files.throwFailure("check_compressed_diff() failed, diff code error!", ErrorCode::kVerifyFailed);
    files.closeAll();
}

void zmend_stream(const char* oldPath, const char* diffPath, const char* outNewPath, const TPatchOptions& options) {
    require_paths(oldPath, diffPath, outNewPath);
    TPatchFiles files;
    files.openInputs(oldPath, diffPath);
    files.refuseOutputOverInputs(outNewPath);
    zmend_compressedDiffInfo info;
    if (!getCompressedDiffInfo(&info, &files.diffFile.base))
        files.throwPatchFailure("getCompressedDiffInfo() failed, invalid diff data!", nullptr,
                                ErrorCode::kInvalidDiff);
    if (info.oldDataSize != files.oldFile.base.streamSize)
        throw DriverError(ErrorCode::kOldSizeMismatch, kOldSizeMismatchMessage);
    // Asked of every diff, even one that names no compressor, so that nothing
    // is created for a diff this module did not write.
    // A compressed diff's sections are decoded without the old data.
    zmend_TDecompressor decoder;
    if (!zmend_decompressorFor(&decoder, info.compressType, nullptr))
        throw DriverError(ErrorCode::kUnknownCompressor, "Unsupported diff compress type.");
    check_memory_limit(compressed_diff_memory_need(info), options.maxMemory);
    // The format reads a diff to its very end: it has no room for a record.
    if (options.requireChecksum) throw DriverError(ErrorCode::kNoChecksum, kChecksumRequired);
    // Only now the new file: each refusal above leaves none behind. Its
    // length limit makes a diff that produces more than it declares fail.
    files.openNew(outNewPath, info.newDataSize);
    // The decoder is this patch's own, whose errorCode is then its own.
    TReportedOutput out(&files.newFile.base, options.progress, info.newDataSize);
    if (!patch_decompress(out.stream(), &files.oldFile.base, &files.diffFile.base, &decoder.base))
        files.throwPatchFailure("patch_decompress() failed!", &decoder.base);
    files.finishNew("patch_decompress() failed!");
    files.closeAll();
}
