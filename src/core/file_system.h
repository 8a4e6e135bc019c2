/* file_system.h: what the file streams and the replaced outputs need of the
 * operating system, one implementation per system: core/file_system_posix.cpp
 * (Linux, macOS and the other POSIX systems) and file_system_windows.cpp.
 *
 * Paths are UTF-8 (on Windows converted once to wide characters, long paths
 * taken as they are). Files are C library descriptors, opened so that a child
 * process does not inherit them. Failures return -1 (or 0 where a function
 * returns a pointer or a flag) and leave the reason in errno, as a POSIX name
 * (ENOENT, EACCES, EPERM, EBUSY, ...): on Windows the system's error is
 * mapped to the name Node.js gives it.
 */
#ifndef ZELTAMEND_FILE_SYSTEM_H
#define ZELTAMEND_FILE_SYSTEM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum zmend_TOpenMode {
    zmend_kOpenRead,           /* an existing file, for reading */
    zmend_kOpenReadWrite,      /* an existing file, for reading and writing, not truncated */
    zmend_kOpenCreateTruncate, /* created or truncated, for reading and writing */
    zmend_kOpenCreateNew       /* created, EEXIST when the name is taken */
} zmend_TOpenMode;

/* A descriptor, or -1. Other processes may open, rename and remove the file
 * meanwhile (on Windows: every share mode). */
int zmend_fs_open(const char* path, zmend_TOpenMode mode);
/* Another descriptor of the same open file (same position), or -1. */
int zmend_fs_dup(int fd);
int zmend_fs_close(int fd);
/* The file's data on the disk (fsync; F_FULLFSYNC on macOS; FlushFileBuffers). */
int zmend_fs_sync(int fd);
int zmend_fs_truncate(int fd, uint64_t length);
int zmend_fs_isAtty(int fd);
/* 1 when fd is a directory (POSIX opens one for reading), else 0. */
int zmend_fs_isDirectory(int fd);

/* Up to n bytes read at pos, or n bytes written there, without using or
 * moving a position that other descriptors of the file share (pread, pwrite;
 * ReadFile, WriteFile with an offset). A descriptor with no position (a
 * pipe, a terminal) takes its bytes in order and pos is ignored. The count
 * transferred (0 at the end of the file; either may be short), or -1. */
int64_t zmend_fs_readAt(int fd, void* buf, size_t n, uint64_t pos);
int64_t zmend_fs_writeAt(int fd, const void* buf, size_t n, uint64_t pos);

/* What names a file: two paths or descriptors with equal ids are one file,
 * whatever the spelling or the hard link (device and inode; volume serial
 * and file index). */
typedef struct zmend_TFileId {
    uint64_t device;
    uint64_t index[2];
} zmend_TFileId;
int zmend_fs_fileId(int fd, zmend_TFileId* out_id);
int zmend_fs_pathId(const char* path, zmend_TFileId* out_id);
int zmend_fs_sameId(const zmend_TFileId* a, const zmend_TFileId* b);

typedef enum zmend_TPathType {
    zmend_kPathNone,      /* nothing there (the lookup failed with ENOENT) */
    zmend_kPathFile,      /* a regular file */
    zmend_kPathDirectory,
    zmend_kPathOther      /* a device, a pipe, ... */
} zmend_TPathType;

/* What path names, its links followed; -1 only when the lookup fails for
 * another reason than ENOENT. */
typedef struct zmend_TPathInfo {
    zmend_TPathType type;
    uint64_t size;        /* of a regular file */
    unsigned int mode;    /* POSIX st_mode; on Windows S_IFREG/S_IFDIR with 0666, 0444 when read-only */
    int isExecutable;     /* a regular file its owner may run (on Windows: named .exe, .com, .bat, .cmd) */
    uint64_t owner, group; /* POSIX only */
} zmend_TPathInfo;
int zmend_fs_pathInfo(const char* path, zmend_TPathInfo* out_info);

/* The text of a POSIX error number, thread-safe, into buf. */
const char* zmend_fs_errorText(int e, char* buf, size_t size);
/* The number the system itself gives the error e, as the diagnostic line
 * shows it: e, but for the WebAssembly engine, whose C library numbers
 * errors its own way (there: the host's number of the error's name). */
int zmend_fs_errorNumber(int e);

/* A program's arguments in UTF-8: argv itself on POSIX; on Windows those of
 * the wide-character command line (malloc'd, kept until the process ends). */
char** zmend_fs_utf8Arguments(int argc, char** argv);

/* For outputs replaced whole (core/replace_file.cpp). */

/* The characters that end a directory part of a path ("/"; "/\\:" on Windows). */
extern const char zmend_fs_kSeparators[];
/* path with its symbolic links followed to what they name, existing or not
 * (malloc'd); on Windows the full path of the file it opens, and path
 * itself where nothing opens (a link to nothing stays as it is there). */
char* zmend_fs_followLinks(const char* path);
/* 0 when the process may write the existing file at path, as an open for
 * writing would ask; -1 with EACCES, EROFS (POSIX) or EPERM (a read-only
 * file on Windows) otherwise. */
int zmend_fs_checkWritable(const char* path);
/* Gives a new file the permission bits, owner and group of the file it will
 * replace (owner and group best effort); nothing to do on Windows, where a
 * new file takes its directory's permissions. */
int zmend_fs_copyAccess(int fd, const zmend_TPathInfo* from);
/* Renames from over to at once, after both are closed. On Windows a sharing
 * violation (a scanner or indexer holding the file a moment) is retried for a
 * bounded time, and the rename is written through before it returns. */
int zmend_fs_replace(const char* from, const char* to);
/* Makes a rename into path's directory outlive a crash, where the system
 * allows it (best effort; Windows writes the rename through already). */
void zmend_fs_syncDirectoryOf(const char* path);
int zmend_fs_remove(const char* path);
/* n bytes nobody else can predict; -1 without a random source. */
int zmend_fs_randomBytes(unsigned char* out, size_t n);

/* Outputs without a name until they are complete, where the system has them
 * (Linux's O_TMPFILE, with /proc to name them later; -1 with ENOTSUP
 * elsewhere): a new file in dir that has no name, and the name path given
 * to it, which must not exist (EEXIST). */
int zmend_fs_openUnnamed(const char* dir);
int zmend_fs_linkUnnamed(int fd, const char* path);
/* 0 for a descriptor that has no position (a pipe, a socket, a terminal). */
int zmend_fs_hasPosition(int fd);
/* A file of its own in the temporary directory ($TMPDIR, else /tmp), gone
 * once closed; -1 (ENOTSUP where there is none). */
int zmend_fs_openSpool(void);
/* All of from, from its start, written strictly forward into to. */
int zmend_fs_copyAll(int from, int to);

#ifdef __cplusplus
}
#endif

#endif /* ZELTAMEND_FILE_SYSTEM_H */
