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
    if (getrandom(bytes, sizeof(bytes), 0) != (ssize_t)sizeof(bytes)) {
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

// A rename or link into path's directory outlives a crash only once the directory is synced.
void syncDirectoryOf(const char* path) {
    char* dirPath = dirOf(path);
    const int dir = dirPath ? open(dirPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    free(dirPath);
    if (dir >= 0) {
        (void)fsync(dir);
        close(dir);
    }
}

// The system's unnamed files, the POSIX side. openUnnamed gives a file in
// dir that has no name (-1 where the system or the file system has none, or
// the process cannot name it later through /proc); linkUnnamed gives it the
// name path, which must not exist (false with errno).
#ifdef O_TMPFILE
int openUnnamed(const char* dir) {
    if (access("/proc/self/fd", X_OK) != 0) return -1;
    return open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
}

bool linkUnnamed(int fd, const char* path) {
    char self[64];
    snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
}
#else
int openUnnamed(const char*) {
    errno = EOPNOTSUPP;
    return -1;
}

bool linkUnnamed(int, const char*) {
    errno = EOPNOTSUPP;
    return false;
}
#endif

// Creates dir/.base.<random>.tmp exclusively with mode 0666 (less the
// umask), or names the unnamed file fd so when fd >= 0; the name into temp
// (room for it allocated by the caller). The descriptor, or -1 with errno.
int createTemp(const char* dir, const char* base, size_t baseLength, char* temp, int fd) {
    for (int i = 0; i < kMaxTempNameTries; ++i) {
        char hex[kRandomHexLength + 1];
        randomHex(hex);
        sprintf(temp, "%s/.%.*s.%s.tmp", dir, (int)baseLength, base, hex);
        if (fd >= 0) {
            if (linkUnnamed(fd, temp)) return fd;
        } else {
            const int created = open(temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
            if (created >= 0) return created;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// A file of its own in the temporary directory, gone once closed.
int openSpool() {
    const char* tmp = getenv("TMPDIR");
    if (!tmp || !*tmp) tmp = "/tmp";
    int fd = openUnnamed(tmp);
    if (fd >= 0) return fd;
    char* temp = (char*)malloc(strlen(tmp) + 2 + 6 + 1 + kRandomHexLength + 5);
    if (!temp) {
        errno = ENOMEM;
        return -1;
    }
    fd = createTemp(tmp, "spool", 5, temp, -1);
    if (fd >= 0) unlink(temp);
    free(temp);
    return fd;
}

// The whole of from, front to back, written strictly forward into to.
bool copyForward(int from, int to) {
    if (lseek(from, 0, SEEK_SET) != 0) return false;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = read(from, buf, sizeof(buf));
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(to, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
}

zmend_BOOL openOutput(zmend_TReplaceFile* self, const char* path, bool isSpooled);

}  // namespace

extern "C" {

zmend_BOOL zmend_TReplaceFile_open(zmend_TReplaceFile* self, const char* path) {
    return openOutput(self, path, false);
}

zmend_BOOL zmend_TReplaceFile_openSpooled(zmend_TReplaceFile* self, const char* path) {
    return openOutput(self, path, true);
}

}  // extern "C"

namespace {

zmend_BOOL openOutput(zmend_TReplaceFile* self, const char* path, bool isSpooled) {

    zmend_assert(!self->isOpen);
    self->lastErrno = 0;
    self->lastSyscall = 0;
    self->isUnnamed = 0;
    self->isSpooled = 0;
    self->deviceFd = -1;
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
        // A device that seeks (/dev/null) takes the writer as it is; a pipe has no position.
        if (isSpooled && (lseek(fd, 0, SEEK_CUR) < 0) && (errno == ESPIPE)) {
            self->fd = openSpool();
            if (self->fd < 0) {
                fail(self, errno, "open");
                close(fd);
                free(target);
                return 0;
            }
            self->deviceFd = fd;
            self->isSpooled = 1;
        }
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
    // Unnamed where it can be, so that a killed process leaves nothing.
    int fd = openUnnamed(dir);
    const bool isUnnamed = fd >= 0;
    if (!isUnnamed) fd = createTemp(dir, base, baseLength, temp, -1);
    free(dir);
    if (fd < 0) {
        fail(self, errno, "open");
        free(temp);
        free(target);
        return 0;
    }
    if (isUnnamed) {
        free(temp);
        temp = 0;
    }
    if (exists) {
        // Best effort: only a privileged process may give a file away.
        if ((st.st_uid != geteuid()) || (st.st_gid != getegid())) (void)!fchown(fd, st.st_uid, st.st_gid);
        if (fchmod(fd, st.st_mode & 0777) != 0) {
            fail(self, errno, "fchmod");
            close(fd);
            if (temp) unlink(temp);
            free(temp);
            free(target);
            return 0;
        }
    }
    self->fd = fd;
    self->isOpen = 1;
    self->isUnnamed = isUnnamed;
    self->targetPath = target;
    self->tempPath = temp;
    return 1;
}

}  // namespace

extern "C" {

int zmend_TReplaceFile_duplicate(zmend_TReplaceFile* self) {
    if (!self->isOpen) {
        fail(self, EBADF, "dup");
        return -1;
    }
    const int fd = fcntl(self->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) fail(self, errno, "dup");
    return fd;
}

zmend_BOOL zmend_TReplaceFile_commit(zmend_TReplaceFile* self) {
    if (!self->isOpen) {
        fail(self, EBADF, "close");
        return 0;
    }
    if (self->isSpooled) {
        // Into the device or pipe, front to back.
        const bool copied = copyForward(self->fd, self->deviceFd);
        if (!copied) fail(self, errno, "write");
        self->isOpen = 0;
        close(self->fd);
        const int device = self->deviceFd;
        self->deviceFd = -1;
        self->isSpooled = 0;
        if (close(device) != 0 && copied) {
            fail(self, errno, "close");
            return 0;
        }
        return copied;
    }
    // Written in place: there is nothing to sync (a device may refuse) or rename.
    const bool inPlace = (self->tempPath == 0) && !self->isUnnamed;
    if (!inPlace && (fsync(self->fd) != 0)) {
        fail(self, errno, "fsync");
        zmend_TReplaceFile_discard(self);
        return 0;
    }
    if (self->isUnnamed) {
        // Named only now: straight at the output where nothing is there yet,
        // else beside it, to be renamed over it below.
        char* dir = dirOf(self->targetPath);
        const char* base = baseOf(self->targetPath);
        const size_t baseLength = strnlen(base, kMaxBaseInTempName);
        char* temp = dir ? (char*)malloc(strlen(dir) + 2 + baseLength + 1 + kRandomHexLength + 5) : 0;
        bool isNamed = false, isInPlace = false;
        if (temp) {
            isInPlace = linkUnnamed(self->fd, self->targetPath);
            isNamed = isInPlace || ((errno == EEXIST) && (createTemp(dir, base, baseLength, temp, self->fd) >= 0));
        }
        const int e = temp ? errno : ENOMEM;
        free(dir);
        if (!isNamed) {
            free(temp);
            fail(self, e, "link");
            zmend_TReplaceFile_discard(self);
            return 0;
        }
        self->isUnnamed = 0;
        if (isInPlace) {
            free(temp);
            temp = 0;
            free(self->tempPath);
        }
        self->tempPath = temp;
        if (isInPlace) {
            self->isOpen = 0;
            if (close(self->fd) != 0) {
                fail(self, errno, "close");
                return 0;
            }
            syncDirectoryOf(self->targetPath);
            return 1;
        }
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
    syncDirectoryOf(self->targetPath);
    return 1;
}

void zmend_TReplaceFile_discard(zmend_TReplaceFile* self) {
    if (self->isOpen) {
        self->isOpen = 0;
        close(self->fd);  // an unnamed file is gone with it
    }
    if (self->isSpooled) {
        self->isSpooled = 0;
        close(self->deviceFd);
        self->deviceFd = -1;
    }
    self->isUnnamed = 0;
    if (self->tempPath) unlink(self->tempPath);
    free(self->tempPath);
    free(self->targetPath);
    self->tempPath = 0;
    self->targetPath = 0;
}

}  // extern "C"
