// The file set of the file diff drivers.
#include "drivers/diff_file_set.h"

#include "archive/archive.h"
#include "drivers/diff_compress_plugin.h"
#include "drivers/drivers.h"
#include "drivers/progress_hook.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

#include "drivers/file_checks.h"
#include "drivers/single_diff_header.h"
#include "diff/checksum_record_writer.h"
#include "diff/diff.h"
#include "diff/progress_input.h"
#include "patch/checksum_record.h"
#include "patch/patch.h"
#include "decode/decoders.h"

TDiffFileSet::~TDiffFileSet() {
    // Quiet: this runs while an error is already on its way out, or after
    // closeAll, when nothing is left open.
    if (isCheckOpen) zmend_TFileStreamInput_close(&diffCheck);
    // The output member is destroyed after this body, so the streams on its file are closed before
    // its own destructor runs.
    if (isOutOpen) zmend_TFileStreamOutput_close(&outDiff);
    if (isNewOpen) zmend_TFileStreamInput_close(&newFile);
    if (isOldOpen) zmend_TFileStreamInput_close(&oldFile);
}

void TDiffFileSet::openOldAndNew(const char* oldPath_, const char* newPath_) {
    // Only the pointers are kept, so both strings must outlive the set's last error report.
    oldPath = oldPath_;
    newPath = newPath_;
    open_input_file(&oldFile, oldPath, "open old file failed.");
    // Set only once the open has returned: when it throws, the destructor must skip this stream
    // but still close those opened before it.
    isOldOpen = true;
    open_input_file(&newFile, newPath, "open new file failed.");
    isNewOpen = true;
}

void TDiffFileSet::openOutDiff(const char* outDiffPath) {
    // The comparison takes the two input streams, so openOldAndNew must have run first.
    refuse_output_over_inputs(outDiffPath, {&oldFile, &newFile});
    // The writers rewrite the header and the check reads the diff back.
    output.open(outDiffPath, &outDiff, zmend_kMaxStreamPos, "open diff file for write failed.", true);
    isOutOpen = true;
    outDiff.isRandomOut = 1;  // the writers fill header fields after the body
}

void TDiffFileSet::closeOutDiff() {
    // The flag goes first: a failed close leaves nothing to close again.
    isOutOpen = false;
    if (!zmend_TFileStreamOutput_close(&outDiff))
        throw_file_failure("close diff file failed.", outDiff, output.path);
}

void TDiffFileSet::openDiffCheck() {
    output.openInput(&diffCheck, "open diff file for read failed.");
    isCheckOpen = true;
}

void TDiffFileSet::closeAll() {
    if (isCheckOpen) {
        // Cleared before the close, as in closeOutDiff: a throw here leaves the destructor only
        // the streams that have not been tried yet.
        isCheckOpen = false;
        if (!zmend_TFileStreamInput_close(&diffCheck))
            throw_file_failure("close diff file failed.", diffCheck, output.path);
    }
    if (isNewOpen) {
        isNewOpen = false;
        if (!zmend_TFileStreamInput_close(&newFile)) throw_file_failure("close new file failed.", newFile, newPath);
    }
    if (isOldOpen) {
        isOldOpen = false;
        if (!zmend_TFileStreamInput_close(&oldFile)) throw_file_failure("close old file failed.", oldFile, oldPath);
    }
    // Comes last, so a failed close above throws before the diff reaches its path.
    output.commit("close diff file failed.");
}

void TDiffFileSet::throwFailure(const char* message, ErrorCode otherCode) const {
    // Each of these calls returns when its stream does not explain the failure, so their order
    // decides which file is blamed when several have failed. A stream that was never opened can be
    // passed too, since all four members are initialised with {}.
    throw_if_file_failed(message, outDiff, output.path);
    throw_if_file_failed(message, diffCheck, output.path);
    throw_if_file_failed(message, oldFile, oldPath);
    throw_if_file_failed(message, newFile, newPath);
    throw DriverError(otherCode, message);
}

void TDiffFileSet::write(const std::function<void()>& writer) const {
    // bad_alloc and length_error derive from std::exception, so their handlers must stand before
    // the general one, which would turn them into a DriverError.
    try {
        writer();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::length_error&) {
        // Thrown when a container is asked for more than its maximum size, so it counts as running
        // out of memory.
        throw;
    } catch (const DriverError&) {
        // Passes on with the code and message it already has.
        throw;
    } catch (const std::exception& e) {
        throwFailure(e.what(), ErrorCode::kInternal);
    }
}

namespace {

const size_t kRewriteBufSize = 65536;
// The length of the magic plus one byte for the '&' after it; the subtraction drops the literal's
// terminating null.
const size_t kHeadBytes = sizeof(zmend_kSingleCompressedDiffMagic "&") - 1;

// What was written through an output stream, read back as an input.
struct TWrittenInput {
    zmend_TStreamInput base;
    zmend_TFileStreamOutput* out;
    explicit TWrittenInput(zmend_TFileStreamOutput* out) : out(out) {
        // The context points at this very object, so it must be used in place: the base of a copy
        // would still lead to the first one.
        base.streamContext = this;
        // Fixed at construction; bytes written later do not change it, which is why diffSize below
        // stays the old length throughout the rewrite.
        base.streamSize = out->writtenLength;
        base.read = read;
    }
    static zmend_BOOL read(const zmend_TStreamInput* stream, zmend_StreamPos_t pos, unsigned char* data,
                           unsigned char* dataEnd) {
        zmend_TFileStreamOutput* out = ((const TWrittenInput*)stream->streamContext)->out;
        return out->base.read_writed(&out->base, pos, data, dataEnd);
    }
};

}  // namespace

void rewrite_single_diff_header(zmend_TFileStreamOutput* diff, const char* path,
                                const std::vector<unsigned char>& record) {
    TWrittenInput in(diff);
    const zmend_StreamPos_t diffSize = in.base.streamSize;
    unsigned char head[kHeadBytes];
    if ((diffSize < kHeadBytes) || !in.base.read(&in.base, 0, head, head + kHeadBytes)) {
        // Throws when the stream itself has failed, so the layout error below is left for a diff
        // whose bytes do not fit.
        throw_if_file_failed("single diff header layout error.", *diff, path);
        throw DriverError(ErrorCode::kVerifyFailed, "single diff header layout error.");
    }
    zmend_singleCompressedDiffInfo info;
    if (!getSingleCompressedDiffInfo(&info, &in.base, 0)) {
        const char* message = "getSingleCompressedDiffInfo() failed, invalid diff data!";
        throw_if_file_failed(message, *diff, path);
        throw DriverError(ErrorCode::kVerifyFailed, message);
    }

    const TSingleDiffHeaderLayout layout = single_diff_header_layout(info, diffSize, head);
    if (!layout.isNeedRewrite && record.empty()) return;
    // The record goes where readers look for it: right after the body.
    zmend_StreamPos_t bodyEnd;
    // info was read before anything moved, so bodyEnd is a position in the old layout and is
    // compared with the old size. The test also stops a record from being put after bytes that do
    // not belong to the body.
    if (!record.empty() && (!zmend_singleDiffBodyEnd(&info, &bodyEnd) || (bodyEnd != diffSize)))
        throw DriverError(ErrorCode::kVerifyFailed, "single diff header layout error.");
    // Without a rewrite the body stays where it is and the record starts at the old end.
    const zmend_StreamPos_t newDiffSize = layout.isNeedRewrite ? layout.newDiffSize : diffSize;

    // The steps below write at positions already written once, so random order is switched on for
    // them and the caller's setting is put back at the end.
    const zmend_BOOL wasRandomOut = diff->isRandomOut;
    diff->isRandomOut = 1;
    if (layout.isNeedRewrite) {
        // Forward block copy: writePos stays below readPos, and each block is
        // read before it is written, so no byte is overwritten before it is read.
        std::vector<unsigned char> buf(kRewriteBufSize);
        // For example, with srcPos 100, dstPos 90 and diffSize 70100, the first round moves 65536
        // bytes from 100 to 90 and the second the last 4464 from 65636 to 65626, ending at 70090.
        zmend_StreamPos_t readPos = layout.srcPos;
        zmend_StreamPos_t writePos = layout.dstPos;
        while (readPos < diffSize) {
            const size_t n = (size_t)std::min<zmend_StreamPos_t>(kRewriteBufSize, diffSize - readPos);
            if (!diff->base.read_writed(&diff->base, readPos, buf.data(), buf.data() + n))
                throw_file_failure("read diff file for rewrite failed.", *diff, path);
            if (!diff->base.write(&diff->base, writePos, buf.data(), buf.data() + n))
                throw_file_failure("rewrite diff file failed.", *diff, path);
            readPos += n;
            writePos += n;
        }
    }
    // Must follow the move: when the file shrinks, newDiffSize lies inside the old body, and a
    // record written earlier would overwrite bytes still to be copied.
    if (!record.empty() && !diff->base.write(&diff->base, newDiffSize, record.data(), record.data() + record.size()))
        throw_file_failure("rewrite diff file failed.", *diff, path);
    // Bytes still buffered have to reach the file before its length is set.
    if (!zmend_TFileStreamOutput_flush(diff)) throw_file_failure("flush diff file failed.", *diff, path);
    // Cuts off what the move left behind. If the body moved down by 10 bytes and the record is
    // empty, 10 stale bytes go; a record of 10 bytes or more has already covered them.
    if (!zmend_TFileStreamOutput_truncate(diff, newDiffSize + record.size()))
        throw_file_failure("truncate diff file failed.", *diff, path);
    diff->isRandomOut = wasRandomOut;
}

void finish_single_diff_file(TDiffFileSet& files, zmend_TChecksum* checksumPlugin, zmend_TProgress* progress) {
    // Stays empty without a plugin, and the rewrite then appends nothing.
    std::vector<unsigned char> record;
    if (checksumPlugin)
        files.write([&] { record = create_checksum_record(checksumPlugin, &files.oldFile.base, &files.newFile.base); });
    rewrite_single_diff_header(&files.outDiff, files.output.path, record);
    // The write stream is closed before the file is opened for reading, so the check sees the
    // finished bytes, after the header rewrite.
    files.closeOutDiff();
    files.openDiffCheck();
    TCheckOptions checkOptions;
    checkOptions.progress = progress;
    // The decoder of the compressor the header names (none for a raw body).
    zmend_singleCompressedDiffInfo info;
    zmend_TDecompressor decoder;
    // The order matters: compressType is meaningful only once the header has been read. If either
    // call fails, the check gets a null decoder and its result decides.
    const bool isKnown = getSingleCompressedDiffInfo(&info, &files.diffCheck.base, 0) &&
                         zmend_decompressorFor(&decoder, info.compressType, &files.oldFile.base);
    if (!check_single_compressed_diff(&files.newFile.base, &files.oldFile.base, &files.diffCheck.base,
                                      isKnown ? &decoder.base : nullptr, checkOptions))
        files.throwFailure("check_single_compressed_diff() failed, diff code error!", ErrorCode::kVerifyFailed);
    files.closeAll();
}

namespace {

std::vector<unsigned char> readWhole(const TDiffFileSet& files, const zmend_TFileStreamInput& file) {
    const zmend_StreamPos_t size = file.base.streamSize;
    // Where size_t has 32 bits, a size of 4294967301 would be cast to 5; comparing the cast with
    // the original catches this before the buffer is made.
    if (size != (size_t)size) throw std::bad_alloc();
    std::vector<unsigned char> data((size_t)size);
    files.write([&] {
        // An empty file is not read, as data() of an empty vector may be null. The runtime_error
        // never leaves this function: files.write turns it into a DriverError, blaming a file
        // whose stream explains it.
        if (size && !file.base.read(&file.base, 0, data.data(), data.data() + data.size()))
            throw std::runtime_error("read file failed.");
    });
    return data;
}

}  // namespace

// The first bytes of the containers zelta_executable reads: ELF, PE ("MZ"),
// Mach-O 64-bit and universal files (the 32- and 64-bit slice tables).
static bool isProgramHead(const unsigned char* head) {
    // "ELF" is a separate literal because E is a hex digit and would otherwise join the \x7f
    // escape.
    return memcmp(head, "\x7f" "ELF", 4) == 0 || memcmp(head, "MZ", 2) == 0 ||
           memcmp(head, "\xcf\xfa\xed\xfe", 4) == 0 || memcmp(head, "\xca\xfe\xba\xbe", 4) == 0 ||
           memcmp(head, "\xca\xfe\xba\xbf", 4) == 0;
}

bool write_transform_diff_file(TDiffFileSet& files, const char* outDiffPath, const TDiffOptions& options) {
    unsigned char head[4] = {0};
    // The sizes are tested first because the read needs four bytes. A file that is too short or
    // cannot be read simply counts as no program here, and only the new file's head is looked at.
    const bool isProgram = files.oldFile.base.streamSize >= 4 && files.newFile.base.streamSize >= 4 &&
                           files.newFile.base.read(&files.newFile.base, 0, head, head + 4) && isProgramHead(head);
    const bool isExecutable = options.executable && isProgram;
    const bool isArchive = options.archive && zmend_archiveIsContainer(&files.newFile.base);
    // Decided before readWhole, so inputs that no transform fits are not loaded into memory.
    if (!isExecutable && !isArchive) return false;
    const std::vector<unsigned char> oldData = readWhole(files, files.oldFile);
    const std::vector<unsigned char> newData = readWhole(files, files.newFile);
    std::vector<unsigned char> diff;
    // The archive transform is tried only when the executable one is not wanted or returns false.
    // If both decline, the function returns before openOutDiff, so the caller can still open the
    // output itself.
    if (!(isExecutable && zelta_executable(oldData.data(), oldData.size(), newData.data(), newData.size(), diff,
                                           options)) &&
        !(isArchive && zelta_archive(oldData.data(), oldData.size(), newData.data(), newData.size(), diff, options)))
        return false;
    files.openOutDiff(outDiffPath);
    if (!files.outDiff.base.write(&files.outDiff.base, 0, diff.data(), diff.data() + diff.size()))
        throw_file_failure("write diff file failed.", files.outDiff, files.output.path);
    files.closeOutDiff();
    files.closeAll();
    return true;
}

void write_single_diff_file(const char* oldPath, const char* newPath, const char* outDiffPath,
                            const TDiffOptions& options,
                            const std::function<void(TDiffFileSet& files, const zmend_TStreamInput* newData)>& search) {
    TDiffFileSet files;
    files.openOldAndNew(oldPath, newPath);
    // After true the diff is written and the set closed, so nothing may follow. After false both
    // inputs are still open and the search goes on with them.
    if ((options.archive || options.executable) && write_transform_diff_file(files, outDiffPath, options)) return;
    files.openOutDiff(outDiffPath);
    files.write([&] {
        // Only the search reads through this wrapper; the checksum and the check in
        // finish_single_diff_file use files.newFile directly, so their reads are not reported as
        // matching.
        zelta_private::TReportingInput newFile(&files.newFile.base, options.progress, zmend_kStageMatching);
        search(files, newFile.stream());
    });
    finish_single_diff_file(files, diff_checksum_plugin(options), options.progress);
}
