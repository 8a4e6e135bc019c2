// The file system on POSIX systems.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "core/file_system.h"

#include <errno.h>
#ifdef __EMSCRIPTEN__
#include <emscripten.h>
#endif
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__) || defined(__EMSCRIPTEN__)
#include <sys/random.h>
#endif

static_assert(sizeof(off_t) >= 8, "file positions must be 64-bit");

namespace {

// Links followed before giving up with ELOOP, as the system does.
const int kMaxLinks = 40;

// strerror() may share one buffer between threads; both strerror_r variants
// are handled so that two jobs printing at once do not mix their texts.
inline const char* _errText(int r, const char* buf) { return (r == 0) ? buf : "Unknown error"; }
inline const char* _errText(const char* r, const char*) { return r; }

char* dirOf(const char* path) {
    const char* slash = strrchr(path, '/');
    if (!slash) return strdup(".");
    if (slash == path) return strdup("/");
    return strndup(path, (size_t)(slash - path));
}

void idOf(const struct stat& st, zmend_TFileId* out_id) {
    out_id->device = (uint64_t)st.st_dev;
    out_id->index[0] = (uint64_t)st.st_ino;
    out_id->index[1] = 0;
}

}  // namespace

extern "C" {

const char zmend_fs_kSeparators[] = "/";

char** zmend_fs_utf8Arguments(int, char** argv) { return argv; }

#ifdef __EMSCRIPTEN__
EM_JS(int, zmend_fs_hostIsWindows, (void), { return typeof process === 'object' && process.platform === 'win32'; });

// The path of the file that path names on a Windows host, links followed by
// the system (as the Windows build asks the handle): there Node's lstat sees
// a link as the file it names. 0 where nothing is there or it has no name.
EM_JS(char*, zmend_fs_hostFinalPath, (const char* path), {
    try {
        var found = fs.realpathSync.native(UTF8ToString(path));
        var n = lengthBytesUTF8(found) + 1;
        var p = _malloc(n);
        if (p) stringToUTF8(found, p, n);
        return p;
    } catch (e) {
        return 0;
    }
});

// emscripten's file system keeps a position of its own for every file and
// writes at it, which a pipe refuses (ESPIPE): one without a position is
// written where it stands.
EM_JS(void, zmend_fs_markUnseekable, (int fd), {
    var stream = FS.getStream(fd);
    if (stream) stream.seekable = false;
});
#endif

int zmend_fs_open(const char* path, zmend_TOpenMode mode) {
    int flags = O_CLOEXEC | O_NOCTTY;
    switch (mode) {
        case zmend_kOpenRead: flags |= O_RDONLY; break;
        case zmend_kOpenReadWrite: flags |= O_RDWR; break;
        case zmend_kOpenCreateTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
        case zmend_kOpenCreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    }
#ifdef __EMSCRIPTEN__
    const int fd = open(path, flags, 0666);
    if ((fd >= 0) && !zmend_fs_hasPosition(fd)) zmend_fs_markUnseekable(fd);
    return fd;
#else
    return open(path, flags, 0666);
#endif
}

#ifdef __EMSCRIPTEN__
// emscripten's dup opens the path again with the first open's flags, which
// O_CREAT | O_EXCL then refuses; the file opened again without them is the
// same file (its own position, as a descriptor of dup's would not have). A
// file no longer at its path (a spool, unlinked once made) is opened again
// through the host's descriptor where the system names it (Linux's /proc).
EM_JS(int, zmend_fs_reopen, (int fd, int dropFlags), {
    var stream = FS.getStream(fd);
    if (!stream) return -8;
    var flags = stream.flags & ~dropFlags;
    var again;
    try {
        again = FS.open(stream.path, flags, 0);
    } catch (e) {
        try {
            if (typeof stream.nfd !== 'number') throw e;
            again = FS.open('/proc/self/fd/' + stream.nfd, flags, 0);
        } catch (f) {
            return -(e.errno || 29);
        }
    }
    again.seekable = stream.seekable;
    return again.fd;
});

int zmend_fs_dup(int fd) {
    const int r = zmend_fs_reopen(fd, O_CREAT | O_EXCL | O_TRUNC);
    if (r >= 0) return r;
    errno = -r;
    return -1;
}
#else
int zmend_fs_dup(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }
#endif

int zmend_fs_close(int fd) { return close(fd); }

int zmend_fs_sync(int fd) {
#if defined(__APPLE__)
    // fsync leaves the data in the drive's cache there; F_FULLFSYNC does not,
    // where the file system supports it.
    if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
    return fsync(fd);
}

int zmend_fs_truncate(int fd, uint64_t length) {
    if (length > (uint64_t)INT64_MAX) {
        errno = EFBIG;
        return -1;
    }
    return ftruncate(fd, (off_t)length);
}

int64_t zmend_fs_readAt(int fd, void* buf, size_t n, uint64_t pos) {
    if (pos > (uint64_t)INT64_MAX) {
        errno = EFBIG;
        return -1;
    }
    for (;;) {
        ssize_t r = pread(fd, buf, n, (off_t)pos);
        if ((r < 0) && (errno == ESPIPE)) r = read(fd, buf, n);
        if ((r >= 0) || (errno != EINTR)) return r;
    }
}

int64_t zmend_fs_writeAt(int fd, const void* buf, size_t n, uint64_t pos) {
    if (pos > (uint64_t)INT64_MAX) {
        errno = EFBIG;
        return -1;
    }
    for (;;) {
        ssize_t r = pwrite(fd, buf, n, (off_t)pos);
        if ((r < 0) && (errno == ESPIPE)) r = write(fd, buf, n);
        if ((r >= 0) || (errno != EINTR)) return r;
    }
}

int zmend_fs_isAtty(int fd) { return (fd >= 0) && (isatty(fd) != 0); }

int zmend_fs_isDirectory(int fd) {
    struct stat st;
    return (fstat(fd, &st) == 0) && S_ISDIR(st.st_mode);
}

int zmend_fs_fileId(int fd, zmend_TFileId* out_id) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    idOf(st, out_id);
    return 0;
}

int zmend_fs_pathId(const char* path, zmend_TFileId* out_id) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    idOf(st, out_id);
    return 0;
}

int zmend_fs_sameId(const zmend_TFileId* a, const zmend_TFileId* b) {
    return (a->device == b->device) && (a->index[0] == b->index[0]) && (a->index[1] == b->index[1]);
}

int zmend_fs_pathInfo(const char* path, zmend_TPathInfo* out_info) {
    memset(out_info, 0, sizeof(*out_info));
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno != ENOENT) return -1;
        out_info->type = zmend_kPathNone;
        return 0;
    }
    if (S_ISREG(st.st_mode)) {
        out_info->type = zmend_kPathFile;
        out_info->size = (uint64_t)st.st_size;
        out_info->isExecutable = (st.st_mode & S_IXUSR) != 0;
    } else {
        out_info->type = S_ISDIR(st.st_mode) ? zmend_kPathDirectory : zmend_kPathOther;
    }
    out_info->mode = (unsigned int)st.st_mode;
    out_info->owner = (uint64_t)st.st_uid;
    out_info->group = (uint64_t)st.st_gid;
    return 0;
}

#ifdef __EMSCRIPTEN__
// The host's errno of that name (lib/wasm/engine.js), from emscripten's
// table of its own numbers by name; e where either is missing.
EM_JS(int, zm_host_errno, (int e), {
    if (typeof ERRNO_CODES !== 'object' || !Module.zmErrno) return e;
    for (var name in ERRNO_CODES) {
        if (ERRNO_CODES[name] === e) {
            var n = Module.zmErrno(name);
            return typeof n === 'number' ? n : e;
        }
    }
    return e;
});

int zmend_fs_errorNumber(int e) { return zm_host_errno(e); }
#else
int zmend_fs_errorNumber(int e) { return e; }
#endif

const char* zmend_fs_errorText(int e, char* buf, size_t size) {
    buf[0] = 0;
    return _errText(strerror_r(e, buf, size), buf);
}

char* zmend_fs_followLinks(const char* path) {
#ifdef __EMSCRIPTEN__
    if (zmend_fs_hostIsWindows()) {
        char* found = zmend_fs_hostFinalPath(path);
        if (found) return found;
        char* p = strdup(path);  // nothing there, or a device: what follows tells
        if (!p) errno = ENOMEM;
        return p;
    }
#endif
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

#ifdef __EMSCRIPTEN__
// Asked of the host: emscripten's own check reads the mode bits alone,
// which neither root's rights nor Windows' read-only flag (EPERM there) are.
EM_JS(int, zmend_fs_hostWritable, (const char* path), {
    try {
        fs.accessSync(UTF8ToString(path), fs.constants.W_OK);
        return 0;
    } catch (e) {
        return -(ERRNO_CODES[e.code] || 29);
    }
});

int zmend_fs_checkWritable(const char* path) {
    const int r = zmend_fs_hostWritable(path);
    if (r == 0) return 0;
    errno = -r;
    return -1;
}
#else
int zmend_fs_checkWritable(const char* path) { return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS); }
#endif

int zmend_fs_copyAccess(int fd, const zmend_TPathInfo* from) {
    // Best effort: only a privileged process may give a file away.
    if ((from->owner != (uint64_t)geteuid()) || (from->group != (uint64_t)getegid()))
        (void)!fchown(fd, (uid_t)from->owner, (gid_t)from->group);
    return fchmod(fd, (mode_t)(from->mode & 0777));
}

int zmend_fs_replace(const char* from, const char* to) { return rename(from, to); }

void zmend_fs_syncDirectoryOf(const char* path) {
    char* dirPath = dirOf(path);
    const int dir = dirPath ? open(dirPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    free(dirPath);
    if (dir >= 0) {
        (void)fsync(dir);
        close(dir);
    }
}

int zmend_fs_remove(const char* path) { return unlink(path); }

int zmend_fs_randomBytes(unsigned char* out, size_t n) {
#if defined(__EMSCRIPTEN__)
    return getentropy(out, n);
#elif defined(__linux__)
    return (getrandom(out, n, 0) == (ssize_t)n) ? 0 : -1;
#else
    arc4random_buf(out, n);
    return 0;
#endif
}


// emscripten's file system (Node's fs) has no O_TMPFILE nor linkat.
int zmend_fs_openUnnamed(const char* dir) {
#if defined(O_TMPFILE) && !defined(__EMSCRIPTEN__)
    // Named later through /proc, without which it could never be linked.
    if (access("/proc/self/fd", X_OK) != 0) return -1;
    return open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
#else
    (void)dir;
    errno = ENOTSUP;
    return -1;
#endif
}

int zmend_fs_linkUnnamed(int fd, const char* path) {
#if defined(O_TMPFILE) && !defined(__EMSCRIPTEN__)
    char self[64];
    snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
#else
    (void)fd;
    (void)path;
    errno = ENOTSUP;
    return -1;
#endif
}

int zmend_fs_hasPosition(int fd) {
#ifdef __EMSCRIPTEN__
    // Its lseek is its own bookkeeping and never fails: the kinds of file
    // whose lseek does (ESPIPE) are told by their mode.
    struct stat st;
    if (fstat(fd, &st) != 0) return 1;
    return !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(fd)));
#else
    return (lseek(fd, 0, SEEK_CUR) >= 0) || (errno != ESPIPE);
#endif
}

int zmend_fs_openSpool(void) {
#ifdef __EMSCRIPTEN__
    // A spool is reopened by its name or, once unlinked, through /proc; a
    // Windows host has neither for a file unlinked while open.
    if (zmend_fs_hostIsWindows()) {
        errno = ENOTSUP;  // as on Windows itself: such an output is written in place
        return -1;
    }
#endif
    const char* tmp = getenv("TMPDIR");
    if (!tmp || !*tmp) tmp = "/tmp";
    int fd = zmend_fs_openUnnamed(tmp);
    if (fd >= 0) return fd;
    char* temp = (char*)malloc(strlen(tmp) + sizeof("/.zeltamend-spool.XXXXXX"));
    if (!temp) {
        errno = ENOMEM;
        return -1;
    }
    sprintf(temp, "%s/.zeltamend-spool.XXXXXX", tmp);
    fd = mkostemp(temp, O_CLOEXEC);
    if (fd >= 0) unlink(temp);
    free(temp);
    return fd;
}

int zmend_fs_copyAll(int from, int to) {
    if (lseek(from, 0, SEEK_SET) != 0) return -1;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = read(from, buf, sizeof(buf));
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(to, buf + done, (size_t)(n - done));
            if ((w < 0) && (errno == EINTR)) continue;
            if (w <= 0) return -1;
            done += w;
        }
    }
}

}  // extern "C"
