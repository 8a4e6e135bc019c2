// The files of the file patch drivers.
#include "drivers/patch_files.h"

#include "drivers/file_checks.h"

void TPatchFiles::openInputs(const char* oldPath_, const char* diffPath_) {
    oldPath = oldPath_;
    diffPath = diffPath_;
    open_input_file(&oldFile, oldPath, "open old file failed.");
    isOldOpen = true;
    open_input_file(&diffFile, diffPath, "open diff file failed.");
    isDiffOpen = true;
}

void TPatchFiles::refuseOutputOverInputs(const char* outNewPath) const {
    refuse_output_over_inputs(outNewPath, {&oldFile, &diffFile});
}

void TPatchFiles::openNew(const char* outNewPath, zmend_StreamPos_t maxSize) {
    output.open(outNewPath, &newFile, maxSize, "open new file for write failed.");
    isNewOpen = true;
}

void TPatchFiles::finishNew(const char* message) {
    if (!zmend_TFileStreamOutput_flush(&newFile)) throwPatchFailure(message, nullptr);
}

void TPatchFiles::closeAll() {
    // Each flag goes before its close: a failed close leaves the files after
    // it to the quiet closes of the destructor.
    isNewOpen = false;
    if (!zmend_TFileStreamOutput_close(&newFile)) throw_file_failure("close new file failed.", newFile, output.path);
    isDiffOpen = false;
    if (!zmend_TFileStreamInput_close(&diffFile)) throw_file_failure("close diff file failed.", diffFile, diffPath);
    isOldOpen = false;
    if (!zmend_TFileStreamInput_close(&oldFile)) throw_file_failure("close old file failed.", oldFile, oldPath);
    output.commit("close new file failed.");
}

void TPatchFiles::throwIfFileFailed(const char* message) const {
    throw_if_file_failed(message, newFile, output.path);
    throw_if_file_failed(message, oldFile, oldPath);
    throw_if_file_failed(message, diffFile, diffPath);
}

void TPatchFiles::throwPatchFailure(const char* message, const zmend_TDecompress* decoder,
                                    ErrorCode otherCode) const {
    throwIfFileFailed(message);
    if (decoder && decoder->errorCode == zmend_kDecompressMemError) throw DriverError(ErrorCode::kOutOfMemory, message);
    throw DriverError(otherCode, message);
}
