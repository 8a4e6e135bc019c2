// output_file.h: the output of a file driver, which reaches its path only
// once it is complete and verified (see core/replace_file.h).
#ifndef ZELTAMEND_OUTPUT_FILE_H
#define ZELTAMEND_OUTPUT_FILE_H

#include "core/file_for_patch.h"
#include "core/replace_file.h"

// Until commit, a file already at the path is left as it was; going out of
// scope uncommitted (a driver failing or throwing) removes what was written.
// Streams over the file are the owner's to close, before commit.
struct TOutputFile {
    zmend_TReplaceFile file{};
    const char* path = "";  // as the caller gave it, for the errors

    TOutputFile() = default;
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;
    ~TOutputFile() { zmend_TReplaceFile_discard(&file); }

    // Creates the file, and stream over it for writes of at most maxSize
    // bytes; throws message with the system's error. A writer that seeks or
    // reads back (isSpooled) has an output that is not a regular file
    // spooled and copied into it at commit; others write it strictly forward.
    void open(const char* outPath, zmend_TFileStreamOutput* stream, zmend_StreamPos_t maxSize, const char* message,
              bool isSpooled = false);
    // An input stream over what was written, from its start; throws message.
    void openInput(zmend_TFileStreamInput* stream, const char* message);
    // Puts the file at its path; throws message with the system's error, and
    // the file written is removed. Nothing to do once committed, or when
    // nothing was opened.
    void commit(const char* message);
};

// Writes size bytes of data to path as the drivers write their outputs:
// unnamed until complete where the system allows, then put in place; a
// failure leaves a file already at path as it was. Throws "open file for
// write failed.", "write file failed." or "close file failed." with the
// system's error.
void write_output_file(const char* path, const unsigned char* data, size_t size);

#endif
