// patch_files.h: the three files of a file patch driver.
#ifndef ZELTAMEND_PATCH_FILES_H
#define ZELTAMEND_PATCH_FILES_H

#include "drivers/driver_error.h"
#include "drivers/output_file.h"
#include "patch/patch.h"
#include "core/file_for_patch.h"

// Whatever is still open when this goes out of scope, on a failure or an
// exception from inside the patcher, is closed quietly and the new file
// written so far removed; the success path closes each one with closeAll,
// which checks it and only then puts the new file at its path. The paths are
// kept as given, for the errors.
struct TPatchFiles {
    zmend_TFileStreamInput oldFile{};
    zmend_TFileStreamInput diffFile{};
    zmend_TFileStreamOutput newFile{};
    TOutputFile output;  // where newFile writes
    bool isOldOpen = false;
    bool isDiffOpen = false;
    bool isNewOpen = false;
    const char* oldPath = "";
    const char* diffPath = "";
    TPatchFiles() = default;
    TPatchFiles(const TPatchFiles&) = delete;
    TPatchFiles& operator=(const TPatchFiles&) = delete;
    ~TPatchFiles() {
        if (isNewOpen) zmend_TFileStreamOutput_close(&newFile);
        if (isDiffOpen) zmend_TFileStreamInput_close(&diffFile);
        if (isOldOpen) zmend_TFileStreamInput_close(&oldFile);
    }

    // Opens oldFile, then diffFile; throws "open old file failed." or
    // "open diff file failed." (also for a directory) with the system's error.
    void openInputs(const char* oldPath, const char* diffPath);
    // Throws "Output file is also an input file." (kOutputIsInput) when
    // outNewPath names the old file or the diff.
    void refuseOutputOverInputs(const char* outNewPath) const;
    // Creates the new file (beside outNewPath, see output_file.h) for
    // sequential writes of at most maxSize bytes; throws "open new file for
    // write failed.".
    void openNew(const char* outNewPath, zmend_StreamPos_t maxSize);
    // Writes out what newFile still holds, as part of the patch: throws
    // message with the system's error (throwPatchFailure).
    void finishNew(const char* message);
    // Closes newFile, diffFile and oldFile in that order, each close checked,
    // then puts the new file at its path: throws "close new file failed.",
    // "close diff file failed." or "close old file failed.".
    void closeAll();
    // Throws message with what made the patcher fail: the system error of
    // one of the files (the new file first), an input that ended early, the
    // decoder out of memory, or else otherCode (a damaged diff).
    [[noreturn]] void throwPatchFailure(const char* message, const zmend_TDecompress* decoder,
                                        ErrorCode otherCode = ErrorCode::kCorruptDiff) const;
    // Throws message with the system error of one of the files (the new
    // file first) or an input that ended early; returns when none failed.
    void throwIfFileFailed(const char* message) const;
};

#endif
