/* address_tables.h: tables of sorted addresses, coded as the differences
 * between their rows.
 *
 * A program's exception table (PE's .pdata: a row of three 32-bit image
 * addresses per function, its start, its end and its unwind data) changes
 * in every row behind the first function that grew, though the functions
 * themselves did not change. Each 32-bit word of a table minus the word one
 * row before it is a function's size or its unwind data's, which stays the
 * same wherever the function went: coded so, the rows of unchanged
 * functions are unchanged bytes.
 *
 * A table is a stretch of the file, a whole number of rows of `stride`
 * bytes (a multiple of 4, at most zmend_kTableMaxStride); its first row
 * stays as it is. The coding keeps the file's size and every byte outside
 * the tables. Both directions stream: the coded view reads the file at any
 * place, the decoder takes the coded bytes front to back. Callable from C;
 * nothing here allocates.
 */
#ifndef ZELTAMEND_ADDRESS_TABLES_H
#define ZELTAMEND_ADDRESS_TABLES_H

#include "core/streams.h"

#ifdef __cplusplus
extern "C" {
#endif

#define zmend_kTableMaxStride 64
#define zmend_kTableMaxCount 16

typedef struct zmend_TAddressTable {
    uint64_t fileOffset;
    uint64_t size; /* a multiple of stride */
    uint32_t stride;
} zmend_TAddressTable;

/* True when the tables are sorted, apart, inside fileSize, and each is a
 * whole number (at least one) of rows of a valid stride. */
zmend_BOOL zmend_tables_areValid(const zmend_TAddressTable* tables, size_t count, uint64_t fileSize);

/* Codes data (size bytes of the file from its offset pos) in place. */
void zmend_tables_encode(const zmend_TAddressTable* tables, size_t count, uint64_t pos, unsigned char* data,
                         size_t size, const unsigned char* file);

/* The coded file as a stream read at any place, over the file. */
#define zmend_kTableViewBuffer 4096
typedef struct zmend_TTableView {
    zmend_TStreamInput stream;
    const zmend_TStreamInput* file;
    const zmend_TAddressTable* tables;
    size_t count;
    unsigned char buffer[zmend_kTableViewBuffer + zmend_kTableMaxStride];
} zmend_TTableView;

/* False when the tables do not fit the file. */
zmend_BOOL zmend_tableView_open(zmend_TTableView* self, const zmend_TStreamInput* file,
                                const zmend_TAddressTable* tables, size_t count);

/* The decoder: takes the coded file front to back and writes the file. */
typedef struct zmend_TTableDecode {
    zmend_TStreamOutput stream; /* what the coded bytes are written into */
    const zmend_TStreamOutput* out;
    const zmend_TAddressTable* tables;
    size_t count;
    uint64_t pos;
    unsigned char last[zmend_kTableMaxStride]; /* the decoded row before, by offset modulo stride */
    unsigned carry;
    unsigned char buffer[4096];
} zmend_TTableDecode;

void zmend_tableDecode_init(zmend_TTableDecode* self, const zmend_TStreamOutput* out,
                            const zmend_TAddressTable* tables, size_t count, uint64_t fileSize);

#ifdef __cplusplus
}
#endif
#endif
