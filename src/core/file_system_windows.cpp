// The file system on Windows: wide-character paths, handles that share
// everything, renames retried while a scanner holds the file, the system's
// errors under the names Node.js gives them.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "core/file_system.h"

#include <windows.h>
#include <bcrypt.h>
#include <winternl.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <wchar.h>

// ntdll's, as ReadFile and WriteFile call them (not in every SDK's headers).
extern "C" {
NTSTATUS NTAPI NtReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apcContext, PIO_STATUS_BLOCK io,
                          PVOID buffer, ULONG length, PLARGE_INTEGER offset, PULONG key);
NTSTATUS NTAPI NtWriteFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apcContext, PIO_STATUS_BLOCK io,
                           PVOID buffer, ULONG length, PLARGE_INTEGER offset, PULONG key);
}

namespace {

const NTSTATUS kStatusEndOfFile = (NTSTATUS)0xC0000011L;
const NTSTATUS kStatusPipeBroken = (NTSTATUS)0xC000014BL;

// A rename over a file that another process holds open without sharing its
// deletion (a virus scanner, an indexer) fails until it lets go: tried again
// this many times, this much longer each time (about 1 s in all).
const int kReplaceTries = 20;
const DWORD kReplaceBackoffMs = 10;

// Paths this long (in UTF-16 units) go through the \\?\ namespace, which
// has no MAX_PATH limit but takes only full paths with backslashes.
const size_t kLongPath = MAX_PATH - 12;

struct TErrorName {
    DWORD error;
    int errnum;
};

// As Node.js reports these system errors (EPERM for a denied access, EBUSY
// for a file another process holds).
const TErrorName kErrors[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},       {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},         {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},          {ERROR_BAD_NET_NAME, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},         {ERROR_DIRECTORY, ENOENT},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},  {ERROR_ACCESS_DENIED, EPERM},
    {ERROR_PRIVILEGE_NOT_HELD, EPERM},    {ERROR_NOACCESS, EACCES},
    {ERROR_CANT_ACCESS_FILE, EACCES},     {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_WRITE_PROTECT, EROFS},         {ERROR_SHARING_VIOLATION, EBUSY},
    {ERROR_LOCK_VIOLATION, EBUSY},        {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_DISK_FULL, ENOSPC},            {ERROR_NOT_SUPPORTED, ENOTSUP},
    {ERROR_FILE_EXISTS, EEXIST},          {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_INVALID_PARAMETER, EINVAL},    {ERROR_NEGATIVE_SEEK, EINVAL},
    {ERROR_BROKEN_PIPE, EPIPE},           {ERROR_NO_DATA, EPIPE},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG}, {ERROR_BUFFER_OVERFLOW, ENAMETOOLONG},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},     {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
    {ERROR_NO_UNICODE_TRANSLATION, EINVAL},
};

int errnoOf(DWORD error) {
    for (const TErrorName& e : kErrors)
        if (e.error == error) return e.errnum;
    return EIO;
}

// Sets errno from the thread's last error; returns -1 for the caller.
int failed() {
    errno = errnoOf(GetLastError());
    return -1;
}

// path in UTF-16 (malloc'd), long paths in the \\?\ namespace; null with
// errno set on failure.
wchar_t* widePath(const char* path) {
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (n <= 0) {
        failed();
        return nullptr;
    }
    wchar_t* w = (wchar_t*)malloc(sizeof(wchar_t) * (size_t)n);
    if (!w) {
        errno = ENOMEM;
        return nullptr;
    }
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, w, n);
    if (((size_t)n - 1 < kLongPath) || (wcsncmp(w, L"\\\\?\\", 4) == 0)) return w;
    const DWORD full = GetFullPathNameW(w, 0, nullptr, nullptr);
    wchar_t* f = full ? (wchar_t*)malloc(sizeof(wchar_t) * (full + 8)) : nullptr;
    if (!f) {
        if (full) errno = ENOMEM; else failed();
        free(w);
        return nullptr;
    }
    // \\server\share\x becomes \\?\UNC\server\share\x, C:\x \\?\C:\x.
    const bool unc = (w[0] == L'\\' || w[0] == L'/') && (w[1] == L'\\' || w[1] == L'/');
    wcscpy(f, unc ? L"\\\\?\\UNC" : L"\\\\?\\");
    const size_t prefix = wcslen(f);
    const DWORD got = GetFullPathNameW(w, full, f + prefix, nullptr);
    free(w);
    if ((got == 0) || (got >= full)) {
        if (got == 0) failed(); else errno = ENAMETOOLONG;
        free(f);
        return nullptr;
    }
    if (unc) memmove(f + prefix, f + prefix + 1, sizeof(wchar_t) * got);  // one of the two leading backslashes
    return f;
}

char* utf8Of(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    char* s = (n > 0) ? (char*)malloc((size_t)n) : nullptr;
    if (s) WideCharToMultiByte(CP_UTF8, 0, w, -1, s, n, nullptr, nullptr);
    return s;
}

HANDLE handleOf(int fd) { return (HANDLE)_get_osfhandle(fd); }

// A C library descriptor over h, in binary mode; closes h on failure.
int descriptorOf(HANDLE h, bool readOnly) {
    const int fd = _open_osfhandle((intptr_t)h, readOnly ? _O_RDONLY : 0);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
        return -1;
    }
    _setmode(fd, _O_BINARY);
    return fd;
}

// Opened with every share mode, so that other processes may read, write,
// rename or delete the file meanwhile; not inherited by child processes.
HANDLE openHandle(const wchar_t* path, DWORD access, DWORD disposition, DWORD flags) {
    return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                       flags, nullptr);
}

int idOfHandle(HANDLE h, zmend_TFileId* out_id) {
    // 128-bit ids where the file system has them (ReFS), else the 64-bit index.
    FILE_ID_INFO id;
    if (GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof(id))) {
        out_id->device = id.VolumeSerialNumber;
        memcpy(out_id->index, id.FileId.Identifier, sizeof(out_id->index));
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return failed();
    out_id->device = info.dwVolumeSerialNumber;
    out_id->index[0] = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    out_id->index[1] = 0;
    return 0;
}

LARGE_INTEGER offsetOf(uint64_t pos) {
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)pos;
    return at;
}

// One transfer moves at most this much; the caller loops over the rest.
DWORD clampedSize(size_t n) { return (n > (1u << 30)) ? (DWORD)(1u << 30) : (DWORD)n; }

bool endsWithNoCase(const char* s, const char* end) {
    const size_t n = strlen(s), m = strlen(end);
    return (n >= m) && (_stricmp(s + n - m, end) == 0);
}

}  // namespace

extern "C" {

const char zmend_fs_kSeparators[] = "/\\:";

int zmend_fs_open(const char* path, zmend_TOpenMode mode) {
    wchar_t* w = widePath(path);
    if (!w) return -1;
    DWORD access = GENERIC_READ | GENERIC_WRITE, disposition = OPEN_EXISTING;
    switch (mode) {
        case zmend_kOpenRead: access = GENERIC_READ; break;
        case zmend_kOpenReadWrite: break;
        case zmend_kOpenCreateTruncate: disposition = CREATE_ALWAYS; break;
        case zmend_kOpenCreateNew: disposition = CREATE_NEW; break;
    }
    HANDLE h = openHandle(w, access, disposition, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A directory is refused as fs refuses it.
        const DWORD attributes = (error == ERROR_ACCESS_DENIED) ? GetFileAttributesW(w) : INVALID_FILE_ATTRIBUTES;
        free(w);
        if ((attributes != INVALID_FILE_ATTRIBUTES) && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            errno = EISDIR;
            return -1;
        }
        errno = errnoOf(error);
        return -1;
    }
    free(w);
    return descriptorOf(h, mode == zmend_kOpenRead);
}

int zmend_fs_dup(int fd) {
    // _dup would make the copy inheritable.
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), handleOf(fd), GetCurrentProcess(), &h, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return failed();
    return descriptorOf(h, false);
}

int zmend_fs_close(int fd) { return _close(fd); }

int zmend_fs_sync(int fd) { return FlushFileBuffers(handleOf(fd)) ? 0 : failed(); }

int zmend_fs_truncate(int fd, uint64_t length) {
    if (length > (uint64_t)INT64_MAX) {
        errno = EFBIG;
        return -1;
    }
    // Leaves the handle's position where it was, as ftruncate does.
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = (LONGLONG)length;
    return SetFileInformationByHandle(handleOf(fd), FileEndOfFileInfo, &end, sizeof(end)) ? 0 : failed();
}

// A file handle's own position moves too (it is not opened for overlapped
// I/O), but nothing here uses it; pipes and consoles ignore the offset.
// These are the calls ReadFile and WriteFile make with an OVERLAPPED offset,
// without the event or completion packet they would also signal (a wine
// server round trip per call under Wine: ten times the read itself).
int64_t zmend_fs_readAt(int fd, void* buf, size_t n, uint64_t pos) {
    // Negative offsets name the end of the file or the handle's position.
    if (pos > (uint64_t)INT64_MAX) {
        errno = EFBIG;
        return -1;
    }
    IO_STATUS_BLOCK io;
    LARGE_INTEGER at = offsetOf(pos);
    const NTSTATUS status = NtReadFile(handleOf(fd), nullptr, nullptr, nullptr, &io, buf, clampedSize(n), &at, nullptr);
    if (status >= 0) return (int64_t)io.Information;  // success or information
    if ((status == kStatusEndOfFile) || (status == kStatusPipeBroken)) return 0;
    errno = errnoOf(RtlNtStatusToDosError(status));
    return -1;
}

int64_t zmend_fs_writeAt(int fd, const void* buf, size_t n, uint64_t pos) {
    if (pos > (uint64_t)INT64_MAX) {
        errno = EFBIG;
        return -1;
    }
    IO_STATUS_BLOCK io;
    LARGE_INTEGER at = offsetOf(pos);
    const NTSTATUS status =
        NtWriteFile(handleOf(fd), nullptr, nullptr, nullptr, &io, (void*)buf, clampedSize(n), &at, nullptr);
    if (status >= 0) return (int64_t)io.Information;  // success or information
    errno = errnoOf(RtlNtStatusToDosError(status));
    return -1;
}

int zmend_fs_isAtty(int fd) { return (fd >= 0) && (_isatty(fd) != 0); }

int zmend_fs_isDirectory(int fd) {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(handleOf(fd), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

int zmend_fs_fileId(int fd, zmend_TFileId* out_id) { return idOfHandle(handleOf(fd), out_id); }

int zmend_fs_pathId(const char* path, zmend_TFileId* out_id) {
    wchar_t* w = widePath(path);
    if (!w) return -1;
    // Attributes only: conflicts with no other opener's share mode.
    HANDLE h = openHandle(w, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    free(w);
    if (h == INVALID_HANDLE_VALUE) return failed();
    const int r = idOfHandle(h, out_id);
    CloseHandle(h);
    return r;
}

int zmend_fs_sameId(const zmend_TFileId* a, const zmend_TFileId* b) {
    return (a->device == b->device) && (a->index[0] == b->index[0]) && (a->index[1] == b->index[1]);
}

int zmend_fs_pathInfo(const char* path, zmend_TPathInfo* out_info) {
    memset(out_info, 0, sizeof(*out_info));
    wchar_t* w = widePath(path);
    if (!w) return -1;
    // Opened, so that links are followed to what they name.
    HANDLE h = openHandle(w, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    free(w);
    if (h == INVALID_HANDLE_VALUE) {
        failed();
        if (errno != ENOENT) return -1;
        out_info->type = zmend_kPathNone;
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const DWORD type = GetFileType(h);
    const bool known = (type != FILE_TYPE_DISK) || GetFileInformationByHandle(h, &info);
    const int e = known ? 0 : errnoOf(GetLastError());
    CloseHandle(h);
    if (!known) {
        errno = e;
        return -1;
    }
    if (type != FILE_TYPE_DISK) {
        out_info->type = zmend_kPathOther;  // a device (NUL, CON) or a pipe
        return 0;
    }
    const unsigned int access = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        out_info->type = zmend_kPathDirectory;
        out_info->mode = S_IFDIR | access;
        return 0;
    }
    out_info->type = zmend_kPathFile;
    out_info->size = ((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow;
    out_info->mode = S_IFREG | access;
    out_info->isExecutable = endsWithNoCase(path, ".exe") || endsWithNoCase(path, ".com") ||
                             endsWithNoCase(path, ".bat") || endsWithNoCase(path, ".cmd");
    return 0;
}

int zmend_fs_errorNumber(int e) { return e; }

const char* zmend_fs_errorText(int e, char* buf, size_t size) {
    // The C library's strerror keeps its text per thread.
    strncpy(buf, strerror(e), size - 1);
    buf[size - 1] = 0;
    return buf;
}

char** zmend_fs_utf8Arguments(int argc, char** argv) {
    // Looked up here, so that an addon, which never asks, does not load shell32.
    typedef wchar_t** (WINAPI * TSplit)(const wchar_t*, int*);
    HMODULE shell = LoadLibraryW(L"shell32.dll");
    TSplit split = shell ? (TSplit)(void*)GetProcAddress(shell, "CommandLineToArgvW") : nullptr;
    int n = 0;
    wchar_t** w = split ? split(GetCommandLineW(), &n) : nullptr;
    if (!w || (n != argc)) return argv;
    char** out = (char**)calloc((size_t)n + 1, sizeof(char*));
    for (int i = 0; out && (i < n); ++i) {
        out[i] = utf8Of(w[i]);
        if (!out[i]) return argv;
    }
    LocalFree(w);
    return out ? out : argv;
}

char* zmend_fs_followLinks(const char* path) {
    // A rename over a link replaces the link: the file it names is found
    // by opening it (links followed) and asking the handle for its path.
    wchar_t* w = widePath(path);
    if (!w) return nullptr;
    HANDLE h = openHandle(w, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    free(w);
    wchar_t* found = nullptr;
    if ((h != INVALID_HANDLE_VALUE) && (GetFileType(h) == FILE_TYPE_DISK)) {
        const DWORD n = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        found = n ? (wchar_t*)malloc(sizeof(wchar_t) * n) : nullptr;
        const DWORD got = found ? GetFinalPathNameByHandleW(h, found, n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS) : 0;
        if ((got == 0) || (got >= n)) {
            free(found);
            found = nullptr;
        }
    }
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    // Nothing there, a device, or no name to be had: what follows tells.
    char* p = found ? utf8Of(found) : _strdup(path);
    free(found);
    if (!p) errno = ENOMEM;
    return p;
}

int zmend_fs_checkWritable(const char* path) {
    wchar_t* w = widePath(path);
    if (!w) return -1;
    const DWORD attributes = GetFileAttributesW(w);
    free(w);
    if (attributes == INVALID_FILE_ATTRIBUTES) return failed();
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        errno = EPERM;  // what an open for writing gets there
        return -1;
    }
    return 0;
}

int zmend_fs_copyAccess(int, const zmend_TPathInfo*) { return 0; }

int zmend_fs_replace(const char* from, const char* to) {
    wchar_t* wFrom = widePath(from);
    wchar_t* wTo = wFrom ? widePath(to) : nullptr;
    if (!wTo) {
        free(wFrom);
        return -1;
    }
    BOOL done = FALSE;
    DWORD error = 0;
    for (int i = 0; i < kReplaceTries; ++i) {
        done = MoveFileExW(wFrom, wTo, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        if (done) break;
        error = GetLastError();
        if ((error != ERROR_SHARING_VIOLATION) && (error != ERROR_ACCESS_DENIED) && (error != ERROR_LOCK_VIOLATION))
            break;
        Sleep(kReplaceBackoffMs * (DWORD)(i + 1) / 2);
    }
    free(wFrom);
    free(wTo);
    if (done) return 0;
    errno = errnoOf(error);
    return -1;
}

void zmend_fs_syncDirectoryOf(const char*) {}

int zmend_fs_remove(const char* path) {
    wchar_t* w = widePath(path);
    if (!w) return -1;
    const BOOL done = DeleteFileW(w);
    free(w);
    return done ? 0 : failed();
}

int zmend_fs_randomBytes(unsigned char* out, size_t n) {
    return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, (ULONG)n, BCRYPT_USE_SYSTEM_PREFERRED_RNG)) ? 0 : -1;
}


// No unnamed files nor spools here: outputs keep their named temporary file,
// and a pipe is written in place as it was.
int zmend_fs_openUnnamed(const char*) {
    errno = ENOTSUP;
    return -1;
}

int zmend_fs_linkUnnamed(int, const char*) {
    errno = ENOTSUP;
    return -1;
}

int zmend_fs_hasPosition(int fd) {
    return _lseeki64(fd, 0, SEEK_CUR) != -1;
}

int zmend_fs_openSpool(void) {
    errno = ENOTSUP;
    return -1;
}

int zmend_fs_copyAll(int, int) {
    errno = ENOTSUP;
    return -1;
}

}  // extern "C"
