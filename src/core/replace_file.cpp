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

}  // namespace

extern "C" {

zmend_BOOL zmend_TReplaceFile_open(zmend_TReplaceFile* self, const char* path) {
    zmend_assert(!self->isOpen);
    self->lastErrno = 0;
    self->lastSyscall = 0;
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
    int fd = -1;
    for (int i = 0; (fd < 0) && (i < kMaxTempNameTries); ++i) {
        char hex[kRandomHexLength + 1];
        randomHex(hex);
        sprintf(temp, "%.*s.%.*s.%s.tmp", (int)dirLength, target, (int)baseLength, base, hex);
        fd = zmend_fs_open(temp, zmend_kOpenCreateNew);
        if ((fd < 0) && (errno != EEXIST)) break;
    }
    if (fd < 0) {
        fail(self, errno, "open");
        free(temp);
        free(target);
        return 0;
    }
    if (exists && (zmend_fs_copyAccess(fd, &info) != 0)) {
        fail(self, errno, "fchmod");
        zmend_fs_close(fd);
        zmend_fs_remove(temp);
        free(temp);
        free(target);
        return 0;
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
    const int fd = zmend_fs_dup(self->fd);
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
    if (!inPlace && (zmend_fs_sync(self->fd) != 0)) {
        fail(self, errno, "fsync");
        zmend_TReplaceFile_discard(self);
        return 0;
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
        zmend_fs_close(self->fd);
    }
    if (self->tempPath) zmend_fs_remove(self->tempPath);
    free(self->tempPath);
    free(self->targetPath);
    self->tempPath = 0;
    self->targetPath = 0;
}

}  // extern "C"
