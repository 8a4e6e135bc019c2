// The file set of the file diff drivers.
#include "binding/diff_file_set.h"

#include <stdexcept>

TDiffFileSet::~TDiffFileSet() {
    // Quiet: this runs while an error is already on its way out, or after
    // closeAll, when nothing is left open.
    if (isCheckOpen) zmend_TFileStreamInput_close(&diffCheck);
    if (isOutOpen) zmend_TFileStreamOutput_close(&outDiff);
    if (isNewOpen) zmend_TFileStreamInput_close(&newFile);
    if (isOldOpen) zmend_TFileStreamInput_close(&oldFile);
}

void TDiffFileSet::openOldAndNew(const char* oldPath, const char* newPath) {
    if (!zmend_TFileStreamInput_open(&oldFile, oldPath)) throw std::runtime_error("open old file failed.");
    isOldOpen = true;
    if (!zmend_TFileStreamInput_open(&newFile, newPath)) throw std::runtime_error("open new file failed.");
    isNewOpen = true;
}

void TDiffFileSet::openOutDiff(const char* outDiffPath) {
    if (!zmend_TFileStreamOutput_open(&outDiff, outDiffPath, zmend_kMaxStreamPos))
        throw std::runtime_error("open diff file for write failed.");
    isOutOpen = true;
    outDiff.isRandomOut = 1;  // the writers fill header fields after the body
}

void TDiffFileSet::closeOutDiff() {
    // The flag goes first: a failed close leaves nothing to close again.
    isOutOpen = false;
    if (!zmend_TFileStreamOutput_close(&outDiff)) throw std::runtime_error("close diff file failed.");
}

void TDiffFileSet::openDiffCheck(const char* diffPath) {
    if (!zmend_TFileStreamInput_open(&diffCheck, diffPath)) throw std::runtime_error("open diff file for read failed.");
    isCheckOpen = true;
}

void TDiffFileSet::closeAll() {
    if (isCheckOpen) {
        isCheckOpen = false;
        if (!zmend_TFileStreamInput_close(&diffCheck)) throw std::runtime_error("close diff file failed.");
    }
    if (isNewOpen) {
        isNewOpen = false;
        if (!zmend_TFileStreamInput_close(&newFile)) throw std::runtime_error("close new file failed.");
    }
    if (isOldOpen) {
        isOldOpen = false;
        if (!zmend_TFileStreamInput_close(&oldFile)) throw std::runtime_error("close old file failed.");
    }
}
