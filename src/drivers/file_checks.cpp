// Path checks of the file drivers.
#include "drivers/file_checks.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include "drivers/driver_error.h"

namespace {

bool statOpenFile(const zmend_TFileStreamInput* file, struct stat* st) {
    if (!file->m_file) return false;
    const int fd = fileno(file->m_file);
    return (fd >= 0) && (fstat(fd, st) == 0);
}

}  // namespace

void open_input_file(zmend_TFileStreamInput* file, const char* path, const char* message) {
    if (!zmend_TFileStreamInput_open(file, path)) throw_file_failure(message, *file, path);
    struct stat st;
    if (!statOpenFile(file, &st) || !S_ISDIR(st.st_mode)) return;
    zmend_TFileStreamInput_close(file);
    throw DriverError(message, EISDIR, "read", path);
}

void refuse_output_over_inputs(const char* outPath, std::initializer_list<const zmend_TFileStreamInput*> inputs) {
    struct stat out;
    if (stat(outPath, &out) != 0) return;
    for (const zmend_TFileStreamInput* in : inputs) {
        struct stat st;
        if (statOpenFile(in, &st) && (st.st_dev == out.st_dev) && (st.st_ino == out.st_ino))
            throw DriverError(ErrorCode::kOutputIsInput, "Output file is also an input file.");
    }
}
