/* replace_file.h: writing an output file so that a failure leaves nothing of it.
 *
 * The data goes to a new file in the output's directory, created exclusively
 * (O_CREAT | O_EXCL) under a name with 64 random bits in it
 * (".NAME.0123456789abcdef.tmp"), and is renamed over the output only by
 * commit, once the writer knows the file is complete; discard, or a commit
 * that fails, removes it. Until the rename a file already at the output path
 * is left exactly as it was, and the rename replaces it at once. A process
 * killed in between leaves the temporary file behind, never a partial output.
 *
 * The output path is followed through symbolic links: a link to a file has
 * that file replaced and stays a link. An output that exists and is not a
 * regular file (a device such as /dev/null, a pipe) cannot be replaced and is
 * written in place, as a plain open would. A directory fails with EISDIR
 * ("open"), a file the process may not write with EACCES or EROFS ("access"),
 * as a plain open for writing would refuse them; a directory the process may
 * not create files in fails when the temporary file is created ("open").
 *
 * The new file gets the permission bits of the file it replaces, and its
 * owner and group where the process may set them; a file that did not exist
 * gets what a plain create gives (0666 less the umask).
 *
 * Each object is zero-initialised by its owner, used by one thread at a
 * time, opened once and then committed or discarded. Failures are kept as
 * the file streams keep them: the error number and the call it came from,
 * nothing printed.
 */
#ifndef ZELTAMEND_REPLACE_FILE_H
#define ZELTAMEND_REPLACE_FILE_H

#include "core/streams.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zmend_TReplaceFile {
    zmend_BOOL isOpen;       /* fd is the file being written */
    int fd;
    char* targetPath;        /* where the file goes: the output path, its links followed */
    char* tempPath;          /* the file being written; 0 when the output is written in place */
    int lastErrno;           /* the first failure, 0 = none */
    const char* lastSyscall; /* the call it came from: "open", "access", "fsync", "close", "rename", ... */
} zmend_TReplaceFile;

/* Creates the file that will become path. False on failure, nothing created. */
zmend_BOOL zmend_TReplaceFile_open(zmend_TReplaceFile* self, const char* path);
/* A new descriptor of the file being written, for one stream over it
 * (zmend_TFileStream*_openDescriptor); -1 on failure. */
int zmend_TReplaceFile_duplicate(zmend_TReplaceFile* self);
/* Syncs the file, closes it and renames it over the output (then syncs the
 * directory, where the system allows). False on failure, and then the
 * temporary file is removed. */
zmend_BOOL zmend_TReplaceFile_commit(zmend_TReplaceFile* self);
/* Closes the file and removes it, unless it was committed or is written in
 * place; harmless when nothing is open. Releases the object's memory. */
void zmend_TReplaceFile_discard(zmend_TReplaceFile* self);

#ifdef __cplusplus
}
#endif

#endif /* ZELTAMEND_REPLACE_FILE_H */
