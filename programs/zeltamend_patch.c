/* zeltamend-patch OLD DIFF NEW: applies a single compressed diff ("ZELTASF20",
 * as diff, diffSingleStream and diffWindow write them) to OLD and writes NEW,
 * on a machine without Node.js. Built on the patch library alone. A checksum
 * record after the diff's body is checked: OLD before NEW is created, NEW as
 * it is written.
 *
 * NEW is written to a fresh temporary file beside it and renamed over NEW
 * only once it is complete and on disk, so a failed run leaves a file
 * already at NEW exactly as it was. Memory: the diff's step size + 16 KiB
 * and the LZMA2 decoder's dictionary (at most 8 MiB for diffs made here),
 * whatever the file sizes.
 *
 * Exit status: 0 done, 1 the patch failed (the reason on standard error),
 * 2 a usage error, which includes a NEW that is one of the input files. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "patch/checksum_record.h"
#include "patch/patch.h"
#include "streams/decompress_plugin_demo.h"
#include "streams/file_for_patch.h"

#define kExitFailed 1
#define kExitUsage 2
/* OLD is read through this much memory for its checksum, freed before the patch. */
#define kOldChecksumBufSize (64 * 1024)

static const char* const kUsage =
    "usage: zeltamend-patch OLD DIFF NEW\n"
    "Applies the single compressed diff DIFF to OLD and writes NEW.\n";

/* The temporary output, removed when a signal ends the run. */
static char g_tempPath[4096];
static volatile sig_atomic_t g_haveTemp = 0;

static void onSignal(int sig) {
    if (g_haveTemp) unlink(g_tempPath);
    signal(sig, SIG_DFL);
    raise(sig);
}

static int fail(int status, const char* path, const char* message, int err) {
    fprintf(stderr, "zeltamend-patch: %s%s%s%s%s\n", path ? path : "", path ? ": " : "", message,
            err ? " " : "", err ? strerror(err) : "");
    return status;
}

/* The new file, written front to back through stdio; keeps the first error. */
typedef struct TNewFile {
    zmend_TStreamOutput base;
    FILE* file;
    zmend_StreamPos_t written;
    int err;
} TNewFile;

static zmend_BOOL newFileWrite(const zmend_TStreamOutput* stream, zmend_StreamPos_t writeToPos,
                               const unsigned char* data, const unsigned char* data_end) {
    TNewFile* self = (TNewFile*)stream->streamContext;
    const size_t n = (size_t)(data_end - data);
    if (self->err) return 0;
    if (writeToPos != self->written) {
        self->err = ERANGE;
        return 0;
    }
    if (n && fwrite(data, 1, n, self->file) != n) {
        self->err = errno ? errno : EIO;
        return 0;
    }
    self->written += n;
    return 1;
}

/* The patcher's work block: one step and the buffers around it. */
typedef struct TWork {
    sspatch_TListener listener;
    zmend_TDecompress decompress;
    unsigned char* block;
    int isOutOfMemory; /* the block could not be had */
} TWork;

static zmend_BOOL onDiffInfo(sspatch_TListener* listener, const zmend_singleCompressedDiffInfo* info,
                             zmend_TDecompress** out_decompressPlugin, unsigned char** out_temp_cache,
                             unsigned char** out_temp_cacheEnd) {
    TWork* work = (TWork*)listener->import;
    size_t size;
    if (info->stepMemSize > (size_t)-1 - sspatch_kDriverTempCacheExtra) return 0;
    size = info->stepMemSize + sspatch_kDriverTempCacheExtra;
    work->block = (unsigned char*)malloc(size);
    work->isOutOfMemory = !work->block;
    if (!work->block) return 0;
    *out_decompressPlugin = &work->decompress;
    *out_temp_cache = work->block;
    *out_temp_cacheEnd = work->block + size;
    return 1;
}

static int sameFile(const struct stat* a, const struct stat* b) {
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

/* Creates the temporary file beside newPath, with the mode a new file would
 * get (or that of the file it replaces). */
static FILE* createTemp(const char* newPath, const struct stat* existing) {
    char dirBuf[sizeof(g_tempPath)], baseBuf[sizeof(g_tempPath)];
    mode_t mask;
    int fd;
    FILE* file;
    if (strlen(newPath) >= sizeof(dirBuf) - 16) {
        errno = ENAMETOOLONG;
        return NULL;
    }
    strcpy(dirBuf, newPath);
    strcpy(baseBuf, newPath);
    snprintf(g_tempPath, sizeof(g_tempPath), "%s/.%s.XXXXXX", dirname(dirBuf), basename(baseBuf));
    fd = mkstemp(g_tempPath);
    if (fd < 0) return NULL;
    g_haveTemp = 1;
    mask = umask(0);
    umask(mask);
    if (fchmod(fd, existing ? (existing->st_mode & 07777) : (0666 & ~mask)) != 0 || !(file = fdopen(fd, "wb"))) {
        const int e = errno;
        close(fd);
        errno = e;
        return NULL;
    }
    return file;
}

static void removeTemp(void) {
    if (g_haveTemp) unlink(g_tempPath);
    g_haveTemp = 0;
}

/* Makes the rename itself last (best effort: not every file system syncs a directory). */
static void syncDirOf(const char* path) {
    char dirBuf[sizeof(g_tempPath)];
    int fd;
    snprintf(dirBuf, sizeof(dirBuf), "%s", path);
    fd = open(dirname(dirBuf), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

static int patchFiles(const char* oldPath, const char* diffPath, const char* newPath, zmend_TFileStreamInput* oldFile,
                      zmend_TFileStreamInput* diffFile) {
    zmend_singleCompressedDiffInfo info;
    struct stat oldStat, diffStat, newStat;
    int haveNew;
    TNewFile out;
    TWork work;
    zmend_BOOL patched;
    zmend_TChecksumRecord record;
    int recordStatus;
    zmend_TChecksumOutputStream checked;
    zmend_BOOL newChecked = 1;

    if (!zmend_TFileStreamInput_open(oldFile, oldPath))
        return fail(kExitFailed, oldPath, "open old file failed.", oldFile->lastErrno);
    if (!zmend_TFileStreamInput_open(diffFile, diffPath))
        return fail(kExitFailed, diffPath, "open diff file failed.", diffFile->lastErrno);
    haveNew = stat(newPath, &newStat) == 0;
    if (haveNew && fstat(fileno(oldFile->m_file), &oldStat) == 0 && fstat(fileno(diffFile->m_file), &diffStat) == 0 &&
        (sameFile(&newStat, &oldStat) || sameFile(&newStat, &diffStat)))
        return fail(kExitUsage, newPath, "Output file is also an input file.", 0);
    if (haveNew && !S_ISREG(newStat.st_mode)) return fail(kExitFailed, newPath, "not a regular file.", 0);

    if (!getSingleCompressedDiffInfo(&info, &diffFile->base, 0)) {
        unsigned char magic[8] = {0};
        const zmend_BOOL compressed = diffFile->base.streamSize >= 8 &&
                                      diffFile->base.read(&diffFile->base, 0, magic, magic + 8) &&
                                      memcmp(magic, zmend_kCompressedDiffMagic "&", 8) == 0;
        return fail(kExitFailed, diffPath,
                    compressed ? "a compressed diff (ZELTA13): apply it with patchStream or \"zeltamend patch\"."
                               : "getSingleCompressedDiffInfo() failed, invalid diff data!",
                    0);
    }
    if (info.oldDataSize != oldFile->base.streamSize) {
        fprintf(stderr, "zeltamend-patch: %s: Old data size mismatch! (the diff is for %llu bytes, the file has %llu)\n",
                oldPath, (unsigned long long)info.oldDataSize, (unsigned long long)oldFile->base.streamSize);
        return kExitFailed;
    }
    work.decompress = lzma2DecompressPlugin;
    work.decompress.errorCode = zmend_kDecompressOk;
    if (info.compressedSize != 0 && !work.decompress.canOpen(info.compressType))
        return fail(kExitFailed, diffPath, "Unsupported diff compress type.", 0);

    {
        unsigned char* buf = (unsigned char*)malloc(kOldChecksumBufSize);
        if (!buf) return fail(kExitFailed, NULL, "out of memory.", 0);
        recordStatus = zmend_checkSingleDiffOldData(&record, &oldFile->base, &diffFile->base, &info, buf,
                                                    buf + kOldChecksumBufSize);
        free(buf);
    }
    switch (recordStatus) {
        case zmend_kChecksumRecordAbsent:
        case zmend_kChecksumRecordOk: break;
        case zmend_kChecksumRecordDamaged: return fail(kExitFailed, diffPath, "Checksum record damaged!", 0);
        case zmend_kChecksumRecordUnsupported: return fail(kExitFailed, diffPath, "Unsupported checksum record!", 0);
        case zmend_kChecksumRecordOldMismatch:
            return fail(kExitFailed, oldPath, "Old data checksum mismatch! (not the file the diff was made from)", 0);
        case zmend_kChecksumRecordOldReadError: return fail(kExitFailed, oldPath, "read old file failed.", oldFile->lastErrno);
        default: return fail(kExitFailed, diffPath, "read diff file failed.", diffFile->lastErrno);
    }

    memset(&out, 0, sizeof(out));
    out.file = createTemp(newPath, haveNew ? &newStat : NULL);
    if (!out.file) {
        const int e = errno;
        removeTemp();
        return fail(kExitFailed, newPath, "open new file for write failed.", e);
    }
    out.base.streamContext = &out;
    out.base.streamSize = info.newDataSize;
    out.base.write = newFileWrite;

    memset(&checked, 0, sizeof(checked));
    if (recordStatus == zmend_kChecksumRecordOk &&
        !zmend_TChecksumOutputStream_open(&checked, &out.base, zmend_checksumRecordPlugin(record.checksumType))) {
        fclose(out.file);
        removeTemp();
        return fail(kExitFailed, NULL, "out of memory.", 0);
    }
    work.listener.import = &work;
    work.listener.onDiffInfo = onDiffInfo;
    work.listener.onPatchFinish = NULL;
    work.block = NULL;
    work.isOutOfMemory = 0;
    patched = patch_single_stream(&work.listener, recordStatus == zmend_kChecksumRecordOk ? &checked.base : &out.base,
                                  &oldFile->base, &diffFile->base, 0, NULL, 1);
    free(work.block);
    if (patched && recordStatus == zmend_kChecksumRecordOk) {
        unsigned char checksum[zmend_kChecksumRecordMaxChecksumSize];
        newChecked = zmend_TChecksumOutputStream_end(&checked, checksum) &&
                     memcmp(checksum, record.newChecksum, record.checksumByteSize) == 0;
    }
    zmend_TChecksumOutputStream_close(&checked);
    if (!patched || out.written != info.newDataSize) {
        fclose(out.file);
        removeTemp();
        if (out.err) return fail(kExitFailed, newPath, "write new file failed.", out.err);
        if (work.isOutOfMemory || work.decompress.errorCode == zmend_kDecompressMemError)
            return fail(kExitFailed, NULL, "out of memory.", 0);
        return fail(kExitFailed, diffPath, "patch_single_stream() failed! (a damaged diff, or not OLD's diff)", 0);
    }
    if (!newChecked) {
        fclose(out.file);
        removeTemp();
        return fail(kExitFailed, newPath, "New data checksum mismatch!", 0);
    }
    if (fflush(out.file) != 0 || fsync(fileno(out.file)) != 0) {
        const int e = errno;
        fclose(out.file);
        removeTemp();
        return fail(kExitFailed, newPath, "close new file failed.", e);
    }
    if (fclose(out.file) != 0) {
        const int e = errno;
        removeTemp();
        return fail(kExitFailed, newPath, "close new file failed.", e);
    }
    if (rename(g_tempPath, newPath) != 0) {
        const int e = errno;
        removeTemp();
        return fail(kExitFailed, newPath, "rename new file failed.", e);
    }
    g_haveTemp = 0;
    syncDirOf(newPath);
    return 0;
}

int main(int argc, char** argv) {
    zmend_TFileStreamInput oldFile, diffFile;
    int status;
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        puts("zeltamend-patch " ZELTAMEND_VERSION);
        return 0;
    }
    if (argc != 4) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    signal(SIGHUP, onSignal);

    memset(&oldFile, 0, sizeof(oldFile));
    memset(&diffFile, 0, sizeof(diffFile));
    status = patchFiles(argv[1], argv[2], argv[3], &oldFile, &diffFile);
    zmend_TFileStreamInput_close(&diffFile);
    zmend_TFileStreamInput_close(&oldFile);
    return status;
}
