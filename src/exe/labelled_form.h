/* labelled_form.h: what the labelled forms of programs share (x86-64's in
 * exe/x86_transform.h, arm64's in exe/arm64_transform.h): the header's
 * layout, and the reader their streaming inverses take it with and write
 * the program through.
 *
 *   magic (8 bytes), version, range count (4), each range (file offset,
 *   size, address: 8 each), label count (4), each label (the delta from the
 *   one before: 8), the file's size (8), then the body.
 *
 * Callable from C; nothing here allocates: the ranges and labels go in the
 * memory the caller hands in, memoryNeeded bytes of it.
 */
#ifndef ZELTAMEND_LABELLED_FORM_H
#define ZELTAMEND_LABELLED_FORM_H

#include "core/streams.h"

#ifdef __cplusplus
extern "C" {
#endif

#define zmend_kX86FormMagicSize 8
/* Limits a reader holds a header to before it asks for memory. */
#define zmend_kX86FormMaxRanges 4096
/* Magic, version, range count; each range; label count; file size. */
#define zmend_kX86FormFixedSize (zmend_kX86FormMagicSize + 1 + 4)
#define zmend_kX86FormRangeSize 24
#define zmend_kX86FormLabelSize 8

/* A stretch of the file holding code, and the address it runs at. */
typedef struct zmend_TX86CodeRange {
    uint64_t fileOffset;
    uint64_t size;
    uint64_t address;
} zmend_TX86CodeRange;

/* True when the ranges are sorted, do not overlap and lie inside fileSize. */
zmend_BOOL zmend_x86_rangesAreValid(const zmend_TX86CodeRange* ranges, size_t rangeCount, uint64_t fileSize);

/* Bytes of the header for these counts. */
uint64_t zmend_x86_formHeaderSize(size_t rangeCount, size_t labelCount);
/* Writes the header (zmend_x86_formHeaderSize bytes) into out: labels in
 * index order, dataSize the file's size; gives where the body starts. */
unsigned char* zmend_form_writeHeader(unsigned char* out, const char* magic, unsigned char version,
                                      const zmend_TX86CodeRange* ranges, size_t rangeCount, const uint64_t* labels,
                                      size_t labelCount, uint64_t dataSize);

/* The inverses' statuses. */
#define zmend_kX86UnlabelOk 0
#define zmend_kX86UnlabelBadForm 1  /* not a labelled form, or one that does not hold together */
#define zmend_kX86UnlabelNoMemory 2 /* needs more than the memory handed in: see memoryNeeded */
#define zmend_kX86UnlabelWriteError 3

typedef struct zmend_TFormReader {
    const zmend_TStreamOutput* out; /* the program, written front to back */
    unsigned char* mem;             /* memory for the ranges and labels */
    size_t memSize;
    uint64_t memoryNeeded; /* known once the counts are read */
    int status;
    const char* magic;
    unsigned char version;
    /* state */
    uint64_t formPos; /* bytes of the form taken */
    uint64_t filePos; /* bytes of the program written */
    uint64_t fileSize;
    uint32_t rangeCount, labelCount;
    zmend_TX86CodeRange* ranges;
    uint64_t* labels;
    unsigned char head[zmend_kX86FormFixedSize + zmend_kX86FormRangeSize];
    size_t headUsed;
} zmend_TFormReader;

/* magic: zmend_kX86FormMagicSize bytes, kept by reference. */
void zmend_form_init(zmend_TFormReader* self, const zmend_TStreamOutput* out, unsigned char* mem, size_t memSize,
                     const char* magic, unsigned char version);
/* Keeps the first status that is not Ok; always false. */
zmend_BOOL zmend_form_fail(zmend_TFormReader* self, int status);
/* Writes the program's next bytes; false (and the status) past its size or on a write error. */
zmend_BOOL zmend_form_emit(zmend_TFormReader* self, const unsigned char* data, size_t size);
/* True once the header is whole: what comes next is the body. */
zmend_BOOL zmend_form_inBody(const zmend_TFormReader* self);
/* Takes the header's next bytes from data (no further than its end): how
 * many, 0 on a refusal (size 0 or in the body aside). */
size_t zmend_form_pushHead(zmend_TFormReader* self, const unsigned char* data, size_t size);
/* After the last byte: false unless the header and the whole program came. */
zmend_BOOL zmend_form_finish(zmend_TFormReader* self);

#ifdef __cplusplus
}
#endif
#endif
