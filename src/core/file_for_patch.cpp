// File streams with 64-bit positions: standard I/O handles, whose
// descriptors are read and written at explicit positions, so that no shared
// position (a duplicated descriptor's, a handle's buffer) ever moves under
// a transfer.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "core/file_for_patch.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "core/file_system.h"

static_assert(sizeof(off_t) >= 8, "file positions must be 64-bit");

namespace {

const size_t kFileIOPieceSize = 1024 * 1024;

// The patchers read the old file cover by cover, often short reads close
// together: each would be a system call (a call out to the host's fs in the
// WebAssembly engine, where a larger read-ahead pays).
#ifdef __EMSCRIPTEN__
const size_t kReadAheadSize = 64 * 1024;
#else
const size_t kReadAheadSize = 4 * 1024;
#endif
// And each write is a call out to the host's fs there: short sequential
// writes to a regular file go out together. A device or pipe fails a write
// (a full device) where it does natively, not at the close.
#ifdef __EMSCRIPTEN__
const size_t kWriteBufferSize = 64 * 1024;
#else
const size_t kWriteBufferSize = 0;
#endif

// Where a stream keeps its first failure: the error number, the system call
// it came from (0 for the stream's own refusals), and whether a read met the
// end of the file early.
struct TErrorRecord {
    int* lastErrno;
    const char** lastSyscall;
    zmend_BOOL* isShortRead;
};

template <class Stream>
TErrorRecord _recordOf(Stream* self) {
    return TErrorRecord{&self->lastErrno, &self->lastSyscall, &self->isShortRead};
}

template <class Stream>
void _resetRecord(Stream* self) {
    self->lastErrno = 0;
    self->lastSyscall = 0;
    self->isShortRead = 0;
}

// Reports e once per distinct number; lastErrno keeps the first one and
// lastSyscall the call it came from.
void _setError(const TErrorRecord& r, int e, const char* syscall) {
    if (e == 0 || e == *r.lastErrno) return;
    if (*r.lastErrno == 0) {
        *r.lastErrno = e;
        *r.lastSyscall = syscall;
    }
    char buf[256];
    fprintf(stderr, "call import system api error! errno: %d, errmsg: %s.\n", zmend_fs_errorNumber(e),
            zmend_fs_errorText(e, buf, sizeof(buf)));
}

// The stream's own refusals: a range violation, a write out of order, a use
// after close. No system call failed.
inline void _setErrorCode(const TErrorRecord& r, int e) {
    errno = e;
    _setError(r, e, 0);
}

// All of [buf, buf_end) at pos, in pieces of at most kFileIOPieceSize; false
// with errno set (0 for a read that met the end of the file).
bool _readAt(FILE* file, zmend_StreamPos_t pos, unsigned char* buf, unsigned char* buf_end) {
    const int fd = fileno(file);
    while (buf < buf_end) {
        size_t n = (size_t)(buf_end - buf);
        if (n > kFileIOPieceSize) n = kFileIOPieceSize;
        const int64_t got = zmend_fs_readAt(fd, buf, n, pos);
        if (got <= 0) {
            if (got == 0) errno = 0;
            return false;
        }
        buf += got;
        pos += (zmend_StreamPos_t)got;
    }
    return true;
}

bool _writeAt(FILE* file, zmend_StreamPos_t pos, const unsigned char* buf, const unsigned char* buf_end) {
    const int fd = fileno(file);
    while (buf < buf_end) {
        size_t n = (size_t)(buf_end - buf);
        if (n > kFileIOPieceSize) n = kFileIOPieceSize;
        const int64_t put = zmend_fs_writeAt(fd, buf, n, pos);
        if (put <= 0) {
            if (put == 0) errno = EIO;
            return false;
        }
        buf += put;
        pos += (zmend_StreamPos_t)put;
    }
    return true;
}

// The read shared by an input and by the read-back of an output: both keep
// the handle, position, offset and error in the same way.
zmend_BOOL _fileRead(FILE* file, zmend_StreamPos_t* filePos, zmend_StreamPos_t offset, const TErrorRecord& err,
                     zmend_StreamPos_t streamSize, zmend_StreamPos_t readFromPos, unsigned char* out_data,
                     unsigned char* out_data_end) {
    zmend_assert(out_data<=out_data_end);
    const zmend_StreamPos_t n = (zmend_StreamPos_t)(out_data_end - out_data);
    if (n == 0) return 1;
    if ((n > streamSize) || (readFromPos > streamSize - n)) {
        _setErrorCode(err, EFBIG);
        return 0;
    }
    if (!file) {  // used after close
        _setErrorCode(err, EBADF);
        return 0;
    }
    const zmend_StreamPos_t pos = readFromPos + offset;
    // A short read at the end of the file leaves errno 0: nothing to print,
    // but the file is shorter than it was at open.
    if (!_readAt(file, pos, out_data, out_data_end)) {
        *filePos = zmend_kInvalidFilePos;
        if (errno == 0) *err.isShortRead = 1;
        _setError(err, errno, "read");
        return 0;
    }
    *filePos = pos + n;
    return 1;
}

// Writes out what m_buffer holds; false with the failure recorded.
bool _writeHeld(zmend_TFileStreamOutput* self) {
    const size_t n = self->m_bufferLength;
    if (n == 0) return true;
    self->m_bufferLength = 0;
    if (!_writeAt(self->m_file, self->m_filePos - n, self->m_buffer, self->m_buffer + n)) {
        self->m_filePos = zmend_kInvalidFilePos;
        _setError(_recordOf(self), errno, "write");
        return false;
    }
    return true;
}

zmend_BOOL _TFileStreamOutput_read_file(const zmend_TStreamOutput* stream, zmend_StreamPos_t readFromPos,
                                        unsigned char* out_data, unsigned char* out_data_end) {
    zmend_TFileStreamOutput* self = (zmend_TFileStreamOutput*)stream->streamContext;
    if (!self->m_file) {
        _setErrorCode(_recordOf(self), EBADF);
        return 0;
    }
    if (!self->isInReadMode) {
        if (!_writeHeld(self)) return 0;
        self->isInReadMode = 1;
        self->m_filePos = zmend_kInvalidFilePos;
    }
    return _fileRead(self->m_file, &self->m_filePos, self->m_offset, _recordOf(self), self->base.streamSize,
                     readFromPos, out_data, out_data_end);
}

// An output is flushed first, so that a failed write is told from a failed close.
bool _closeFile(FILE** pfile, const TErrorRecord& err, bool isOutput) {
    FILE* file = *pfile;
    if (!file) return true;
    *pfile = 0;
    const bool flushed = !isOutput || (fflush(file) == 0);
    if (!flushed) _setError(err, errno, "write");
    if (fclose(file) != 0) {
        _setError(err, errno, "close");
        return false;
    }
    return flushed;
}

// Finds the length of a handle just opened, leaving it at the start; on
// failure the handle is closed and the failing errno is recorded.
FILE* _withLength(FILE* file, zmend_StreamPos_t* out_length, const TErrorRecord& err) {
    off_t length = -1;
    if (fseeko(file, 0, SEEK_END) == 0) {
        length = ftello(file);
        if ((length >= 0) && (fseeko(file, 0, SEEK_SET) != 0)) length = -1;
    }
    if (length < 0) {
        const int e = errno;
        fclose(file);
        _setError(err, e, "lseek");
        return 0;
    }
    *out_length = (zmend_StreamPos_t)length;
    return file;
}

// A stream over a descriptor owns it from here on: it is closed on failure too.
FILE* _openDescriptor(int fd, const char* mode, const TErrorRecord& err) {
    FILE* file = (fd >= 0) ? fdopen(fd, mode) : 0;
    if (!file) {
        const int e = (fd >= 0) ? errno : EBADF;
        if (fd >= 0) zmend_fs_close(fd);
        _setError(err, e, "open");
    }
    return file;
}

// Opens path (descriptors are not inherited by a child process the host
// starts while a diff runs on a worker thread); on failure nothing stays
// open and the failing errno is recorded.
FILE* _openPath(const char* path, zmend_TOpenMode how, const char* mode, const TErrorRecord& err) {
    const int fd = zmend_fs_open(path, how);
    if (fd < 0) {
        _setError(err, errno, "open");
        return 0;
    }
    return _openDescriptor(fd, mode, err);
}

// The same, finding the file's length and leaving the handle at the start.
FILE* _openWithLength(const char* path, zmend_TOpenMode how, const char* mode, zmend_StreamPos_t* out_length,
                      const TErrorRecord& err) {
    FILE* file = _openPath(path, how, mode, err);
    return file ? _withLength(file, out_length, err) : 0;
}

void _setOutputBase(zmend_TFileStreamOutput* self, FILE* file, zmend_StreamPos_t max_file_length,
                    zmend_StreamPos_t length) {
    self->base.streamContext = self;
    self->base.streamSize = max_file_length;
    self->base.read_writed = _TFileStreamOutput_read_file;
    self->base.write = _TFileStreamOutput_write_file;
    self->m_file = file;
    struct stat st;
    const bool regular = kWriteBufferSize && (fstat(fileno(file), &st) == 0) && S_ISREG(st.st_mode);
    self->m_buffer = regular ? (unsigned char*)malloc(kWriteBufferSize) : 0;
    self->m_bufferLength = 0;
    self->m_filePos = length;
    self->m_offset = 0;
    self->isRandomOut = 0;
    self->isInReadMode = 0;
    self->writtenLength = length;
}

}  // namespace

extern "C" {

zmend_BOOL _import_fileRead(FILE* file, unsigned char* buf, unsigned char* buf_end) {
    while (buf < buf_end) {
        size_t n = (size_t)(buf_end - buf);
        if (n > kFileIOPieceSize) n = kFileIOPieceSize;
        if (fread(buf, 1, n, file) != n) return 0;
        buf += n;
    }
    return 1;
}

zmend_BOOL _import_fileWrite(FILE* file, const unsigned char* buf, const unsigned char* buf_end) {
    while (buf < buf_end) {
        size_t n = (size_t)(buf_end - buf);
        if (n > kFileIOPieceSize) n = kFileIOPieceSize;
        if (fwrite(buf, 1, n, file) != n) return 0;
        buf += n;
    }
    return 1;
}

zmend_BOOL _import_fileTruncate(FILE* file, zmend_StreamPos_t new_file_length) {
    const int fd = fileno(file);
    if (fd < 0) return 0;
    return zmend_fs_truncate(fd, new_file_length) == 0;
}

zmend_BOOL _TFileStreamInput_read_file(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                                       unsigned char* out_data, unsigned char* out_data_end) {
    zmend_TFileStreamInput* self = (zmend_TFileStreamInput*)stream->streamContext;
    const size_t n = (size_t)(out_data_end - out_data);
    const zmend_StreamPos_t size = self->base.streamSize;
    if (self->m_ahead && self->m_file && (n > 0) && (n < kReadAheadSize) && (n <= size) &&
        (readFromPos <= size - n)) {
        const zmend_StreamPos_t pos = readFromPos + self->m_offset;
        if ((pos < self->m_aheadPos) || (pos + n > self->m_aheadPos + self->m_aheadLength)) {
            const zmend_StreamPos_t rest = size - readFromPos;
            const size_t fill = (rest < kReadAheadSize) ? (size_t)rest : kReadAheadSize;
            const zmend_BOOL wasShort = self->isShortRead;
            self->m_aheadLength = 0;
            if (!_fileRead(self->m_file, &self->m_filePos, self->m_offset, _recordOf(self), size, readFromPos,
                           self->m_ahead, self->m_ahead + fill)) {
                // A file cut short after the asked bytes: the exact read below says.
                self->isShortRead = wasShort;
                return _fileRead(self->m_file, &self->m_filePos, self->m_offset, _recordOf(self), size, readFromPos,
                                 out_data, out_data_end);
            }
            self->m_aheadPos = pos;
            self->m_aheadLength = fill;
        }
        memcpy(out_data, self->m_ahead + (size_t)(pos - self->m_aheadPos), n);
        return 1;
    }
    return _fileRead(self->m_file, &self->m_filePos, self->m_offset, _recordOf(self), self->base.streamSize,
                     readFromPos, out_data, out_data_end);
}

namespace {

void _setInputBase(zmend_TFileStreamInput* self, FILE* file, zmend_StreamPos_t length) {
    self->base.streamContext = self;
    self->base.streamSize = length;
    self->base.read = _TFileStreamInput_read_file;
    self->m_filePos = 0;
    self->m_offset = 0;
    self->m_file = file;
    // Without room for it the stream reads as the C library does.
    self->m_ahead = kReadAheadSize ? (unsigned char*)malloc(kReadAheadSize) : 0;
    self->m_aheadPos = 0;
    self->m_aheadLength = 0;
}

}  // namespace

zmend_BOOL zmend_TFileStreamInput_open(zmend_TFileStreamInput* self, const char* path) {
    zmend_assert(self->m_file==0);
    _resetRecord(self);
    zmend_StreamPos_t length = 0;
    FILE* file = _openWithLength(path, zmend_kOpenRead, "rb", &length, _recordOf(self));
    if (!file) return 0;
    _setInputBase(self, file, length);
    return 1;
}

zmend_BOOL zmend_TFileStreamInput_openDescriptor(zmend_TFileStreamInput* self, int fd) {
    zmend_assert(self->m_file==0);
    _resetRecord(self);
    FILE* file = _openDescriptor(fd, "rb", _recordOf(self));
    zmend_StreamPos_t length = 0;
    if (file) file = _withLength(file, &length, _recordOf(self));
    if (!file) return 0;
    _setInputBase(self, file, length);
    return 1;
}

zmend_BOOL zmend_TFileStreamInput_setOffset(zmend_TFileStreamInput* self, zmend_StreamPos_t offset) {
    if (offset > self->base.streamSize) {
        _setErrorCode(_recordOf(self), EFBIG);
        return 0;
    }
    self->m_offset += offset;
    self->base.streamSize -= offset;
    return 1;
}

zmend_BOOL zmend_TFileStreamInput_close(zmend_TFileStreamInput* self) {
    free(self->m_ahead);
    self->m_ahead = 0;
    self->m_aheadLength = 0;
    return _closeFile(&self->m_file, _recordOf(self), false);
}

zmend_BOOL zmend_TFileStreamOutput_open(zmend_TFileStreamOutput* self, const char* path,
                                        zmend_StreamPos_t max_file_length) {
    zmend_assert(self->m_file==0);
    _resetRecord(self);
    FILE* file = _openPath(path, zmend_kOpenCreateTruncate, "wb+", _recordOf(self));
    if (!file) return 0;
    _setOutputBase(self, file, max_file_length, 0);
    return 1;
}

zmend_BOOL zmend_TFileStreamOutput_openDescriptor(zmend_TFileStreamOutput* self, int fd,
                                                  zmend_StreamPos_t max_file_length) {
    zmend_assert(self->m_file==0);
    _resetRecord(self);
    // Written from position 0, whatever a descriptor made by dup shares; a
    // pipe or a terminal, which has no position, strictly forward.
    FILE* file = _openDescriptor(fd, "wb+", _recordOf(self));
    if (!file) return 0;
    _setOutputBase(self, file, max_file_length, 0);
    return 1;
}

zmend_BOOL zmend_TFileStreamOutput_reopen(zmend_TFileStreamOutput* self, const char* path,
                                          zmend_StreamPos_t max_file_length) {
    zmend_assert(self->m_file==0);
    _resetRecord(self);
    zmend_StreamPos_t length = 0;
    FILE* file = _openWithLength(path, zmend_kOpenReadWrite, "rb+", &length, _recordOf(self));
    if (!file) return 0;
    if (max_file_length < length) {
        fclose(file);
        _setErrorCode(_recordOf(self), EFBIG);
        return 0;
    }
    _setOutputBase(self, file, max_file_length, length);
    return 1;
}

zmend_BOOL _TFileStreamOutput_write_file(const zmend_TStreamOutput* stream, zmend_StreamPos_t writeToPos,
                                         const unsigned char* data, const unsigned char* data_end) {
    zmend_TFileStreamOutput* self = (zmend_TFileStreamOutput*)stream->streamContext;
    zmend_assert(data<=data_end);
    zmend_assert(self->m_offset==0);
    const zmend_StreamPos_t n = (zmend_StreamPos_t)(data_end - data);
    if (n == 0) return 1;
    if ((n > self->base.streamSize) || (writeToPos > self->base.streamSize - n)) {
        _setErrorCode(_recordOf(self), EFBIG);
        return 0;
    }
    if (!self->m_file) {
        _setErrorCode(_recordOf(self), EBADF);
        return 0;
    }
    bool mustSeek;
    if (self->isInReadMode) {
        self->m_filePos = zmend_kInvalidFilePos;
        self->isInReadMode = 0;
        mustSeek = true;
    } else {
        mustSeek = (writeToPos != self->m_filePos);
    }
    if (mustSeek) {
        if (!self->isRandomOut) {
            _setErrorCode(_recordOf(self), ERANGE);
            return 0;
        }
        if (!_writeHeld(self)) return 0;
        self->m_filePos = writeToPos;
    }
    if (self->m_buffer && (n < kWriteBufferSize)) {
        if ((self->m_bufferLength + n > kWriteBufferSize) && !_writeHeld(self)) return 0;
        memcpy(self->m_buffer + self->m_bufferLength, data, (size_t)n);
        self->m_bufferLength += (size_t)n;
    } else {
        if (!_writeHeld(self)) return 0;
        if (!_writeAt(self->m_file, writeToPos, data, data_end)) {
            self->m_filePos = zmend_kInvalidFilePos;
            _setError(_recordOf(self), errno, "write");
            return 0;
        }
    }
    self->m_filePos = writeToPos + n;
    if (self->writtenLength < self->m_filePos) self->writtenLength = self->m_filePos;
    return 1;
}

zmend_BOOL zmend_TFileStreamOutput_flush(zmend_TFileStreamOutput* self) {
    // fflush(0) would flush every stream of the process and succeed.
    if (!self->m_file) {
        _setErrorCode(_recordOf(self), EBADF);
        return 0;
    }
    if (!_writeHeld(self)) return 0;
    if (fflush(self->m_file) != 0) {
        _setError(_recordOf(self), errno, "write");
        return 0;
    }
    return 1;
}

zmend_BOOL zmend_TFileStreamOutput_truncate(zmend_TFileStreamOutput* self, zmend_StreamPos_t new_file_length) {
    if (!zmend_TFileStreamOutput_flush(self)) return 0;
    if (!_import_fileTruncate(self->m_file, new_file_length)) {
        _setError(_recordOf(self), errno ? errno : EBADF, "ftruncate");
        return 0;
    }
    return 1;
}

zmend_BOOL zmend_TFileStreamOutput_close(zmend_TFileStreamOutput* self) {
    const bool written = !self->m_file || _writeHeld(self);
    const zmend_BOOL closed = _closeFile(&self->m_file, _recordOf(self), true);
    free(self->m_buffer);
    self->m_buffer = 0;
    self->m_bufferLength = 0;
    return written && closed;
}

void zmend_printPath_utf8(const char* path) { printf("%s", path); }
void zmend_printStdErrPath_utf8(const char* path) { fprintf(stderr, "%s", path); }

zmend_BOOL _zmend_getPathStat_noEndDirSeparator(const char* path, int* out_type, zmend_StreamPos_t* out_fileSize,
                                                unsigned int* out_mode) {
    zmend_assert(out_type!=0);
    zmend_TPathInfo info;
    if ((zmend_fs_pathInfo(path, &info) != 0) || (info.type == zmend_kPathOther)) return 0;
    *out_type = (info.type == zmend_kPathNone) ? 0 : (info.type == zmend_kPathFile) ? 1 : 2;
    if (out_fileSize) *out_fileSize = info.size;
    if (out_mode) *out_mode = info.mode;
    return 1;
}

zmend_BOOL zmend_getIsExecuteFile(const char* path) {
    zmend_TPathInfo info;
    return (zmend_fs_pathInfo(path, &info) == 0) && (info.type == zmend_kPathFile) && info.isExecutable;
}

zmend_BOOL zmend_getIsAtty(FILE* file) { return file && zmend_fs_isAtty(fileno(file)); }

}  // extern "C"
