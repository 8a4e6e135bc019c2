// The file set of the file diff drivers.
#include "binding/diff_file_set.h"

#include <algorithm>
#include <new>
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

// Each flag is set only once its open has succeeded, so if the new file fails to open the
// destructor closes the old one alone.
void TDiffFileSet::openOldAndNew(const char* oldPath_, const char* newPath_) {
    oldPath = oldPath_;
    newPath = newPath_;
    open_input_file(&oldFile, oldPath, "open old file failed.");
    isOldOpen = true;
    open_input_file(&newFile, newPath, "open new file failed.");
    isNewOpen = true;
}

void TDiffFileSet::openOutDiff(const char* outDiffPath) {
    diffPath = outDiffPath;
    // Comes before the open, since an output at the path of an input would be written over data
    // still to be read. Both inputs must already be open.
    refuse_output_over_inputs(outDiffPath, {&oldFile, &newFile});
    if (!zmend_TFileStreamOutput_open(&outDiff, outDiffPath, zmend_kMaxStreamPos))
        throw_file_failure("open diff file for write failed.", outDiff, diffPath);
    isOutOpen = true;
    outDiff.isRandomOut = 1;  // the writers fill header fields after the body
}

void TDiffFileSet::closeOutDiff() {
    // The flag goes first: a failed close leaves nothing to close again.
    isOutOpen = false;
    // The result is checked because a late write failure may show only at the close.
    if (!zmend_TFileStreamOutput_close(&outDiff)) throw_file_failure("close diff file failed.", outDiff, diffPath);
}

void TDiffFileSet::openDiffCheck(const char* checkPath) {
    if (!zmend_TFileStreamInput_open(&diffCheck, checkPath))
        throw_file_failure("open diff file for read failed.", diffCheck, checkPath);
    isCheckOpen = true;
}

// Reports failures, unlike the destructor. Each flag is cleared before its close, so a throw
// leaves the destructor just the files not yet tried. The output is not closed here; closeOutDiff
// does that.
void TDiffFileSet::closeAll() {
    if (isCheckOpen) {
        isCheckOpen = false;
        if (!zmend_TFileStreamInput_close(&diffCheck)) throw_file_failure("close diff file failed.", diffCheck, diffPath);
    }
    if (isNewOpen) {
        isNewOpen = false;
        if (!zmend_TFileStreamInput_close(&newFile)) throw_file_failure("close new file failed.", newFile, newPath);
    }
    if (isOldOpen) {
        isOldOpen = false;
        if (!zmend_TFileStreamInput_close(&oldFile)) throw_file_failure("close old file failed.", oldFile, oldPath);
    }
}

// A file that recorded a failure is the likelier cause, so the files are asked first, in this
// order; otherCode is used only when none of them throws.
void TDiffFileSet::throwFailure(const char* message, ErrorCode otherCode) const {
    throw_if_file_failed(message, outDiff, diffPath);
    throw_if_file_failed(message, diffCheck, diffPath);
    throw_if_file_failed(message, oldFile, oldPath);
    throw_if_file_failed(message, newFile, newPath);
    throw DriverError(otherCode, message);
}

// Runs a writer and turns its general exceptions into a DriverError, naming a failed file if there
// is one. The narrower handlers stand first because std::bad_alloc and std::length_error are also
// std::exception and would lose their type in the last one. What does not derive from
// std::exception passes through.
void TDiffFileSet::write(const std::function<void()>& writer) const {
    try {
        writer();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::length_error&) {
        throw;
    } catch (const DriverError&) {
        throw;
    } catch (const std::exception& e) {
        throwFailure(e.what(), ErrorCode::kInternal);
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

// Reads and checks the finished diff, closes it, and only then reopens it for update, so a diff
// refused by these checks is left as it was. An empty record means none is to be added.
void rewrite_single_diff_header(const char* diffPath, const std::vector<unsigned char>& record) {
    zmend_TFileStreamInput in{};
    if (!zmend_TFileStreamInput_open(&in, diffPath)) throw_file_failure("open diff file for read failed.", in, diffPath);
    const zmend_StreamPos_t diffSize = in.base.streamSize;
    unsigned char head[kHeadBytes];
    // The size is tested first, so a file shorter than the head is never read.
    if ((diffSize < kHeadBytes) || !in.base.read(&in.base, 0, head, head + kHeadBytes)) {
        // The input has no destructor to close it, so each failure path closes it before throwing.
        // A read failure is reported ahead of the layout error.
        zmend_TFileStreamInput_close(&in);
        throw_if_file_failed("single diff header layout error.", in, diffPath);
        throw DriverError(ErrorCode::kVerifyFailed, "single diff header layout error.");
    }
    zmend_singleCompressedDiffInfo info;
    if (!getSingleCompressedDiffInfo(&info, &in.base, 0)) {
        zmend_TFileStreamInput_close(&in);
        const char* message = "getSingleCompressedDiffInfo() failed, invalid diff data!";
        throw_if_file_failed(message, in, diffPath);
        throw DriverError(ErrorCode::kVerifyFailed, message);
    }
    if (!zmend_TFileStreamInput_close(&in)) throw_file_failure("close diff file failed.", in, diffPath);

    const TSingleDiffHeaderLayout layout = single_diff_header_layout(info, diffSize, head);
    // Nothing to move and nothing to append: the file is not opened for writing at all.
    if (!layout.isNeedRewrite && record.empty()) return;
    // The record goes where readers look for it: right after the body.
    zmend_StreamPos_t bodyEnd;
    // A record may be appended only if the body ends exactly at the file's end; with other bytes
    // between them, readers would not find it. bodyEnd is read only after the call has succeeded.
    if (!record.empty() && (!zmend_singleDiffBodyEnd(&info, &bodyEnd) || (bodyEnd != diffSize)))
        throw DriverError(ErrorCode::kVerifyFailed, "single diff header layout error.");
    const zmend_StreamPos_t newDiffSize = layout.isNeedRewrite ? layout.newDiffSize : diffSize;

    TRewriteFile out;
    // The reopen must keep the contents, as the copy below reads its blocks back through this same
    // handle.
    if (!zmend_TFileStreamOutput_reopen(&out.file, diffPath, zmend_kMaxStreamPos))
        throw_file_failure("open diff file for rewrite failed.", out.file, diffPath);
    out.isOpen = true;
    out.file.isRandomOut = 1;
    if (layout.isNeedRewrite) {
        // Forward block copy: writePos stays below readPos, and each block is
        // read before it is written, so no byte is overwritten before it is read.
        std::vector<unsigned char> buf(kRewriteBufSize);
        zmend_StreamPos_t readPos = layout.srcPos;
        zmend_StreamPos_t writePos = layout.dstPos;
        while (readPos < diffSize) {
            // The last block takes what is left: 150000 bytes go as 65536, 65536 and 18928.
            const size_t n = (size_t)std::min<zmend_StreamPos_t>(kRewriteBufSize, diffSize - readPos);
            if (!out.file.base.read_writed(&out.file.base, readPos, buf.data(), buf.data() + n))
                throw_file_failure("read diff file for rewrite failed.", out.file, diffPath);
            if (!out.file.base.write(&out.file.base, writePos, buf.data(), buf.data() + n))
                throw_file_failure("rewrite diff file failed.", out.file, diffPath);
            readPos += n;
            writePos += n;
        }
    }
    // Written after the move and at newDiffSize, not diffSize, because the body's end may have
    // shifted.
    if (!record.empty() &&
        !out.file.base.write(&out.file.base, newDiffSize, record.data(), record.data() + record.size()))
        throw_file_failure("rewrite diff file failed.", out.file, diffPath);
    // Flushed before the cut, so that bytes still buffered cannot be written after the size is
    // set.
    if (!zmend_TFileStreamOutput_flush(&out.file)) throw_file_failure("flush diff file failed.", out.file, diffPath);
    // Moving the data forward leaves old bytes at the tail, which this cuts off. With newDiffSize
    // 998 and a record of 30 bytes the file ends at 1028.
    if (!zmend_TFileStreamOutput_truncate(&out.file, newDiffSize + record.size()))
        throw_file_failure("truncate diff file failed.", out.file, diffPath);
    // Cleared before the close, so a failure here does not make the destructor close the file
    // again.
    out.isOpen = false;
    if (!zmend_TFileStreamOutput_close(&out.file)) throw_file_failure("close diff file failed.", out.file, diffPath);
}

// Completes a diff whose body is written. The output is closed first because the rewrite opens it
// again by path, while the old and new files stay open for both the checksum and the final check.
void finish_single_diff_file(TDiffFileSet& files, const char* outDiffPath, zmend_TChecksum* checksumPlugin) {
    files.closeOutDiff();
    std::vector<unsigned char> record;
    // Without a plug-in the record stays empty, and the rewrite then changes the file only if its
    // header layout asks for it.
    if (checksumPlugin)
        files.write([&] { record = create_checksum_record(checksumPlugin, &files.oldFile.base, &files.newFile.base); });
    rewrite_single_diff_header(outDiffPath, record);
    // Opened only after the rewrite, so the check runs on the bytes the file ends up with, moved
    // header and record included.
    files.openDiffCheck(outDiffPath);
    if (!check_single_compressed_diff(&files.newFile.base, &files.oldFile.base, &files.diffCheck.base,
                                      &lzma2DecompressPlugin, 1))
        files.throwFailure("check_single_compressed_diff() failed, diff code error!", ErrorCode::kVerifyFailed);
    // An explicit close, so that a failure is thrown here and not dropped by the destructor.
    files.closeAll();
}
