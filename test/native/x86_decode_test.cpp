// Instruction lengths and branch/RIP-relative fields of the x86-64 decoder:
// a table of encodings of every shape, and agreement with an independent
// disassembler over real code.
#include "exe/x86_decode.h"

#include <capstone/capstone.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int length, rel32Offset, rip32Offset, isValid;
};

const Case kCases[] = {
    {"nop", {0x90}, 1, 0, 0, 1},
    {"ret", {0xC3}, 1, 0, 0, 1},
    {"call rel32", {0xE8, 1, 2, 3, 4}, 5, 1, 0, 1},
    {"jmp rel32", {0xE9, 1, 2, 3, 4}, 5, 1, 0, 1},
    {"jmp rel32 ignores 66", {0x66, 0xE9, 1, 2, 3, 4}, 6, 2, 0, 1},
    {"jmp rel8", {0xEB, 0x10}, 2, 0, 0, 1},
    {"jne rel32", {0x0F, 0x85, 1, 2, 3, 4}, 6, 2, 0, 1},
    {"jne rel8", {0x75, 0x10}, 2, 0, 0, 1},
    {"xbegin rel32", {0xC7, 0xF8, 1, 2, 3, 4}, 6, 2, 0, 1},
    {"mov rax, [rip+d32]", {0x48, 0x8B, 0x05, 1, 2, 3, 4}, 7, 0, 3, 1},
    {"lea rdi, [rip+d32]", {0x48, 0x8D, 0x3D, 1, 2, 3, 4}, 7, 0, 3, 1},
    {"cmp byte [rip+d32], imm8", {0x80, 0x3D, 1, 2, 3, 4, 0x7F}, 7, 0, 2, 1},
    {"mov dword [rip+d32], imm32", {0xC7, 0x05, 1, 2, 3, 4, 5, 6, 7, 8}, 10, 0, 2, 1},
    {"mov word [rip+d32], imm16", {0x66, 0xC7, 0x05, 1, 2, 3, 4, 5, 6}, 9, 0, 3, 1},
    {"eip-relative is not a field", {0x67, 0x8B, 0x05, 1, 2, 3, 4}, 7, 0, 0, 1},
    {"[rbp+0]: mod 01 disp8", {0x8B, 0x45, 0x00}, 3, 0, 0, 1},
    {"sib with disp32 no base", {0x8B, 0x04, 0x25, 1, 2, 3, 4}, 7, 0, 0, 1},
    {"sib disp8", {0x8B, 0x44, 0x24, 0x08}, 4, 0, 0, 1},
    {"mod 10 disp32", {0x8B, 0x80, 1, 2, 3, 4}, 6, 0, 0, 1},
    {"mov r64, imm64", {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10, 0, 0, 1},
    {"mov r32, imm32", {0xB8, 1, 2, 3, 4}, 5, 0, 0, 1},
    {"mov r16, imm16", {0x66, 0xB8, 1, 2}, 4, 0, 0, 1},
    {"REX.W wins over 66 for imm z", {0x66, 0x48, 0x05, 1, 2, 3, 4}, 7, 0, 0, 1},
    {"REX before a prefix is dropped", {0x48, 0x66, 0xB8, 1, 2}, 5, 0, 0, 1},
    {"mov al, moffs64", {0xA0, 1, 2, 3, 4, 5, 6, 7, 8}, 9, 0, 0, 1},
    {"mov al, moffs32", {0x67, 0xA0, 1, 2, 3, 4}, 6, 0, 0, 1},
    {"enter", {0xC8, 1, 2, 3}, 4, 0, 0, 1},
    {"ret imm16", {0xC2, 1, 2}, 3, 0, 0, 1},
    {"test r/m8, imm8", {0xF6, 0xC0, 0x01}, 3, 0, 0, 1},
    {"not r/m8: no immediate", {0xF6, 0xD0}, 2, 0, 0, 1},
    {"test r/m32, imm32", {0xF7, 0xC0, 1, 2, 3, 4}, 6, 0, 0, 1},
    {"imul r, r/m, imm8", {0x6B, 0xC0, 0x05}, 3, 0, 0, 1},
    {"pshufd (0F 70 imm8)", {0x66, 0x0F, 0x70, 0xC1, 0x1B}, 5, 0, 0, 1},
    {"pshufb (0F 38)", {0x66, 0x0F, 0x38, 0x00, 0xC1}, 5, 0, 0, 1},
    {"palignr (0F 3A imm8)", {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08}, 6, 0, 0, 1},
    {"endbr64", {0xF3, 0x0F, 0x1E, 0xFA}, 4, 0, 0, 1},
    {"mov cr0 ignores mod", {0x0F, 0x22, 0x05}, 3, 0, 0, 1},
    {"vex2 vmovdqa [rip+d32]", {0xC5, 0xFD, 0x6F, 0x05, 1, 2, 3, 4}, 8, 0, 4, 1},
    {"vex2 vzeroupper", {0xC5, 0xF8, 0x77}, 3, 0, 0, 1},
    {"vex3 vpshufb", {0xC4, 0xE2, 0x7D, 0x00, 0xC1}, 5, 0, 0, 1},
    {"vex3 vpalignr imm8", {0xC4, 0xE3, 0x7D, 0x0F, 0xC1, 0x08}, 6, 0, 0, 1},
    {"evex vmovdqu64 [rip+d32]", {0x62, 0xF1, 0xFE, 0x48, 0x6F, 0x05, 1, 2, 3, 4}, 10, 0, 6, 1},
    {"evex disp8*N is one byte", {0x62, 0xF1, 0xFE, 0x48, 0x6F, 0x40, 0x01}, 7, 0, 0, 1},
    {"evex vpternlogd imm8", {0x62, 0xF3, 0x75, 0x48, 0x25, 0xC2, 0x96}, 7, 0, 0, 1},
    {"xop map 8 imm8", {0x8F, 0xE8, 0x78, 0xC2, 0xC1, 0x05}, 6, 0, 0, 1},
    {"pop r/m64 is not xop", {0x8F, 0xC0}, 2, 0, 0, 1},
    {"invalid in 64-bit mode", {0x06}, 1, 0, 0, 0},
    {"cut off", {0xE8, 1, 2}, 1, 0, 0, 0},
    {"prefixes only", {0x66, 0x66}, 1, 0, 0, 0},
    {"longer than 15 bytes", {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x48, 0xB8, 1, 2, 3, 4,
                              5, 6, 7, 8},
     1, 0, 0, 0},
};

TEST(X86Decode, TableOfEncodings) {
    for (const Case& c : kCases) {
        zmend_TX86Instruction insn;
        zmend_x86_decode(c.bytes.data(), c.bytes.size(), &insn);
        EXPECT_EQ(insn.length, c.length) << c.name;
        EXPECT_EQ(insn.rel32Offset, c.rel32Offset) << c.name;
        EXPECT_EQ(insn.rip32Offset, c.rip32Offset) << c.name;
        EXPECT_EQ(insn.isValid, c.isValid) << c.name;
    }
}

// Replacing the fields never moves a boundary: lengths depend on the
// opcode bytes alone.
TEST(X86Decode, FieldsDoNotChangeLengths) {
    for (const Case& c : kCases) {
        zmend_TX86Instruction a, b;
        zmend_x86_decode(c.bytes.data(), c.bytes.size(), &a);
        std::vector<uint8_t> changed = c.bytes;
        for (int off : {int(a.rel32Offset), int(a.rip32Offset)})
            if (off) memset(&changed[off], 0xA5, 4);
        zmend_x86_decode(changed.data(), changed.size(), &b);
        EXPECT_EQ(a.length, b.length) << c.name;
        EXPECT_EQ(a.rel32Offset, b.rel32Offset) << c.name;
        EXPECT_EQ(a.rip32Offset, b.rip32Offset) << c.name;
    }
}


// Where this decoder reads the architecture as documented and the oracle
// does not: UD0 and UD1 take ModRM, near branches ignore the operand-size
// prefix in 64-bit mode.
bool knownDisagreement(const uint8_t* p, size_t n) {
    size_t i = 0;
    bool opsize = false;
    while (i < n && (p[i] == 0x66 || p[i] == 0x67 || p[i] == 0xF2 || p[i] == 0xF3 || (p[i] & 0xF0) == 0x40)) {
        opsize |= p[i] == 0x66;
        i++;
    }
    if (i + 1 < n && p[i] == 0x0F && (p[i + 1] == 0xFF || p[i + 1] == 0xB9)) return true;
    if (opsize && i < n && (p[i] == 0xE8 || p[i] == 0xE9)) return true;
    if (opsize && i + 1 < n && p[i] == 0x0F && (p[i + 1] & 0xF0) == 0x80) return true;
    return false;
}

// Every instruction the oracle decodes in the executable sections of this
// test program and of the C library, walked as the oracle walks them.
TEST(X86Decode, AgreesWithAnotherDisassemblerOnRealCode) {
    csh cs;
    ASSERT_EQ(cs_open(CS_ARCH_X86, CS_MODE_64, &cs), CS_ERR_OK);
    cs_option(cs, CS_OPT_DETAIL, CS_OPT_ON);
    cs_insn* insn = cs_malloc(cs);
    size_t compared = 0;
    for (const char* path : {"/proc/self/exe", "/lib/x86_64-linux-gnu/libc.so.6"}) {
        std::vector<uint8_t> elf = ztest::readFile(path);
        ASSERT_GT(elf.size(), sizeof(Elf64_Ehdr)) << path;
        const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(elf.data());
        ASSERT_EQ(memcmp(eh->e_ident, ELFMAG, SELFMAG), 0) << path;
        ASSERT_LE(eh->e_shoff + eh->e_shnum * sizeof(Elf64_Shdr), elf.size()) << path;
        const auto* sh = reinterpret_cast<const Elf64_Shdr*>(elf.data() + eh->e_shoff);
        for (int s = 0; s < eh->e_shnum; s++) {
            if (sh[s].sh_type != SHT_PROGBITS || !(sh[s].sh_flags & SHF_EXECINSTR)) continue;
            const uint8_t* p = elf.data() + sh[s].sh_offset;
            size_t left = sh[s].sh_size;
            uint64_t ip = sh[s].sh_addr;
            while (left) {
                const uint8_t* q = p;
                size_t n = left;
                uint64_t at = ip;
                if (!cs_disasm_iter(cs, &q, &n, &at, insn)) {
                    p++, left--, ip++;
                    continue;
                }
                zmend_TX86Instruction ours;
                zmend_x86_decode(p, left, &ours);
                if (!knownDisagreement(p, left)) {
                    const cs_x86& x = insn->detail->x86;
                    bool rip = false, rel = false;
                    for (int o = 0; o < x.op_count; o++)
                        rip |= x.operands[o].type == X86_OP_MEM && x.operands[o].mem.base == X86_REG_RIP;
                    rel = x.op_count == 1 && x.operands[0].type == X86_OP_IMM && x.encoding.imm_size == 4 &&
                          cs_insn_group(cs, insn, X86_GRP_BRANCH_RELATIVE);
                    std::string where = std::string(path) + " " + insn->mnemonic + " " + insn->op_str;
                    ASSERT_EQ(ours.length, insn->size) << where;
                    ASSERT_EQ(ours.rip32Offset, rip ? x.encoding.disp_offset : 0) << where;
                    ASSERT_EQ(ours.rel32Offset != 0, rel) << where;
                    compared++;
                }
                p += insn->size, left -= insn->size, ip += insn->size;
            }
        }
    }
    cs_free(insn, 1);
    cs_close(&cs);
    EXPECT_GT(compared, 100000u);
}

}  // namespace
