/* zeltamend-patch [options] OLD DIFF NEW: applies a single compressed diff ("ZELTASF20",
 * as diff, diffSingleStream and diffWindow write them) to OLD and writes NEW,
 * on a machine without Node.js. Built on the patch library alone. A checksum
 * record after the diff's body is checked: OLD before NEW is created, NEW as
 * it is written.
 *
 * NEW is written as the module's file functions write their outputs
 * (core/replace_file.h): to a new file beside it, renamed over NEW only
 * once complete and synced, so a failed run leaves a file already at NEW
 * exactly as it was. Memory: the diff's step size + 16 KiB and the LZMA2
 * decoder's dictionary (at most 8 MiB for diffs made here), whatever the
 * file sizes; a diff made through a transform adds the transform's memory
 * (transforms/transforms.h): for "archive" OLD's decoded view (the header's
 * old size) and zlib's 512 KiB, for "x86" 8 bytes a field of OLD's code,
 * 8 a label of NEW's, 4 every 512 bytes of OLD's code and 128 KiB.
 *
 * --max-memory=SIZE refuses a diff whose patch would need more memory than
 * SIZE bytes (a K, M or G suffix counts KiB, MiB, GiB), judged from its
 * header before anything is allocated or OLD read; --require-checksum
 * refuses a diff without a sound checksum record before NEW is created.
 *
 * Exit status: 0 done, 1 the patch failed (the reason on standard error),
 * 2 a usage error, which includes a NEW that is one of the input files. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "patch/checksum_record.h"
#include "patch/patch.h"
#include "decode/decoders.h"
#include "core/file_for_patch.h"
#include "core/file_system.h"
#include "core/replace_file.h"
#include "transforms/transforms.h"

#define kExitFailed 1
#define kExitUsage 2
/* OLD is read through this much memory for its checksum, freed before the patch. */
#define kOldChecksumBufSize (64 * 1024)

static const char* const kUsage =
    "usage: zeltamend-patch [--max-memory=SIZE] [--require-checksum] OLD DIFF NEW\n"
    "Applies the single compressed diff DIFF to OLD and writes NEW.\n"
    "  --max-memory=SIZE   refuse a diff that needs more memory (bytes, or with K, M, G)\n"
    "  --require-checksum  refuse a diff without a checksum record\n";

/* What the options ask. */
typedef struct TLimits {
    unsigned long long maxMemory;
    int requireChecksum;
} TLimits;

/* SIZE of --max-memory: digits and an optional K, M or G; false for anything else. */
static int parseSize(const char* text, unsigned long long* out) {
    unsigned long long v = 0;
    int shift = 0;
    const char* p = text;
    if (*p < '0' || *p > '9') return 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (v > (~0ull - (unsigned)(*p - '0')) / 10) return 0;
        v = v * 10 + (unsigned)(*p - '0');
    }
    if (*p == 'K') shift = 10;
    if (*p == 'M') shift = 20;
    if (*p == 'G') shift = 30;
    if (shift) ++p;
    if (*p != 0 || (shift && v > (~0ull >> shift))) return 0;
    *out = v << shift;
    return 1;
}

/* The output being written, whose temporary file a signal must not leave behind. */
static zmend_TReplaceFile* volatile g_replace = NULL;

static void onSignal(int sig) {
    zmend_TReplaceFile* replace = g_replace;
    if (replace && replace->tempPath) zmend_fs_remove(replace->tempPath);
    signal(sig, SIG_DFL);
    raise(sig);
}

static int fail(int status, const char* path, const char* message, int err) {
    char text[256];
    fprintf(stderr, "zeltamend-patch: %s%s%s%s%s\n", path ? path : "", path ? ": " : "", message,
            err ? " " : "", err ? zmend_fs_errorText(err, text, sizeof(text)) : "");
    return status;
}

/* The patcher's work block: one step and the buffers around it. */
typedef struct TWork {
    sspatch_TListener listener;
    zmend_TDecompressor decompress;
    unsigned char* block;
    zmend_BOOL isOutOfMemory; /* the block could not be had */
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
    *out_decompressPlugin = &work->decompress.base;
    *out_temp_cache = work->block;
    *out_temp_cacheEnd = work->block + size;
    return 1;
}

/* NEW is one of the open inputs, under whatever name. */
static int isInput(const char* newPath, const zmend_TFileStreamInput* a, const zmend_TFileStreamInput* b) {
    zmend_TFileId newId, aId, bId;
    return zmend_fs_pathId(newPath, &newId) == 0 && zmend_fs_fileId(fileno(a->m_file), &aId) == 0 &&
           zmend_fs_fileId(fileno(b->m_file), &bId) == 0 &&
           (zmend_fs_sameId(&newId, &aId) || zmend_fs_sameId(&newId, &bId));
}

/* Everything main closes or discards, whatever patchFiles did. */
typedef struct TRun {
    zmend_TFileStreamInput oldFile, diffFile;
    zmend_TFileStreamOutput newFile;
    zmend_TReplaceFile replace;
    zmend_TChecksumOutputStream checked;
    /* A diff made through a transform: its run, in its memory. */
    zmend_TTransformRun transform;
    unsigned char* transformMem;
} TRun;

/* The record after the body, checked against OLD; 0, or the exit status of a failure. */
static int checkRecord(TRun* run, const char* oldPath, const char* diffPath, const zmend_singleCompressedDiffInfo* info,
                       zmend_TChecksumRecord* record, int* out_isRecord) {
    unsigned char* buf = (unsigned char*)malloc(kOldChecksumBufSize);
    int status;
    if (!buf) return fail(kExitFailed, NULL, "out of memory.", 0);
    status = zmend_checkSingleDiffOldData(record, &run->oldFile.base, &run->diffFile.base, info, buf,
                                          buf + kOldChecksumBufSize);
    free(buf);
    *out_isRecord = status == zmend_kChecksumRecordOk;
    switch (status) {
        case zmend_kChecksumRecordAbsent:
        case zmend_kChecksumRecordOk: return 0;
        case zmend_kChecksumRecordDamaged: return fail(kExitFailed, diffPath, "Checksum record damaged!", 0);
        case zmend_kChecksumRecordUnsupported: return fail(kExitFailed, diffPath, "Unsupported checksum record!", 0);
        case zmend_kChecksumRecordOldMismatch:
            return fail(kExitFailed, oldPath, "Old data checksum mismatch! (not the file the diff was made from)", 0);
        case zmend_kChecksumRecordOldReadError:
            return fail(kExitFailed, oldPath, "read old file failed.", run->oldFile.lastErrno);
        default: return fail(kExitFailed, diffPath, "read diff file failed.", run->diffFile.lastErrno);
    }
}

static int patchFiles(const char* oldPath, const char* diffPath, const char* newPath, const TLimits* limits,
                      TRun* run) {
    zmend_singleCompressedDiffInfo info;
    zmend_TChecksumRecord record;
    const zmend_TStreamOutput* out;
    const zmend_TStreamInput* oldData;
    TWork work;
    int status, isRecord, fd, i;
    zmend_BOOL patched;

    if (!zmend_TFileStreamInput_open(&run->oldFile, oldPath))
        return fail(kExitFailed, oldPath, "open old file failed.", run->oldFile.lastErrno);
    if (!zmend_TFileStreamInput_open(&run->diffFile, diffPath))
        return fail(kExitFailed, diffPath, "open diff file failed.", run->diffFile.lastErrno);
    if (isInput(newPath, &run->oldFile, &run->diffFile))
        return fail(kExitUsage, newPath, "Output file is also an input file.", 0);

    if (!getSingleCompressedDiffInfo(&info, &run->diffFile.base, 0)) {
        unsigned char magic[8] = {0};
        const zmend_BOOL compressed = run->diffFile.base.streamSize >= 8 &&
                                      run->diffFile.base.read(&run->diffFile.base, 0, magic, magic + 8) &&
                                      memcmp(magic, zmend_kCompressedDiffMagic "&", 8) == 0;
        return fail(kExitFailed, diffPath,
                    compressed ? "a compressed diff (ZELTA13): apply it with patchStream or \"zeltamend patch\"."
                               : "getSingleCompressedDiffInfo() failed, invalid diff data!",
                    0);
    }
    if (info.fileOldSize != run->oldFile.base.streamSize) {
        fprintf(stderr, "zeltamend-patch: %s: Old data size mismatch! (the diff is for %llu bytes, the file has %llu)\n",
                oldPath, (unsigned long long)info.fileOldSize, (unsigned long long)run->oldFile.base.streamSize);
        return kExitFailed;
    }
    {
        /* Judged before anything is allocated for the patch or OLD is read. */
        const zmend_TTransform* transform = info.transform[0] != '\0' ? zmend_findTransform(info.transform) : NULL;
        zmend_StreamPos_t need = zmend_singleDiffPatchMemory(&info), memory = 0, extra = 0;
        zmend_StreamPos_t more[2];
        if (info.transform[0] != '\0' && !transform) return fail(kExitFailed, diffPath, "Unsupported diff transform.", 0);
        if (transform && !transform->patchMemory(&info, &memory, &extra))
            return fail(kExitFailed, diffPath, "patch_single_stream() failed! (a damaged diff, or not OLD's diff)", 0);
        more[0] = kOldChecksumBufSize;
        more[1] = (memory > ~(zmend_StreamPos_t)0 - extra) ? ~(zmend_StreamPos_t)0 : memory + extra;
        for (i = 0; i < 2; ++i) need = (need > ~(zmend_StreamPos_t)0 - more[i]) ? ~(zmend_StreamPos_t)0 : need + more[i];
        if (need > limits->maxMemory) {
            fprintf(stderr, "zeltamend-patch: %s: The diff needs %llu bytes of memory, more than --max-memory (%llu bytes).\n",
                    diffPath, (unsigned long long)need, limits->maxMemory);
            return kExitFailed;
        }
    }
    oldData = &run->oldFile.base;
    if (info.transform[0] != '\0') {
        const zmend_TTransform* t = zmend_findTransform(info.transform);
        zmend_StreamPos_t memory, extra;
        int opened;
        if (!t) return fail(kExitFailed, diffPath, "Unsupported diff transform.", 0);
        if (!t->patchMemory(&info, &memory, &extra) || memory != (size_t)memory)
            return fail(kExitFailed, diffPath, "patch_single_stream() failed! (a damaged diff, or not OLD's diff)", 0);
        run->transformMem = (unsigned char*)malloc((size_t)memory);
        if (!run->transformMem) return fail(kExitFailed, NULL, "out of memory.", 0);
        run->transform.info = &info;
        opened = t->open(&run->transform, &run->oldFile.base, run->transformMem, (size_t)memory);
        run->transform.transform = t;
        if (opened != zmend_kTransformOk) {
            if (run->oldFile.lastErrno) return fail(kExitFailed, oldPath, "read old file failed.", run->oldFile.lastErrno);
            if (opened == zmend_kTransformOldMismatch) {
                fprintf(stderr, "zeltamend-patch: %s: Old data size mismatch! (not the file the diff was made from)\n",
                        oldPath);
                return kExitFailed;
            }
            return fail(kExitFailed, diffPath, "patch_single_stream() failed! (a damaged diff, or not OLD's diff)", 0);
        }
        oldData = run->transform.oldData;
    }
    /* A raw body needs no decoder, whatever the header names. */
    memset(&work, 0, sizeof(work));
    if (!zmend_decompressorFor(&work.decompress, info.compressType, oldData) && info.compressedSize != 0)
        return fail(kExitFailed, diffPath, "Unsupported diff compress type.", 0);
    if ((status = checkRecord(run, oldPath, diffPath, &info, &record, &isRecord)) != 0) return status;
    if (!isRecord && limits->requireChecksum)
        return fail(kExitFailed, diffPath, "Checksum record required!", 0);

    if (!zmend_TReplaceFile_open(&run->replace, newPath))
        return fail(kExitFailed, newPath, "open new file for write failed.", run->replace.lastErrno);
    g_replace = &run->replace;
    fd = zmend_TReplaceFile_duplicate(&run->replace);
    if (fd < 0) return fail(kExitFailed, newPath, "open new file for write failed.", run->replace.lastErrno);
    if (!zmend_TFileStreamOutput_openDescriptor(&run->newFile, fd, info.fileNewSize))
        return fail(kExitFailed, newPath, "open new file for write failed.", run->newFile.lastErrno);
    out = &run->newFile.base;
    if (isRecord) {
        if (!zmend_TChecksumOutputStream_open(&run->checked, out, zmend_checksumRecordPlugin(record.checksumType)))
            return fail(kExitFailed, NULL, "out of memory.", 0);
        out = &run->checked.base;
    }

    work.listener.import = &work;
    work.listener.onDiffInfo = onDiffInfo;
    work.listener.onPatchFinish = NULL;
    work.block = NULL;
    work.isOutOfMemory = 0;
    if (run->transform.transform) out = run->transform.transform->output(&run->transform, out);
    patched = patch_single_stream(&work.listener, out, oldData, &run->diffFile.base, 0, NULL, 1);
    free(work.block);
    if (patched && run->transform.transform) patched = run->transform.transform->isDone(&run->transform);
    if (!patched) {
        if (run->newFile.lastErrno) return fail(kExitFailed, newPath, "write new file failed.", run->newFile.lastErrno);
        if (work.isOutOfMemory || work.decompress.base.errorCode == zmend_kDecompressMemError)
            return fail(kExitFailed, NULL, "out of memory.", 0);
        return fail(kExitFailed, diffPath, "patch_single_stream() failed! (a damaged diff, or not OLD's diff)", 0);
    }
    if (isRecord) {
        unsigned char checksum[zmend_kChecksumRecordMaxChecksumSize];
        if (!zmend_TChecksumOutputStream_end(&run->checked, checksum) ||
            memcmp(checksum, record.newChecksum, record.checksumByteSize) != 0)
            return fail(kExitFailed, newPath, "New data checksum mismatch!", 0);
    }
    if (!zmend_TFileStreamOutput_close(&run->newFile))
        return fail(kExitFailed, newPath, "close new file failed.", run->newFile.lastErrno);
    if (!zmend_TReplaceFile_commit(&run->replace)) {
        char text[256];
        fprintf(stderr, "zeltamend-patch: %s: close new file failed. (%s: %s)\n", newPath, run->replace.lastSyscall,
                zmend_fs_errorText(run->replace.lastErrno, text, sizeof(text)));
        return kExitFailed;
    }
    return 0;
}

int main(int argc, char** argv) {
    TRun run;
    TLimits limits = {~0ull, 0};
    int status, i, n = 0;
    const char* paths[3];
    argv = zmend_fs_utf8Arguments(argc, argv);
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        puts("zeltamend-patch " ZELTAMEND_VERSION);
        return 0;
    }
    for (i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "--require-checksum") == 0) {
            limits.requireChecksum = 1;
        } else if (strncmp(a, "--max-memory=", 13) == 0 || (strcmp(a, "--max-memory") == 0 && i + 1 < argc)) {
            const char* size = a[12] == '=' ? a + 13 : argv[++i];
            if (!parseSize(size, &limits.maxMemory)) {
                fprintf(stderr, "zeltamend-patch: --max-memory: not a size: %s\n", size);
                return kExitUsage;
            }
        } else if (n < 3 && (a[0] != '-' || a[1] == 0 || strcmp(a, "--") == 0)) {
            if (strcmp(a, "--") == 0) {
                for (++i; i < argc && n < 3; ++i) paths[n++] = argv[i];
                if (i < argc) n = 4;
                break;
            }
            paths[n++] = a;
        } else {
            n = 4;
            break;
        }
    }
    if (n != 3) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
#ifdef SIGHUP /* not on Windows */
    signal(SIGHUP, onSignal);
#endif

    memset(&run, 0, sizeof(run));
    status = patchFiles(paths[0], paths[1], paths[2], &limits, &run);
    if (run.transform.transform) run.transform.transform->close(&run.transform);
    free(run.transformMem);
    zmend_TChecksumOutputStream_close(&run.checked);
    zmend_TFileStreamOutput_close(&run.newFile);
    g_replace = NULL;
    zmend_TReplaceFile_discard(&run.replace); /* removes the temporary file unless it was committed */
    zmend_TFileStreamInput_close(&run.diffFile);
    zmend_TFileStreamInput_close(&run.oldFile);
    return status;
}
