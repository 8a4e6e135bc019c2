// The file set of the file diff drivers.
#include "binding/diff_file_set.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "binding/file_checks.h"
#include "binding/single_diff_header.h"
#include "diff/checksum_record_writer.h"
#include "diff/diff.h"
#include "patch/checksum_record.h"
#include "patch/patch.h"
#include "streams/decompress_plugin_demo.h"

TDiffFileSet::~TDiffFileSet() {
    // Quiet: this runs while an error is already on its way out, or after
    // closeAll, when nothing is left open.
    if (isCheckOpen) zmend_TFileStreamInput_close(&diffCheck);
    if (isOutOpen) zmend_TFileStreamOutput_close(&outDiff);
    if (isNewOpen) zmend_TFileStreamInput_close(&newFile);
    if (isOldOpen) zmend_TFileStreamInput_close(&oldFile);
}

void TDiffFileSet::openOldAndNew(const char* oldPath, const char* newPath) {
    if (!open_input_file(&oldFile, oldPath)) throw std::runtime_error("open old file failed.");
    isOldOpen = true;
    if (!open_input_file(&newFile, newPath)) throw std::runtime_error("open new file failed.");
    isNewOpen = true;
}

void TDiffFileSet::openOutDiff(const char* outDiffPath) {
    refuse_output_over_inputs(outDiffPath, {&oldFile, &newFile});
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

namespace {

const size_t kRewriteBufSize = 65536;
const size_t kHeadBytes = 10;  // "ZELTASF20&"

// The diff file reopened for update; closed quietly when a rewrite fails.
struct TRewriteFile {
    zmend_TFileStreamOutput file{};
    bool isOpen = false;
    ~TRewriteFile() {
        if (isOpen) zmend_TFileStreamOutput_close(&file);
    }
};

}  // namespace

void rewrite_single_diff_header(const char* diffPath, const std::vector<unsigned char>& record) {
    zmend_TFileStreamInput in{};
    if (!zmend_TFileStreamInput_open(&in, diffPath)) throw std::runtime_error("open diff file for read failed.");
    const zmend_StreamPos_t diffSize = in.base.streamSize;
    unsigned char head[kHeadBytes];
    if ((diffSize < kHeadBytes) || !in.base.read(&in.base, 0, head, head + kHeadBytes)) {
        zmend_TFileStreamInput_close(&in);
        throw std::runtime_error("single diff header layout error.");
    }
    zmend_singleCompressedDiffInfo info;
    if (!getSingleCompressedDiffInfo(&info, &in.base, 0)) {
        zmend_TFileStreamInput_close(&in);
        throw std::runtime_error("getSingleCompressedDiffInfo() failed, invalid diff data!");
    }
    if (!zmend_TFileStreamInput_close(&in)) throw std::runtime_error("close diff file failed.");

    const TSingleDiffHeaderLayout layout = single_diff_header_layout(info, diffSize, head);
    if (!layout.isNeedRewrite && record.empty()) return;
    // The record goes where readers look for it: right after the body.
    zmend_StreamPos_t bodyEnd;
    if (!record.empty() && (!zmend_singleDiffBodyEnd(&info, &bodyEnd) || (bodyEnd != diffSize)))
        throw std::runtime_error("single diff header layout error.");
    const zmend_StreamPos_t newDiffSize = layout.isNeedRewrite ? layout.newDiffSize : diffSize;

    TRewriteFile out;
    if (!zmend_TFileStreamOutput_reopen(&out.file, diffPath, zmend_kMaxStreamPos))
        throw std::runtime_error("open diff file for rewrite failed.");
    out.isOpen = true;
    out.file.isRandomOut = 1;
    if (layout.isNeedRewrite) {
        // Forward block copy: writePos stays below readPos, and each block is
        // read before it is written, so no byte is overwritten before it is read.
        std::vector<unsigned char> buf(kRewriteBufSize);
        zmend_StreamPos_t readPos = layout.srcPos;
        zmend_StreamPos_t writePos = layout.dstPos;
        while (readPos < diffSize) {
            const size_t n = (size_t)std::min<zmend_StreamPos_t>(kRewriteBufSize, diffSize - readPos);
            if (!out.file.base.read_writed(&out.file.base, readPos, buf.data(), buf.data() + n))
                throw std::runtime_error("read diff file for rewrite failed.");
            if (!out.file.base.write(&out.file.base, writePos, buf.data(), buf.data() + n))
                throw std::runtime_error("rewrite diff file failed.");
            readPos += n;
            writePos += n;
        }
    }
    if (!record.empty() &&
        !out.file.base.write(&out.file.base, newDiffSize, record.data(), record.data() + record.size()))
        throw std::runtime_error("rewrite diff file failed.");
    if (!zmend_TFileStreamOutput_flush(&out.file)) throw std::runtime_error("flush diff file failed.");
    if (!zmend_TFileStreamOutput_truncate(&out.file, newDiffSize + record.size()))
        throw std::runtime_error("truncate diff file failed.");
    out.isOpen = false;
    if (!zmend_TFileStreamOutput_close(&out.file)) throw std::runtime_error("close diff file failed.");
}

void finish_single_diff_file(TDiffFileSet& files, const char* outDiffPath, zmend_TChecksum* checksumPlugin) {
    files.closeOutDiff();
    std::vector<unsigned char> record;
    if (checksumPlugin) record = create_checksum_record(checksumPlugin, &files.oldFile.base, &files.newFile.base);
    rewrite_single_diff_header(outDiffPath, record);
    files.openDiffCheck(outDiffPath);
    if (!check_single_compressed_diff(&files.newFile.base, &files.oldFile.base, &files.diffCheck.base,
                                      &lzma2DecompressPlugin, 1))
        throw std::runtime_error("check_single_compressed_diff() failed, diff code error!");
    files.closeAll();
}
