// diff_file_set.h: the files of one file diff call, and the in-place header
// rewrite of a finished single compressed diff file.
#ifndef ZELTAMEND_DIFF_FILE_SET_H
#define ZELTAMEND_DIFF_FILE_SET_H

#include <functional>
#include <vector>

#include "drivers/driver_error.h"
#include "drivers/output_file.h"
#include "core/file_for_patch.h"
#include "core/plugins.h"
#include "core/progress.h"

struct TDiffOptions;

// The old and new inputs, the diff being written and the finished diff
// opened again for verification. Each flag is true while its stream is
// open; whatever is still open when the set goes out of scope (a driver
// returning or throwing) is closed quietly, so no path leaks a descriptor,
// and the diff written so far is removed: it reaches its path only at the
// end of closeAll. The diff file never has two streams open at once. The
// paths are kept as given, for the errors.
struct TDiffFileSet {
    zmend_TFileStreamInput oldFile{};
    zmend_TFileStreamInput newFile{};
    zmend_TFileStreamOutput outDiff{};
    zmend_TFileStreamInput diffCheck{};
    TOutputFile output;  // where outDiff writes and diffCheck reads
    bool isOldOpen = false;
    bool isNewOpen = false;
    bool isOutOpen = false;
    bool isCheckOpen = false;
    const char* oldPath = "";
    const char* newPath = "";

    TDiffFileSet() = default;
    TDiffFileSet(const TDiffFileSet&) = delete;
    TDiffFileSet& operator=(const TDiffFileSet&) = delete;
    ~TDiffFileSet();

    // Opens oldFile, then newFile; throws "open old file failed." or
    // "open new file failed." (also for a directory) with the system's error.
    void openOldAndNew(const char* oldPath, const char* newPath);
    // Creates the diff file (beside outDiffPath, see output_file.h) for
    // random-order writes without a length limit; throws "Output file is also
    // an input file." (kOutputIsInput) when it is the old or the new file
    // (checked before anything is created), else "open diff file for write
    // failed.".
    void openOutDiff(const char* outDiffPath);
    // Closes the written diff; throws "close diff file failed.".
    void closeOutDiff();
    // Opens the finished diff for reading, from its start; throws "open diff
    // file for read failed.".
    void openDiffCheck();
    // Closes diffCheck, newFile and oldFile in that order, each close
    // checked (outDiff is the drivers' own business), then puts the diff at
    // its path; throws "close diff file failed." when that fails.
    void closeAll();
    // Throws message with what made the work fail: the system error of one
    // of the files (the diff first), an input that ended early, or else
    // otherCode.
    [[noreturn]] void throwFailure(const char* message, ErrorCode otherCode) const;
    // Runs the engine's writer: a failure it throws (other than running out
    // of memory) is told from the files as throwFailure does, kInternal when
    // none of them explains it.
    void write(const std::function<void()>& writer) const;
};

// Removes the compressor name from the header of the single compressed diff
// in diff, a file written through the stream and still open, whose body is
// stored uncompressed, moving the rest of the file down in place and
// shortening it, and writes record (a checksum record, may be empty) right
// after the body; leaves a diff needing neither untouched. path names the
// diff in the errors. Throws on failure (a failed system call on the diff
// file, else kVerifyFailed: this module wrote the diff; "single diff header
// layout error." also for a record and a diff that does not end with its
// body).
void rewrite_single_diff_header(zmend_TFileStreamOutput* diff, const char* path,
                                const std::vector<unsigned char>& record = {});

// The last steps of a single compressed diff driver once the engine has
// written the diff: checksums both inputs for a record when checksumPlugin
// is not null, rewrites its header and appends the record, closes it, reads
// it back and proves it against the inputs, record included, then closes
// every file and puts the diff at its path. Throws the failed step's message
// ("check_single_compressed_diff() failed, diff code error!", kVerifyFailed,
// when the diff does not rebuild the new file).
// progress (may be null) is told how far the proof is and may stop it.
void finish_single_diff_file(TDiffFileSet& files, zmend_TChecksum* checksumPlugin, zmend_TProgress* progress = nullptr);

// diffSingleStream and diffWindow with the archive or executable option:
// when the new file is an archive the transform applies to, or old and new
// are programs the x86 transform applies to, both files are read into
// memory and the diff is made and proven as diff() makes it, then written
// to outDiffPath and the set closed; false, nothing opened, otherwise.
bool write_transform_diff_file(TDiffFileSet& files, const char* outDiffPath, const TDiffOptions& options);

// diffSingleStream and diffWindow: opens the files, writes the transform diff
// where it applies, else has search write the diff of newData (the new file,
// its reads reported as matching) to files.outDiff, then finishes it as
// finish_single_diff_file does.
void write_single_diff_file(const char* oldPath, const char* newPath, const char* outDiffPath,
                            const TDiffOptions& options,
                            const std::function<void(TDiffFileSet& files, const zmend_TStreamInput* newData)>& search);

#endif
