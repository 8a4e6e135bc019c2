// The labelled form of arm64 code: each kind of field found, its target
// read and put back; forms of made-up programs turned back by the streaming
// inverse in pieces of any size; forms that do not hold together refused.
#include "exe/arm64_transform.h"

#include <gtest/gtest.h>

#include <random>
#include <string.h>
#include <vector>

#include "diff/arm64_forms.h"
#include "support/support.h"

namespace {

void putWord(std::vector<unsigned char>& d, size_t at, uint32_t w) {
    for (int i = 0; i < 4; i++) d[at + i] = (unsigned char)(w >> (8 * i));
}


int unlabel(const std::vector<unsigned char>& form, std::vector<unsigned char>& out, size_t piece,
            size_t memSize = 1 << 22) {
    ztest::AppendSink sink;
    std::vector<unsigned char> mem(memSize);
    zmend_TA64Unlabel u;
    zmend_a64_unlabel_init(&u, &sink.stream, mem.data(), mem.size());
    for (size_t pos = 0; pos < form.size(); pos += piece)
        if (!zmend_a64_unlabel_push(&u, form.data() + pos, std::min(piece, form.size() - pos))) break;
    // Finishing is asked for only while no push has failed, so the status of an earlier refusal is
    // the one returned. Bytes written before a refusal are still handed back in out.
    if (u.form.status == zmend_kX86UnlabelOk) zmend_a64_unlabel_finish(&u);
    out = sink.data;
    return u.form.status;
}

std::vector<unsigned char> oldForm(const std::vector<unsigned char>& data, const std::vector<zmend_TA64CodeRange>& r) {
    std::vector<uint64_t> targets(zmend_a64_countFields(data.data(), r.data(), r.size()));
    size_t labels = 0;
    // The first pass, without a buffer, gives the number of labels; the form's size depends on it
    // and can be worked out only afterwards. The second pass writes the form into a buffer of that
    // size. targets has a slot for each field counted and serves both passes.
    EXPECT_TRUE(zmend_a64_labelOld(data.data(), data.size(), r.data(), r.size(), targets.data(), &labels, nullptr));
    std::vector<unsigned char> form(zmend_a64_formSize(r.size(), labels, data.size(), targets.size()));
    EXPECT_TRUE(zmend_a64_labelOld(data.data(), data.size(), r.data(), r.size(), targets.data(), &labels, form.data()));
    return form;
}

// Code of every kind of unit at random, and random words between.
std::vector<unsigned char> program(uint32_t seed, std::vector<zmend_TA64CodeRange>& ranges) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> d(64 * 1024 + 6);
    for (auto& b : d) b = (unsigned char)rng();
    // Each range is a file offset, a size and an address. 0x8002 bytes are 8192 words and 2 bytes
    // over. Neither address equals its file offset, so code that mixes up the two gives other
    // targets.
    ranges = {{0x100, 0x8000 + 2, 0x400100}, {0x9000, 0x6000, 0x7000000}};  // the first ends short of a word
    for (const auto& r : ranges) {
        // Stopping 8 bytes before the end leaves room for the cases that write two words; those
        // step on once more themselves, so that the next round does not overwrite their second
        // word.
        for (uint64_t at = r.fileOffset; at + 8 <= r.fileOffset + r.size; at += 4) {
            // reg stays below 31 because number 31 means the zero register or the stack pointer,
            // which would not carry an ADRP's page on to the next instruction.
            const uint32_t reg = rng() % 31, imm = rng();
            switch (rng() % 10) {
            case 0: putWord(d, at, 0x94000000 | (imm & 0x3FFFFFF)); break;                   // BL
            case 1: putWord(d, at, 0x54000000 | (imm & (0x7FFFF << 5)) | (rng() % 16)); break;  // B.cond
            case 2: putWord(d, at, 0xB5000000 | (imm & (0x7FFFF << 5)) | reg); break;         // CBNZ
            case 3: putWord(d, at, 0x36000000 | (imm & (0x3FFF << 5)) | reg); break;          // TBZ
            case 6: putWord(d, at, 0x10000000 | (imm & ((0x7FFFF << 5) | (3u << 29))) | reg); break;  // ADR
            case 7: putWord(d, at, 0x58000000 | (imm & (0x7FFFF << 5)) | reg); break;         // LDR literal
            case 4:  // ADRP, ADD
                putWord(d, at, 0x90000000 | (imm & ((0x7FFFF << 5) | (3u << 29))) | reg);
                // Shifted by 5, reg becomes the ADD's source, the register the ADRP has just
                // written. Without that match the two words are no pair, as the case of an ADD of
                // another register shows further down.
                putWord(d, at + 4, 0x91000000 | (rng() & (0xFFF << 10)) | reg << 5 | (rng() % 31));
                at += 4;
                break;
            case 5:  // ADRP, LDR x (offsets past the page too)
                putWord(d, at, 0x90000000 | (imm & ((0x7FFFF << 5) | (3u << 29))) | reg);
                putWord(d, at + 4, 0xF9400000 | (rng() & (0xFFF << 10)) | reg << 5 | (rng() % 31));
                at += 4;
                break;
            default: break;  // random word
            }
        }
    }
    return d;
}

}  // namespace

TEST(Arm64Transform, FindsEachFieldAndPutsItsTargetBack) {
    const uint64_t pc = 0x10000;
    // w1 stands at pc and w2 behind it; size is 8 where both make one unit. For example,
    // 0x91010021 holds 0x40 in its 12-bit offset, so after an ADRP of pc's own page the target is
    // pc + 0x40. 0xF9400821 holds 2, scaled by 8 for a 64-bit load, so its target is pc + 16.
    const struct {
        const char* name;
        uint32_t w1, w2;
        int kind, size;
        uint64_t target;
    } cases[] = {
        {"B forward", 0x14000010, 0xD503201F, zmend_kA64Imm26, 4, pc + 0x40},
        {"BL back", 0x97FFFFFF, 0xD503201F, zmend_kA64Imm26, 4, pc - 4},
        {"B.ne", 0x54000041, 0xD503201F, zmend_kA64Imm19, 4, pc + 8},
        {"CBZ w3 back", 0x34FFFFE3, 0xD503201F, zmend_kA64Imm19, 4, pc - 4},
        {"CBNZ x1", 0xB5000081, 0xD503201F, zmend_kA64Imm19, 4, pc + 16},
        {"TBNZ x0, #63", 0xB7F80040, 0xD503201F, zmend_kA64Imm14, 4, pc + 8},
        {"ADRP alone", 0xB0000000, 0xD503201F, zmend_kA64Page, 4, pc + 0x1000},
        {"ADRP, ADD", 0x90000001, 0x91010021, zmend_kA64PageAdd, 8, pc + 0x40},
        {"ADRP, LDR x", 0x90000001, 0xF9400821, zmend_kA64PageLdSt, 8, pc + 16},
        {"ADRP, LDR q", 0x90000001, 0x3DC00421, zmend_kA64PageLdSt, 8, pc + 16},
        {"ADRP, LDRB", 0x90000001, 0x39400421, zmend_kA64PageLdSt, 8, pc + 1},
        {"ADRP, ADD of another register", 0x90000001, 0x91010042, zmend_kA64Page, 4, pc},
        {"ADR forward", 0x10000040, 0xD503201F, zmend_kA64Adr, 4, pc + 8},
        {"ADR back a byte", 0x70FFFFE1, 0xD503201F, zmend_kA64Adr, 4, pc - 1},
        {"LDR x2, a literal", 0x58000082, 0xD503201F, zmend_kA64Literal, 4, pc + 16},
        {"ADD", 0x91010021, 0xD503201F, zmend_kA64None, 4, 0},
        {"NOP", 0xD503201F, 0xD503201F, zmend_kA64None, 4, 0},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> code(8);
        putWord(code, 0, c.w1), putWord(code, 4, c.w2);
        zmend_TA64Unit unit;
        zmend_a64_decode(code.data(), 8, &unit);
        EXPECT_EQ(unit.kind, c.kind) << c.name;
        EXPECT_EQ(unit.size, c.size) << c.name;
        if (c.kind == zmend_kA64None) {
            EXPECT_FALSE(zmend_a64_isLabelled(code.data(), &unit, pc)) << c.name;
            continue;
        }
        EXPECT_EQ(zmend_a64_target(code.data(), &unit, pc), c.target) << c.name;
        EXPECT_TRUE(zmend_a64_isLabelled(code.data(), &unit, pc)) << c.name;
        std::vector<unsigned char> cleared(code);
        // With its field cleared the unit has to decode to the same kind, and put then has to
        // restore every bit from the target alone. The unit passed to put is still the one decoded
        // from the intact code.
        zmend_a64_clear(cleared.data(), &unit);
        zmend_TA64Unit again;
        zmend_a64_decode(cleared.data(), 8, &again);
        EXPECT_EQ(again.kind, unit.kind) << c.name << ": told apart by bits outside the field";
        ASSERT_TRUE(zmend_a64_put(cleared.data(), &unit, pc, c.target)) << c.name;
        EXPECT_EQ(cleared, code) << c.name;
    }
    // an ADRP at the range's last word is alone
    std::vector<unsigned char> code(8);
    putWord(code, 0, 0x90000001), putWord(code, 4, 0x91010021);
    zmend_TA64Unit unit;
    zmend_a64_decode(code.data(), 4, &unit);
    EXPECT_EQ(unit.kind, zmend_kA64Page);
    // targets a field cannot hold
    const struct {
        const char* name;
        uint32_t w1, w2;
        uint64_t target;
    } far[] = {
        {"B past 128 MiB", 0x14000000, 0, pc + (128u << 20)},
        {"B.eq to a byte", 0x54000000, 0, pc + 2},
        {"CBZ past 1 MiB", 0x34000000, 0, pc - (1u << 20) - 4},
        {"TBZ past 32 KiB", 0x36000000, 0, pc + (32u << 10)},
        {"ADR past 1 MiB", 0x10000000, 0, pc + (1u << 20)},
        {"a literal not on a word", 0x58000000, 0, pc + 6},
        {"ADRP alone inside a page", 0x90000000, 0xD503201F, pc + 0x1008},
        {"ADRP past 4 GiB", 0x90000000, 0xD503201F, pc + (4ull << 30)},
        {"ADRP, LDR x of a byte", 0x90000001, 0xF9400821, pc + 3},
    };
    for (const auto& c : far) {
        std::vector<unsigned char> bytes(8);
        putWord(bytes, 0, c.w1), putWord(bytes, 4, c.w2);
        zmend_a64_decode(bytes.data(), 8, &unit);
        EXPECT_FALSE(zmend_a64_put(bytes.data(), &unit, pc, c.target)) << c.name;
    }
    // a load whose scaled offset leaves the page keeps its bits
    putWord(code, 0, 0x90000001), putWord(code, 4, 0xF97FFC21);  // LDR x1, [x1, #32760]
    zmend_a64_decode(code.data(), 8, &unit);
    EXPECT_EQ(unit.kind, zmend_kA64PageLdSt);
    EXPECT_FALSE(zmend_a64_isLabelled(code.data(), &unit, pc));
}

TEST(Arm64Transform, FormsOfProgramsTurnBackInPiecesOfAnySize) {
    std::vector<zmend_TA64CodeRange> ranges;
    const std::vector<unsigned char> data = program(1, ranges);
    const std::vector<unsigned char> form = oldForm(data, ranges);
    for (size_t piece : {1, 3, 5, 12, 4096, 1 << 20}) {
        std::vector<unsigned char> back;
        ASSERT_EQ(unlabel(form, back, piece), zmend_kX86UnlabelOk) << piece;
        EXPECT_EQ(back, data) << piece;
    }
    // the patcher's form made in place, the program read into its end
    std::vector<uint64_t> targets(zmend_a64_countFields(data.data(), ranges.data(), ranges.size()));
    std::vector<unsigned char> inPlace(form.size());
    // The buffer is as large as the finished form and holds the program in its last bytes. The
    // call makes the form over its own input, so no byte of the program may be overwritten before
    // it has been read.
    memcpy(&inPlace[form.size() - data.size()], data.data(), data.size());
    size_t labels;
    ASSERT_TRUE(zmend_a64_labelOldInPlace(inPlace.data(), inPlace.size(), data.size(), ranges.data(), ranges.size(),
                                          targets.data(), targets.size(), &labels));
    EXPECT_EQ(inPlace, form);
    // a different program of the same size: refused before it is written over
    std::vector<zmend_TA64CodeRange> otherRanges;
    const std::vector<unsigned char> other = program(2, otherRanges);
    std::vector<unsigned char> wrong(form.size());
    memcpy(&wrong[form.size() - other.size()], other.data(), other.size());
    const std::vector<unsigned char> before(wrong);
    // The ranges do not depend on the seed, so they fit both programs. What does not fit is the
    // code inside them, for which the form's size and the targets were not measured.
    EXPECT_FALSE(zmend_a64_labelOldInPlace(wrong.data(), wrong.size(), other.size(), ranges.data(), ranges.size(),
                                           targets.data(), targets.size(), &labels));
    EXPECT_EQ(wrong, before);

    // the differ's forms: old as the patcher makes it, new turning back into new
    zelta_private::TX86Forms forms;
    zelta_private::make_a64_forms(data.data(), data.size(), ranges, other.data(), other.size(), otherRanges, forms);
    // The patcher makes the old form itself from the old file, so if the differ's form were
    // another by even one byte, the diff would refer to data the patcher does not have.
    EXPECT_EQ(forms.oldForm, form);
    std::vector<unsigned char> back;
    ASSERT_EQ(unlabel(forms.newForm, back, 7), zmend_kX86UnlabelOk);
    EXPECT_EQ(back, other);
}

TEST(Arm64Transform, RefusesFormsThatDoNotHoldTogether) {
    std::vector<zmend_TA64CodeRange> ranges;
    const std::vector<unsigned char> data = program(3, ranges);
    const std::vector<unsigned char> form = oldForm(data, ranges);
    const size_t labelsAt = zmend_kX86FormFixedSize + ranges.size() * zmend_kX86FormRangeSize;
    // This is the header's size without labels plus 8 bytes for each label. The count is put
    // together from its three low bytes, enough for up to 16777215 labels.
    const size_t bodyAt = (size_t)zmend_x86_formHeaderSize(ranges.size(), 0) +
                          8 * (form[labelsAt] | form[labelsAt + 1] << 8 | form[labelsAt + 2] << 16);
    // the first unit with a field: its index after its first word
    size_t unitAt = 0;
    // Up to the first labelled field no index has been put into the body, so a unit there lies at
    // its file offset from bodyAt. A first field that keeps its bits ends the search with unitAt
    // still 0, and the assertion below stops the test.
    for (size_t at = ranges[0].fileOffset;; at += 4) {
        zmend_TA64Unit unit;
        zmend_a64_decode(&data[at], 8, &unit);
        if (unit.kind != zmend_kA64None && zmend_a64_isLabelled(&data[at], &unit, ranges[0].address + at - 0x100)) {
            unitAt = bodyAt + at;
            break;
        }
        if (unit.kind != zmend_kA64None) break;
    }
    ASSERT_NE(unitAt, 0u);
    auto with = [&](size_t at, uint32_t v) {
        std::vector<unsigned char> f(form);
        putWord(f, at, v);
        return f;
    };
    // The statuses tell two refusals apart. A count of 0xFFFFFF00 asks for 4294967040 labels, far
    // more than the 4 MiB that unlabel provides can hold, so the answer is a lack of memory and
    // not a bad form.
    const struct {
        const char* name;
        std::vector<unsigned char> form;
        int status;
    } cases[] = {
        {"another magic", with(0, 0x4154455A), zmend_kX86UnlabelBadForm},
        {"more ranges than allowed", with(zmend_kX86FormMagicSize + 1, zmend_kX86FormMaxRanges + 1),
         zmend_kX86UnlabelBadForm},
        {"a label not in the table", with(unitAt + 4, 0x7FFFFFFF), zmend_kX86UnlabelBadForm},
        {"cut short", std::vector<unsigned char>(form.begin(), form.end() - 3), zmend_kX86UnlabelBadForm},
        {"bytes beyond the file", [&] { auto f = form; f.push_back(0); return f; }(), zmend_kX86UnlabelBadForm},
        {"more labels than the memory", with(labelsAt, 0xFFFFFF00), zmend_kX86UnlabelNoMemory},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> back;
        EXPECT_EQ(unlabel(c.form, back, 5), c.status) << c.name;
        EXPECT_LE(back.size(), data.size()) << c.name;
    }
    // a label whose target its field cannot hold: the first label moved 1 GiB away
    std::vector<unsigned char> far(form);
    // The table starts 4 bytes after labelsAt, behind the count, with each label's low byte first.
    // 0x40 in byte 3 is bit 30, which is worth 1 GiB.
    far[labelsAt + 4 + 3] ^= 0x40;
    std::vector<unsigned char> back;
    EXPECT_EQ(unlabel(far, back, 5), zmend_kX86UnlabelBadForm);
}
