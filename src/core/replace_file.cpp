// An output file written beside its path and renamed over it once complete.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "core/replace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// Links followed before giving up with ELOOP, as the system does.
const int kMaxLinks = 40;
// Room left for ".", the random part and ".tmp" in a name of at most 255 bytes.
const size_t kMaxBaseInTempName = 200;
// Names tried before giving up when each is taken.
const int kMaxTempNameTries = 100;
// Hex digits of the random part of a temporary name.
const size_t kRandomHexLength = 16;

void fail(zmend_TReplaceFile* self, int e, const char* syscall) {
    if (self->lastErrno != 0) return;
    self->lastErrno = e ? e : EIO;
    self->lastSyscall = syscall;
}

// Plain C strings throughout (malloc'd, freed by the caller), so that the
// patch library needs no C++ runtime.
char* dirOf(const char* path) {
    const char* slash = strrchr(path, '/');
    if (!slash) return strdup(".");
    if (slash == path) return strdup("/");
    return strndup(path, (size_t)(slash - path));
}

const char* baseOf(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// path with its symbolic links followed to what they name, existing or not,
// so that a link to a file has the file replaced rather than the link. Null
// with errno set on failure.
char* followLinks(const char* path) {
    char* p = strdup(path);
    for (int i = 0; p && (i < kMaxLinks); ++i) {
        struct stat st;
        if ((lstat(p, &st) != 0) || !S_ISLNK(st.st_mode)) return p;  // not a link, or nothing there: what follows tells
        const size_t size = (size_t)st.st_size + 1;
        char* link = (char*)malloc(size);
        if (!link) {
            free(p);
            p = 0;
            break;
        }
        const ssize_t n = readlink(p, link, size);
        if ((n < 0) || ((size_t)n >= size)) {
            free(link);
            return p;  // changed meanwhile; the open will say what is there
        }
        link[n] = 0;
        char* next;
        if (link[0] == '/') {
            next = link;
        } else {
            char* dir = dirOf(p);
            next = dir ? (char*)malloc(strlen(dir) + 1 + (size_t)n + 1) : 0;
            if (next) sprintf(next, "%s/%s", dir, link);
            free(dir);
            free(link);
        }
        free(p);
        p = next;
    }
    if (p) {
        free(p);
        errno = ELOOP;
    } else {
        errno = ENOMEM;
    }
    return 0;
}

// 64 bits nobody else can predict, in hex, into out (kRandomHexLength + 1 bytes).
void randomHex(char* out) {
    unsigned char bytes[8];
    if (getentropy(bytes, sizeof(bytes)) != 0) {
        // No random source: the name is still taken exclusively, only guessable.
        const uint64_t x = (uint64_t)time(nullptr) * 6364136223846793005ull ^ ((uint64_t)getpid() << 32) ^
                           (uint64_t)(uintptr_t)bytes;
        memcpy(bytes, &x, sizeof(bytes));
    }
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof(bytes); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[kRandomHexLength] = 0;
}

}  // namespace

extern "C" {

zmend_BOOL zmend_TReplaceFile_open(zmend_TReplaceFile* self, const char* path) {
    zmend_assert(!self->isOpen);
    self->lastErrno = 0;
    self->lastSyscall = 0;
    char* target = followLinks(path);
    if (!target) {
        fail(self, errno, "open");
        return 0;
    }
    struct stat st;
    const bool exists = stat(target, &st) == 0;
    if (!exists && (errno != ENOENT)) {
        // The lookup a plain open would make first, failing as it would.
        fail(self, errno, "open");
        free(target);
        return 0;
    }
    if (exists && S_ISDIR(st.st_mode)) {
        fail(self, EISDIR, "open");
        free(target);
        return 0;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe: nothing to replace, so written as it is.
        const int fd = open(target, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) {
            fail(self, errno, "open");
            free(target);
            return 0;
        }
        self->fd = fd;
        self->isOpen = 1;
        self->targetPath = target;
        self->tempPath = 0;
        return 1;
    }
    // A file the process may not write is not replaced either, as a plain
    // open for writing would refuse it.
    if (exists && (faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0)) {
        fail(self, errno, "access");
        free(target);
        return 0;
    }
    // dir/.base.<random>.tmp
    char* dir = dirOf(target);
    const char* base = baseOf(target);
    const size_t baseLength = strnlen(base, kMaxBaseInTempName);
    char* temp = dir ? (char*)malloc(strlen(dir) + 2 + baseLength + 1 + kRandomHexLength + 5) : 0;
    if (!temp) {
        fail(self, ENOMEM, "open");
        free(dir);
        free(target);
        return 0;
    }
    int fd = -1;
    for (int i = 0; (fd < 0) && (i < kMaxTempNameTries); ++i) {
        char hex[kRandomHexLength + 1];
        randomHex(hex);
        sprintf(temp, "%s/.%.*s.%s.tmp", dir, (int)baseLength, base, hex);
        fd = open(temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if ((fd < 0) && (errno != EEXIST)) break;
    }
    free(dir);
    if (fd < 0) {
        fail(self, errno, "open");
        free(temp);
        free(target);
        return 0;
    }
    if (exists) {
        // Best effort: only a privileged process may give a file away.
        if ((st.st_uid != geteuid()) || (st.st_gid != getegid())) (void)!fchown(fd, st.st_uid, st.st_gid);
        if (fchmod(fd, st.st_mode & 0777) != 0) {
            fail(self, errno, "fchmod");
            close(fd);
            unlink(temp);
            free(temp);
            free(target);
            return 0;
        }
    }
    self->fd = fd;
    self->isOpen = 1;
    self->targetPath = target;
    self->tempPath = temp;
    return 1;
}

int zmend_TReplaceFile_duplicate(zmend_TReplaceFile* self) {
    if (!self->isOpen) {
        fail(self, EBADF, "dup");
        return -1;
    }
#ifdef __EMSCRIPTEN__
    // Its dup opens the path again with the first open's flags, which
    // O_EXCL refuses; the file open again is the same file.
    const int fd = open(self->tempPath ? self->tempPath : self->targetPath, O_RDWR | O_CLOEXEC | O_NOCTTY);
#else
    const int fd = fcntl(self->fd, F_DUPFD_CLOEXEC, 0);
#endif
    if (fd < 0) fail(self, errno, "dup");
    return fd;
}

zmend_BOOL zmend_TReplaceFile_commit(zmend_TReplaceFile* self) {
    if (!self->isOpen) {
        fail(self, EBADF, "close");
        return 0;
    }
    // Written in place: there is nothing to sync (a device may refuse) or rename.
    const bool inPlace = self->tempPath == 0;
    if (!inPlace && (fsync(self->fd) != 0)) {
        fail(self, errno, "fsync");
        zmend_TReplaceFile_discard(self);
        return 0;
    }
    self->isOpen = 0;
    if (close(self->fd) != 0) {
        fail(self, errno, "close");
        zmend_TReplaceFile_discard(self);
        return 0;
    }
    if (inPlace) return 1;
    if (rename(self->tempPath, self->targetPath) != 0) {
        fail(self, errno, "rename");
        zmend_TReplaceFile_discard(self);
        return 0;
    }
    free(self->tempPath);
    self->tempPath = 0;
    // The rename itself outlives a crash only once the directory is synced.
    char* dirPath = dirOf(self->targetPath);
    const int dir = dirPath ? open(dirPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    free(dirPath);
    if (dir >= 0) {
        (void)fsync(dir);
        close(dir);
    }
    return 1;
}

void zmend_TReplaceFile_discard(zmend_TReplaceFile* self) {
    if (self->isOpen) {
        self->isOpen = 0;
        close(self->fd);
    }
    if (self->tempPath) unlink(self->tempPath);
    free(self->tempPath);
    free(self->targetPath);
    self->tempPath = 0;
    self->targetPath = 0;
}

}  // extern "C"
