#include "drivers/output_file.h"

#include "drivers/driver_error.h"

namespace {

[[noreturn]] void throwFileError(const zmend_TReplaceFile& file, const char* message, const char* path) {
    throw DriverError(message, file.lastErrno, file.lastSyscall, path);
}

}  // namespace

void TOutputFile::open(const char* outPath, zmend_TFileStreamOutput* stream, zmend_StreamPos_t maxSize,
                       const char* message, bool isSpooled) {
    path = outPath;
    if (!(isSpooled ? zmend_TReplaceFile_openSpooled : zmend_TReplaceFile_open)(&file, outPath))
        throwFileError(file, message, path);
    const int fd = zmend_TReplaceFile_duplicate(&file);
    if (fd < 0) throwFileError(file, message, path);
    if (!zmend_TFileStreamOutput_openDescriptor(stream, fd, maxSize)) throw_file_failure(message, *stream, path);
}

void TOutputFile::openInput(zmend_TFileStreamInput* stream, const char* message) {
    const int fd = zmend_TReplaceFile_duplicate(&file);
    if (fd < 0) throwFileError(file, message, path);
    if (!zmend_TFileStreamInput_openDescriptor(stream, fd)) throw_file_failure(message, *stream, path);
}

void TOutputFile::commit(const char* message) {
    if (!file.isOpen) return;
    if (!zmend_TReplaceFile_commit(&file)) throwFileError(file, message, path);
}

void write_output_file(const char* path, const unsigned char* data, size_t size) {
    TOutputFile output;
    zmend_TFileStreamOutput stream{};
    struct TCloser {
        zmend_TFileStreamOutput* stream;
        ~TCloser() { (void)zmend_TFileStreamOutput_close(stream); }  // after a failure: quietly
    } closer{&stream};
    output.open(path, &stream, (zmend_StreamPos_t)size, "open file for write failed.");
    if (!stream.base.write(&stream.base, 0, data, data + size)) throw_file_failure("write file failed.", stream, path);
    if (!zmend_TFileStreamOutput_close(&stream)) throw_file_failure("close file failed.", stream, path);
    output.commit("close file failed.");
}
