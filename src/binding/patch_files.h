// patch_files.h: the three files of a file patch driver.
#ifndef ZELTAMEND_PATCH_FILES_H
#define ZELTAMEND_PATCH_FILES_H

#include "streams/file_for_patch.h"

// Whatever is still open when this goes out of scope, on a failure or an
// exception from inside the patcher, is closed quietly; the success path
// closes each one itself and checks it.
struct TPatchFiles {
    zmend_TFileStreamInput oldFile{};
    zmend_TFileStreamInput diffFile{};
    zmend_TFileStreamOutput newFile{};
    bool isOldOpen = false;
    bool isDiffOpen = false;
    bool isNewOpen = false;
    TPatchFiles() = default;
    TPatchFiles(const TPatchFiles&) = delete;
    TPatchFiles& operator=(const TPatchFiles&) = delete;
    ~TPatchFiles() {
        if (isNewOpen) zmend_TFileStreamOutput_close(&newFile);
        if (isDiffOpen) zmend_TFileStreamInput_close(&diffFile);
        if (isOldOpen) zmend_TFileStreamInput_close(&oldFile);
    }
};

#endif
