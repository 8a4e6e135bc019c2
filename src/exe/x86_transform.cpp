/* x86_transform.cpp: the labelled form of x86-64 code and its streaming inverse. */
#include "exe/x86_transform.h"

#include "exe/le_bytes.h"
#include "exe/x86_decode_inline.h"

#include <string.h>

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
            x86Decode(data + pos, (size_t)(end - pos < 16 ? end - pos : 16), &insn);
            size_t off = insn.rel32Offset ? insn.rel32Offset : insn.rip32Offset;
            if (off) onField(context, pos + off, targetOf(&ranges[r], pos, insn.length, (int32_t)get32(data + pos + off)));
            pos += insn.length;
        }
    }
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
    unsigned char* p = zmend_form_writeHeader(out, zmend_kX86FormMagic, zmend_kX86FormVersion, ranges, rangeCount,
                                              labels, labelCount, dataSize);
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
/* Sorts in place without asking for memory (the library's sort may): a
 * radix sort from the highest byte in which the keys differ, each bucket
 * by the next byte, small ones by insertion. */
static void insertionSort(uint64_t* v, size_t n) {
    for (size_t i = 1; i < n; i++) {
        uint64_t x = v[i];
        size_t j = i;
        for (; j > 0 && v[j - 1] > x; j--) v[j] = v[j - 1];
        v[j] = x;
    }
}

/* Puts each key in the bucket of its byte at shift; end[b] is where bucket b ends. */
static void distribute(uint64_t* v, size_t n, int shift, size_t end[256]) {
    size_t next[256] = {0};
    for (size_t i = 0; i < n; i++) next[(v[i] >> shift) & 0xFF]++;
    size_t at = 0;
    for (int b = 0; b < 256; b++) {
        const size_t count = next[b];
        next[b] = at;
        end[b] = at += count;
    }
    for (int b = 0; b < 256; b++) {
        while (next[b] < end[b]) {
            uint64_t x = v[next[b]];
            int xb = (int)((x >> shift) & 0xFF);
            while (xb != b) { /* put x in its bucket, take what was there */
                const uint64_t y = v[next[xb]];
                v[next[xb]++] = x;
                x = y;
                xb = (int)((x >> shift) & 0xFF);
            }
            v[next[b]++] = x;
        }
    }
}

static void radixSort(uint64_t* v, size_t n, int shift) {
    if (n <= 48) return insertionSort(v, n);
    /* bytes that all keys share need no pass of their own */
    uint64_t diff = 0;
    for (size_t i = 1; i < n; i++) diff |= v[i] ^ v[0];
    if (diff == 0) return;
    while (shift > 0 && !(diff >> shift)) shift -= 8;
    size_t end[256];
    distribute(v, n, shift, end);
    if (shift == 0) return;
    for (int b = 0; b < 256; b++) {
        const size_t from = b ? end[b - 1] : 0;
        if (end[b] - from > 1) radixSort(v + from, end[b] - from, shift - 8);
    }
}

size_t zmend_x86_sortDistinct(uint64_t* v, size_t n) {
    radixSort(v, n, 56);
    size_t k = 0;
    for (size_t i = 0; i < n; i++)
        if (k == 0 || v[k - 1] != v[i]) v[k++] = v[i];
    return k;
}

size_t zmend_x86_countFields(const unsigned char* data, const zmend_TX86CodeRange* ranges, size_t rangeCount) {
    TCollect c = {0, 0};
    zmend_x86_visitFields(data, ranges, rangeCount, countField, &c);
    return c.count;
}

zmend_BOOL zmend_x86_sortedLabelOf(void* context, uint64_t target, uint32_t* out_index) {
    const zmend_TX86Sorted* self = (const zmend_TX86Sorted*)context;
    if (self->count == 0) return 0;
    /* without branches on the keys: a search per field of the program */
    const uint64_t* base = self->labels;
    for (size_t n = self->count; n > 1; n -= n / 2) base += (size_t)(base[n / 2 - 1] < target) * (n / 2);
    if (*base != target) return 0;
    *out_index = (uint32_t)(base - self->labels);
    return 1;
}

zmend_BOOL zmend_x86_labelOld(const unsigned char* data, uint64_t dataSize, const zmend_TX86CodeRange* ranges,
                              size_t rangeCount, uint64_t* targets, size_t* out_labelCount, unsigned char* out) {
    if (!zmend_x86_rangesAreValid(ranges, rangeCount, dataSize)) return 0;
    TCollect c = {targets, 0};
    zmend_x86_visitFields(data, ranges, rangeCount, collectField, &c);
    size_t n = zmend_x86_sortDistinct(targets, c.count);
    *out_labelCount = n;
    if (!out) return 1;
    zmend_TX86Sorted sorted = {targets, n};
    return zmend_x86_writeForm(data, dataSize, ranges, rangeCount, targets, n, zmend_x86_sortedLabelOf, &sorted, out);
}

/* The inverse. */

void zmend_x86_unlabel_init(zmend_TX86Unlabel* self, const zmend_TStreamOutput* out, unsigned char* mem,
                            size_t memSize) {
    memset(self, 0, sizeof(*self));
    zmend_form_init(&self->form, out, mem, memSize, zmend_kX86FormMagic, zmend_kX86FormVersion);
}

/* Puts a field back from its label; next is the address after its instruction. */
static zmend_BOOL restoreField(zmend_TX86Unlabel* self, unsigned char* field, uint64_t next) {
    const uint32_t index = get32(field);
    if (index >= self->form.labelCount) return zmend_form_fail(&self->form, zmend_kX86UnlabelBadForm);
    const int64_t v = (int64_t)(self->form.labels[index] - next);
    if (v < INT32_MIN || v > INT32_MAX) return zmend_form_fail(&self->form, zmend_kX86UnlabelBadForm);
    put32(field, (uint32_t)(int32_t)v);
    return 1;
}

/* Decodes the instruction in pending, puts its field back and writes it. */
static zmend_BOOL flushInstruction(zmend_TX86Unlabel* self, size_t lookahead) {
    const zmend_TX86CodeRange* r = &self->form.ranges[self->rangeIndex];
    zmend_TX86Instruction insn;
    x86Decode(self->pending, lookahead, &insn);
    size_t off = insn.rel32Offset ? insn.rel32Offset : insn.rip32Offset;
    if (off && !restoreField(self, self->pending + off, r->address + (self->nextInsn - r->fileOffset) + insn.length))
        return 0;
    if (!zmend_form_emit(&self->form, self->pending, insn.length)) return 0;
    self->pendingUsed -= insn.length;
    memmove(self->pending, self->pending + insn.length, self->pendingUsed);
    self->nextInsn += insn.length;
    if (self->nextInsn == r->fileOffset + r->size) {
        self->rangeIndex++;
        if (self->rangeIndex < self->form.rangeCount) self->nextInsn = self->form.ranges[self->rangeIndex].fileOffset;
    }
    return 1;
}

/* The instructions of the current range that lie whole in data, restored
 * in a buffer and written in one piece: how many bytes it took, 0 when not
 * even one instruction lies whole in data (or on a refusal). */
static size_t unlabelRun(zmend_TX86Unlabel* self, const unsigned char* data, size_t size) {
    unsigned char buf[4096];
    const zmend_TX86CodeRange* r = &self->form.ranges[self->rangeIndex];
    const uint64_t rangeEnd = r->fileOffset + r->size;
    const uint64_t left = rangeEnd - self->nextInsn;
    size_t take = size < sizeof(buf) ? size : sizeof(buf);
    if (take > left) take = (size_t)left;
    size_t p = 0;
    for (;;) {
        const uint64_t rest = left - p;
        const size_t look = rest < zmend_kX86MaxInstructionLength ? (size_t)rest : zmend_kX86MaxInstructionLength;
        if (look == 0 || p + look > take) break;
        if (p == 0) memcpy(buf, data, take);
        zmend_TX86Instruction insn;
        x86Decode(buf + p, look, &insn);
        const size_t off = insn.rel32Offset ? insn.rel32Offset : insn.rip32Offset;
        if (off && !restoreField(self, buf + p + off, r->address + (self->nextInsn + p - r->fileOffset) + insn.length))
            return 0;
        p += insn.length;
    }
    if (p == 0 || !zmend_form_emit(&self->form, buf, p)) return 0;
    self->form.formPos += p;
    self->nextInsn += p;
    if (self->nextInsn == rangeEnd) {
        self->rangeIndex++;
        if (self->rangeIndex < self->form.rangeCount) self->nextInsn = self->form.ranges[self->rangeIndex].fileOffset;
    }
    return p;
}

zmend_BOOL zmend_x86_unlabel_push(zmend_TX86Unlabel* self, const unsigned char* data, size_t size) {
    if (self->form.status != zmend_kX86UnlabelOk) return 0;
    while (size > 0) {
        size_t n;
        if (!zmend_form_inBody(&self->form)) {
            if ((n = zmend_form_pushHead(&self->form, data, size)) == 0) return 0;
            if (zmend_form_inBody(&self->form))
                self->nextInsn = self->form.rangeCount ? self->form.ranges[0].fileOffset : 0;
        } else if (self->rangeIndex >= self->form.rangeCount || (self->pendingUsed == 0 && self->form.filePos < self->nextInsn)) {
            /* outside code: up to the next range (or the end) as they are */
            uint64_t until = self->rangeIndex < self->form.rangeCount ? self->nextInsn : self->form.fileSize;
            uint64_t room = until - self->form.filePos;
            n = room == 0 || room > size ? size : (size_t)room; /* past the end: emit refuses it */
            if (!zmend_form_emit(&self->form, data, n)) return 0;
            self->form.formPos += n;
        } else if (self->pendingUsed == 0 && (n = unlabelRun(self, data, size)) != 0) {
            /* whole instructions straight from the input */
        } else if (self->form.status != zmend_kX86UnlabelOk) {
            return 0;
        } else { /* inside a range: one instruction at a time */
            const zmend_TX86CodeRange* r = &self->form.ranges[self->rangeIndex];
            uint64_t left = r->fileOffset + r->size - self->nextInsn;
            size_t lookahead = left < zmend_kX86MaxInstructionLength ? (size_t)left : zmend_kX86MaxInstructionLength;
            n = lookahead - self->pendingUsed < size ? lookahead - self->pendingUsed : size;
            memcpy(self->pending + self->pendingUsed, data, n);
            self->pendingUsed += n;
            self->form.formPos += n;
            if (self->pendingUsed == lookahead) {
                if (!flushInstruction(self, lookahead)) return 0;
                /* what is left of this piece is taken again from data, where whole instructions go faster */
                const size_t back = self->pendingUsed <= n ? self->pendingUsed : 0;
                self->pendingUsed -= back, self->form.formPos -= back, n -= back;
            }
        }
        data += n, size -= n;
    }
    return 1;
}

zmend_BOOL zmend_x86_unlabel_finish(zmend_TX86Unlabel* self) {
    /* instructions cut short by the end of the form cannot be, as ranges lie inside the file */
    if (self->form.status == zmend_kX86UnlabelOk && self->pendingUsed != 0)
        return zmend_form_fail(&self->form, zmend_kX86UnlabelBadForm);
    return zmend_form_finish(&self->form);
}

/* The old program's form as a stream. */

typedef void (*TInsnVisitor)(void* context, size_t rangeIndex, uint64_t insnPos, const zmend_TX86Instruction* insn,
                             const unsigned char* insnBytes);

static size_t fieldOffset(const zmend_TX86Instruction* insn) {
    return insn->rel32Offset ? insn->rel32Offset : insn->rip32Offset;
}

/* Decodes every code range of old front to back, as zmend_x86_visitFields
 * does in memory (each decode sees min(15, bytes left in the range)), and
 * calls visit for each instruction with a field. */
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
            x86Decode(at, (size_t)(bufPos + bufLen - pos), &insn);
            if (fieldOffset(&insn)) visit(context, r, pos, &insn, at); /* one instruction in seven */
            pos += insn.length;
        }
    }
    return 1;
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

static uint64_t stepCount(const zmend_TX86CodeRange* ranges, size_t rangeCount) {
    uint64_t n = 0;
    for (size_t r = 0; r < rangeCount; r++) n += (ranges[r].size + zmend_kX86StepSize - 1) / zmend_kX86StepSize;
    return n;
}

uint64_t zmend_x86_oldFormMemory(const zmend_TX86CodeRange* ranges, size_t rangeCount, uint64_t fieldCount) {
    return fieldCount * (sizeof(uint64_t) + 2 * sizeof(uint32_t)) + stepCount(ranges, rangeCount) * sizeof(uint32_t) +
           zmend_kX86ScratchSize;
}

/* The first pass: every field's target, its place, what follows it in its
 * instruction (kept where its label goes later) and the steps. */
typedef struct {
    zmend_TX86OldForm* form;
    uint64_t fieldsSeen;
    size_t range, stepBase; /* the current range and its first step */
    uint64_t nextStep;      /* the offset in the range of the next step to fill */
} TCollectOld;

static void fillSteps(TCollectOld* o, uint64_t until) {
    zmend_TX86OldForm* f = o->form;
    const uint32_t first = (uint32_t)(o->fieldsSeen < f->fieldCount ? o->fieldsSeen : f->fieldCount);
    for (; o->nextStep < until; o->nextStep += zmend_kX86StepSize)
        f->steps[o->stepBase + o->nextStep / zmend_kX86StepSize] = first;
}

static void nextRange(TCollectOld* o, size_t r) {
    zmend_TX86OldForm* f = o->form;
    while (o->range < r) {
        fillSteps(o, f->ranges[o->range].size);
        o->stepBase += (size_t)((f->ranges[o->range].size + zmend_kX86StepSize - 1) / zmend_kX86StepSize);
        o->range++;
        o->nextStep = 0;
    }
}

static void collectInsn(void* context, size_t r, uint64_t pos, const zmend_TX86Instruction* insn,
                        const unsigned char* at) {
    TCollectOld* o = (TCollectOld*)context;
    zmend_TX86OldForm* f = o->form;
    const size_t off = fieldOffset(insn);
    if (!off) return;
    if (r != o->range) nextRange(o, r);
    const uint64_t place = pos + off - f->ranges[r].fileOffset;
    fillSteps(o, place + 1);
    /* a different old program may hold more fields than were counted: only counted, then refused */
    if (o->fieldsSeen < f->fieldCount) {
        f->labels[o->fieldsSeen] = targetOf(&f->ranges[r], pos, insn->length, (int32_t)get32(at + off));
        f->fieldPlace[o->fieldsSeen] = (uint32_t)place;
        f->fieldLabel[o->fieldsSeen] = (uint32_t)(insn->length - off - 4);
    }
    o->fieldsSeen++;
}

/* The fields of range r (its first step at base): [*first, *last). */
static void rangeFields(const zmend_TX86OldForm* f, size_t r, size_t base, size_t* first, size_t* last) {
    const size_t steps = (size_t)((f->ranges[r].size + zmend_kX86StepSize - 1) / zmend_kX86StepSize);
    *first = f->steps[base];
    *last = base + steps < f->stepCount ? f->steps[base + steps] : f->fieldCount;
}

/* The second, once the targets are labels: each field's label from its
 * bytes, read again without decoding. */
/* Where in the sorted labels a target may be: labels whose offset from lo,
 * shifted right by shift, is b lie in [start[b], start[b + 1]). Kept in the
 * targets' room that repeats freed, so a search reads a few cache lines of
 * the labels, not twenty; targets outside [lo, hi] (the few far ones that
 * bytes decoded from data give) are searched whole. */
typedef struct {
    uint64_t lo, hi;
    int shift;
    size_t count;
    uint32_t* start; /* count + 1 entries */
} TBuckets;

static void makeBuckets(TBuckets* b, const uint64_t* labels, size_t labelCount, void* room, size_t roomSize) {
    b->count = 0;
    size_t want = 1;
    while (want * 8 <= labelCount && (want * 2 + 1) * sizeof(uint32_t) <= roomSize) want *= 2;
    if (want < 64) return;
    const size_t edge = labelCount / 128;
    b->lo = labels[edge], b->hi = labels[labelCount - 1 - edge];
    b->shift = 0;
    while (((b->hi - b->lo) >> b->shift) >= want) b->shift++;
    b->count = want;
    b->start = (uint32_t*)room;
    size_t i = edge;
    for (size_t k = 0; k <= want; k++) {
        while (i < labelCount && labels[i] <= b->hi && ((labels[i] - b->lo) >> b->shift) < k) i++;
        b->start[k] = (uint32_t)i;
    }
}

static zmend_BOOL bucketLabelOf(const TBuckets* b, const zmend_TX86Sorted* sorted, uint64_t target, uint32_t* out_index) {
    if (b->count == 0 || target < b->lo || target > b->hi) return zmend_x86_sortedLabelOf((void*)sorted, target, out_index);
    const size_t k = (size_t)((target - b->lo) >> b->shift);
    const size_t from = b->start[k];
    zmend_TX86Sorted part = {sorted->labels + from, b->start[k + 1] - from};
    if (!zmend_x86_sortedLabelOf(&part, target, out_index)) return 0;
    *out_index += (uint32_t)from;
    return 1;
}

static zmend_BOOL labelFields(zmend_TX86OldForm* f) {
    const zmend_TStreamInput* old = f->old;
    zmend_TX86Sorted sorted = {f->labels, f->labelCount};
    TBuckets buckets;
    makeBuckets(&buckets, f->labels, f->labelCount, f->labels + f->labelCount,
                (f->fieldCount - f->labelCount) * sizeof(uint64_t));
    size_t base = 0;
    for (size_t r = 0; r < f->rangeCount; r++) {
        const zmend_TX86CodeRange* range = &f->ranges[r];
        const uint64_t end = range->fileOffset + range->size;
        uint64_t bufAt = 0, bufLen = 0;
        size_t i, last;
        rangeFields(f, r, base, &i, &last);
        for (; i < last; i++) {
            const uint64_t at = range->fileOffset + f->fieldPlace[i];
            if (at + 4 > bufAt + bufLen || at < bufAt) {
                bufAt = at;
                bufLen = end - at < zmend_kX86ScratchSize ? end - at : zmend_kX86ScratchSize;
                if (bufLen < 4 || !old->read(old, bufAt, f->scratch, f->scratch + bufLen)) return 0;
            }
            const uint64_t next = range->address + f->fieldPlace[i] + 4 + f->fieldLabel[i];
            uint32_t index;
            if (!bucketLabelOf(&buckets, &sorted, next + (uint64_t)(int64_t)(int32_t)get32(f->scratch + (at - bufAt)),
                               &index))
                return 0; /* the old program changed between the passes */
            f->fieldLabel[i] = index;
        }
        base += (size_t)((range->size + zmend_kX86StepSize - 1) / zmend_kX86StepSize);
    }
    return 1;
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
    for (size_t r = 0; r < self->rangeCount; r++) {
        const zmend_TX86CodeRange* range = &self->ranges[r];
        const size_t steps = (size_t)((range->size + zmend_kX86StepSize - 1) / zmend_kX86StepSize);
        const uint64_t start = range->fileOffset, end = start + range->size;
        if (end > w && start < w + n) {
            /* fields that start up to 3 bytes before w still reach into it */
            const uint64_t from = w > start + 3 ? w - 3 - start : 0, until = w + n - start;
            size_t i, last;
            rangeFields(self, r, base, &i, &last);
            i = self->steps[base + from / zmend_kX86StepSize];
            while (i < last && self->fieldPlace[i] < from) i++;
            for (; i < last && self->fieldPlace[i] < until; i++) {
                unsigned char label[4];
                put32(label, self->fieldLabel[i]);
                const uint64_t f = start + self->fieldPlace[i];
                for (int b = 0; b < 4; b++)
                    if (f + b >= w && f + b < w + n) out[f + b - w] = label[b];
            }
        }
        base += steps;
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
    return n == 0 || putBody(self, pos - self->headerSize, out, (size_t)n);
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
    self->fieldCount = (size_t)fieldCount;
    self->labels = (uint64_t*)mem;
    self->fieldPlace = (uint32_t*)(self->labels + self->fieldCount);
    self->fieldLabel = self->fieldPlace + self->fieldCount;
    self->steps = self->fieldLabel + self->fieldCount;
    self->stepCount = (size_t)stepCount(ranges, rangeCount);
    self->scratch = (unsigned char*)(self->steps + self->stepCount);
    TCollectOld c = {self, 0, 0, 0, 0};
    if (!scanOld(old, ranges, rangeCount, self->scratch, collectInsn, &c)) return 0;
    if (c.fieldsSeen != fieldCount) return 0; /* not the old program the count was made of */
    if (rangeCount) {
        nextRange(&c, rangeCount - 1);
        fillSteps(&c, ranges[rangeCount - 1].size);
    }
    self->labelCount = zmend_x86_sortDistinct(self->labels, self->fieldCount);
    if (!labelFields(self)) return 0;
    self->headerSize = zmend_x86_formHeaderSize(rangeCount, self->labelCount);
    self->stream.streamContext = self;
    self->stream.streamSize = self->headerSize + old->streamSize;
    self->stream.read = readOldForm;
    return 1;
}
