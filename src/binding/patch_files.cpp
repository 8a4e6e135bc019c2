// The files of the file patch drivers.
#include "binding/patch_files.h"

#include <stdexcept>

#include "binding/file_checks.h"

void TPatchFiles::openInputs(const char* oldPath, const char* diffPath) {
    if (!open_input_file(&oldFile, oldPath)) throw std::runtime_error("open old file failed.");
    isOldOpen = true;
    if (!open_input_file(&diffFile, diffPath)) throw std::runtime_error("open diff file failed.");
    isDiffOpen = true;
}

void TPatchFiles::openNew(const char* outNewPath, zmend_StreamPos_t maxSize) {
    if (!zmend_TFileStreamOutput_open(&newFile, outNewPath, maxSize))
        throw std::runtime_error("open new file for write failed.");
    isNewOpen = true;
}

void TPatchFiles::closeAll() {
    // Each flag goes before its close: a failed close leaves the files after
    // it to the quiet closes of the destructor.
    isNewOpen = false;
    if (!zmend_TFileStreamOutput_close(&newFile)) throw std::runtime_error("close new file failed.");
    isDiffOpen = false;
    if (!zmend_TFileStreamInput_close(&diffFile)) throw std::runtime_error("close diff file failed.");
    isOldOpen = false;
    if (!zmend_TFileStreamInput_close(&oldFile)) throw std::runtime_error("close old file failed.");
}
