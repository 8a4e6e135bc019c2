#include "transforms/transforms.h"

#include <string.h>

#include "archive/archive.h"
#include "archive/deflate_trace.h"
#include "exe/address_tables.h"
#include "exe/arm64_transform.h"
#include "exe/code_signature.h"
#include "exe/x86_transform.h"

extern "C" {

namespace {

// Deflate expands at most 1032 times (258-byte matches in 2 bits each).
const zmend_StreamPos_t kMaxInflateRatio = 1032;

zmend_StreamPos_t align8(zmend_StreamPos_t n) { return (n + 7) & ~(zmend_StreamPos_t)7; }

// "archive": the old view (oldDataSize bytes) and the rebuilding, zlib's state beside.
// "archive3": the same, and the re-encoder of trace records, whose limits its block names;
// "archive2", its first form: its records name every distance they record;
// "archive4": "archive3" whose old view ends with the old streams' traces.

typedef struct TArchiveState {
    zmend_TArchiveRebuild rebuild;
    zmend_TStreamInput view;
    zmend_TTraceEncoder* trace;
} TArchiveState;

enum { kNoTraces, kTraces, kFirstTraces, kOldTraces };

// An old stream's traces take at most a few bytes a token, and a token at
// least a bit of the old file; a header at most 16 bytes a byte of its own.
const zmend_StreamPos_t kMaxOldTraceRatio = 256;

typedef struct TTraceBlock {
    zmend_TTraceLimits limits;
    zmend_StreamPos_t oldTraceSize;  /* bytes of traces at the old view's end, 0 for none */
    zmend_TDeflateMatcher oldMatcher; /* their matcher, when there are some */
} TTraceBlock;

// The block of a trace transform: the trace limits (a block's tokens take
// at least a bit of the new file each, so they are bounded by its size)
// and, under "archive4", the old traces' size and matcher.
zmend_BOOL readTraceBlock(const zmend_singleCompressedDiffInfo* info, int traces, TTraceBlock* b) {
    const unsigned char* p = info->transformBlock;
    const unsigned char* end = p + info->transformBlockSize;
    zmend_TTraceLimits* limits = &b->limits;
    zmend_StreamPos_t hashBits;
    memset(b, 0, sizeof(*b));
    if (!zmend_unpackUInt(&p, end, &limits->maxTokens) || !zmend_unpackUInt(&p, end, &limits->maxCorrections) ||
        !zmend_unpackUInt(&p, end, &hashBits))
        return 0;
    if (limits->maxTokens > zmend_kTraceMaxTokens || limits->maxTokens / 8 > info->fileNewSize ||
        limits->maxCorrections > limits->maxTokens || hashBits < 8 || hashBits > zmend_kDeflateMaxHashBits)
        return 0;
    limits->maxHashBits = (unsigned)hashBits;
    limits->explicitDistances = (traces == kFirstTraces) ? 1 : 0;
    if (traces != kOldTraces) return p == end;
#ifdef ZELTAMEND_WASM_PATCH_ONLY
    return 0;
#else
    zmend_StreamPos_t f[9];
    for (int i = 0; i < 9; i++)
        if (!zmend_unpackUInt(&p, end, &f[i]) || (i > 0 && f[i] > 65536)) return 0;
    zmend_TDeflateMatcher* m = &b->oldMatcher;
    m->kind = (unsigned)f[1], m->hashBits = (unsigned)f[2], m->hash4 = (unsigned)f[3], m->good = (unsigned)f[4];
    m->lazy = (unsigned)f[5], m->nice = (unsigned)f[6], m->chain = (unsigned)f[7], m->tooFar = (unsigned)f[8];
    b->oldTraceSize = f[0];
    return p == end && m->kind != zmend_kMatcherNone && zmend_deflateMatcher_isValid(m) &&
           m->hashBits <= limits->maxHashBits && b->oldTraceSize != 0 && b->oldTraceSize <= info->oldDataSize &&
           b->oldTraceSize / kMaxOldTraceRatio <= info->fileOldSize;
#endif
}

// The memory before the view: the state and, with traces, the trace
// re-encoder's and the old traces' matcher; 0 when the block does not hold together.
zmend_StreamPos_t archiveHead(const zmend_singleCompressedDiffInfo* info, int traces) {
    zmend_StreamPos_t head = align8(sizeof(TArchiveState));
    if (traces != kNoTraces) {
        TTraceBlock b;
        if (!readTraceBlock(info, traces, &b)) return 0;
        head += align8(zmend_traceMemory(&b.limits));
        if (b.oldTraceSize != 0) head += align8(zmend_deflateMatcher_memory(b.oldMatcher.hashBits));
    }
    return head;
}

zmend_BOOL archivePatchMemoryOf(const zmend_singleCompressedDiffInfo* info, int traces,
                                zmend_StreamPos_t* out_memory, zmend_StreamPos_t* out_extra) {
    const zmend_StreamPos_t head = archiveHead(info, traces);
    if (head == 0) return 0;
    // Checked before anything is taken for the view.
    zmend_StreamPos_t oldTraceSize = 0;
    if (traces == kOldTraces) {
        TTraceBlock b;
        readTraceBlock(info, traces, &b);
        oldTraceSize = b.oldTraceSize;
    }
    if ((info->oldDataSize - oldTraceSize) / kMaxInflateRatio > info->fileOldSize) return 0;
    *out_memory = head + info->oldDataSize + 1;
    *out_extra = zmend_kArchiveZlibMemory;
    return 1;
}

zmend_BOOL archivePatchMemory(const zmend_singleCompressedDiffInfo* info, zmend_StreamPos_t* out_memory,
                              zmend_StreamPos_t* out_extra) {
    return archivePatchMemoryOf(info, kNoTraces, out_memory, out_extra);
}

zmend_BOOL archiveTracePatchMemory(const zmend_singleCompressedDiffInfo* info, zmend_StreamPos_t* out_memory,
                                   zmend_StreamPos_t* out_extra) {
    return archivePatchMemoryOf(info, kTraces, out_memory, out_extra);
}

#ifndef ZELTAMEND_WASM_PATCH_ONLY
zmend_BOOL archiveOldTracePatchMemory(const zmend_singleCompressedDiffInfo* info, zmend_StreamPos_t* out_memory,
                                      zmend_StreamPos_t* out_extra) {
    return archivePatchMemoryOf(info, kOldTraces, out_memory, out_extra);
}
#endif

zmend_BOOL archiveFirstTracePatchMemory(const zmend_singleCompressedDiffInfo* info, zmend_StreamPos_t* out_memory,
                                        zmend_StreamPos_t* out_extra) {
    return archivePatchMemoryOf(info, kFirstTraces, out_memory, out_extra);
}

// Each old stream's trace, made once its data is in the view, after the
// traces of the streams before it. The browser's patcher, within its size
// budget, takes no old traces.
#ifndef ZELTAMEND_WASM_PATCH_ONLY
typedef struct TOldTraces {
    zmend_TArchiveSpanListener base;
    const zmend_TStreamInput* file;
    const unsigned char* view;
    unsigned char* traces;
    size_t capacity, size;
    zmend_TDeflateMatcher matcher;
    void* matcherMem;
    zmend_BOOL isOver;
} TOldTraces;

zmend_BOOL addOldTrace(zmend_TArchiveSpanListener* listener, const zmend_TArchiveSpan* span) {
    TOldTraces* t = (TOldTraces*)listener;
    size_t n = 0;
    if (!zmend_deflateViewTrace(t->file, span->codeBegin, span->codeEnd, t->view + (size_t)span->dataBegin,
                                span->dataEnd - span->dataBegin, &t->matcher, t->matcherMem, 0, t->traces + t->size,
                                t->capacity - t->size, &n)) {
        t->isOver = 1;
        return 0;
    }
    t->size += n;
    return 1;
}
#endif

int archiveOpenOf(zmend_TTransformRun* run, const zmend_TStreamInput* oldFile, unsigned char* mem, size_t memSize,
                  int traces) {
    const zmend_StreamPos_t size = run->info->oldDataSize;
    const size_t head = (size_t)archiveHead(run->info, traces);
    if (head == 0 || memSize < head || memSize - head < size) return zmend_kTransformCorrupt;
    TArchiveState* s = (TArchiveState*)mem;
    memset(s, 0, sizeof(*s));
    run->state = s;
    TTraceBlock b;
    memset(&b, 0, sizeof(b));
    if (traces != kNoTraces) {
        if (!readTraceBlock(run->info, traces, &b)) return zmend_kTransformCorrupt;
        s->trace = zmend_traceEncoder_init(mem + align8(sizeof(TArchiveState)), &b.limits);
    }
    unsigned char* view = mem + head;
    const zmend_StreamPos_t dataSize = size - b.oldTraceSize;
#ifdef ZELTAMEND_WASM_PATCH_ONLY
    zmend_StreamPos_t made = 0;
    if (!zmend_archiveDecode(oldFile, view, dataSize, &made, 0))
        return made >= dataSize ? zmend_kTransformOldMismatch : zmend_kTransformReadError;
    if (made != dataSize) return zmend_kTransformOldMismatch;
#else
    TOldTraces old;
    memset(&old, 0, sizeof(old));
    if (b.oldTraceSize != 0) {
        old.base.import = &old;
        old.base.onSpan = addOldTrace;
        old.file = oldFile;
        old.view = view;
        old.traces = view + (size_t)dataSize;
        old.capacity = (size_t)b.oldTraceSize;
        old.matcher = b.oldMatcher;
        old.matcherMem = mem + align8(sizeof(TArchiveState)) + align8(zmend_traceMemory(&b.limits));
    }
    zmend_StreamPos_t made = 0;
    if (!zmend_archiveDecode(oldFile, view, dataSize, &made, b.oldTraceSize ? &old.base : 0))
        return (made >= dataSize || old.isOver) ? zmend_kTransformOldMismatch : zmend_kTransformReadError;
    if (made != dataSize || old.size != b.oldTraceSize) return zmend_kTransformOldMismatch;
#endif
    mem_as_hStreamInput(&s->view, view, view + (size_t)size);
    run->oldData = &s->view;
    return zmend_kTransformOk;
}

int archiveOpen(zmend_TTransformRun* run, const zmend_TStreamInput* oldFile, unsigned char* mem, size_t memSize) {
    return archiveOpenOf(run, oldFile, mem, memSize, kNoTraces);
}

int archiveTraceOpen(zmend_TTransformRun* run, const zmend_TStreamInput* oldFile, unsigned char* mem,
                     size_t memSize) {
    return archiveOpenOf(run, oldFile, mem, memSize, kTraces);
}

#ifndef ZELTAMEND_WASM_PATCH_ONLY
int archiveOldTraceOpen(zmend_TTransformRun* run, const zmend_TStreamInput* oldFile, unsigned char* mem,
                        size_t memSize) {
    return archiveOpenOf(run, oldFile, mem, memSize, kOldTraces);
}
#endif

int archiveFirstTraceOpen(zmend_TTransformRun* run, const zmend_TStreamInput* oldFile, unsigned char* mem,
                          size_t memSize) {
    return archiveOpenOf(run, oldFile, mem, memSize, kFirstTraces);
}

const zmend_TStreamOutput* archiveOutput(zmend_TTransformRun* run, const zmend_TStreamOutput* out) {
    TArchiveState* s = (TArchiveState*)run->state;
    zmend_archiveRebuild_init(&s->rebuild, out, run->info->newDataSize, run->info->fileNewSize);
    s->rebuild.trace = s->trace;
    return &s->rebuild.base;
}

zmend_BOOL archiveIsDone(const zmend_TTransformRun* run) {
    return zmend_archiveRebuild_isDone(&((const TArchiveState*)run->state)->rebuild);
}

void archiveClose(zmend_TTransformRun* run) {
    if (run->state) zmend_archiveRebuild_close(&((TArchiveState*)run->state)->rebuild);
}

// "x86": the old program's form read where the covers point
// (zmend_TX86OldForm), and the new form's inverse. "x86tables" is the same
// over both programs with their address tables coded (exe/address_tables.h):
// the old form is made of the old program's coded view, and the inverse's
// output is decoded on its way to the new file.

// What both program transforms' blocks begin with: the old program's field
// count, the new form's range and label counts, the old program's ranges.
typedef struct TCodeBlock {
    uint64_t fieldCount, newRangeCount, newLabelCount;
    size_t rangeCount;
    zmend_TX86CodeRange ranges[zmend_kX86TransformMaxRanges];
} TCodeBlock;

// The inverses write an instruction at a time: gathered here into large writes.
#define kX86OutBufferSize ((size_t)1 << 16)

typedef struct TGather {
    zmend_TStreamOutput stream;
    const zmend_TStreamOutput* file;
    zmend_StreamPos_t bufferPos;
    size_t bufferUsed;
    unsigned char buffer[kX86OutBufferSize];
} TGather;

zmend_BOOL gatherFlush(TGather* g) {
    if (g->bufferUsed != 0 && !g->file->write(g->file, g->bufferPos, g->buffer, g->buffer + g->bufferUsed)) return 0;
    g->bufferPos += g->bufferUsed;
    g->bufferUsed = 0;
    return 1;
}

zmend_BOOL gatherWrite(const zmend_TStreamOutput* stream, zmend_StreamPos_t pos, const unsigned char* data,
                       const unsigned char* dataEnd) {
    TGather* g = (TGather*)stream->streamContext;
    if (pos != g->bufferPos + g->bufferUsed) return 0;
    while (data < dataEnd) {
        size_t n = kX86OutBufferSize - g->bufferUsed;
        if (n > (size_t)(dataEnd - data)) n = (size_t)(dataEnd - data);
        memcpy(g->buffer + g->bufferUsed, data, n);
        g->bufferUsed += n, data += n;
        if (g->bufferUsed == kX86OutBufferSize && !gatherFlush(g)) return 0;
    }
    return 1;
}

const zmend_TStreamOutput* gatherInit(TGather* g, const zmend_TStreamOutput* file) {
    g->file = file;
    g->bufferPos = 0, g->bufferUsed = 0;
    g->stream.streamContext = g;
    g->stream.streamSize = file->streamSize;
    g->stream.write = gatherWrite;
    return &g->stream;
}

// The block's beginning, up to and with the old ranges; *p is left after them.
zmend_BOOL readCodeBlock(const unsigned char** p, const unsigned char* end, TCodeBlock* b) {
    zmend_StreamPos_t rangeCount;
    if (!zmend_unpackUInt(p, end, &b->fieldCount) || !zmend_unpackUInt(p, end, &b->newRangeCount) ||
        !zmend_unpackUInt(p, end, &b->newLabelCount) || !zmend_unpackUInt(p, end, &rangeCount))
        return 0;
    if (rangeCount > zmend_kX86TransformMaxRanges || b->newRangeCount > zmend_kX86FormMaxRanges ||
        b->newLabelCount > UINT32_MAX)
        return 0;
    b->rangeCount = (size_t)rangeCount;
    for (size_t i = 0; i < b->rangeCount; i++) {
        zmend_TX86CodeRange* r = &b->ranges[i];
        if (!zmend_unpackUInt(p, end, &r->fileOffset) || !zmend_unpackUInt(p, end, &r->size) ||
            !zmend_unpackUInt(p, end, &r->address) || r->size > UINT32_MAX)
            return 0;
    }
    return 1;
}

// The inverse's ranges and labels.
zmend_StreamPos_t unlabelMemory(const TCodeBlock* b) {
    return align8(b->newRangeCount * sizeof(zmend_TX86CodeRange)) + b->newLabelCount * sizeof(uint64_t);
}


typedef struct TX86Block {
    TCodeBlock code;
    size_t oldTableCount, newTableCount;
    zmend_TAddressTable oldTables[zmend_kTableMaxCount], newTables[zmend_kTableMaxCount];
} TX86Block;


typedef struct TX86State {
    TX86Block block;
    zmend_TX86OldForm form;
    zmend_TX86Unlabel unlabel;
    zmend_TStreamOutput out; // pushes the body's output into unlabel
    zmend_StreamPos_t outPos;
    zmend_StreamPos_t fileNewSize;
    TGather gathered; // what unlabel writes into
    zmend_TTableView oldView;     // x86tables: the old program coded
    zmend_TTableDecode newTables; // x86tables: between the inverse and the new file
} TX86State;

zmend_BOOL hasTables(const zmend_singleCompressedDiffInfo* info) {
    return strcmp(info->transform, zmend_kX86TablesTransformName) == 0;
}

zmend_BOOL readTables(const unsigned char** p, const unsigned char* end, zmend_TAddressTable* tables,
                      size_t* out_count, uint64_t fileSize) {
    zmend_StreamPos_t count, stride;
    if (!zmend_unpackUInt(p, end, &count) || count > zmend_kTableMaxCount) return 0;
    for (size_t i = 0; i < (size_t)count; i++) {
        if (!zmend_unpackUInt(p, end, &tables[i].fileOffset) || !zmend_unpackUInt(p, end, &tables[i].size) ||
            !zmend_unpackUInt(p, end, &stride) || stride > zmend_kTableMaxStride)
            return 0;
        tables[i].stride = (uint32_t)stride;
    }
    *out_count = (size_t)count;
    return zmend_tables_areValid(tables, *out_count, fileSize);
}

zmend_BOOL readX86Block(const zmend_singleCompressedDiffInfo* info, TX86Block* x) {
    const unsigned char* p = info->transformBlock;
    const unsigned char* end = p + info->transformBlockSize;
    const TCodeBlock* b = &x->code;
    if (!readCodeBlock(&p, end, &x->code)) return 0;
    x->oldTableCount = x->newTableCount = 0;
    if (hasTables(info) && (!readTables(&p, end, x->oldTables, &x->oldTableCount, info->fileOldSize) ||
                            !readTables(&p, end, x->newTables, &x->newTableCount, info->fileNewSize)))
        return 0;
    if (p != end || !zmend_x86_rangesAreValid(b->ranges, b->rangeCount, info->fileOldSize)) return 0;
    // Each field takes at least 5 bytes of code (an opcode and its 4 bytes).
    uint64_t code = 0;
    for (size_t i = 0; i < b->rangeCount; i++) code += b->ranges[i].size;
    if (b->fieldCount > code / 5) return 0;
    // The old form is a header and the old program.
    if (info->oldDataSize < info->fileOldSize ||
        info->oldDataSize - info->fileOldSize > zmend_x86_formHeaderSize(b->rangeCount, (size_t)b->fieldCount))
        return 0;
    return 1;
}

zmend_BOOL x86PatchMemory(const zmend_singleCompressedDiffInfo* info, zmend_StreamPos_t* out_memory,
                          zmend_StreamPos_t* out_extra) {
    TX86Block b;
    if (!readX86Block(info, &b)) return 0;
    const TCodeBlock* c = &b.code;
    *out_memory = align8(sizeof(TX86State)) + align8(zmend_x86_oldFormMemory(c->ranges, c->rangeCount, c->fieldCount)) +
                  unlabelMemory(c);
    *out_extra = 0;
    return 1;
}

int x86Open(zmend_TTransformRun* run, const zmend_TStreamInput* oldFile, unsigned char* mem, size_t memSize) {
    zmend_StreamPos_t need, extra;
    if (!x86PatchMemory(run->info, &need, &extra) || memSize < need) return zmend_kTransformCorrupt;
    TX86State* s = (TX86State*)mem;
    memset(s, 0, sizeof(*s));
    readX86Block(run->info, &s->block);
    run->state = s;
    const TX86Block* x = &s->block;
    const TCodeBlock* b = &x->code;
    unsigned char* formMem = mem + align8(sizeof(TX86State));
    const size_t formSize = (size_t)zmend_x86_oldFormMemory(b->ranges, b->rangeCount, b->fieldCount);
    if (x->oldTableCount != 0) {
        if (!zmend_tableView_open(&s->oldView, oldFile, x->oldTables, x->oldTableCount)) return zmend_kTransformCorrupt;
        oldFile = &s->oldView.stream;
    }
    // The block's field count sizes the memory; open refuses an old program
    // with another count (or one it cannot read).
    if (!zmend_x86_oldForm_open(&s->form, oldFile, b->ranges, b->rangeCount, b->fieldCount, formMem, formSize))
        return zmend_kTransformOldMismatch;
    if (s->form.stream.streamSize != run->info->oldDataSize) return zmend_kTransformOldMismatch;
    unsigned char* unlabelMem = formMem + align8(formSize);
    zmend_x86_unlabel_init(&s->unlabel, 0, unlabelMem, (size_t)unlabelMemory(b));
    run->oldData = &s->form.stream;
    return zmend_kTransformOk;
}

zmend_BOOL x86Write(const zmend_TStreamOutput* stream, zmend_StreamPos_t pos, const unsigned char* data,
                    const unsigned char* dataEnd) {
    TX86State* s = (TX86State*)stream->streamContext;
    if (pos != s->outPos) return 0; // written front to back
    if (!zmend_x86_unlabel_push(&s->unlabel, data, (size_t)(dataEnd - data))) return 0;
    s->outPos += (zmend_StreamPos_t)(dataEnd - data);
    return 1;
}

const zmend_TStreamOutput* x86Output(zmend_TTransformRun* run, const zmend_TStreamOutput* out) {
    TX86State* s = (TX86State*)run->state;
    const zmend_TStreamOutput* file = out;
    if (s->block.newTableCount != 0) {
        zmend_tableDecode_init(&s->newTables, out, s->block.newTables, s->block.newTableCount,
                               run->info->fileNewSize);
        file = &s->newTables.stream;
    }
    s->unlabel.form.out = gatherInit(&s->gathered, file);
    s->fileNewSize = run->info->fileNewSize;
    s->out.streamContext = s;
    s->out.streamSize = run->info->newDataSize;
    s->out.write = x86Write;
    return &s->out;
}

zmend_BOOL x86IsDone(const zmend_TTransformRun* run) {
    TX86State* s = (TX86State*)run->state;
    return zmend_x86_unlabel_finish(&s->unlabel) && s->unlabel.form.fileSize == s->fileNewSize && gatherFlush(&s->gathered);
}

void x86Close(zmend_TTransformRun* run) { (void)run; }

// The browser's patcher (src/wasm: zeltamend-patch.wasm), within its size
// budget, takes no arm64 programs.
#ifndef ZELTAMEND_WASM_PATCH_ONLY
// "a64": the old program's form made whole in memory (the old program read
// into its end, labelled in place), and the new form's streaming inverse.


typedef struct TA64Block {
    TCodeBlock code;
    zmend_BOOL isSigned;
    zmend_TPageHashes hashes; // a64signed: the new file's
} TA64Block;

typedef struct TA64State {
    TA64Block block;
    zmend_TA64Unlabel unlabel;
    zmend_TStreamInput oldForm;
    zmend_TStreamOutput out; // pushes the body's output into unlabel
    zmend_StreamPos_t outPos;
    TGather gathered; // what unlabel writes, a unit at a time
    zmend_TPageHashFill fill; // a64signed: between the gathering and the new file
} TA64State;

zmend_BOOL readA64Block(const zmend_singleCompressedDiffInfo* info, TA64Block* x) {
    const unsigned char* p = info->transformBlock;
    const unsigned char* end = p + info->transformBlockSize;
    TCodeBlock* b = &x->code;
    if (!readCodeBlock(&p, end, b)) return 0;
    x->isSigned = strcmp(info->transform, zmend_kA64SignedTransformName) == 0;
    if (x->isSigned) {
        zmend_StreamPos_t shift;
        if (!zmend_unpackUInt(&p, end, &x->hashes.slotsOffset) || !zmend_unpackUInt(&p, end, &x->hashes.codeLimit) ||
            !zmend_unpackUInt(&p, end, &shift) || shift > zmend_kPageShiftMax)
            return 0;
        x->hashes.pageShift = (uint32_t)shift;
        if (!zmend_pageHashes_areValid(&x->hashes, info->fileNewSize)) return 0;
    }
    if (p != end || !zmend_x86_rangesAreValid(b->ranges, b->rangeCount, info->fileOldSize)) return 0;
    // A field in each word of code at most; the old form is its header, the
    // old program and an index a field.
    uint64_t code = 0;
    for (size_t i = 0; i < b->rangeCount; i++) code += b->ranges[i].size / 4;
    if (b->fieldCount > code) return 0;
    const uint64_t body = info->fileOldSize + 4 * b->fieldCount;
    if (info->oldDataSize < body ||
        info->oldDataSize - body > zmend_x86_formHeaderSize(b->rangeCount, (size_t)b->fieldCount))
        return 0;
    return 1;
}

// The new file's page hashes, held from its pages to their slots.
zmend_StreamPos_t hashesMemory(const TA64Block* b) {
    return b->isSigned ? align8(zmend_pageHashes_count(&b->hashes) * zmend_kPageHashSize) : 0;
}

zmend_BOOL a64PatchMemory(const zmend_singleCompressedDiffInfo* info, zmend_StreamPos_t* out_memory,
                          zmend_StreamPos_t* out_extra) {
    TA64Block b;
    if (!readA64Block(info, &b)) return 0;
    *out_memory = align8(sizeof(TA64State)) + align8(info->oldDataSize) + b.code.fieldCount * sizeof(uint64_t) +
                  unlabelMemory(&b.code) + hashesMemory(&b);
    *out_extra = 0;
    return 1;
}

int a64Open(zmend_TTransformRun* run, const zmend_TStreamInput* oldFile, unsigned char* mem, size_t memSize) {
    zmend_StreamPos_t need, extra;
    if (!a64PatchMemory(run->info, &need, &extra) || memSize < need) return zmend_kTransformCorrupt;
    TA64State* s = (TA64State*)mem;
    memset(s, 0, sizeof(*s));
    readA64Block(run->info, &s->block);
    run->state = s;
    const TCodeBlock* b = &s->block.code;
    const size_t formSize = (size_t)run->info->oldDataSize, fileSize = (size_t)run->info->fileOldSize;
    unsigned char* form = mem + align8(sizeof(TA64State));
    uint64_t* targets = (uint64_t*)(form + align8(formSize));
    unsigned char* file = form + (formSize - fileSize);
    for (size_t at = 0; at < fileSize;) {
        const size_t n = fileSize - at < ((size_t)1 << 20) ? fileSize - at : ((size_t)1 << 20);
        if (!oldFile->read(oldFile, at, file + at, file + at + n)) return zmend_kTransformReadError;
        at += n;
    }
    size_t labelCount;
    if (!zmend_a64_labelOldInPlace(form, formSize, fileSize, b->ranges, b->rangeCount, targets,
                                   (size_t)b->fieldCount, &labelCount))
        return zmend_kTransformOldMismatch;
    mem_as_hStreamInput(&s->oldForm, form, form + formSize);
    unsigned char* unlabelMem = (unsigned char*)(targets + b->fieldCount);
    zmend_a64_unlabel_init(&s->unlabel, 0, unlabelMem, (size_t)unlabelMemory(b));
    run->oldData = &s->oldForm;
    return zmend_kTransformOk;
}

zmend_BOOL a64Write(const zmend_TStreamOutput* stream, zmend_StreamPos_t pos, const unsigned char* data,
                    const unsigned char* dataEnd) {
    TA64State* s = (TA64State*)stream->streamContext;
    if (pos != s->outPos) return 0; // written front to back
    if (!zmend_a64_unlabel_push(&s->unlabel, data, (size_t)(dataEnd - data))) return 0;
    s->outPos += (zmend_StreamPos_t)(dataEnd - data);
    return 1;
}

const zmend_TStreamOutput* a64Output(zmend_TTransformRun* run, const zmend_TStreamOutput* out) {
    TA64State* s = (TA64State*)run->state;
    if (s->block.isSigned) {
        // The hashes after the inverse's memory (a64PatchMemory).
        const TCodeBlock* b = &s->block.code;
        unsigned char* hashes = (unsigned char*)s + align8(sizeof(TA64State)) + align8(run->info->oldDataSize) +
                                b->fieldCount * sizeof(uint64_t) + unlabelMemory(b);
        zmend_pageHashFill_init(&s->fill, out, &s->block.hashes, hashes);
        out = &s->fill.stream;
    }
    s->unlabel.form.out = gatherInit(&s->gathered, out);
    s->out.streamContext = s;
    s->out.streamSize = run->info->newDataSize;
    s->out.write = a64Write;
    return &s->out;
}

zmend_BOOL a64IsDone(const zmend_TTransformRun* run) {
    TA64State* s = (TA64State*)run->state;
    return zmend_a64_unlabel_finish(&s->unlabel) && s->unlabel.form.fileSize == run->info->fileNewSize && gatherFlush(&s->gathered);
}

#endif

const zmend_TTransform kTransforms[] = {
    {zmend_kArchiveTransformName, archivePatchMemory, archiveOpen, archiveOutput, archiveIsDone, archiveClose},
    {zmend_kArchiveTraceTransformName, archiveTracePatchMemory, archiveTraceOpen, archiveOutput, archiveIsDone,
     archiveClose},
    {zmend_kArchiveTrace1TransformName, archiveFirstTracePatchMemory, archiveFirstTraceOpen, archiveOutput, archiveIsDone,
     archiveClose},
    {zmend_kX86TransformName, x86PatchMemory, x86Open, x86Output, x86IsDone, x86Close},
    {zmend_kX86TablesTransformName, x86PatchMemory, x86Open, x86Output, x86IsDone, x86Close},
#ifndef ZELTAMEND_WASM_PATCH_ONLY
    {zmend_kArchiveOldTraceTransformName, archiveOldTracePatchMemory, archiveOldTraceOpen, archiveOutput,
     archiveIsDone, archiveClose},
    {zmend_kA64TransformName, a64PatchMemory, a64Open, a64Output, a64IsDone, x86Close},
    {zmend_kA64SignedTransformName, a64PatchMemory, a64Open, a64Output, a64IsDone, x86Close},
#endif
};

}  // namespace

const zmend_TTransform* zmend_findTransform(const char* name) {
    for (const zmend_TTransform& t : kTransforms)
        if (strcmp(t.name, name) == 0) return &t;
    return 0;
}

}  // extern "C"
