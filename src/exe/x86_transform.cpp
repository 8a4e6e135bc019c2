/* x86_transform.cpp: the labelled form of x86-64 code and its streaming inverse. */
#include "exe/x86_transform.h"

#include <stdlib.h>
#include <string.h>

static void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}
static void put64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (unsigned char)(v >> (8 * i));
}
static uint32_t get32(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static uint64_t get64(const unsigned char* p) {
    return (uint64_t)get32(p) | ((uint64_t)get32(p + 4) << 32);
}

zmend_BOOL zmend_x86_rangesAreValid(const zmend_TX86CodeRange* ranges, size_t rangeCount, uint64_t fileSize) {
    uint64_t end = 0;
    for (size_t i = 0; i < rangeCount; i++) {
        if (ranges[i].fileOffset < end || ranges[i].size == 0) return 0;
        if (ranges[i].fileOffset > fileSize || ranges[i].size > fileSize - ranges[i].fileOffset) return 0;
        end = ranges[i].fileOffset + ranges[i].size;
    }
    return 1;
}

/* Where the instruction at pos of range r ends up pointing with field value v. */
static uint64_t targetOf(const zmend_TX86CodeRange* r, uint64_t insnPos, size_t length, int32_t v) {
    return r->address + (insnPos - r->fileOffset) + length + (uint64_t)(int64_t)v;
}

void zmend_x86_visitFields(const unsigned char* data, const zmend_TX86CodeRange* ranges, size_t rangeCount,
                           zmend_TX86FieldVisitor onField, void* context) {
    for (size_t r = 0; r < rangeCount; r++) {
        uint64_t pos = ranges[r].fileOffset, end = pos + ranges[r].size;
        while (pos < end) {
            zmend_TX86Instruction insn;
            zmend_x86_decode(data + pos, (size_t)(end - pos < 16 ? end - pos : 16), &insn);
            size_t off = insn.rel32Offset ? insn.rel32Offset : insn.rip32Offset;
            if (off) onField(context, pos + off, targetOf(&ranges[r], pos, insn.length, (int32_t)get32(data + pos + off)));
            pos += insn.length;
        }
    }
}

uint64_t zmend_x86_formHeaderSize(size_t rangeCount, size_t labelCount) {
    return zmend_kX86FormFixedSize + (uint64_t)rangeCount * zmend_kX86FormRangeSize + 4 +
           (uint64_t)labelCount * zmend_kX86FormLabelSize + 8;
}

typedef struct {
    unsigned char* body;
    zmend_TX86LabelOf labelOf;
    void* context;
    zmend_BOOL ok;
} TRelabel;

static void relabelField(void* context, uint64_t pos, uint64_t target) {
    TRelabel* self = (TRelabel*)context;
    uint32_t index;
    if (!self->ok) return;
    if (!self->labelOf(self->context, target, &index)) {
        self->ok = 0;
        return;
    }
    put32(self->body + pos, index);
}

zmend_BOOL zmend_x86_writeForm(const unsigned char* data, uint64_t dataSize, const zmend_TX86CodeRange* ranges,
                               size_t rangeCount, const uint64_t* labels, size_t labelCount,
                               zmend_TX86LabelOf labelOf, void* context, unsigned char* out) {
    if (rangeCount > zmend_kX86FormMaxRanges || labelCount > UINT32_MAX) return 0;
    if (!zmend_x86_rangesAreValid(ranges, rangeCount, dataSize)) return 0;
    unsigned char* p = out;
    memcpy(p, zmend_kX86FormMagic, zmend_kX86FormMagicSize);
    p += zmend_kX86FormMagicSize;
    *p++ = zmend_kX86FormVersion;
    put32(p, (uint32_t)rangeCount), p += 4;
    for (size_t i = 0; i < rangeCount; i++) {
        put64(p, ranges[i].fileOffset), put64(p + 8, ranges[i].size), put64(p + 16, ranges[i].address);
        p += zmend_kX86FormRangeSize;
    }
    put32(p, (uint32_t)labelCount), p += 4;
    uint64_t last = 0;
    for (size_t i = 0; i < labelCount; i++) {
        put64(p, labels[i] - last); /* deltas: a run of labels that moved together is a run of equal bytes */
        last = labels[i];
        p += zmend_kX86FormLabelSize;
    }
    put64(p, dataSize), p += 8;
    memcpy(p, data, (size_t)dataSize);
    TRelabel relabel = {p, labelOf, context, 1};
    zmend_x86_visitFields(data, ranges, rangeCount, relabelField, &relabel);
    return relabel.ok;
}

typedef struct {
    uint64_t* targets;
    size_t count;
} TCollect;

static void countField(void* context, uint64_t pos, uint64_t target) {
    (void)pos, (void)target;
    ((TCollect*)context)->count++;
}
static void collectField(void* context, uint64_t pos, uint64_t target) {
    (void)pos;
    TCollect* self = (TCollect*)context;
    self->targets[self->count++] = target;
}
static int compareU64(const void* a, const void* b) {
    uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
    return x < y ? -1 : x > y;
}

size_t zmend_x86_countFields(const unsigned char* data, const zmend_TX86CodeRange* ranges, size_t rangeCount) {
    TCollect c = {0, 0};
    zmend_x86_visitFields(data, ranges, rangeCount, countField, &c);
    return c.count;
}

typedef struct {
    const uint64_t* labels;
    size_t count;
} TSorted;

static zmend_BOOL sortedLabelOf(void* context, uint64_t target, uint32_t* out_index) {
    const TSorted* self = (const TSorted*)context;
    size_t lo = 0, hi = self->count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (self->labels[mid] < target) lo = mid + 1;
        else hi = mid;
    }
    if (lo == self->count || self->labels[lo] != target) return 0;
    *out_index = (uint32_t)lo;
    return 1;
}

zmend_BOOL zmend_x86_labelOld(const unsigned char* data, uint64_t dataSize, const zmend_TX86CodeRange* ranges,
                              size_t rangeCount, uint64_t* targets, size_t* out_labelCount, unsigned char* out) {
    if (!zmend_x86_rangesAreValid(ranges, rangeCount, dataSize)) return 0;
    TCollect c = {targets, 0};
    zmend_x86_visitFields(data, ranges, rangeCount, collectField, &c);
    qsort(targets, c.count, sizeof(uint64_t), compareU64);
    size_t n = 0;
    for (size_t i = 0; i < c.count; i++)
        if (n == 0 || targets[n - 1] != targets[i]) targets[n++] = targets[i];
    *out_labelCount = n;
    if (!out) return 1;
    TSorted sorted = {targets, n};
    return zmend_x86_writeForm(data, dataSize, ranges, rangeCount, targets, n, sortedLabelOf, &sorted, out);
}

/* The inverse. */

static zmend_BOOL fail(zmend_TX86Unlabel* self, int status) {
    if (self->status == zmend_kX86UnlabelOk) self->status = status;
    return 0;
}

void zmend_x86_unlabel_init(zmend_TX86Unlabel* self, const zmend_TStreamOutput* out, unsigned char* mem,
                            size_t memSize) {
    memset(self, 0, sizeof(*self));
    self->out = out;
    self->mem = mem;
    self->memSize = memSize;
}

static zmend_BOOL emit(zmend_TX86Unlabel* self, const unsigned char* data, size_t size) {
    if (size > self->fileSize - self->filePos) return fail(self, zmend_kX86UnlabelBadForm);
    if (!self->out->write(self->out, self->filePos, data, data + size)) return fail(self, zmend_kX86UnlabelWriteError);
    self->filePos += size;
    return 1;
}

/* Header items, in the order they come: how many bytes the next one takes. */
static size_t headItemSize(const zmend_TX86Unlabel* self, uint64_t* item) {
    uint64_t pos = self->formPos;
    if (pos < zmend_kX86FormFixedSize) return *item = 0, zmend_kX86FormFixedSize;
    pos -= zmend_kX86FormFixedSize;
    uint64_t ranges = (uint64_t)self->rangeCount * zmend_kX86FormRangeSize;
    if (pos < ranges) return *item = 1, zmend_kX86FormRangeSize;
    pos -= ranges;
    if (pos < 4) return *item = 2, 4;
    pos -= 4;
    uint64_t labels = (uint64_t)self->labelCount * zmend_kX86FormLabelSize;
    if (pos < labels) return *item = 3, zmend_kX86FormLabelSize;
    pos -= labels;
    if (pos < 8) return *item = 4, 8;
    return *item = 5, 0;
}

static zmend_BOOL takeHeadItem(zmend_TX86Unlabel* self, uint64_t item) {
    const unsigned char* h = self->head;
    switch (item) {
    case 0:
        if (memcmp(h, zmend_kX86FormMagic, zmend_kX86FormMagicSize) != 0 || h[zmend_kX86FormMagicSize] != zmend_kX86FormVersion)
            return fail(self, zmend_kX86UnlabelBadForm);
        self->rangeCount = get32(h + zmend_kX86FormMagicSize + 1);
        if (self->rangeCount > zmend_kX86FormMaxRanges) return fail(self, zmend_kX86UnlabelBadForm);
        self->memoryNeeded = (uint64_t)self->rangeCount * sizeof(zmend_TX86CodeRange);
        if (self->memoryNeeded > self->memSize) return fail(self, zmend_kX86UnlabelNoMemory);
        self->ranges = (zmend_TX86CodeRange*)self->mem;
        return 1;
    case 1: {
        zmend_TX86CodeRange* r = &self->ranges[(self->formPos - zmend_kX86FormFixedSize) / zmend_kX86FormRangeSize];
        r->fileOffset = get64(h), r->size = get64(h + 8), r->address = get64(h + 16);
        return 1;
    }
    case 2: {
        self->labelCount = get32(h);
        size_t rangeBytes = (size_t)self->memoryNeeded;
        size_t align = (rangeBytes + 7) & ~(size_t)7;
        self->memoryNeeded = align + (uint64_t)self->labelCount * sizeof(uint64_t);
        if (self->memoryNeeded > self->memSize) return fail(self, zmend_kX86UnlabelNoMemory);
        self->labels = (uint64_t*)(self->mem + align);
        return 1;
    }
    case 3: {
        uint64_t i = (self->formPos - zmend_kX86FormFixedSize - (uint64_t)self->rangeCount * zmend_kX86FormRangeSize - 4) /
                     zmend_kX86FormLabelSize;
        self->labels[i] = (i ? self->labels[i - 1] : 0) + get64(h);
        return 1;
    }
    default:
        self->fileSize = get64(h);
        if (!zmend_x86_rangesAreValid(self->ranges, self->rangeCount, self->fileSize))
            return fail(self, zmend_kX86UnlabelBadForm);
        self->rangeIndex = 0;
        self->nextInsn = self->rangeCount ? self->ranges[0].fileOffset : 0;
        return 1;
    }
}

/* Decodes the instruction in pending, puts its field back and writes it. */
static zmend_BOOL flushInstruction(zmend_TX86Unlabel* self, size_t lookahead) {
    const zmend_TX86CodeRange* r = &self->ranges[self->rangeIndex];
    zmend_TX86Instruction insn;
    zmend_x86_decode(self->pending, lookahead, &insn);
    size_t off = insn.rel32Offset ? insn.rel32Offset : insn.rip32Offset;
    if (off) {
        uint32_t index = get32(self->pending + off);
        if (index >= self->labelCount) return fail(self, zmend_kX86UnlabelBadForm);
        uint64_t next = r->address + (self->nextInsn - r->fileOffset) + insn.length;
        int64_t v = (int64_t)(self->labels[index] - next);
        if (v < INT32_MIN || v > INT32_MAX) return fail(self, zmend_kX86UnlabelBadForm);
        put32(self->pending + off, (uint32_t)(int32_t)v);
    }
    if (!emit(self, self->pending, insn.length)) return 0;
    self->pendingUsed -= insn.length;
    memmove(self->pending, self->pending + insn.length, self->pendingUsed);
    self->nextInsn += insn.length;
    if (self->nextInsn == r->fileOffset + r->size) {
        self->rangeIndex++;
        if (self->rangeIndex < self->rangeCount) self->nextInsn = self->ranges[self->rangeIndex].fileOffset;
    }
    return 1;
}

zmend_BOOL zmend_x86_unlabel_push(zmend_TX86Unlabel* self, const unsigned char* data, size_t size) {
    if (self->status != zmend_kX86UnlabelOk) return 0;
    while (size > 0) {
        uint64_t item;
        size_t need = headItemSize(self, &item);
        size_t n;
        if (need) { /* a header item, gathered whole before it is read */
            n = need - self->headUsed < size ? need - self->headUsed : size;
            memcpy(self->head + self->headUsed, data, n);
            self->headUsed += n;
            if (self->headUsed == need) {
                self->headUsed = 0;
                if (!takeHeadItem(self, item)) return 0;
                self->formPos += need;
            }
        } else if (self->rangeIndex >= self->rangeCount || (self->pendingUsed == 0 && self->filePos < self->nextInsn)) {
            /* outside code: up to the next range (or the end) as they are */
            uint64_t until = self->rangeIndex < self->rangeCount ? self->nextInsn : self->fileSize;
            uint64_t room = until - self->filePos;
            n = room == 0 || room > size ? size : (size_t)room; /* past the end: emit refuses it */
            if (!emit(self, data, n)) return 0;
            self->formPos += n;
        } else { /* inside a range: one instruction at a time */
            const zmend_TX86CodeRange* r = &self->ranges[self->rangeIndex];
            uint64_t left = r->fileOffset + r->size - self->nextInsn;
            size_t lookahead = left < zmend_kX86MaxInstructionLength ? (size_t)left : zmend_kX86MaxInstructionLength;
            n = lookahead - self->pendingUsed < size ? lookahead - self->pendingUsed : size;
            memcpy(self->pending + self->pendingUsed, data, n);
            self->pendingUsed += n;
            self->formPos += n;
            if (self->pendingUsed == lookahead && !flushInstruction(self, lookahead)) return 0;
        }
        data += n, size -= n;
    }
    return 1;
}

zmend_BOOL zmend_x86_unlabel_finish(zmend_TX86Unlabel* self) {
    if (self->status != zmend_kX86UnlabelOk) return 0;
    uint64_t item;
    if (headItemSize(self, &item) != 0) return fail(self, zmend_kX86UnlabelBadForm);
    /* instructions cut short by the end of the form cannot be, as ranges lie inside the file */
    if (self->pendingUsed != 0 || self->filePos != self->fileSize) return fail(self, zmend_kX86UnlabelBadForm);
    return 1;
}
