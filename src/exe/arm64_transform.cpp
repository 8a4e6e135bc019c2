/* arm64_transform.cpp: the labelled form of arm64 code and its streaming inverse. */
#include "exe/arm64_transform.h"
#include "exe/le_bytes.h"

#include <string.h>

/* The low bits of v as a signed number. */
static int64_t signExtend(uint64_t v, unsigned bits) {
    const uint64_t m = (uint64_t)1 << (bits - 1);
    v &= ((uint64_t)1 << bits) - 1;
    return (int64_t)((v ^ m) - m);
}
static int fits(int64_t v, unsigned bits) {
    return v >= -((int64_t)1 << (bits - 1)) && v < ((int64_t)1 << (bits - 1));
}

static int isAdrp(uint32_t w) { return (w & 0x9F000000u) == 0x90000000u; }

void zmend_a64_decode(const unsigned char* code, uint64_t left, zmend_TA64Unit* out) {
    const uint32_t w = get32(code);
    out->size = 4, out->kind = zmend_kA64None, out->scale = 0;
    if ((w & 0x7C000000u) == 0x14000000u) out->kind = zmend_kA64Imm26;
    else if ((w & 0xFF000010u) == 0x54000000u || (w & 0x7E000000u) == 0x34000000u) out->kind = zmend_kA64Imm19;
    else if ((w & 0x7E000000u) == 0x36000000u) out->kind = zmend_kA64Imm14;
    else if ((w & 0x9F000000u) == 0x10000000u) out->kind = zmend_kA64Adr;
    else if ((w & 0x3B000000u) == 0x18000000u) out->kind = zmend_kA64Literal;
    else if (isAdrp(w)) {
        out->kind = zmend_kA64Page;
        if (left < 8) return;
        const uint32_t n = get32(code + 4), rd = w & 31, rn = (n >> 5) & 31;
        if (rn != rd) return;
        if ((n & 0xFFC00000u) == 0x91000000u) { /* ADD (immediate), 64-bit, unshifted */
            out->kind = zmend_kA64PageAdd, out->size = 8;
        } else if ((n & 0x3B000000u) == 0x39000000u) { /* load or store, unsigned offset */
            out->kind = zmend_kA64PageLdSt, out->size = 8;
            out->scale = (uint8_t)(n >> 30);
            if ((n & (1u << 26)) && (n & (1u << 23))) out->scale = 4; /* a 128-bit register */
        }
    }
}

static uint64_t pageOf(uint64_t a) { return a & ~(uint64_t)0xFFF; }

uint64_t zmend_a64_target(const unsigned char* code, const zmend_TA64Unit* unit, uint64_t pc) {
    const uint32_t w = get32(code);
    switch (unit->kind) {
    case zmend_kA64Imm26: return pc + (uint64_t)(signExtend(w, 26) * 4);
    case zmend_kA64Imm19:
    case zmend_kA64Literal: return pc + (uint64_t)(signExtend(w >> 5, 19) * 4);
    case zmend_kA64Imm14: return pc + (uint64_t)(signExtend(w >> 5, 14) * 4);
    default: break;
    }
    const uint64_t imm = ((uint64_t)((w >> 5) & 0x7FFFF) << 2) | ((w >> 29) & 3);
    if (unit->kind == zmend_kA64Adr) return pc + (uint64_t)signExtend(imm, 21);
    const uint64_t page = pageOf(pc) + (uint64_t)(signExtend(imm, 21) * 4096);
    if (unit->kind == zmend_kA64Page) return page;
    const uint64_t low = (get32(code + 4) >> 10) & 0xFFF;
    return page + (unit->kind == zmend_kA64PageAdd ? low : low << unit->scale);
}

void zmend_a64_clear(unsigned char* code, const zmend_TA64Unit* unit) {
    uint32_t w = get32(code);
    switch (unit->kind) {
    case zmend_kA64Imm26: w &= ~0x03FFFFFFu; break;
    case zmend_kA64Imm19:
    case zmend_kA64Literal: w &= ~(0x7FFFFu << 5); break;
    case zmend_kA64Imm14: w &= ~(0x3FFFu << 5); break;
    case zmend_kA64None: return;
    default: w &= ~((0x7FFFFu << 5) | (3u << 29)); break;
    }
    put32(code, w);
    if (unit->size == 8) put32(code + 4, get32(code + 4) & ~(0xFFFu << 10));
}

zmend_BOOL zmend_a64_put(unsigned char* code, const zmend_TA64Unit* unit, uint64_t pc, uint64_t target) {
    zmend_a64_clear(code, unit);
    uint32_t w = get32(code);
    const int64_t d = (int64_t)(target - pc);
    switch (unit->kind) {
    case zmend_kA64Imm26:
        if (d % 4 != 0 || !fits(d / 4, 26)) return 0;
        put32(code, w | ((uint32_t)(d / 4) & 0x03FFFFFFu));
        return 1;
    case zmend_kA64Imm19:
    case zmend_kA64Literal:
        if (d % 4 != 0 || !fits(d / 4, 19)) return 0;
        put32(code, w | (((uint32_t)(d / 4) & 0x7FFFFu) << 5));
        return 1;
    case zmend_kA64Imm14:
        if (d % 4 != 0 || !fits(d / 4, 14)) return 0;
        put32(code, w | (((uint32_t)(d / 4) & 0x3FFFu) << 5));
        return 1;
    case zmend_kA64Adr:
        if (!fits(d, 21)) return 0;
        put32(code, w | (((uint32_t)d & 3) << 29) | ((((uint32_t)d >> 2) & 0x7FFFFu) << 5));
        return 1;
    case zmend_kA64None: return 0;
    default: break;
    }
    const uint64_t low = target & 0xFFF;
    if (unit->kind == zmend_kA64Page && low != 0) return 0;
    const int64_t pages = (int64_t)(pageOf(target) - pageOf(pc)) / 4096;
    if (!fits(pages, 21)) return 0;
    put32(code, w | (((uint32_t)pages & 3) << 29) | ((((uint32_t)pages >> 2) & 0x7FFFFu) << 5));
    if (unit->kind == zmend_kA64Page) return 1;
    uint64_t imm = low;
    if (unit->kind == zmend_kA64PageLdSt) {
        if (low & ((1u << unit->scale) - 1)) return 0;
        imm = low >> unit->scale;
    }
    put32(code + 4, get32(code + 4) | ((uint32_t)imm << 10));
    return 1;
}

zmend_BOOL zmend_a64_isLabelled(const unsigned char* code, const zmend_TA64Unit* unit, uint64_t pc) {
    if (unit->kind == zmend_kA64None) return 0;
    unsigned char copy[zmend_kA64MaxUnit];
    memcpy(copy, code, unit->size);
    return zmend_a64_put(copy, unit, pc, zmend_a64_target(code, unit, pc)) && memcmp(copy, code, unit->size) == 0;
}

/* Every unit of the code ranges in file order. */
typedef void (*TUnitVisitor)(void* context, uint64_t pos, uint64_t pc, const zmend_TA64Unit* unit);

static void walk(const unsigned char* data, const zmend_TA64CodeRange* ranges, size_t rangeCount, TUnitVisitor visit,
                 void* context) {
    for (size_t r = 0; r < rangeCount; r++) {
        const uint64_t start = ranges[r].fileOffset, end = start + ranges[r].size;
        for (uint64_t pos = start; end - pos >= 4;) {
            zmend_TA64Unit unit;
            zmend_a64_decode(data + pos, end - pos, &unit);
            visit(context, pos, ranges[r].address + (pos - start), &unit);
            pos += unit.size;
        }
    }
}

typedef struct {
    const unsigned char* data;
    zmend_TX86FieldVisitor onField;
    void* context;
    size_t slots;
} TFields;

static void fieldUnit(void* context, uint64_t pos, uint64_t pc, const zmend_TA64Unit* unit) {
    TFields* f = (TFields*)context;
    if (unit->kind == zmend_kA64None) return;
    f->slots++;
    if (f->onField && zmend_a64_isLabelled(f->data + pos, unit, pc))
        f->onField(f->context, pos, zmend_a64_target(f->data + pos, unit, pc));
}

void zmend_a64_visitFields(const unsigned char* data, const zmend_TA64CodeRange* ranges, size_t rangeCount,
                           zmend_TX86FieldVisitor onField, void* context) {
    TFields f = {data, onField, context, 0};
    walk(data, ranges, rangeCount, fieldUnit, &f);
}

size_t zmend_a64_countFields(const unsigned char* data, const zmend_TA64CodeRange* ranges, size_t rangeCount) {
    TFields f = {data, 0, 0, 0};
    walk(data, ranges, rangeCount, fieldUnit, &f);
    return f.slots;
}

uint64_t zmend_a64_formSize(size_t rangeCount, size_t labelCount, uint64_t dataSize, uint64_t fieldCount) {
    return zmend_x86_formHeaderSize(rangeCount, labelCount) + dataSize + 4 * fieldCount;
}

typedef struct {
    const unsigned char* data;
    unsigned char* out;
    uint64_t in;
    zmend_TX86LabelOf labelOf;
    void* context;
    zmend_BOOL ok;
} TWrite;

static void writeUnit(void* context, uint64_t pos, uint64_t pc, const zmend_TA64Unit* unit) {
    TWrite* w = (TWrite*)context;
    memmove(w->out, w->data + w->in, (size_t)(pos - w->in)); /* what lies before the unit */
    w->out += pos - w->in;
    w->in = pos + unit->size;
    const unsigned char* code = w->data + pos;
    if (unit->kind == zmend_kA64None) {
        memcpy(w->out, code, 4);
        w->out += 4;
        return;
    }
    unsigned char bytes[zmend_kA64MaxUnit];
    uint32_t index = zmend_kA64NoLabel;
    memcpy(bytes, code, unit->size);
    if (zmend_a64_isLabelled(code, unit, pc)) {
        if (!w->labelOf(w->context, zmend_a64_target(code, unit, pc), &index)) w->ok = 0;
        zmend_a64_clear(bytes, unit);
    }
    /* the index after the first word: a reader sees it before it must tell a pair from a single ADRP */
    memcpy(w->out, bytes, 4);
    put32(w->out + 4, index);
    memcpy(w->out + 8, bytes + 4, unit->size - 4);
    w->out += 4 + unit->size;
}

zmend_BOOL zmend_a64_writeForm(const unsigned char* data, uint64_t dataSize, const zmend_TA64CodeRange* ranges,
                               size_t rangeCount, const uint64_t* labels, size_t labelCount,
                               zmend_TX86LabelOf labelOf, void* context, unsigned char* out) {
    if (rangeCount > zmend_kX86FormMaxRanges || labelCount > UINT32_MAX - 1) return 0;
    if (!zmend_x86_rangesAreValid(ranges, rangeCount, dataSize)) return 0;
    unsigned char* p = zmend_form_writeHeader(out, zmend_kA64FormMagic, zmend_kA64FormVersion, ranges, rangeCount,
                                              labels, labelCount, dataSize);
    TWrite w = {data, p, 0, labelOf, context, 1};
    walk(data, ranges, rangeCount, writeUnit, &w);
    memmove(w.out, data + w.in, (size_t)(dataSize - w.in));
    return w.ok;
}

typedef struct {
    uint64_t* targets;
    size_t count, capacity;
} TCollect;

static void collectField(void* context, uint64_t pos, uint64_t target) {
    (void)pos;
    TCollect* c = (TCollect*)context;
    if (c->count < c->capacity) c->targets[c->count] = target;
    c->count++; /* past the capacity: counted, then refused */
}

/* The sorted distinct targets (at most capacity of them), the count of units
 * with a field, and the form into out unless it is null (when formSize is
 * not 0, only if the form is formSize bytes). */
static zmend_BOOL labelOld(const unsigned char* data, uint64_t dataSize, const zmend_TA64CodeRange* ranges,
                           size_t rangeCount, uint64_t* targets, size_t capacity, size_t* out_labelCount,
                           size_t* out_fieldCount, unsigned char* out, uint64_t formSize) {
    if (!zmend_x86_rangesAreValid(ranges, rangeCount, dataSize)) return 0;
    TCollect c = {targets, 0, capacity};
    TFields f = {data, collectField, &c, 0};
    walk(data, ranges, rangeCount, fieldUnit, &f);
    if (out_fieldCount) *out_fieldCount = f.slots;
    if (c.count > capacity) return 0;
    const size_t n = zmend_x86_sortDistinct(targets, c.count);
    *out_labelCount = n;
    if (!out) return 1;
    if (formSize != 0 && zmend_a64_formSize(rangeCount, n, dataSize, f.slots) != formSize) return 0;
    zmend_TX86Sorted sorted = {targets, n};
    return zmend_a64_writeForm(data, dataSize, ranges, rangeCount, targets, n, zmend_x86_sortedLabelOf, &sorted, out);
}

zmend_BOOL zmend_a64_labelOld(const unsigned char* data, uint64_t dataSize, const zmend_TA64CodeRange* ranges,
                              size_t rangeCount, uint64_t* targets, size_t* out_labelCount, unsigned char* out) {
    return labelOld(data, dataSize, ranges, rangeCount, targets, SIZE_MAX, out_labelCount, 0, out, 0);
}

zmend_BOOL zmend_a64_labelOldInPlace(unsigned char* form, uint64_t formSize, uint64_t dataSize,
                                     const zmend_TA64CodeRange* ranges, size_t rangeCount, uint64_t* targets,
                                     size_t fieldCount, size_t* out_labelCount) {
    /* Safe in place: the k-th unit with a field writes no further than 4 * (k + 1) bytes past
     * where the body starts plus its own end, which the file's bytes behind it leave free. */
    size_t found;
    if (formSize < dataSize) return 0;
    return labelOld(form + (formSize - dataSize), dataSize, ranges, rangeCount, targets, fieldCount, out_labelCount,
                    &found, form, formSize) &&
           found == fieldCount;
}

/* The inverse. */

void zmend_a64_unlabel_init(zmend_TA64Unlabel* self, const zmend_TStreamOutput* out, unsigned char* mem,
                            size_t memSize) {
    memset(self, 0, sizeof(*self));
    zmend_form_init(&self->form, out, mem, memSize, zmend_kA64FormMagic, zmend_kA64FormVersion);
}

/* How many bytes of the form the unit in pending takes, as far as pending
 * shows it (left: bytes of code from the unit on), and the unit. */
static size_t unitFormSize(const zmend_TA64Unlabel* self, uint64_t left, zmend_TA64Unit* unit) {
    /* the program's words: the first, and after the index the second */
    unsigned char words[zmend_kA64MaxUnit];
    const int seesNext = self->pendingUsed >= 12;
    memcpy(words, self->pending, 4);
    if (seesNext) memcpy(words + 4, self->pending + 8, 4);
    zmend_a64_decode(words, seesNext ? left : 4, unit);
    if (unit->kind == zmend_kA64None) return 4;
    if (unit->kind == zmend_kA64Page && left >= 8 && !seesNext) return 12; /* a pair or not: the next word tells */
    return 4 + unit->size;
}

/* Puts the unit in pending back and writes it; a single ADRP's look at the
 * next word leaves that word in pending, the next unit's start. */
static zmend_BOOL flushUnit(zmend_TA64Unlabel* self, uint64_t pc, const zmend_TA64Unit* unit) {
    unsigned char bytes[zmend_kA64MaxUnit];
    size_t used = 4;
    memcpy(bytes, self->pending, 4);
    if (unit->kind != zmend_kA64None) {
        used = 8;
        if (unit->size == 8) memcpy(bytes + 4, self->pending + 8, 4), used = 12;
        const uint32_t index = get32(self->pending + 4);
        if (index != zmend_kA64NoLabel &&
            (index >= self->form.labelCount || !zmend_a64_put(bytes, unit, pc, self->form.labels[index])))
            return zmend_form_fail(&self->form, zmend_kX86UnlabelBadForm);
    }
    if (!zmend_form_emit(&self->form, bytes, unit->size)) return 0;
    self->pendingUsed -= used;
    memmove(self->pending, self->pending + used, self->pendingUsed);
    return 1;
}

/* The range whose code (whole words) holds or follows filePos; null after the last. */
static const zmend_TA64CodeRange* currentRange(zmend_TA64Unlabel* self, uint64_t* out_codeEnd) {
    for (; self->rangeIndex < self->form.rangeCount; self->rangeIndex++) {
        const zmend_TA64CodeRange* r = &self->form.ranges[self->rangeIndex];
        *out_codeEnd = r->fileOffset + r->size - r->size % 4;
        if (self->form.filePos < *out_codeEnd) return r;
    }
    return 0;
}

zmend_BOOL zmend_a64_unlabel_push(zmend_TA64Unlabel* self, const unsigned char* data, size_t size) {
    if (self->form.status != zmend_kX86UnlabelOk) return 0;
    while (size > 0 || self->pendingUsed >= 4) {
        if (!zmend_form_inBody(&self->form)) {
            if (size == 0) break;
            const size_t n = zmend_form_pushHead(&self->form, data, size);
            if (n == 0) return 0;
            data += n, size -= n;
            continue;
        }
        uint64_t codeEnd = 0;
        const zmend_TA64CodeRange* r = currentRange(self, &codeEnd);
        if (!r || self->form.filePos < r->fileOffset) {
            /* outside code, a range's last bytes short of a word included: as they are */
            if (size == 0) break;
            const uint64_t room = (r ? r->fileOffset : self->form.fileSize) - self->form.filePos;
            size_t n = room == 0 || room > size ? size : (size_t)room; /* past the end: emit refuses it */
            if (!zmend_form_emit(&self->form, data, n)) return 0;
            self->form.formPos += n;
            data += n, size -= n;
            continue;
        }
        if (self->pendingUsed == 0) { /* words without a field, as they are, in one write */
            const uint64_t left = codeEnd - self->form.filePos;
            size_t run = 0;
            for (zmend_TA64Unit word; run + 4 <= size && run + 4 <= left; run += 4) {
                zmend_a64_decode(data + run, 4, &word);
                if (word.kind != zmend_kA64None) break;
            }
            if (run != 0) {
                if (!zmend_form_emit(&self->form, data, run)) return 0;
                self->form.formPos += run;
                data += run, size -= run;
                continue;
            }
        }
        zmend_TA64Unit unit;
        const size_t want = self->pendingUsed < 4 ? 4 : unitFormSize(self, codeEnd - self->form.filePos, &unit);
        if (self->pendingUsed >= want) {
            if (!flushUnit(self, r->address + (self->form.filePos - r->fileOffset), &unit)) return 0;
            continue;
        }
        if (size == 0) break;
        size_t n = want - self->pendingUsed < size ? want - self->pendingUsed : size;
        memcpy(self->pending + self->pendingUsed, data, n);
        self->pendingUsed += n;
        self->form.formPos += n;
        data += n, size -= n;
    }
    return 1;
}

zmend_BOOL zmend_a64_unlabel_finish(zmend_TA64Unlabel* self) {
    if (self->form.status == zmend_kX86UnlabelOk && self->pendingUsed != 0)
        return zmend_form_fail(&self->form, zmend_kX86UnlabelBadForm);
    return zmend_form_finish(&self->form);
}
