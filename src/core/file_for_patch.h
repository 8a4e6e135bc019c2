/* file_for_patch.h: streams over files, standard I/O handles read and
 * written at explicit 64-bit positions (core/file_system.h's readAt and
 * writeAt: nothing goes through the handle's buffer or moves a shared
 * position), and a few file helpers.
 *
 * Each stream object is zero-initialised by its owner, opened once, used by
 * one thread at a time and closed once (closing twice is harmless). The
 * first failure since open is kept in lastErrno, with the system call it
 * came from in lastSyscall, and printed on standard error as
 * "call import system api error! errno: %d, errmsg: %s.\n"; later failures
 * are printed too, unless they repeat that first error number. A read that
 * meets the end of the file fails without an error number, prints nothing
 * and sets isShortRead: the file is shorter than when it was opened. The
 * functions themselves only return false. The stream's own refusals leave
 * lastSyscall 0: range violations fail with EFBIG, an out-of-order write on
 * a sequential output with ERANGE, a stream used after close with EBADF.
 */
#ifndef ZELTAMEND_FILE_FOR_PATCH_H
#define ZELTAMEND_FILE_FOR_PATCH_H

#include <stdio.h>

#include "core/streams.h"

#ifdef __cplusplus
extern "C" {
#endif

/* m_filePos holds this when no transfer is known to have ended there (after
 * a failure, or a read-back of an output). */
#define zmend_kInvalidFilePos (~(zmend_StreamPos_t)0)

/* Read-only stream over a whole file (from m_offset on). */
typedef struct zmend_TFileStreamInput {
    zmend_TStreamInput base;     /* streamSize = file length - m_offset */
    FILE* m_file;                /* null when closed */
    zmend_StreamPos_t m_filePos; /* where the last transfer ended */
    zmend_StreamPos_t m_offset;  /* added to every read position */
    int lastErrno;               /* first error since open, 0 = none */
    const char* lastSyscall;     /* the call of lastErrno: "open", "read", "lseek", "close"; 0 for a refusal */
    zmend_BOOL isShortRead;      /* a read met the end of the file before its length at open */
    unsigned char* m_ahead;      /* read-ahead of short reads; may be null */
    zmend_StreamPos_t m_aheadPos; /* file position of m_ahead[0] */
    size_t m_aheadLength;        /* bytes of m_ahead that hold the file's */
} zmend_TFileStreamInput;

/* Read-write stream over a file. Writes must follow each other unless
 * isRandomOut is set after opening; bytes written can be read back through
 * base.read_writed (switching back to writing then needs isRandomOut). */
typedef struct zmend_TFileStreamOutput {
    zmend_TStreamOutput base;    /* streamSize = the largest file length accepted */
    FILE* m_file;
    zmend_StreamPos_t m_filePos;
    zmend_StreamPos_t m_offset;  /* always 0 */
    int lastErrno;
    const char* lastSyscall;     /* as above; also "write", "ftruncate" */
    zmend_BOOL isShortRead;      /* a read-back met the end of the file */
    zmend_BOOL isRandomOut;      /* false: every write starts where the last ended */
    zmend_BOOL isInReadMode;     /* set by a read-back until the next write */
    zmend_StreamPos_t writtenLength; /* largest end written (after reopen: the file length) */
    unsigned char* m_buffer;     /* short sequential writes held to go out together, where each write is costly; may be null */
    size_t m_bufferLength;       /* bytes of m_buffer not written yet; they end at m_filePos */
} zmend_TFileStreamOutput;

/* Opens an existing file for reading. The stream must be closed. */
zmend_BOOL zmend_TFileStreamInput_open(zmend_TFileStreamInput* self, const char* path);
/* Opens a stream over a descriptor open for reading, from its start; the
 * stream owns fd from then on and closes it, on failure too. */
zmend_BOOL zmend_TFileStreamInput_openDescriptor(zmend_TFileStreamInput* self, int fd);
/* Makes the stream start offset bytes further into the file (EFBIG beyond its end). */
zmend_BOOL zmend_TFileStreamInput_setOffset(zmend_TFileStreamInput* self, zmend_StreamPos_t offset);
/* Closes the file; false only when the close fails, and the stream is
 * closed either way. True when nothing was open. */
zmend_BOOL zmend_TFileStreamInput_close(zmend_TFileStreamInput* self);

/* Creates or truncates the file for reading and writing; writes may end at
 * max_file_length at most (zmend_kMaxStreamPos: no limit). isRandomOut starts false. */
zmend_BOOL zmend_TFileStreamOutput_open(zmend_TFileStreamOutput* self, const char* path,
                                        zmend_StreamPos_t max_file_length);
/* The same over a descriptor open for reading and writing, from its start,
 * without truncating; the stream owns fd from then on, on failure too. */
zmend_BOOL zmend_TFileStreamOutput_openDescriptor(zmend_TFileStreamOutput* self, int fd,
                                                  zmend_StreamPos_t max_file_length);
/* Opens an existing file for reading and writing without truncating it,
 * positioned at its end; fails with EFBIG (and stays closed) when the file
 * is already longer than max_file_length. */
zmend_BOOL zmend_TFileStreamOutput_reopen(zmend_TFileStreamOutput* self, const char* path,
                                          zmend_StreamPos_t max_file_length);
/* False when the stream is closed (EBADF) or the flush fails. */
zmend_BOOL zmend_TFileStreamOutput_flush(zmend_TFileStreamOutput* self);
/* Sets the file length (a closed stream fails with EBADF). Neither the
 * write position nor writtenLength moves: sequential writes still continue
 * where they were. */
zmend_BOOL zmend_TFileStreamOutput_truncate(zmend_TFileStreamOutput* self, zmend_StreamPos_t new_file_length);
/* Flushes and closes the file; false when the flush (lastSyscall "write") or
 * the close fails. True when nothing was open. */
zmend_BOOL zmend_TFileStreamOutput_close(zmend_TFileStreamOutput* self);

/* The stream callbacks the open functions install. */
zmend_BOOL _TFileStreamInput_read_file(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                                       unsigned char* out_data, unsigned char* out_data_end);
zmend_BOOL _TFileStreamOutput_write_file(const zmend_TStreamOutput* stream, zmend_StreamPos_t writeToPos,
                                         const unsigned char* data, const unsigned char* data_end);

/* Whole-range transfers at the handle's own position, through its buffer, in
 * pieces of at most 1 MiB (the streams above do not use them), and
 * truncation through the handle's descriptor; false on failure, with errno
 * set by the library (0 for a read that met the end of the file). */
zmend_BOOL _import_fileRead(FILE* file, unsigned char* buf, unsigned char* buf_end);
zmend_BOOL _import_fileWrite(FILE* file, const unsigned char* buf, const unsigned char* buf_end);
zmend_BOOL _import_fileTruncate(FILE* file, zmend_StreamPos_t new_file_length);

/* Print path as given, with no newline, on standard output / standard error. */
void zmend_printPath_utf8(const char* path);
void zmend_printStdErrPath_utf8(const char* path);
/* out_type: 0 the path does not exist, 1 a regular file (out_fileSize = its
 * size), 2 a directory (size 0); symbolic links are followed. False for
 * other kinds and other errors. out_type must not be null; out_fileSize and
 * out_mode may be. */
zmend_BOOL _zmend_getPathStat_noEndDirSeparator(const char* path, int* out_type,
                                                zmend_StreamPos_t* out_fileSize, unsigned int* out_mode);
/* True for a regular file whose owner may execute it. */
zmend_BOOL zmend_getIsExecuteFile(const char* path);
/* True when the handle has a descriptor that is a terminal. */
zmend_BOOL zmend_getIsAtty(FILE* file);

#ifdef __cplusplus
}
#endif

#endif /* ZELTAMEND_FILE_FOR_PATCH_H */
