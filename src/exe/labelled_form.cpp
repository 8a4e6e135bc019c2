/* labelled_form.cpp: the labelled forms' header, read as a stream. */
#include "exe/labelled_form.h"
#include "exe/le_bytes.h"

#include <string.h>

// Writes the header of a labelled form, and reads one back from input that may be cut at any byte.
// After zmend_form_init, zmend_form_pushHead gathers header items and takes them in; formPos
// decides which item comes next, so it moves only past whole items. The counts size the memory for
// ranges and labels, and the file size, last in the header, bounds what zmend_form_emit may write.
// The first failure stays in status, stops further header reading and makes zmend_form_finish
// false.
zmend_BOOL zmend_x86_rangesAreValid(const zmend_TX86CodeRange* ranges, size_t rangeCount, uint64_t fileSize) {
    uint64_t end = 0;
    for (size_t i = 0; i < rangeCount; i++) {
        if (ranges[i].fileOffset < end || ranges[i].size == 0) return 0;
        // Subtracting from fileSize keeps the sum from wrapping: offset 90 and size 20 in a file
        // of 100 fail because 20 > 10.
        if (ranges[i].fileOffset > fileSize || ranges[i].size > fileSize - ranges[i].fileOffset) return 0;
        end = ranges[i].fileOffset + ranges[i].size;
    }
    return 1;
}

uint64_t zmend_x86_formHeaderSize(size_t rangeCount, size_t labelCount) {
    return zmend_kX86FormFixedSize + (uint64_t)rangeCount * zmend_kX86FormRangeSize + 4 +
           (uint64_t)labelCount * zmend_kX86FormLabelSize + 8;
}

unsigned char* zmend_form_writeHeader(unsigned char* out, const char* magic, unsigned char version,
                                      const zmend_TX86CodeRange* ranges, size_t rangeCount, const uint64_t* labels,
                                      size_t labelCount, uint64_t dataSize) {
    unsigned char* p = out;
    memcpy(p, magic, zmend_kX86FormMagicSize);
    p += zmend_kX86FormMagicSize;
    *p++ = version;
    put32(p, (uint32_t)rangeCount), p += 4;
    for (size_t i = 0; i < rangeCount; i++) {
        put64(p, ranges[i].fileOffset), put64(p + 8, ranges[i].size), put64(p + 16, ranges[i].address);
        p += zmend_kX86FormRangeSize;
    }
    put32(p, (uint32_t)labelCount), p += 4;
    uint64_t last = 0;
    for (size_t i = 0; i < labelCount; i++) {
        // Labels need not ascend: 100 then 90 is stored as 100 and 2^64 - 10, and the reader's sum
        // wraps back to 90.
        put64(p, labels[i] - last); /* deltas: a run of labels that moved together is a run of equal bytes */
        last = labels[i];
        p += zmend_kX86FormLabelSize;
    }
    put64(p, dataSize);
    return p + 8;
}

void zmend_form_init(zmend_TFormReader* self, const zmend_TStreamOutput* out, unsigned char* mem, size_t memSize,
                     const char* magic, unsigned char version) {
    memset(self, 0, sizeof(*self));
    self->out = out;
    // The ranges are laid at the start of mem and the labels at a multiple of 8 from it, so mem
    // must be aligned for uint64_t.
    self->mem = mem;
    self->memSize = memSize;
    self->magic = magic;
    self->version = version;
}

zmend_BOOL zmend_form_fail(zmend_TFormReader* self, int status) {
    if (self->status == zmend_kX86UnlabelOk) self->status = status;
    return 0;
}

zmend_BOOL zmend_form_emit(zmend_TFormReader* self, const unsigned char* data, size_t size) {
    // filePos stays within fileSize, so the difference cannot wrap; fileSize is 0 until the header
    // is read, and bytes sent before then are refused.
    if (size > self->fileSize - self->filePos) return zmend_form_fail(self, zmend_kX86UnlabelBadForm);
    if (!self->out->write(self->out, self->filePos, data, data + size))
        return zmend_form_fail(self, zmend_kX86UnlabelWriteError);
    self->filePos += size;
    return 1;
}

/* Header items, in the order they come: how many bytes the next one takes (0: the body). */
enum { kFixed, kRange, kLabelCount, kLabel, kFileSize, kBody };
// Peels the parts off formPos in header order. With one range and two labels the items start at 0,
// 13, 37, 41, 49 and 57, and the body at 65. Each count's own item comes before the items it
// counts, so an unread count is not relied on.
static size_t headItemSize(const zmend_TFormReader* self, int* item) {
    uint64_t pos = self->formPos;
    if (pos < zmend_kX86FormFixedSize) return *item = kFixed, zmend_kX86FormFixedSize;
    pos -= zmend_kX86FormFixedSize;
    const uint64_t ranges = (uint64_t)self->rangeCount * zmend_kX86FormRangeSize;
    if (pos < ranges) return *item = kRange, zmend_kX86FormRangeSize;
    pos -= ranges;
    if (pos < 4) return *item = kLabelCount, 4;
    pos -= 4;
    const uint64_t labels = (uint64_t)self->labelCount * zmend_kX86FormLabelSize;
    if (pos < labels) return *item = kLabel, zmend_kX86FormLabelSize;
    pos -= labels;
    if (pos < 8) return *item = kFileSize, 8;
    return *item = kBody, 0;
}

zmend_BOOL zmend_form_inBody(const zmend_TFormReader* self) {
    int item;
    return headItemSize(self, &item) == 0;
}

static uint64_t labelsAt(const zmend_TFormReader* self) {
    return zmend_kX86FormFixedSize + (uint64_t)self->rangeCount * zmend_kX86FormRangeSize + 4;
}

// formPos must still be at the start of the item, since the index of a range or label is worked
// out from it.
static zmend_BOOL takeHeadItem(zmend_TFormReader* self, int item) {
    const unsigned char* h = self->head;
    switch (item) {
    case kFixed:
        if (memcmp(h, self->magic, zmend_kX86FormMagicSize) != 0 || h[zmend_kX86FormMagicSize] != self->version)
            return zmend_form_fail(self, zmend_kX86UnlabelBadForm);
        self->rangeCount = get32(h + zmend_kX86FormMagicSize + 1);
        if (self->rangeCount > zmend_kX86FormMaxRanges) return zmend_form_fail(self, zmend_kX86UnlabelBadForm);
        // Stored before the comparison so that a refused caller can read it; at this point it
        // covers the ranges only, and the label count raises it.
        self->memoryNeeded = (uint64_t)self->rangeCount * sizeof(zmend_TX86CodeRange);
        if (self->memoryNeeded > self->memSize) return zmend_form_fail(self, zmend_kX86UnlabelNoMemory);
        self->ranges = (zmend_TX86CodeRange*)self->mem;
        return 1;
    case kRange: {
        zmend_TX86CodeRange* r = &self->ranges[(self->formPos - zmend_kX86FormFixedSize) / zmend_kX86FormRangeSize];
        r->fileOffset = get64(h), r->size = get64(h + 8), r->address = get64(h + 16);
        return 1;
    }
    case kLabelCount: {
        self->labelCount = get32(h);
        /* the labels after the ranges, 8-aligned */
        const uint64_t align = (self->memoryNeeded + 7) & ~(uint64_t)7;
        self->memoryNeeded = align + (uint64_t)self->labelCount * sizeof(uint64_t);
        if (self->memoryNeeded > self->memSize) return zmend_form_fail(self, zmend_kX86UnlabelNoMemory);
        self->labels = (uint64_t*)(self->mem + align);
        return 1;
    }
    case kLabel: {
        const uint64_t i = (self->formPos - labelsAt(self)) / zmend_kX86FormLabelSize;
        self->labels[i] = (i ? self->labels[i - 1] : 0) + get64(h);
        return 1;
    }
    default:
        self->fileSize = get64(h);
        // The ranges can be checked only now, as the file size comes after them.
        if (!zmend_x86_rangesAreValid(self->ranges, self->rangeCount, self->fileSize))
            return zmend_form_fail(self, zmend_kX86UnlabelBadForm);
        return 1;
    }
}

size_t zmend_form_pushHead(zmend_TFormReader* self, const unsigned char* data, size_t size) {
    int item;
    const size_t need = headItemSize(self, &item);
    if (need == 0 || size == 0 || self->status != zmend_kX86UnlabelOk) return 0;
    // Only with no part of a label held in head, or the bytes in data would not start on a label.
    if (item == kLabel && self->headUsed == 0 && size >= zmend_kX86FormLabelSize) {
        /* whole labels straight from the input */
        const uint64_t first = (self->formPos - labelsAt(self)) / zmend_kX86FormLabelSize;
        uint64_t count = size / zmend_kX86FormLabelSize;
        // Leaves the file size for the next call: with two labels to go, 30 bytes hold three words
        // but only 16 bytes are taken.
        if (count > self->labelCount - first) count = self->labelCount - first;
        uint64_t last = first ? self->labels[first - 1] : 0;
        for (uint64_t i = 0; i < count; i++) self->labels[first + i] = last += get64(data + i * zmend_kX86FormLabelSize);
        const size_t n = (size_t)count * zmend_kX86FormLabelSize;
        self->formPos += n;
        return n;
    }
    /* an item gathered whole before it is read */
    const size_t n = need - self->headUsed < size ? need - self->headUsed : size;
    // With 5 of 13 bytes held and 20 offered, 8 are copied; the rest waits for the next call.
    memcpy(self->head + self->headUsed, data, n);
    self->headUsed += n;
    if (self->headUsed == need) {
        self->headUsed = 0;
        if (!takeHeadItem(self, item)) return 0;
        self->formPos += need;
    }
    return n;
}

zmend_BOOL zmend_form_finish(zmend_TFormReader* self) {
    if (self->status != zmend_kX86UnlabelOk) return 0;
    if (!zmend_form_inBody(self) || self->filePos != self->fileSize)
        return zmend_form_fail(self, zmend_kX86UnlabelBadForm);
    return 1;
}
