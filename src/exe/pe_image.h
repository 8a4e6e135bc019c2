/* pe_image.h: the headers of an x86-64 PE image (a Windows .exe or .dll),
 * read safely: every offset and size is checked against the file, and a
 * file whose headers do not hold together is not an image.
 *
 * The executable transform needs two things of it: the sections that hold
 * code, with the addresses they run at, and the places that the base
 * relocation table (.reloc) names as 64-bit absolute pointers. Callable from
 * C; allocates nothing.
 */
#ifndef ZELTAMEND_PE_IMAGE_H
#define ZELTAMEND_PE_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#include "core/streams.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The format allows no more. */
#define zmend_kPEMaxSections 96

typedef struct zmend_TPESection {
    uint32_t virtualAddress; /* relative to the image base */
    uint32_t virtualSize;
    uint32_t rawOffset; /* in the file */
    uint32_t rawSize;   /* bytes of it in the file */
    uint32_t characteristics;
} zmend_TPESection;

typedef struct zmend_TPEImage {
    uint64_t imageBase;
    uint32_t sectionCount;
    zmend_TPESection sections[zmend_kPEMaxSections];
    /* The base relocation table's place in the file: 0 and 0 when there is none. */
    uint64_t relocOffset, relocSize;
    /* The exception table's (.pdata: 12-byte rows of function start, end and
     * unwind data): 0 and 0 when there is none or it is not in the file. */
    uint64_t exceptionOffset, exceptionSize;
} zmend_TPEImage;

#define zmend_kPESectionCode 0x00000020u
#define zmend_kPESectionExecute 0x20000000u

/* Reads the headers of data; false unless it is a PE32+ image for x86-64
 * whose section table lies inside the file, whose sections' file bytes lie
 * inside it and do not overlap, and whose relocation table, when it has
 * one, lies inside one section's file bytes. */
zmend_BOOL zmend_pe_read(const unsigned char* data, size_t size, zmend_TPEImage* out);

/* The bytes of section s that the file holds and that the image maps:
 * rawSize, cut to virtualSize where that is smaller and not zero. */
uint32_t zmend_pe_sectionFileSize(const zmend_TPESection* s);

/* The file offset of the image address rva, or false when no section's file
 * bytes hold it with n bytes after it. */
zmend_BOOL zmend_pe_fileOffset(const zmend_TPEImage* image, uint64_t rva, uint64_t n, uint64_t* out_offset);

/* Calls onPointer with the file offset of each 64-bit absolute pointer the
 * relocation table names (type DIR64), in the table's order, and returns
 * false when the table does not hold together (a block shorter than its
 * header or longer than what is left, an entry of a type other than DIR64
 * and ABSOLUTE, a pointer outside the file's section bytes). */
typedef void (*zmend_TPEPointerVisitor)(void* context, uint64_t fileOffset);
zmend_BOOL zmend_pe_visitPointers(const unsigned char* data, size_t size, const zmend_TPEImage* image,
                                  zmend_TPEPointerVisitor onPointer, void* context);

#ifdef __cplusplus
}
#endif
#endif
