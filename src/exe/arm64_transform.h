/* arm64_transform.h: the labelled form of arm64 programs, and its inverse.
 *
 * As for x86-64 (exe/x86_transform.h), fields that encode the distance to a
 * target become the index of the target's label; arm64 keeps them in bits of
 * 32-bit instructions too narrow for an index, so the form clears those bits
 * and puts the index in 4 bytes after the instruction:
 *
 *   "ZELTAA64", version, code ranges, labels (delta-coded addresses),
 *   the file's size, the file's bytes where, in the code ranges, each unit
 *   with a field has its field's bits cleared and its label's index after it.
 *
 * A unit is one instruction, or an ADRP and the ADD or load/store after it
 * that completes its address on the same register (its target is the page
 * plus the low 12 bits). Fields: B and BL (imm26), B.cond, CBZ, CBNZ
 * (imm19), TBZ, TBNZ (imm14), ADRP alone (a page). Units are told apart by
 * bits outside every field, so a reader finds the same units in the form as
 * in the program. A unit whose target its cleared bits cannot give back (a
 * scaled load whose offset leaves the page) keeps its bits and the index
 * zmend_kA64NoLabel. Callable from C; nothing here allocates.
 */
#ifndef ZELTAMEND_ARM64_TRANSFORM_H
#define ZELTAMEND_ARM64_TRANSFORM_H

#include "core/streams.h"
#include "exe/x86_transform.h"

#ifdef __cplusplus
extern "C" {
#endif

#define zmend_kA64FormMagic "ZELTAA64"
#define zmend_kA64FormVersion 1
#define zmend_kA64NoLabel 0xFFFFFFFFu
#define zmend_kA64MaxUnit 8

/* Code ranges as x86's: file offset, size, address; the same header layout. */
typedef zmend_TX86CodeRange zmend_TA64CodeRange;

enum {
    zmend_kA64None = 0,
    zmend_kA64Imm26,   /* B, BL */
    zmend_kA64Imm19,   /* B.cond, CBZ, CBNZ */
    zmend_kA64Imm14,   /* TBZ, TBNZ */
    zmend_kA64Page,    /* ADRP alone */
    zmend_kA64PageAdd, /* ADRP, ADD */
    zmend_kA64PageLdSt, /* ADRP, load or store with an unsigned offset */
    zmend_kA64Adr,      /* ADR (imm21, bytes) */
    zmend_kA64Literal   /* load of a literal (imm19) */
};

typedef struct zmend_TA64Unit {
    uint8_t size; /* 4 or 8 bytes */
    uint8_t kind;
    uint8_t scale; /* of a load or store's offset */
} zmend_TA64Unit;

/* The unit at code, seeing left bytes of its range (at least 4). */
void zmend_a64_decode(const unsigned char* code, uint64_t left, zmend_TA64Unit* out);
/* The field's target, for a unit at address pc. */
uint64_t zmend_a64_target(const unsigned char* code, const zmend_TA64Unit* unit, uint64_t pc);
/* Sets the field's bits of code for target (they are cleared first);
 * false when the field cannot hold it. */
zmend_BOOL zmend_a64_put(unsigned char* code, const zmend_TA64Unit* unit, uint64_t pc, uint64_t target);
/* Clears the field's bits. */
void zmend_a64_clear(unsigned char* code, const zmend_TA64Unit* unit);
/* True when the unit's field is labelled: its bits come back from its target. */
zmend_BOOL zmend_a64_isLabelled(const unsigned char* code, const zmend_TA64Unit* unit, uint64_t pc);

/* Calls onField for each labelled field in file order: pos is the unit's
 * file offset, target its target. */
void zmend_a64_visitFields(const unsigned char* data, const zmend_TA64CodeRange* ranges, size_t rangeCount,
                           zmend_TX86FieldVisitor onField, void* context);
size_t zmend_a64_countFields(const unsigned char* data, const zmend_TA64CodeRange* ranges, size_t rangeCount);

/* Bytes of the form of a file of dataSize bytes with these counts. */
uint64_t zmend_a64_formSize(size_t rangeCount, size_t labelCount, uint64_t dataSize, uint64_t fieldCount);

/* Writes the form into out (zmend_a64_formSize bytes), as zmend_x86_writeForm does. */
zmend_BOOL zmend_a64_writeForm(const unsigned char* data, uint64_t dataSize, const zmend_TA64CodeRange* ranges,
                               size_t rangeCount, const uint64_t* labels, size_t labelCount,
                               zmend_TX86LabelOf labelOf, void* context, unsigned char* out);

/* The old program's form, labels its sorted distinct targets: targets needs
 * room for zmend_a64_countFields entries (null out: only count). */
zmend_BOOL zmend_a64_labelOld(const unsigned char* data, uint64_t dataSize, const zmend_TA64CodeRange* ranges,
                              size_t rangeCount, uint64_t* targets, size_t* out_labelCount, unsigned char* out);

/* The same, the old program read into the last dataSize bytes of form
 * (formSize bytes) and targets room for fieldCount, as the diff declares
 * them: false, before anything is written, when the program has another
 * count of units with a field or its form would not be formSize bytes. */
zmend_BOOL zmend_a64_labelOldInPlace(unsigned char* form, uint64_t formSize, uint64_t dataSize,
                                     const zmend_TA64CodeRange* ranges, size_t rangeCount, uint64_t* targets,
                                     size_t fieldCount, size_t* out_labelCount);

/* The streaming inverse, as x86's (zmend_TX86Unlabel). */
typedef struct zmend_TA64Unlabel {
    zmend_TFormReader form;
    size_t rangeIndex;
    unsigned char pending[zmend_kA64MaxUnit + 4];
    size_t pendingUsed;
} zmend_TA64Unlabel;

void zmend_a64_unlabel_init(zmend_TA64Unlabel* self, const zmend_TStreamOutput* out, unsigned char* mem,
                            size_t memSize);
zmend_BOOL zmend_a64_unlabel_push(zmend_TA64Unlabel* self, const unsigned char* data, size_t size);
zmend_BOOL zmend_a64_unlabel_finish(zmend_TA64Unlabel* self);

#ifdef __cplusplus
}
#endif
#endif
