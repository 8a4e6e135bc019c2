// diffStream() / patchStream(): compressed diffs between files.
#include <stdexcept>

#include "binding/drivers.h"
#include "patch/patch.h"
#include "streams/decompress_plugin_demo.h"
#include "streams/file_for_patch.h"

namespace {

// The three files of a patch; whatever is still open when this goes out of
// scope (a failure on the way) is closed quietly.
struct TStreamPatchFiles {
    zmend_TFileStreamInput oldFile{};
    zmend_TFileStreamInput diffFile{};
    zmend_TFileStreamOutput newFile{};
    bool isOldOpen = false;
    bool isDiffOpen = false;
    bool isNewOpen = false;
    ~TStreamPatchFiles() {
        if (isNewOpen) zmend_TFileStreamOutput_close(&newFile);
        if (isDiffOpen) zmend_TFileStreamInput_close(&diffFile);
        if (isOldOpen) zmend_TFileStreamInput_close(&oldFile);
    }
};

}  // namespace

void zmend_stream(const char* oldPath, const char* diffPath, const char* outNewPath) {
    if (!oldPath || !diffPath || !outNewPath) throw std::runtime_error("Invalid file path.");
    TStreamPatchFiles files;
    if (!zmend_TFileStreamInput_open(&files.oldFile, oldPath)) throw std::runtime_error("open old file failed.");
    files.isOldOpen = true;
    if (!zmend_TFileStreamInput_open(&files.diffFile, diffPath)) throw std::runtime_error("open diff file failed.");
    files.isDiffOpen = true;
    zmend_compressedDiffInfo info;
    if (!getCompressedDiffInfo(&info, &files.diffFile.base))
        throw std::runtime_error("getCompressedDiffInfo() failed, invalid diff data!");
    if (info.oldDataSize != files.oldFile.base.streamSize) throw std::runtime_error("Old data size mismatch!");
    // Asked of every diff, even one that names no compressor, so that nothing
    // is created for a diff this module did not write.
    if (!lzma2DecompressPlugin.canOpen(info.compressType))
        throw std::runtime_error("Unsupported diff compress type.");
    // Only now the new file: each refusal above leaves none behind. Its
    // length limit makes a diff that produces more than it declares fail.
    if (!zmend_TFileStreamOutput_open(&files.newFile, outNewPath, info.newDataSize))
        throw std::runtime_error("open new file for write failed.");
    files.isNewOpen = true;
    if (!patch_decompress(&files.newFile.base, &files.oldFile.base, &files.diffFile.base, &lzma2DecompressPlugin))
        throw std::runtime_error("patch_decompress() failed!");
    files.isNewOpen = false;
    if (!zmend_TFileStreamOutput_close(&files.newFile)) throw std::runtime_error("close new file failed.");
    files.isDiffOpen = false;
    if (!zmend_TFileStreamInput_close(&files.diffFile)) throw std::runtime_error("close diff file failed.");
    files.isOldOpen = false;
    if (!zmend_TFileStreamInput_close(&files.oldFile)) throw std::runtime_error("close old file failed.");
}
