/* macho_image.h: the headers and load commands of a 64-bit Mach-O program
 * (a macOS executable, dynamic library or bundle) for x86-64 or arm64, thin
 * or one slice of a universal file, read safely: every offset, size and
 * count is checked against the file, and a file whose headers do not hold
 * together is not an image.
 *
 * The executable transform needs the sections that hold instructions, with
 * the addresses they run at; the address tables of the link-edit data are
 * reported where the file has them. Callable from C; allocates nothing.
 */
#ifndef ZELTAMEND_MACHO_IMAGE_H
#define ZELTAMEND_MACHO_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#include "core/streams.h"
#include "exe/code_signature.h"
#include "exe/labelled_form.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A symbol names its section by one byte: no image has more. */
#define zmend_kMachOMaxSections 255
/* Slices of a universal file that a reader takes. */
#define zmend_kMachOMaxSlices 16

#define zmend_kMachOCpuX86_64 0x01000007u
#define zmend_kMachOCpuArm64 0x0100000Cu

typedef struct zmend_TMachOSection {
    char segmentName[16], name[16]; /* as in the file: not always terminated */
    uint64_t address, size;
    uint32_t fileOffset; /* in the image */
    uint32_t flags;
} zmend_TMachOSection;

/* [offset, offset + size) of something in the image: 0 and 0 when absent. */
typedef struct zmend_TMachOExtent {
    uint64_t offset, size;
} zmend_TMachOExtent;

typedef struct zmend_TMachOImage {
    uint32_t cpuType, fileType;
    uint32_t sectionCount;
    zmend_TMachOSection sections[zmend_kMachOMaxSections];
    zmend_TMachOExtent symbols;        /* nlist_64 rows of 16 bytes */
    zmend_TMachOExtent strings;        /* the symbols' names */
    zmend_TMachOExtent functionStarts; /* ULEB128 distances */
    zmend_TMachOExtent signature;      /* the code signature */
} zmend_TMachOImage;

/* Reads the headers of a thin image; false unless it is a little-endian
 * 64-bit executable, dynamic library or bundle for x86-64 or arm64 whose
 * load commands lie inside the file and are each as long as their kind
 * says, whose segments' file bytes lie inside the file, whose sections' file
 * bytes lie inside their segment's and do not overlap, at most
 * zmend_kMachOMaxSections in all, and whose symbol table and link-edit
 * data lie inside the file. */
zmend_BOOL zmend_macho_read(const unsigned char* data, size_t size, zmend_TMachOImage* out);

/* True when section s has bytes in the file (not zero-filled, not empty). */
zmend_BOOL zmend_macho_hasFileBytes(const zmend_TMachOSection* s);
/* True when section s holds instructions and has bytes in the file. */
zmend_BOOL zmend_macho_isCode(const zmend_TMachOSection* s);

typedef struct zmend_TMachOSlice {
    uint32_t cpuType;
    uint64_t offset, size;
} zmend_TMachOSlice;

/* The slices of a universal file (32- or 64-bit table), in the table's
 * order; false unless it is one whose table and slices lie inside the file,
 * after the table and apart, at most zmend_kMachOMaxSlices. */
zmend_BOOL zmend_macho_readFat(const unsigned char* data, size_t size, zmend_TMachOSlice* out, uint32_t* out_count);

/* The code sections of the image for cpuType in data (thin, or the slice
 * for cpuType of a universal file), in file order, with offsets in data:
 * false when there is no such image or it has no code. out has room for
 * zmend_kMachOMaxSections ranges. out_slice (may be NULL) is where the
 * image lies in data. */
zmend_BOOL zmend_macho_codeRanges(const unsigned char* data, size_t size, uint32_t cpuType, zmend_TX86CodeRange* out,
                                  size_t* out_count, zmend_TMachOSlice* out_slice);

/* Where the page hashes of the image's code signature lie, when it has one
 * code directory, of SHA-256 hashes of the pages up to the signature
 * (zmend_pageHashes_areValid over the image): false otherwise. Whether the
 * hashes there are right is not checked. */
zmend_BOOL zmend_macho_pageHashes(const unsigned char* data, size_t size, const zmend_TMachOImage* image,
                                  zmend_TPageHashes* out);

#ifdef __cplusplus
}
#endif
#endif
