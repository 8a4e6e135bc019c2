// An output file written beside its path and renamed over it once complete.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "core/replace_file.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/file_system.h"

namespace {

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

// Where the name begins: after the last separator of the system's paths.
size_t baseStart(const char* path) {
    size_t start = 0;
    for (size_t i = 0; path[i]; ++i)
        if (strchr(zmend_fs_kSeparators, path[i])) start = i + 1;
    return start;
}

// 64 bits nobody else can predict, in hex, into out (kRandomHexLength + 1 bytes).
void randomHex(char* out) {
    unsigned char bytes[8];
    if (zmend_fs_randomBytes(bytes, sizeof(bytes)) != 0) {
        // No random source: the name is still taken exclusively, only guessable.
        const uint64_t x = (uint64_t)time(nullptr) * 6364136223846793005ull ^ (uint64_t)clock() << 32 ^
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

// Creates dir/.base.<random>.tmp exclusively (dirLength bytes of dirPath are
// the directory, with its separator), or gives the unnamed file fd that
// name when fd >= 0; the name into temp, whose room the caller allocated.
// The descriptor, or -1 with errno.
int createTemp(const char* dirPath, size_t dirLength, const char* base, size_t baseLength, char* temp, int fd) {
    for (int i = 0; i < kMaxTempNameTries; ++i) {
        char hex[kRandomHexLength + 1];
        randomHex(hex);
        sprintf(temp, "%.*s.%.*s.%s.tmp", (int)dirLength, dirPath, (int)baseLength, base, hex);
        if (fd >= 0) {
            if (zmend_fs_linkUnnamed(fd, temp) == 0) return fd;
        } else {
            const int created = zmend_fs_open(temp, zmend_kOpenCreateNew);
            if (created >= 0) return created;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

zmend_BOOL openOutput(zmend_TReplaceFile* self, const char* path, bool isSpooled) {
    zmend_assert(!self->isOpen);
    self->lastErrno = 0;
    self->lastSyscall = 0;
    self->isUnnamed = 0;
    self->isSpooled = 0;
    self->deviceFd = -1;
    char* target = zmend_fs_followLinks(path);
    if (!target) {
        fail(self, errno, "open");
        return 0;
    }
    zmend_TPathInfo info;
    if (zmend_fs_pathInfo(target, &info) != 0) {
        // The lookup a plain open would make first, failing as it would.
        fail(self, errno, "open");
        free(target);
        return 0;
    }
    if (info.type == zmend_kPathDirectory) {
        fail(self, EISDIR, "open");
        free(target);
        return 0;
    }
    if (info.type == zmend_kPathOther) {
        // A device or a pipe: nothing to replace, so written as it is.
        const int fd = zmend_fs_open(target, zmend_kOpenCreateTruncate);
        if (fd < 0) {
            fail(self, errno, "open");
            free(target);
            return 0;
        }
        self->fd = fd;
        // A device that seeks (/dev/null) takes the writer as it is; a pipe has no position.
        if (isSpooled && !zmend_fs_hasPosition(fd)) {
            self->fd = zmend_fs_openSpool();
            if ((self->fd < 0) && (errno == ENOTSUP)) {
                self->fd = fd;  // no spool on this system: in place, as a plain open would
            } else if (self->fd < 0) {
                fail(self, errno, "open");
                zmend_fs_close(fd);
                free(target);
                return 0;
            } else {
                self->deviceFd = fd;
                self->isSpooled = 1;
            }
        }
        self->isOpen = 1;
        self->targetPath = target;
        self->tempPath = 0;
        return 1;
    }
    const bool exists = info.type == zmend_kPathFile;
    // A file the process may not write is not replaced either, as a plain
    // open for writing would refuse it.
    if (exists && (zmend_fs_checkWritable(target) != 0)) {
        fail(self, errno, "access");
        free(target);
        return 0;
    }
    // dir/.base.<random>.tmp
    const size_t dirLength = baseStart(target);
    const char* base = target + dirLength;
    const size_t baseLength = strnlen(base, kMaxBaseInTempName);
    char* temp = (char*)malloc(dirLength + 1 + baseLength + 1 + kRandomHexLength + 5);
    if (!temp) {
        fail(self, ENOMEM, "open");
        free(target);
        return 0;
    }
    // Unnamed where the system allows it, so that a killed process leaves nothing.
    char* dir = (char*)malloc(dirLength + 2);
    if (dir) {
        memcpy(dir, target, dirLength);
        strcpy(dir + dirLength, dirLength ? "" : ".");
    }
    int fd = dir ? zmend_fs_openUnnamed(dir) : -1;
    free(dir);
    const bool isUnnamed = fd >= 0;
    if (!isUnnamed) fd = createTemp(target, dirLength, base, baseLength, temp, -1);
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
    if (exists && (zmend_fs_copyAccess(fd, &info) != 0)) {
        fail(self, errno, "fchmod");
        zmend_fs_close(fd);
        if (temp) zmend_fs_remove(temp);
        free(temp);
        free(target);
        return 0;
    }
    self->fd = fd;
    self->isOpen = 1;
    self->isUnnamed = isUnnamed;
    self->targetPath = target;
    self->tempPath = temp;
    return 1;
}

// Names the unnamed file being committed: straight at the output where
// nothing is there yet (then true in *isInPlace), else beside it, to be
// renamed over it. False with errno.
bool nameUnnamed(zmend_TReplaceFile* self, bool* isInPlace) {
    *isInPlace = zmend_fs_linkUnnamed(self->fd, self->targetPath) == 0;
    if (*isInPlace) return true;
    if (errno != EEXIST) return false;
    const char* target = self->targetPath;
    const size_t dirLength = baseStart(target);
    const size_t baseLength = strnlen(target + dirLength, kMaxBaseInTempName);
    char* temp = (char*)malloc(dirLength + 1 + baseLength + 1 + kRandomHexLength + 5);
    if (!temp) {
        errno = ENOMEM;
        return false;
    }
    if (createTemp(target, dirLength, target + dirLength, baseLength, temp, self->fd) < 0) {
        free(temp);
        return false;
    }
    self->tempPath = temp;
    return true;
}

}  // namespace

extern "C" {

zmend_BOOL zmend_TReplaceFile_open(zmend_TReplaceFile* self, const char* path) {
    return openOutput(self, path, false);
}

zmend_BOOL zmend_TReplaceFile_openSpooled(zmend_TReplaceFile* self, const char* path) {
    return openOutput(self, path, true);
}

int zmend_TReplaceFile_duplicate(zmend_TReplaceFile* self) {
    if (!self->isOpen) {
        fail(self, EBADF, "dup");
        return -1;
    }
    const int fd = zmend_fs_dup(self->fd);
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
        const bool copied = zmend_fs_copyAll(self->fd, self->deviceFd) == 0;
        if (!copied) fail(self, errno, "write");
        self->isOpen = 0;
        zmend_fs_close(self->fd);
        const int device = self->deviceFd;
        self->deviceFd = -1;
        self->isSpooled = 0;
        if ((zmend_fs_close(device) != 0) && copied) {
            fail(self, errno, "close");
            return 0;
        }
        return copied;
    }
    // Written in place: there is nothing to sync (a device may refuse) or rename.
    const bool inPlace = (self->tempPath == 0) && !self->isUnnamed;
    if (!inPlace && (zmend_fs_sync(self->fd) != 0)) {
        fail(self, errno, "fsync");
        zmend_TReplaceFile_discard(self);
        return 0;
    }
    if (self->isUnnamed) {
        bool isInPlace;
        if (!nameUnnamed(self, &isInPlace)) {
            fail(self, errno, "link");
            zmend_TReplaceFile_discard(self);
            return 0;
        }
        self->isUnnamed = 0;
        if (isInPlace) {
            self->isOpen = 0;
            if (zmend_fs_close(self->fd) != 0) {
                fail(self, errno, "close");
                return 0;
            }
            zmend_fs_syncDirectoryOf(self->targetPath);
            return 1;
        }
    }
    self->isOpen = 0;
    if (zmend_fs_close(self->fd) != 0) {
        fail(self, errno, "close");
        zmend_TReplaceFile_discard(self);
        return 0;
    }
    if (inPlace) return 1;
    if (zmend_fs_replace(self->tempPath, self->targetPath) != 0) {
        fail(self, errno, "rename");
        zmend_TReplaceFile_discard(self);
        return 0;
    }
    free(self->tempPath);
    self->tempPath = 0;
    // The rename itself outlives a crash only once the directory is synced.
    zmend_fs_syncDirectoryOf(self->targetPath);
    return 1;
}

void zmend_TReplaceFile_discard(zmend_TReplaceFile* self) {
    if (self->isOpen) {
        self->isOpen = 0;
        zmend_fs_close(self->fd);  // an unnamed file is gone with it
    }
    if (self->isSpooled) {
        self->isSpooled = 0;
        zmend_fs_close(self->deviceFd);
        self->deviceFd = -1;
    }
    self->isUnnamed = 0;
    if (self->tempPath) zmend_fs_remove(self->tempPath);
    free(self->tempPath);
    free(self->targetPath);
    self->tempPath = 0;
    self->targetPath = 0;
}

}  // extern "C"
