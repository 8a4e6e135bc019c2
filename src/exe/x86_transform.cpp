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

/* The old program's form as a stream. */

typedef void (*TInsnVisitor)(void* context, size_t rangeIndex, uint64_t insnPos, const zmend_TX86Instruction* insn,
                             const unsigned char* insnBytes);

/* Decodes every code range of old front to back, as zmend_x86_visitFields
 * does in memory: each decode sees min(15, bytes left in the range). */
static zmend_BOOL scanOld(const zmend_TStreamInput* old, const zmend_TX86CodeRange* ranges, size_t rangeCount,
                          unsigned char* scratch, TInsnVisitor visit, void* context) {
    for (size_t r = 0; r < rangeCount; r++) {
        uint64_t pos = ranges[r].fileOffset, end = pos + ranges[r].size;
        uint64_t bufPos = pos, bufLen = 0;
        while (pos < end) {
            uint64_t want = end - pos < zmend_kX86MaxInstructionLength ? end - pos : zmend_kX86MaxInstructionLength;
            if (pos + want > bufPos + bufLen) {
                bufPos = pos;
                bufLen = end - pos < zmend_kX86ScratchSize ? end - pos : zmend_kX86ScratchSize;
                if (!old->read(old, bufPos, scratch, scratch + bufLen)) return 0;
            }
            zmend_TX86Instruction insn;
            const unsigned char* at = scratch + (pos - bufPos);
            zmend_x86_decode(at, (size_t)(bufPos + bufLen - pos), &insn);
            visit(context, r, pos, &insn, at);
            pos += insn.length;
        }
    }
    return 1;
}

static size_t fieldOffset(const zmend_TX86Instruction* insn) {
    return insn->rel32Offset ? insn->rel32Offset : insn->rip32Offset;
}

static void countInsn(void* context, size_t r, uint64_t pos, const zmend_TX86Instruction* insn, const unsigned char* at) {
    (void)r, (void)pos, (void)at;
    if (fieldOffset(insn)) (*(uint64_t*)context)++;
}

zmend_BOOL zmend_x86_countOldFields(const zmend_TStreamInput* old, const zmend_TX86CodeRange* ranges,
                                    size_t rangeCount, unsigned char* scratch, uint64_t* out_fieldCount) {
    *out_fieldCount = 0;
    if (!zmend_x86_rangesAreValid(ranges, rangeCount, old->streamSize)) return 0;
    return scanOld(old, ranges, rangeCount, scratch, countInsn, out_fieldCount);
}

static uint64_t checkpointCount(const zmend_TX86CodeRange* ranges, size_t rangeCount) {
    uint64_t n = 0;
    for (size_t r = 0; r < rangeCount; r++) n += (ranges[r].size + zmend_kX86CheckpointStep - 1) / zmend_kX86CheckpointStep;
    return n;
}

uint64_t zmend_x86_oldFormMemory(const zmend_TX86CodeRange* ranges, size_t rangeCount, uint64_t fieldCount) {
    return fieldCount * sizeof(uint64_t) + checkpointCount(ranges, rangeCount) * sizeof(uint32_t) +
           zmend_kX86ScratchSize;
}

typedef struct {
    zmend_TX86OldForm* form;
    uint64_t fieldCount, fieldsSeen;
    size_t checkpointBase; /* index of the current range's first checkpoint */
    size_t range;
    uint64_t nextStep;     /* the next checkpoint's offset in the range */
} TOpen;

static void openInsn(void* context, size_t r, uint64_t pos, const zmend_TX86Instruction* insn, const unsigned char* at) {
    TOpen* o = (TOpen*)context;
    zmend_TX86OldForm* f = o->form;
    if (r != o->range) {
        o->checkpointBase += (size_t)((f->ranges[o->range].size + zmend_kX86CheckpointStep - 1) / zmend_kX86CheckpointStep);
        o->range = r;
        o->nextStep = 0;
    }
    uint64_t rel = pos - f->ranges[r].fileOffset;
    /* each step's checkpoint: the instruction that covers it */
    while (o->nextStep < rel + insn->length && o->nextStep < f->ranges[r].size) {
        f->checkpoints[o->checkpointBase + o->nextStep / zmend_kX86CheckpointStep] = (uint32_t)rel;
        o->nextStep += zmend_kX86CheckpointStep;
    }
    size_t off = fieldOffset(insn);
    if (!off) return;
    /* a different old program may hold more fields than were counted: only counted, then refused */
    if (o->fieldsSeen++ < o->fieldCount)
        f->labels[f->labelCount++] = targetOf(&f->ranges[r], pos, insn->length, (int32_t)get32(at + off));
}

static void putHeader(const zmend_TX86OldForm* self, uint64_t pos, unsigned char* out, uint64_t n) {
    const uint64_t rangesAt = zmend_kX86FormFixedSize, countAt = rangesAt + self->rangeCount * zmend_kX86FormRangeSize;
    const uint64_t labelsAt = countAt + 4, sizeAt = labelsAt + self->labelCount * zmend_kX86FormLabelSize;
    while (n > 0) {
        unsigned char item[zmend_kX86FormRangeSize];
        uint64_t itemAt, itemSize;
        if (pos < rangesAt) {
            memcpy(item, zmend_kX86FormMagic, zmend_kX86FormMagicSize);
            item[zmend_kX86FormMagicSize] = zmend_kX86FormVersion;
            put32(item + zmend_kX86FormMagicSize + 1, (uint32_t)self->rangeCount);
            itemAt = 0, itemSize = zmend_kX86FormFixedSize;
        } else if (pos < countAt) {
            uint64_t i = (pos - rangesAt) / zmend_kX86FormRangeSize;
            put64(item, self->ranges[i].fileOffset), put64(item + 8, self->ranges[i].size),
                put64(item + 16, self->ranges[i].address);
            itemAt = rangesAt + i * zmend_kX86FormRangeSize, itemSize = zmend_kX86FormRangeSize;
        } else if (pos < labelsAt) {
            put32(item, (uint32_t)self->labelCount);
            itemAt = countAt, itemSize = 4;
        } else if (pos < sizeAt) {
            uint64_t i = (pos - labelsAt) / zmend_kX86FormLabelSize;
            put64(item, self->labels[i] - (i ? self->labels[i - 1] : 0));
            itemAt = labelsAt + i * zmend_kX86FormLabelSize, itemSize = zmend_kX86FormLabelSize;
        } else {
            put64(item, self->old->streamSize);
            itemAt = sizeAt, itemSize = 8;
        }
        uint64_t from = pos - itemAt, take = itemSize - from < n ? itemSize - from : n;
        memcpy(out, item + from, (size_t)take);
        pos += take, out += take, n -= take;
    }
}

/* The old bytes [w, w + n) with the labels of the fields that overlap them. */
static zmend_BOOL putBody(const zmend_TX86OldForm* self, uint64_t w, unsigned char* out, size_t n) {
    const zmend_TStreamInput* old = self->old;
    if (!old->read(old, w, out, out + n)) return 0;
    size_t base = 0;
    for (size_t r = 0; r < self->rangeCount; base += (size_t)((self->ranges[r].size + zmend_kX86CheckpointStep - 1) /
                                                              zmend_kX86CheckpointStep),
                r++) {
        const zmend_TX86CodeRange* range = &self->ranges[r];
        uint64_t start = range->fileOffset, end = start + range->size;
        if (end <= w || start >= w + n) continue;
        /* the instruction at a step at least an instruction's length before w */
        uint64_t back = zmend_kX86MaxInstructionLength;
        uint64_t k = w > start + back ? (w - start - back) / zmend_kX86CheckpointStep : 0;
        uint64_t pos = start + self->checkpoints[base + k];
        uint64_t spanEnd = w + n + zmend_kX86MaxInstructionLength < end ? w + n + zmend_kX86MaxInstructionLength : end;
        if (spanEnd - pos > zmend_kX86ScratchSize) return 0; /* callers read in smaller pieces */
        if (!old->read(old, pos, self->scratch, self->scratch + (spanEnd - pos))) return 0;
        const uint64_t spanAt = pos;
        while (pos < w + n && pos < end) {
            zmend_TX86Instruction insn;
            const unsigned char* at = self->scratch + (pos - spanAt);
            uint64_t left = end - pos;
            zmend_x86_decode(at, (size_t)(left < zmend_kX86MaxInstructionLength ? left : zmend_kX86MaxInstructionLength),
                             &insn);
            size_t off = fieldOffset(&insn);
            uint64_t f = pos + off;
            if (off && f + 4 > w && f < w + n) {
                uint32_t index;
                TSorted sorted = {self->labels, self->labelCount};
                if (!sortedLabelOf(&sorted, targetOf(range, pos, insn.length, (int32_t)get32(at + off)), &index))
                    return 0;
                unsigned char label[4];
                put32(label, index);
                for (int b = 0; b < 4; b++)
                    if (f + b >= w && f + b < w + n) out[f + b - w] = label[b];
            }
            pos += insn.length;
        }
    }
    return 1;
}

static zmend_BOOL readOldForm(const zmend_TStreamInput* stream, zmend_StreamPos_t pos, unsigned char* out,
                              unsigned char* out_end) {
    const zmend_TX86OldForm* self = (const zmend_TX86OldForm*)stream->streamContext;
    uint64_t n = (uint64_t)(out_end - out);
    if (pos > stream->streamSize || n > stream->streamSize - pos) return 0;
    if (pos < self->headerSize) {
        uint64_t take = self->headerSize - pos < n ? self->headerSize - pos : n;
        putHeader(self, pos, out, take);
        pos += take, out += take, n -= take;
    }
    const size_t piece = zmend_kX86ScratchSize - zmend_kX86CheckpointStep - 4 * zmend_kX86MaxInstructionLength;
    while (n > 0) {
        size_t take = n < piece ? (size_t)n : piece;
        if (!putBody(self, pos - self->headerSize, out, take)) return 0;
        pos += take, out += take, n -= take;
    }
    return 1;
}

zmend_BOOL zmend_x86_oldForm_open(zmend_TX86OldForm* self, const zmend_TStreamInput* old,
                                  const zmend_TX86CodeRange* ranges, size_t rangeCount, uint64_t fieldCount,
                                  unsigned char* mem, size_t memSize) {
    memset(self, 0, sizeof(*self));
    if (rangeCount > zmend_kX86FormMaxRanges || !zmend_x86_rangesAreValid(ranges, rangeCount, old->streamSize)) return 0;
    for (size_t r = 0; r < rangeCount; r++)
        if (ranges[r].size > UINT32_MAX) return 0;
    if (zmend_x86_oldFormMemory(ranges, rangeCount, fieldCount) > memSize) return 0;
    self->old = old;
    self->ranges = ranges;
    self->rangeCount = rangeCount;
    self->labels = (uint64_t*)mem;
    self->checkpoints = (uint32_t*)(mem + fieldCount * sizeof(uint64_t));
    self->checkpointCount = (size_t)checkpointCount(ranges, rangeCount);
    self->scratch = (unsigned char*)(self->checkpoints + self->checkpointCount);
    TOpen o = {self, fieldCount, 0, 0, 0, 0};
    if (!scanOld(old, ranges, rangeCount, self->scratch, openInsn, &o)) return 0;
    if (o.fieldsSeen != fieldCount) return 0; /* not the old program the count was made of */
    qsort(self->labels, self->labelCount, sizeof(uint64_t), compareU64);
    size_t n = 0;
    for (size_t i = 0; i < self->labelCount; i++)
        if (n == 0 || self->labels[n - 1] != self->labels[i]) self->labels[n++] = self->labels[i];
    self->labelCount = n;
    self->headerSize = zmend_x86_formHeaderSize(rangeCount, n);
    self->stream.streamContext = self;
    self->stream.streamSize = self->headerSize + old->streamSize;
    self->stream.read = readOldForm;
    return 1;
}
