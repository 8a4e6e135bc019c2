// Path checks of the file drivers.
#include "drivers/file_checks.h"

#include <errno.h>
#include <stdio.h>

#include "core/file_system.h"
#include "drivers/driver_error.h"

namespace {

int descriptorOf(const zmend_TFileStreamInput* file) { return file->m_file ? fileno(file->m_file) : -1; }

}  // namespace

void open_input_file(zmend_TFileStreamInput* file, const char* path, const char* message) {
    // Where the system refuses to open a directory (Windows), it fails as its
    // first read fails elsewhere.
    if (!zmend_TFileStreamInput_open(file, path)) {
        if (file->lastErrno == EISDIR) throw DriverError(message, EISDIR, "read", path);
        throw_file_failure(message, *file, path);
    }
    const int fd = descriptorOf(file);
    if ((fd < 0) || !zmend_fs_isDirectory(fd)) return;
    zmend_TFileStreamInput_close(file);
    throw DriverError(message, EISDIR, "read", path);
}

void refuse_output_over_inputs(const char* outPath, std::initializer_list<const zmend_TFileStreamInput*> inputs) {
    zmend_TFileId out;
    if (zmend_fs_pathId(outPath, &out) != 0) return;
    for (const zmend_TFileStreamInput* in : inputs) {
        zmend_TFileId id;
        const int fd = descriptorOf(in);
        if ((fd >= 0) && (zmend_fs_fileId(fd, &id) == 0) && zmend_fs_sameId(&id, &out))
            throw DriverError(ErrorCode::kOutputIsInput, "Output file is also an input file.");
    }
}
