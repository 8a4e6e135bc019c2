/* replace_file.h: writing an output file so that a failure leaves nothing of it.
 *
 * The data goes to a new file in the output's directory, created exclusively
 * (O_CREAT | O_EXCL) under a name with 64 random bits in it
 * (".NAME.0123456789abcdef.tmp"), and is renamed over the output only by
 * commit, once the writer knows the file is complete; discard, or a commit
 * that fails, removes it. Until the rename a file already at the output path
 * is left exactly as it was, and the rename replaces it at once. Where the
 * system and the file system allow it (Linux's O_TMPFILE, with /proc), the
 * new file has no name at all until commit links it into place: a process
 * killed before then leaves nothing. Over an existing output commit links it
 * under the temporary name and renames that over the output, so a kill in
 * the instant between leaves the complete new file under that name. Elsewhere
 * a kill leaves the temporary file behind, never a partial output.
 *
 * The output path is followed through symbolic links: a link to a file has
 * that file replaced and stays a link. An output that exists and is not a
 * regular file (a device such as /dev/null, a pipe) cannot be replaced: it
 * is written in place, as a plain open would, strictly forward. A writer
 * that must seek or read back (zmend_TReplaceFile_openSpooled) writes such an
 * output that has no position (a pipe, a socket, a terminal) to an unnamed
 * file in the temporary directory ($TMPDIR, else /tmp) instead, which commit
 * copies into it front to back. A directory fails with EISDIR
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
    char* tempPath;          /* the file being written, when it has a name; else 0 */
    zmend_BOOL isUnnamed;    /* fd has no name yet: commit links it into place */
    zmend_BOOL isSpooled;    /* fd is a spool of the output deviceFd, copied into it at commit */
    int deviceFd;
    int lastErrno;           /* the first failure, 0 = none */
    const char* lastSyscall; /* the call it came from: "open", "access", "fsync", "close", "rename", ... */
} zmend_TReplaceFile;

/* Creates the file that will become path. False on failure, nothing created. */
zmend_BOOL zmend_TReplaceFile_open(zmend_TReplaceFile* self, const char* path);
/* The same for a writer that seeks and reads back what it wrote: an output
 * that is not a regular file is spooled (see above). */
zmend_BOOL zmend_TReplaceFile_openSpooled(zmend_TReplaceFile* self, const char* path);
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
