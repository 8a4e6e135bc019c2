// An output file written beside its path and renamed over it once complete.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "streams/replace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

// Links followed before giving up with ELOOP, as the system does.
const int kMaxLinks = 40;
// Room left for ".", the random part and ".tmp" in a name of at most 255 bytes.
const size_t kMaxBaseInTempName = 200;
// Names tried before giving up when each is taken.
const int kMaxTempNameTries = 100;

void fail(zmend_TReplaceFile* self, int e, const char* syscall) {
    if (self->lastErrno != 0) return;
    self->lastErrno = e ? e : EIO;
    self->lastSyscall = syscall;
}

std::string dirOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// path with its symbolic links followed to what they name, existing or not,
// so that a link to a file has the file replaced rather than the link.
bool followLinks(const std::string& path, std::string& out) {
    std::string p = path;
    for (int i = 0; i < kMaxLinks; ++i) {
        struct stat st;
        if ((lstat(p.c_str(), &st) != 0) || !S_ISLNK(st.st_mode)) {
            out = p;
            return true;  // not a link, or nothing there: what follows tells
        }
        std::string link((size_t)st.st_size + 1, '\0');
        const ssize_t n = readlink(p.c_str(), &link[0], link.size());
        if ((n < 0) || ((size_t)n >= link.size())) {
            out = p;  // changed meanwhile; the open will say what is there
            return true;
        }
        link.resize((size_t)n);
        p = (!link.empty() && link[0] == '/') ? link : dirOf(p) + "/" + link;
    }
    errno = ELOOP;
    return false;
}

// 64 bits nobody else can predict, in hex.
std::string randomHex() {
    unsigned char bytes[8];
    if (getrandom(bytes, sizeof(bytes), 0) != (ssize_t)sizeof(bytes)) {
        // No random source: the name is still taken exclusively, only guessable.
        const uint64_t x = (uint64_t)time(nullptr) * 6364136223846793005ull ^ ((uint64_t)getpid() << 32) ^
                           (uint64_t)(uintptr_t)bytes;
        memcpy(bytes, &x, sizeof(bytes));
    }
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

char* copyOf(const std::string& s) {
    return strdup(s.c_str());
}

}  // namespace

extern "C" {

zmend_BOOL zmend_TReplaceFile_open(zmend_TReplaceFile* self, const char* path) {
    zmend_assert(!self->isOpen);
    self->lastErrno = 0;
    self->lastSyscall = 0;
    std::string target;
    if (!followLinks(path, target)) {
        fail(self, errno, "open");
        return 0;
    }
    struct stat st;
    const bool exists = stat(target.c_str(), &st) == 0;
    if (!exists && (errno != ENOENT)) {
        // The lookup a plain open would make first, failing as it would.
        fail(self, errno, "open");
        return 0;
    }
    if (exists && S_ISDIR(st.st_mode)) {
        fail(self, EISDIR, "open");
        return 0;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe: nothing to replace, so written as it is.
        const int fd = open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) {
            fail(self, errno, "open");
            return 0;
        }
        self->fd = fd;
        self->isOpen = 1;
        self->targetPath = copyOf(target);
        self->tempPath = 0;
        return 1;
    }
    // A file the process may not write is not replaced either, as a plain
    // open for writing would refuse it.
    if (exists && (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)) {
        fail(self, errno, "access");
        return 0;
    }
    const std::string prefix = dirOf(target) + "/." + baseOf(target).substr(0, kMaxBaseInTempName) + ".";
    std::string temp;
    int fd = -1;
    for (int i = 0; (fd < 0) && (i < kMaxTempNameTries); ++i) {
        temp = prefix + randomHex() + ".tmp";
        fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if ((fd < 0) && (errno != EEXIST)) break;
    }
    if (fd < 0) {
        fail(self, errno, "open");
        return 0;
    }
    if (exists) {
        // Best effort: only a privileged process may give a file away.
        if ((st.st_uid != geteuid()) || (st.st_gid != getegid())) (void)!fchown(fd, st.st_uid, st.st_gid);
        if (fchmod(fd, st.st_mode & 0777) != 0) {
            fail(self, errno, "fchmod");
            close(fd);
            unlink(temp.c_str());
            return 0;
        }
    }
    self->fd = fd;
    self->isOpen = 1;
    self->targetPath = copyOf(target);
    self->tempPath = copyOf(temp);
    return 1;
}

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
    const int dir = open(dirOf(self->targetPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
