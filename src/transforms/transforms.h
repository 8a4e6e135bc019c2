/* transforms.h: the registry of transforms of single compressed diffs, by
 * the name a diff's compress type gives after its '+' ("lzma2+archive",
 * "lzma2+x86"), beside the registry of decompressors (decode/decoders.h).
 * A transform adds its entry here (a line of transforms.cpp); a patcher
 * refuses a diff whose transform has none.
 *
 * A patcher runs a transform in four steps, whatever it is: the memory it
 * needs, from the header alone (patchMemory); the old view, made from the
 * old file in that memory (open); the output the body writes into, which
 * writes the new file (output); and the check that the new file ended
 * exactly (isDone). Callable from C; nothing here allocates but zlib's state.
 */
#ifndef ZELTAMEND_TRANSFORMS_H
#define ZELTAMEND_TRANSFORMS_H

#include "core/streams.h"
#include "patch/patch.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What open reports. */
#define zmend_kTransformOk 0
#define zmend_kTransformCorrupt 1     /* the header declares what the old file cannot give */
#define zmend_kTransformOldMismatch 2 /* the old file is not the one the diff was made from */
#define zmend_kTransformReadError 3   /* the old file could not be read */

struct zmend_TTransform;

/* One transform's run over one patch. */
typedef struct zmend_TTransformRun {
    const struct zmend_TTransform* transform;
    const zmend_singleCompressedDiffInfo* info; /* must outlive the run */
    const zmend_TStreamInput* oldData;          /* the old view, once open succeeded */
    void* state;                                /* in the caller's memory */
} zmend_TTransformRun;

typedef struct zmend_TTransform {
    const char* name;
    /* The memory the caller hands to open (*out_memory) and what the
     * transform takes on its own beside it (*out_extra, zlib's state), from
     * the header alone; false when the transform block does not hold
     * together or declares what no old file of fileOldSize bytes can give. */
    zmend_BOOL (*patchMemory)(const zmend_singleCompressedDiffInfo* info, zmend_StreamPos_t* out_memory,
                              zmend_StreamPos_t* out_extra);
    /* Makes the old view from oldFile (fileOldSize bytes) in mem; a zmend_kTransform... code. */
    int (*open)(zmend_TTransformRun* run, const zmend_TStreamInput* oldFile, unsigned char* mem, size_t memSize);
    /* The output the body writes the new view into; it writes the new file into out. */
    const zmend_TStreamOutput* (*output)(zmend_TTransformRun* run, const zmend_TStreamOutput* out);
    /* After the body: true when the new file was written whole and exactly. */
    zmend_BOOL (*isDone)(const zmend_TTransformRun* run);
    /* Releases what the transform took on its own (after a failure too). */
    void (*close)(zmend_TTransformRun* run);
} zmend_TTransform;

/* The entry for name, or null when no transform has it. */
const zmend_TTransform* zmend_findTransform(const char* name);

/* The x86 transform's block, after the two file sizes (packed integers):
 * the old program's field count, the new form's range and label counts,
 * the old program's range count and each range's file offset, size and
 * address (docs/executable-transform.md). */
#define zmend_kX86TransformName "x86"
#define zmend_kX86TransformMaxRanges 64
/* The same block, then the old program's address tables and the new
 * program's (a count, each table's file offset, size and row stride:
 * exe/address_tables.h), both programs' tables coded. */
#define zmend_kX86TablesTransformName "x86tables"
/* arm64 programs (exe/arm64_transform.h): the block of "x86", the old
 * program's count being of its units with a field. */
#define zmend_kA64TransformName "a64"
/* The same over a signed program (exe/code_signature.h) whose page hashes
 * the new form leaves out: the block of "a64", then where the new file's
 * hashes go, the bytes they hash and the page size's log2. */
#define zmend_kA64SignedTransformName "a64signed"

#ifdef __cplusplus
}
#endif

#endif
