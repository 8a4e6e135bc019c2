// The labelled form of x86-64 code: made by the differ, turned back by the
// streaming inverse, whatever the pieces it arrives in; forms that do not
// hold together are refused, never written out wrong.
#include "diff/x86_forms.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "exe/x86_transform.h"
#include "support/support.h"

using zelta_private::TX86Forms;

namespace {

// Collects what the inverse writes. failAfter is the largest total size the sink accepts; the
// default SIZE_MAX means that no write is refused for its length.
struct TSink {
    zmend_TStreamOutput stream;
    std::vector<unsigned char> data;
    size_t failAfter = SIZE_MAX;
};

// Takes only bytes that continue exactly where the last write ended, so a gap, an overlap or a
// rewrite by the inverse shows up as a write failure. A refused write stores nothing: with
// failAfter 100 and 90 bytes held, 10 more are taken and 11 are turned down whole.
zmend_BOOL writeSink(const zmend_TStreamOutput* stream, zmend_StreamPos_t pos, const unsigned char* data,
                     const unsigned char* data_end) {
    auto* self = (TSink*)stream->streamContext;
    if (pos != self->data.size() || self->data.size() + (data_end - data) > self->failAfter) return 0;
    self->data.insert(self->data.end(), data, data_end);
    return 1;
}

// Feeds the form in pieces of piece bytes (0: whole).
int unlabel(const std::vector<unsigned char>& form, std::vector<unsigned char>& out, size_t piece = 0,
            size_t memSize = 1 << 24, uint64_t* memoryNeeded = nullptr) {
    // The sink starts empty on each call and is copied to out even after a failure, so out never
    // holds bytes of an earlier run.
    TSink sink;
    sink.stream = {&sink, zmend_kMaxStreamPos, nullptr, writeSink};
    std::vector<unsigned char> mem(memSize);
    zmend_TX86Unlabel u;
    zmend_x86_unlabel_init(&u, &sink.stream, mem.data(), mem.size());
    // One more than the form's size makes the loop below run a single time with everything in it,
    // and keeps the step above zero.
    if (piece == 0) piece = form.size() + 1;
    for (size_t pos = 0; pos < form.size(); pos += piece)
        if (!zmend_x86_unlabel_push(&u, form.data() + pos, std::min(piece, form.size() - pos))) break;
    // A push that failed has already set the status, so finish is called only on a form accepted
    // so far. It is finish that can tell that a form ended too early, since no push sees the end.
    if (u.form.status == zmend_kX86UnlabelOk) zmend_x86_unlabel_finish(&u);
    if (memoryNeeded) *memoryNeeded = u.form.memoryNeeded;
    out = sink.data;
    return u.form.status;
}

// The running test binary serves as the real program, so the tests that use it need Linux's /proc
// and an x86-64 ELF build.
std::vector<unsigned char> readSelf() { return ztest::readFile("/proc/self/exe"); }

// A made-up program: code with calls and RIP-relative loads into a table of
// functions, then data; new moves the functions after an inserted one.
std::vector<unsigned char> program(int inserted, std::vector<zmend_TX86CodeRange>& ranges) {
    std::vector<unsigned char> code;
    auto put32 = [&](int32_t v) {
        for (int i = 0; i < 4; i++) code.push_back((unsigned char)(v >> (8 * i)));
    };
    // Address of file offset 0. Functions start 0x1000 above it, 64 bytes apart, which leaves room
    // for the 200 rounds below of 13 bytes each, 2600 in all.
    const uint64_t base = 0x401000;
    const int kFunctions = 40, kSize = 64;
    std::vector<uint64_t> fn;
    for (int i = 0; i < kFunctions + inserted; i++) fn.push_back(base + 0x1000 + i * kSize);
    for (int i = 0; i < 200; i++) {
        code.push_back(0xE8);  // call fn[k]
        // Every third call goes to the function moved by the insertion, the others keep their old
        // address. With inserted 1, i = 3 gives 21 + 1 = 22 while i = 4 stays at 28. The largest
        // index is 39 + inserted, the last entry of fn.
        int k = (i * 7) % kFunctions + (i % 3 == 0 ? inserted : 0);
        // The displacement counts from the end of the instruction, and code.size() is here the
        // position of the displacement itself, hence the + 4. For i = 0 with nothing inserted:
        // 0x402000 - (0x401000 + 1 + 4) = 0xFFB.
        put32((int32_t)(fn[k] - (base + code.size() + 4)));
        code.insert(code.end(), {0x48, 0x8B, 0x05});  // mov rax, [rip + table]
        // The table's address lies past the program's own bytes, which end at 0x2200 when nothing
        // is inserted; only the address matters, as nothing is read there. Each inserted function
        // moves it by 16, so every load differs between the old and the new program.
        put32((int32_t)(base + 0x8000 + inserted * 16 - (base + code.size() + 4)));
        code.push_back(0x90);
    }
    // Fills the gap after the calls and the bodies of all functions, so that each call target lies
    // inside the code range.
    code.resize(0x1000 + (kFunctions + inserted) * kSize, 0xC3);
    code.resize(code.size() + 0x800, 0x5A);  // data
    // One range from offset 0 that leaves out the last 0x800 bytes, so the data has to pass
    // through the forms as plain bytes.
    ranges = {{0, (uint64_t)code.size() - 0x800, base}};
    return code;
}

// The made-up old program, a new one with `inserted` more functions, and their forms.
struct TMadeUp {
    std::vector<unsigned char> oldData, newData;
    TX86Forms forms;
};
TMadeUp madeUp(int inserted) {
    TMadeUp m;
    // Each program needs its own ranges: the new code is 64 bytes longer for each inserted
    // function.
    std::vector<zmend_TX86CodeRange> oldRanges, newRanges;
    m.oldData = program(0, oldRanges);
    m.newData = program(inserted, newRanges);
    zelta_private::make_x86_forms(m.oldData.data(), m.oldData.size(), oldRanges, m.newData.data(), m.newData.size(),
                                  newRanges, m.forms);
    return m;
}

TEST(X86Forms, MadeUpProgramsTurnBackAndMatchTheirLabels) {
    TMadeUp m = madeUp(1);
    const std::vector<unsigned char>& oldData = m.oldData;
    const std::vector<unsigned char>& newData = m.newData;
    const TX86Forms& forms = m.forms;
    EXPECT_GT(forms.matchedLabels, 0u);
    EXPECT_LE(forms.matchedLabels, forms.newLabels);
    std::vector<unsigned char> out;
    // 0 hands over the whole form at once, while 1 and 7 split header fields and instructions
    // between pushes, so the inverse must carry its state across them.
    for (size_t piece : {0, 1, 7, 4096}) {
        ASSERT_EQ(unlabel(forms.newForm, out, piece), zmend_kX86UnlabelOk) << piece;
        EXPECT_EQ(out, newData) << piece;
        ASSERT_EQ(unlabel(forms.oldForm, out, piece), zmend_kX86UnlabelOk) << piece;
        EXPECT_EQ(out, oldData) << piece;
    }
    // Matched labels make the code of the two forms agree where the programs
    // differ only in where their targets went.
    size_t headerOld = forms.oldForm.size() - oldData.size(), headerNew = forms.newForm.size() - newData.size();
    // A form is a header followed by as many bytes as the program has, so the difference in size
    // is the header's length. The two headers can differ in length, which is why each form is
    // indexed from its own.
    size_t same = 0, sameRaw = 0;
    // These 2400 bytes stay within the 2600 that hold the calls and loads. In the raw programs all
    // 200 loads differ by 16 and 67 calls by 64; where a target's label is matched, the forms can
    // hold equal bytes there instead.
    for (size_t i = 0; i < 200 * 12; i++) {
        same += forms.oldForm[headerOld + i] == forms.newForm[headerNew + i];
        sameRaw += oldData[i] == newData[i];
    }
    EXPECT_GT(same, sameRaw);
}

TEST(X86Forms, RealProgramTurnsBack) {
    std::vector<unsigned char> self = readSelf();
    std::vector<zmend_TX86CodeRange> ranges;
    ASSERT_TRUE(zelta_private::elf_x86_code_ranges(self.data(), self.size(), ranges));
    // The same program as old and new, and as new against a damaged old.
    std::vector<unsigned char> damaged = self;
    // The XOR with a nonzero value changes every byte it touches, opcodes and displacements alike.
    // The length stays the same, so the undamaged program's ranges still fit the damaged one.
    for (size_t i = ranges[0].fileOffset; i < ranges[0].fileOffset + ranges[0].size; i += 997) damaged[i] ^= 0x5A;
    for (const auto* old : {&self, &damaged}) {
        TX86Forms forms;
        zelta_private::make_x86_forms(old->data(), old->size(), ranges, self.data(), self.size(), ranges, forms);
        std::vector<unsigned char> out;
        // Set by the runs with 16 MiB in the loop below, then used as the exact limit: one byte
        // less has to fail for want of memory and that very size has to do.
        uint64_t needed = 0;
        // Pieces that cut instructions, one byte at a time up to longer than the inverse's own runs.
        for (size_t piece : {(size_t)1, (size_t)17, (size_t)4093, (size_t)10007}) {
            ASSERT_EQ(unlabel(forms.newForm, out, piece, 1 << 24, &needed), zmend_kX86UnlabelOk) << piece;
            EXPECT_EQ(out, self) << piece;
        }
        // It asks for what it says it needs, and no more.
        EXPECT_EQ(unlabel(forms.newForm, out, 0, (size_t)needed - 1), zmend_kX86UnlabelNoMemory);
        EXPECT_EQ(unlabel(forms.newForm, out, 0, (size_t)needed), zmend_kX86UnlabelOk);
    }
}

TEST(X86Forms, CodeRangesOfElfFiles) {
    std::vector<unsigned char> self = readSelf();
    std::vector<zmend_TX86CodeRange> ranges;
    ASSERT_TRUE(zelta_private::elf_x86_code_ranges(self.data(), self.size(), ranges));
    EXPECT_TRUE(zmend_x86_rangesAreValid(ranges.data(), ranges.size(), self.size()));
    // Each case overwrites one byte of the ELF header in a fresh copy: the magic, the class, the
    // byte order, the low byte of the machine, and the highest byte of the 8-byte section table
    // offset at 40, which makes that offset enormous.
    struct Case {
        const char* name;
        size_t pos;
        unsigned char value;
    } cases[] = {
        {"not ELF", 0, 0},
        {"32-bit", 4, 1},
        {"big-endian", 5, 2},
        {"another machine", 18, 0xB7},
        {"section table beyond the file", 47, 0x7F},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> bad = self;
        bad[c.pos] = c.value;
        EXPECT_FALSE(zelta_private::elf_x86_code_ranges(bad.data(), bad.size(), ranges)) << c.name;
    }
    // An ELF64 header takes 64 bytes, so this file is one byte too short to hold it.
    EXPECT_FALSE(zelta_private::elf_x86_code_ranges(self.data(), 63, ranges));
}

TEST(X86Forms, FormsThatDoNotHoldTogetherAreRefused) {
    TMadeUp m = madeUp(2);
    const std::vector<unsigned char>& good = m.forms.newForm;
    const std::vector<unsigned char>& newData = m.newData;
    // The form's layout as used here: the fixed part, one range record (the made-up program has a
    // single range), a 4-byte label count, the labels, the 8-byte size of the program, then the
    // body. The offsets below hold only for a form with one range.
    size_t rangesAt = zmend_kX86FormFixedSize, labelsAt = rangesAt + zmend_kX86FormRangeSize;
    // Little-endian, and only the low three bytes: the fourth is taken to be zero, which holds for
    // the few labels of this program. The case about memory sets that fourth byte.
    size_t labelCount = good[labelsAt] | good[labelsAt + 1] << 8 | good[labelsAt + 2] << 16;
    size_t sizeAt = labelsAt + 4 + labelCount * zmend_kX86FormLabelSize, bodyAt = sizeAt + 8;
    std::vector<unsigned char> out;
    struct Case {
        const char* name;
        std::vector<unsigned char> form;
        int status;
    };
    // Copies the good form and replaces one byte, so that each case has a single defect and the
    // expected status can be put down to it.
    auto with = [&](size_t pos, unsigned char v) {
        std::vector<unsigned char> f = good;
        f[pos] = v;
        return f;
    };
    // cutHead stops 3 bytes into the 8-byte size field, so the input ends before the header is
    // complete, whereas truncated has a whole header and lacks just the last body byte.
    std::vector<unsigned char> truncated(good.begin(), good.end() - 1), longer = good, label = good, cutHead(good.begin(), good.begin() + sizeAt + 3);
    longer.push_back(0);
    label[bodyAt + 1 + 3] = 0x7F;  // the first call's label far beyond the table
    // The numbers rely on little-endian fields. 0x40 in the top byte of the label count asks for
    // at least 0x40000000 labels, far beyond the 1 MiB given below. The program has 0x2280 bytes,
    // so lowering the low byte of its size gives 0x227F without a borrow, one less than the body
    // that follows.
    Case cases[] = {
        {"magic", with(0, 'X'), zmend_kX86UnlabelBadForm},
        {"version", with(zmend_kX86FormMagicSize, 9), zmend_kX86UnlabelBadForm},
        {"too many ranges", with(zmend_kX86FormMagicSize + 2, 0xFF), zmend_kX86UnlabelBadForm},
        {"a range beyond the file", with(rangesAt + 8 + 4, 0x10), zmend_kX86UnlabelBadForm},
        {"more labels than memory", with(labelsAt + 3, 0x40), zmend_kX86UnlabelNoMemory},
        {"a smaller file than its bytes", with(sizeAt, good[sizeAt] - 1), zmend_kX86UnlabelBadForm},
        {"a label beyond the table", label, zmend_kX86UnlabelBadForm},
        {"cut short", truncated, zmend_kX86UnlabelBadForm},
        {"cut inside the header", cutHead, zmend_kX86UnlabelBadForm},
        {"a byte too many", longer, zmend_kX86UnlabelBadForm},
    };
    // Pieces of 5 bytes cut the 8-byte header fields, so the checks also have to work on values
    // that arrive in parts.
    for (const Case& c : cases) EXPECT_EQ(unlabel(c.form, out, 5, 1 << 20), c.status) << c.name;

    // Random damage ends in a refusal or in some program, never in a crash or
    // a write past the size the form declares.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; i++) {
        std::vector<unsigned char> f = good;
        // Replaces 1 to 4 bytes depending on i. A byte may get its old value again, or a plain
        // data byte may change, so some of these forms are still accepted.
        for (int k = 0; k < 1 + i % 4; k++) f[rng() % f.size()] = (unsigned char)rng();
        int status = unlabel(f, out, 1 + rng() % 64, 1 << 20);
        if (status == zmend_kX86UnlabelOk) {
            // Only the length can be asked for, since a changed data byte comes out changed. A
            // form whose body does not match the declared size is refused, so an accepted one has
            // the original length.
            EXPECT_EQ(out.size(), newData.size());
        }
    }
}

TEST(X86Forms, AFailedWriteStops) {
    const TX86Forms forms = madeUp(1).forms;
    TSink sink;
    sink.stream = {&sink, zmend_kMaxStreamPos, nullptr, writeSink};
    // Far less than the program's size, so the sink has to refuse a write while the form is being
    // pushed.
    sink.failAfter = 100;
    std::vector<unsigned char> mem(1 << 20);
    zmend_TX86Unlabel u;
    zmend_x86_unlabel_init(&u, &sink.stream, mem.data(), mem.size());
    EXPECT_FALSE(zmend_x86_unlabel_push(&u, forms.newForm.data(), forms.newForm.size()));
    EXPECT_EQ(u.form.status, zmend_kX86UnlabelWriteError);
    // The helper unlabel() skips finish after a failure, so this test drives the inverse itself:
    // finish must not turn an earlier error into success.
    EXPECT_FALSE(zmend_x86_unlabel_finish(&u));
}

}  // namespace

namespace {

// The old program's form read at any position, in any length, as the
// patchers that do not hold the old program read it, is the form made in
// memory.
TEST(X86Forms, OldFormStreamReadsAsTheFormInMemory) {
    std::vector<unsigned char> self = readSelf();
    std::vector<zmend_TX86CodeRange> ranges;
    ASSERT_TRUE(zelta_private::elf_x86_code_ranges(self.data(), self.size(), ranges));
    // One slot for each field that can hold a target, so there is room even if no two fields share
    // one.
    std::vector<uint64_t> targets(zmend_x86_countFields(self.data(), ranges.data(), ranges.size()));
    size_t labels = 0;
    // Called twice because the header's size depends on the number of labels: this call, with no
    // output, yields the count, and the next one writes into a form allocated from it.
    ASSERT_TRUE(zmend_x86_labelOld(self.data(), self.size(), ranges.data(), ranges.size(), targets.data(), &labels, nullptr));
    std::vector<unsigned char> form(zmend_x86_formHeaderSize(ranges.size(), labels) + self.size());
    ASSERT_TRUE(zmend_x86_labelOld(self.data(), self.size(), ranges.data(), ranges.size(), targets.data(), &labels,
                                   form.data()));

    zmend_TStreamInput old;
    mem_as_hStreamInput(&old, self.data(), self.data() + self.size());
    std::vector<unsigned char> scratch(zmend_kX86ScratchSize);
    uint64_t fields = 0;
    // Counts through the stream with only a scratch buffer of fixed size; the result has to agree
    // with the count made in memory, as the memory for the view is derived from it.
    ASSERT_TRUE(zmend_x86_countOldFields(&old, ranges.data(), ranges.size(), scratch.data(), &fields));
    EXPECT_EQ(fields, targets.size());
    std::vector<unsigned char> mem(zmend_x86_oldFormMemory(ranges.data(), ranges.size(), fields));
    zmend_TX86OldForm view;
    // Memory one byte short and a field count one too low are both refused at opening, so a wrong
    // estimate is found before any read.
    EXPECT_FALSE(zmend_x86_oldForm_open(&view, &old, ranges.data(), ranges.size(), fields, mem.data(), mem.size() - 1));
    EXPECT_FALSE(zmend_x86_oldForm_open(&view, &old, ranges.data(), ranges.size(), fields - 1, mem.data(), mem.size()));
    ASSERT_TRUE(zmend_x86_oldForm_open(&view, &old, ranges.data(), ranges.size(), fields, mem.data(), mem.size()));
    ASSERT_EQ(view.stream.streamSize, form.size());

    std::vector<unsigned char> whole(form.size());
    ASSERT_TRUE(view.stream.read(&view.stream, 0, whole.data(), whole.data() + whole.size()));
    EXPECT_TRUE(whole == form);
    std::mt19937 rng(3);
    // Where the first code range begins in the form: the header's length plus the range's offset
    // in the program.
    const uint64_t codeAt = form.size() - self.size() + ranges[0].fileOffset;
    for (int i = 0; i < 3000; i++) {
        // Every tenth read can be up to 200000 bytes long and so span many instructions; the rest
        // have at most 40 bytes and often begin or end inside one.
        uint64_t len = 1 + rng() % (i % 10 == 0 ? 200000 : 40);
        // Odd rounds start in the first code range, where labels stand in for displacements; even
        // rounds, which include all the long reads, start anywhere, the header included.
        uint64_t pos = i % 2 ? codeAt + rng() % ranges[0].size : rng() % form.size();
        // pos is below the form's size, so at least one byte is left after the cut: a start 3
        // bytes before the end reads 3.
        if (pos + len > form.size()) len = form.size() - pos;
        std::vector<unsigned char> got(len);
        ASSERT_TRUE(view.stream.read(&view.stream, pos, got.data(), got.data() + len));
        ASSERT_TRUE(std::equal(got.begin(), got.end(), form.begin() + pos)) << pos << " " << len;
    }
    unsigned char byte;
    // A read past the end fails outright instead of giving fewer bytes.
    EXPECT_FALSE(view.stream.read(&view.stream, form.size(), &byte, &byte + 1));
}

}  // namespace

// A table joins the others only where it keeps them sorted and apart, and
// while a block can take one more: the patcher refuses anything else.
TEST(X86Forms, AddedTablesStaySortedAndApart) {
    // The values are file offset, size and stride, so these tables cover 100 to 147 and 300 to
    // 347. Touching is allowed: 148 + 152 ends exactly at 300. A table at 280 of 24 bytes would
    // end at 304 and is refused.
    const std::vector<zmend_TAddressTable> base = {{100, 48, 24}, {300, 48, 24}};
    struct Case {
        const char* name;
        zmend_TAddressTable table;
        bool added;
    } cases[] = {
        {"before all", {0, 96, 24}, true},
        {"between, touching both", {148, 152, 8}, true},
        {"after all", {400, 24, 24}, true},
        {"over the end of one", {140, 24, 24}, false},
        {"over the start of one", {280, 24, 24}, false},
        {"around one", {90, 120, 24}, false},
    };
    for (const Case& c : cases) {
        std::vector<zmend_TAddressTable> tables = base;
        EXPECT_EQ(zelta_private::x86_add_table(tables, c.table), c.added) << c.name;
        EXPECT_EQ(tables.size(), base.size() + (c.added ? 1 : 0)) << c.name;
        // Checked after refusals too, so a refused table must leave the list in order.
        for (size_t i = 1; i < tables.size(); i++)
            EXPECT_LE(tables[i - 1].fileOffset + tables[i - 1].size, tables[i].fileOffset) << c.name;
    }
    // Tables of 24 bytes placed 100 apart in rising order cannot collide, so the loop can reach
    // the full count.
    std::vector<zmend_TAddressTable> full;
    for (uint64_t i = 0; i < zmend_kTableMaxCount; i++) ASSERT_TRUE(zelta_private::x86_add_table(full, {i * 100, 24, 24}));
    EXPECT_FALSE(zelta_private::x86_add_table(full, {5000, 24, 24}));
}

// A frame index's rows are sorted by their functions' starts, signed
// distances that are negative where code comes before the index; the
// frames they name may lie in any order.
TEST(X86Forms, FrameIndexIsFoundByItsStarts) {
    // The index sits at 128, just after the 64-byte ELF header and one 56-byte program header,
    // which end at 120.
    const uint32_t kRows = 32, kIndex = 128;
    // Builds the smallest ELF image the search needs: a header, one program header and the index.
    // The first row holds firstStart, and each later one adds step.
    auto program = [&](int32_t firstStart, int32_t step) {
        std::vector<unsigned char> elf(kIndex + 12 + 8 * kRows, 0);
        const unsigned char ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
        memcpy(elf.data(), ident, sizeof(ident));
        // Writes the low n bytes of v in little-endian order.
        auto put = [&](size_t at, uint64_t v, size_t n) {
            for (size_t i = 0; i < n; i++) elf[at + i] = (unsigned char)(v >> (8 * i));
        };
        put(32, 64, 8);          // program headers at 64
        put(54, 56, 2), put(56, 1, 2);
        put(64, 0x6474E550, 4);  // PT_GNU_EH_FRAME
        put(64 + 8, kIndex, 8), put(64 + 32, 12 + 8 * kRows, 8);
        // The last byte declares the rows as signed 4-byte distances from the start of the index,
        // which is why starts below zero are legitimate. The field at offset 4 stays zero.
        const unsigned char head[] = {1, 0x1B, 0x03, 0x3B};
        memcpy(&elf[kIndex], head, sizeof(head));
        put(kIndex + 8, kRows, 4);
        for (uint32_t k = 0; k < kRows; k++) {
            // The cast to unsigned keeps the low 32 bits of a negative start in two's complement.
            // With a first start of -256 and step 16, row 16 holds 0 and row 17 holds 16, so the
            // rows rise as signed numbers but not as unsigned ones.
            put(kIndex + 12 + 8 * k, (uint32_t)(firstStart + step * (int32_t)k), 4);
            // Scattered on purpose: row 1 gets 919 * 24 = 22056 and row 2 gets 838 * 24 = 20112,
            // so this column is not sorted and only the starts can identify the table.
            put(kIndex + 16 + 8 * k, (k * 7919) % 1000 * 24, 4);
        }
        return elf;
    };
    struct Case {
        const char* name;
        int32_t firstStart, step;
        bool found;
    } cases[] = {
        {"starts before the index", -100000, 16, true},
        {"starts after it", 4096, 16, true},
        {"starts across zero", -256, 16, true},
        {"starts that fall", 100000, -16, false},
    };
    for (const Case& c : cases) {
        const std::vector<unsigned char> elf = program(c.firstStart, c.step);
        const std::vector<zmend_TAddressTable> tables = zelta_private::x86_address_tables(elf.data(), elf.size());
        ASSERT_EQ(tables.size(), c.found ? 1u : 0u) << c.name;
        if (c.found) {
            // The table begins after the index's 12-byte head, at 140, and covers 32 rows of 8
            // bytes, 256 in all.
            EXPECT_EQ(tables[0].fileOffset, kIndex + 12u) << c.name;
            EXPECT_EQ(tables[0].size, 8u * kRows) << c.name;
            EXPECT_EQ(tables[0].stride, 8u) << c.name;
        }
    }
}
