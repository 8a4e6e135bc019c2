/* x86_transform.h: the labelled form of x86-64 programs, and its inverse.
 *
 * Between two builds of a program, code that did not change still differs in
 * every rel32 branch and RIP-relative disp32 whose target moved. The labelled
 * form replaces each such field by the index of its target in a label table
 * that travels in front of the bytes, so that unchanged code is unchanged
 * bytes; the differ gives matched targets of old and new the same index
 * (docs/executable-transform.md has the layout):
 *
 *   "ZELTAX86", version, code ranges, labels (delta-coded addresses),
 *   the file's size, the file's bytes with every field replaced by a label.
 *
 * Fields are found by zmend_x86_decode over each code range, from its start,
 * in the labelled bytes as in the original ones (lengths never depend on a
 * field). The inverse streams: it takes the labelled form front to back in
 * pieces of any size and writes the program front to back, holding the
 * ranges and labels and at most one instruction. Callable from C; nothing
 * here allocates: callers hand in the memory the header says is needed.
 */
#ifndef ZELTAMEND_X86_TRANSFORM_H
#define ZELTAMEND_X86_TRANSFORM_H

#include "core/streams.h"
#include "exe/labelled_form.h"
#include "exe/x86_decode.h"

#ifdef __cplusplus
extern "C" {
#endif

#define zmend_kX86FormMagic "ZELTAX86"
#define zmend_kX86FormVersion 1

/* Calls onField for each field of the code ranges of data, in file order:
 * pos is the field's file offset, target its absolute target. */
typedef void (*zmend_TX86FieldVisitor)(void* context, uint64_t pos, uint64_t target);
void zmend_x86_visitFields(const unsigned char* data, const zmend_TX86CodeRange* ranges, size_t rangeCount,
                           zmend_TX86FieldVisitor onField, void* context);

/* Writes the labelled form of data into out (zmend_x86_formHeaderSize +
 * dataSize bytes). labels holds the labels' addresses in index order;
 * labelOf gives the index of a field's target (below labelCount) or
 * returns false, which fails the call. */
typedef zmend_BOOL (*zmend_TX86LabelOf)(void* context, uint64_t target, uint32_t* out_index);
zmend_BOOL zmend_x86_writeForm(const unsigned char* data, uint64_t dataSize, const zmend_TX86CodeRange* ranges,
                               size_t rangeCount, const uint64_t* labels, size_t labelCount,
                               zmend_TX86LabelOf labelOf, void* context, unsigned char* out);

/* Sorts v and drops repeats, in place, asking for no memory; gives how many are left. */
size_t zmend_x86_sortDistinct(uint64_t* v, size_t n);
/* A zmend_TX86LabelOf over sorted distinct labels: a target's index among them. */
typedef struct zmend_TX86Sorted {
    const uint64_t* labels;
    size_t count;
} zmend_TX86Sorted;
zmend_BOOL zmend_x86_sortedLabelOf(void* context, uint64_t target, uint32_t* out_index);

/* The form the patcher makes of the old data: labels are the sorted,
 * distinct targets of its fields. targets needs room for
 * zmend_x86_countFields entries; *out_labelCount tells how many are
 * distinct, and the form then takes zmend_x86_formHeaderSize(rangeCount,
 * *out_labelCount) + dataSize bytes of out (null: only count). */
size_t zmend_x86_countFields(const unsigned char* data, const zmend_TX86CodeRange* ranges, size_t rangeCount);
zmend_BOOL zmend_x86_labelOld(const unsigned char* data, uint64_t dataSize, const zmend_TX86CodeRange* ranges,
                              size_t rangeCount, uint64_t* targets, size_t* out_labelCount, unsigned char* out);

/* The streaming inverse; the header and what it has written in form. */
typedef struct zmend_TX86Unlabel {
    zmend_TFormReader form;
    size_t rangeIndex;
    uint64_t nextInsn; /* file offset where the next instruction of the current range starts */
    unsigned char pending[zmend_kX86MaxInstructionLength];
    size_t pendingUsed;
} zmend_TX86Unlabel;

void zmend_x86_unlabel_init(zmend_TX86Unlabel* self, const zmend_TStreamOutput* out, unsigned char* mem,
                            size_t memSize);
/* Takes the next bytes of the form; false once status is not Ok. */
zmend_BOOL zmend_x86_unlabel_push(zmend_TX86Unlabel* self, const unsigned char* data, size_t size);
/* After the last byte: false unless the whole program was written. */
zmend_BOOL zmend_x86_unlabel_finish(zmend_TX86Unlabel* self);


/* The labelled form of the old program as a stream read at any position,
 * for patchers that do not hold the old program in memory. It keeps the
 * sorted targets (8 bytes a field at most), each field's place and label
 * (8 bytes a field) and, every zmend_kX86StepSize bytes of code, the first
 * field at or after it (4 bytes each), so that a read copies the old bytes
 * and puts the labels of the fields it overlaps, decoding nothing. Made in
 * two passes over old (zmend_x86_countOldFields, then
 * zmend_x86_oldForm_open, which decodes the code twice more). */
#define zmend_kX86StepSize 512
#define zmend_kX86ScratchSize ((size_t)1 << 16)

typedef struct zmend_TX86OldForm {
    zmend_TStreamInput stream; /* the labelled form */
    const zmend_TStreamInput* old;
    const zmend_TX86CodeRange* ranges;
    size_t rangeCount;
    uint64_t* labels; /* sorted distinct targets */
    size_t labelCount;
    uint32_t* fieldPlace; /* each field's offset in its range, in file order */
    uint32_t* fieldLabel; /* and its label */
    size_t fieldCount;
    uint32_t* steps; /* per range, one per step of its code: the first field at or after it */
    size_t stepCount;
    unsigned char* scratch; /* zmend_kX86ScratchSize */
    uint64_t headerSize;
} zmend_TX86OldForm;

/* Fields of old's code ranges, counted reading old front to back with a
 * buffer of zmend_kX86ScratchSize bytes; false when old cannot be read. */
zmend_BOOL zmend_x86_countOldFields(const zmend_TStreamInput* old, const zmend_TX86CodeRange* ranges,
                                    size_t rangeCount, unsigned char* scratch, uint64_t* out_fieldCount);
/* Memory zmend_x86_oldForm_open needs for that many fields. */
uint64_t zmend_x86_oldFormMemory(const zmend_TX86CodeRange* ranges, size_t rangeCount, uint64_t fieldCount);
/* Builds the view in mem (zmend_x86_oldFormMemory bytes); false when old
 * cannot be read, the ranges do not fit it or mem is too small. */
zmend_BOOL zmend_x86_oldForm_open(zmend_TX86OldForm* self, const zmend_TStreamInput* old,
                                  const zmend_TX86CodeRange* ranges, size_t rangeCount, uint64_t fieldCount,
                                  unsigned char* mem, size_t memSize);

#ifdef __cplusplus
}
#endif
#endif
