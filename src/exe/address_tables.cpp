/* address_tables.cpp: row differences of address tables, both directions. */
#include "exe/address_tables.h"
#include "exe/le_bytes.h"

#include <string.h>

// Replaces each 32-bit word below a table's first row by its difference from the word one row
// above, and sums the rows again when decoding. Encoding and the view subtract original bytes, so
// they can start at any position; decoding needs the row it has just restored, so it runs strictly
// front to back. The offset arithmetic throughout relies on tables that pass this check. Only
// zmend_tableView_open runs it; callers of zmend_tables_encode and zmend_tableDecode_init must
// have done so themselves.
zmend_BOOL zmend_tables_areValid(const zmend_TAddressTable* tables, size_t count, uint64_t fileSize) {
    uint64_t end = 0;
    if (count > zmend_kTableMaxCount) return 0;
    for (size_t i = 0; i < count; i++) {
        const zmend_TAddressTable* t = &tables[i];
        if (t->stride == 0 || t->stride % 4 != 0 || t->stride > zmend_kTableMaxStride) return 0;
        if (t->size < t->stride || t->size % t->stride != 0) return 0;
        // Tables may touch but not overlap. Comparing size with the space left, after the offset
        // test, avoids a sum that could wrap: with fileSize 100 and offset 40, size may be at most
        // 60.
        if (t->fileOffset < end || t->fileOffset > fileSize || t->size > fileSize - t->fileOffset) return 0;
        end = t->fileOffset + t->size;
    }
    return 1;
}

/* The coded word at table offset k (k >= stride, a multiple of 4) from the
 * file's bytes at src, where src[0] is the file's byte at table offset k - stride. */
static uint32_t codedWord(const unsigned char* src, uint32_t stride) { return get32(src + stride) - get32(src); }

void zmend_tables_encode(const zmend_TAddressTable* tables, size_t count, uint64_t pos, unsigned char* data,
                         size_t size, const unsigned char* file) {
    for (size_t i = 0; i < count; i++) {
        const zmend_TAddressTable* t = &tables[i];
        uint64_t from = t->fileOffset + t->stride, to = t->fileOffset + t->size;
        // With a table at 100, stride 12 and pos 118, this gives 118 - 18 % 4 = 116, the start of
        // the word covering 116 to 119.
        if (from < pos) from = pos - (pos - t->fileOffset) % 4; /* the word that holds pos */
        if (to > pos + size) to = pos + size;
        for (uint64_t w = from; w < to; w += 4) {
            unsigned char word[4];
            // file must keep the uncoded bytes: if it shared memory with data, later rows would
            // subtract words already coded.
            put32(word, codedWord(file + w - t->stride, t->stride));
            for (int b = 0; b < 4; b++)
                if (w + b >= pos && w + b < pos + size) data[w + b - pos] = word[b];
        }
    }
}

static zmend_BOOL readView(const zmend_TStreamInput* stream, zmend_StreamPos_t pos, unsigned char* out,
                           unsigned char* outEnd) {
    zmend_TTableView* self = (zmend_TTableView*)stream->streamContext;
    const zmend_TStreamInput* file = self->file;
    const uint64_t n = (uint64_t)(outEnd - out);
    // Plain bytes go in first; only coded words are laid over them, so first rows and bytes
    // outside the tables need no further work.
    if (!file->read(file, pos, out, outEnd)) return 0;
    for (size_t i = 0; i < self->count; i++) {
        const zmend_TAddressTable* t = &self->tables[i];
        uint64_t from = t->fileOffset + t->stride, to = t->fileOffset + t->size;
        if (to <= pos || from >= pos + n) continue;
        if (from < pos) from = pos - (pos - t->fileOffset) % 4;
        // A table ending at 148 and a request ending at 130 give 130 + 18 % 4 = 132, completing
        // the last word.
        if (to > pos + n) to = pos + n + (t->fileOffset + t->size - pos - n) % 4; /* whole words */
        if (to > t->fileOffset + t->size) to = t->fileOffset + t->size;
        while (from < to) {
            /* whole words: both ends are a multiple of 4 from the table's start */
            uint64_t take = to - from < zmend_kTableViewBuffer ? to - from : zmend_kTableViewBuffer;
            /* the words and the row before them */
            if (!file->read(file, from - t->stride, self->buffer, self->buffer + t->stride + take)) return 0;
            for (uint64_t w = 0; w < take; w += 4) {
                unsigned char word[4];
                put32(word, codedWord(self->buffer + w, t->stride));
                for (int b = 0; b < 4; b++) {
                    uint64_t at = from + w + b;
                    if (at >= pos && at < pos + n) out[at - pos] = word[b];
                }
            }
            // The next round reads its preceding row from the file again, so nothing has to be
            // carried between buffers.
            from += take;
        }
    }
    return 1;
}

zmend_BOOL zmend_tableView_open(zmend_TTableView* self, const zmend_TStreamInput* file,
                                const zmend_TAddressTable* tables, size_t count) {
    if (!zmend_tables_areValid(tables, count, file->streamSize)) return 0;
    self->file = file;
    self->tables = tables;
    self->count = count;
    // The stream points back at self, so the view must stay at this address while in use, and file
    // and tables must outlive it.
    self->stream.streamContext = self;
    self->stream.streamSize = file->streamSize;
    self->stream.read = readView;
    return 1;
}

static zmend_BOOL writeDecoded(const zmend_TStreamOutput* stream, zmend_StreamPos_t pos, const unsigned char* data,
                               const unsigned char* dataEnd) {
    zmend_TTableDecode* self = (zmend_TTableDecode*)stream->streamContext;
    if (pos != self->pos) return 0; /* front to back */
    while (data < dataEnd) {
        size_t n = (size_t)(dataEnd - data) < sizeof(self->buffer) ? (size_t)(dataEnd - data) : sizeof(self->buffer);
        memcpy(self->buffer, data, n);
        for (size_t i = 0; i < self->count; i++) {
            const zmend_TAddressTable* t = &self->tables[i];
            // For a table wholly outside this chunk, to is not above from and the loop does
            // nothing.
            uint64_t from = t->fileOffset > pos ? t->fileOffset : pos, to = t->fileOffset + t->size;
            if (to > pos + n) to = pos + n;
            for (uint64_t at = from; at < to; at++) {
                const uint64_t k = at - t->fileOffset;
                unsigned char* b = &self->buffer[at - pos];
                // Holds the decoded byte exactly one row up. A table's first row refills it, so
                // nothing is reset between tables.
                unsigned char* last = &self->last[k % t->stride];
                if (k >= t->stride) {
                    // Words are added bytewise, lowest byte first: 0xF0 above plus coded 0x20
                    // gives 0x10 and carry 1 into the next byte. The carry lives in self because a
                    // chunk may end inside a word; one out of the top byte is dropped, matching
                    // the wrapping subtraction.
                    if (k % 4 == 0) self->carry = 0;
                    unsigned sum = (unsigned)*b + *last + self->carry;
                    *b = (unsigned char)sum;
                    self->carry = sum >> 8;
                }
                *last = *b;
            }
        }
        if (!self->out->write(self->out, pos, self->buffer, self->buffer + n)) return 0;
        pos += n, data += n;
        self->pos = pos;
    }
    return 1;
}

void zmend_tableDecode_init(zmend_TTableDecode* self, const zmend_TStreamOutput* out,
                            const zmend_TAddressTable* tables, size_t count, uint64_t fileSize) {
    // Zeroing also sets pos to 0, so the first write must start at the file's beginning.
    memset(self, 0, sizeof(*self));
    self->out = out;
    self->tables = tables;
    self->count = count;
    self->stream.streamContext = self;
    self->stream.streamSize = fileSize;
    self->stream.write = writeDecoded;
}
