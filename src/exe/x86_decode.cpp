/* x86_decode.cpp: lengths and position-dependent fields of x86-64
 * instructions, from opcode tables of 64-bit mode. */
#include "exe/x86_decode.h"

/* What follows an opcode. */
#define M 0x001     /* a ModRM byte (and what it implies: SIB, displacement) */
#define I8 0x002    /* an 8-bit immediate (or rel8) */
#define IZ 0x004    /* a 16-bit immediate with an operand-size prefix, else 32-bit */
#define I16 0x008   /* a 16-bit immediate */
#define ENT 0x010   /* a 16-bit and an 8-bit immediate (enter) */
#define IV 0x020    /* as IZ, but 64-bit with REX.W (mov r64, imm64) */
#define MOF 0x040   /* a 64-bit address, 32-bit with an address-size prefix */
#define BAD 0x080   /* invalid in 64-bit mode */
#define REL 0x100   /* the immediate is a 32-bit branch distance, whatever the prefixes */
#define GRP3 0x200  /* the immediate only with ModRM.reg 0 or 1 (test) */
#define I32 0x400   /* a 32-bit immediate */
#define PFX 0x800   /* a prefix, an escape or a VEX/EVEX/REX lead: decoded before the table */

typedef unsigned short TOpcode;

static const TOpcode kOneByte[256] = {
    /* 0x00 */ M, M, M, M, I8, IZ, BAD, BAD, M, M, M, M, I8, IZ, BAD, PFX,
    /* 0x10 */ M, M, M, M, I8, IZ, BAD, BAD, M, M, M, M, I8, IZ, BAD, BAD,
    /* 0x20 */ M, M, M, M, I8, IZ, PFX, BAD, M, M, M, M, I8, IZ, PFX, BAD,
    /* 0x30 */ M, M, M, M, I8, IZ, PFX, BAD, M, M, M, M, I8, IZ, PFX, BAD,
    /* 0x40 */ PFX, PFX, PFX, PFX, PFX, PFX, PFX, PFX, PFX, PFX, PFX, PFX, PFX, PFX, PFX, PFX,
    /* 0x50 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /* 0x60 */ BAD, BAD, PFX, M, PFX, PFX, PFX, PFX, IZ, M | IZ, I8, M | I8, 0, 0, 0, 0,
    /* 0x70 */ I8, I8, I8, I8, I8, I8, I8, I8, I8, I8, I8, I8, I8, I8, I8, I8,
    /* 0x80 */ M | I8, M | IZ, BAD, M | I8, M, M, M, M, M, M, M, M, M, M, M, M,
    /* 0x90 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, BAD, 0, 0, 0, 0, 0,
    /* 0xA0 */ MOF, MOF, MOF, MOF, 0, 0, 0, 0, I8, IZ, 0, 0, 0, 0, 0, 0,
    /* 0xB0 */ I8, I8, I8, I8, I8, I8, I8, I8, IV, IV, IV, IV, IV, IV, IV, IV,
    /* 0xC0 */ M | I8, M | I8, I16, 0, PFX, PFX, M | I8, M | IZ, ENT, 0, I16, 0, 0, I8, BAD, 0,
    /* 0xD0 */ M, M, M, M, BAD, BAD, BAD, 0, M, M, M, M, M, M, M, M,
    /* 0xE0 */ I8, I8, I8, I8, I8, I8, I8, I8, IZ | REL, IZ | REL, BAD, I8, 0, 0, 0, 0,
    /* 0xF0 */ PFX, 0, PFX, PFX, 0, 0, M | I8 | GRP3, M | IZ | GRP3, 0, 0, 0, 0, 0, 0, M, M,
};

/* After 0x0F; 0x38 and 0x3A lead to the three-byte maps. */
static const TOpcode kTwoByte[256] = {
    /* 0x00 */ M, M, M, M, BAD, 0, 0, 0, 0, 0, BAD, 0, BAD, M, 0, M | I8,
    /* 0x10 */ M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M,
    /* 0x20 */ M, M, M, M, BAD, BAD, BAD, BAD, M, M, M, M, M, M, M, M,
    /* 0x30 */ 0, 0, 0, 0, 0, 0, 0, 0, PFX, BAD, PFX, BAD, BAD, BAD, BAD, BAD,
    /* 0x40 */ M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M,
    /* 0x50 */ M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M,
    /* 0x60 */ M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M,
    /* 0x70 */ M | I8, M | I8, M | I8, M | I8, M, M, M, 0, M, M, BAD, BAD, M, M, M, M,
    /* 0x80 */ IZ | REL, IZ | REL, IZ | REL, IZ | REL, IZ | REL, IZ | REL, IZ | REL, IZ | REL,
               IZ | REL, IZ | REL, IZ | REL, IZ | REL, IZ | REL, IZ | REL, IZ | REL, IZ | REL,
    /* 0x90 */ M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M,
    /* 0xA0 */ 0, 0, 0, M, M | I8, M, M, M, 0, 0, 0, M, M | I8, M, M, M,
    /* 0xB0 */ M, M, M, M, M, M, M, M, M, M, M | I8, M, M, M, M, M,
    /* 0xC0 */ M, M, M | I8, M, M | I8, M | I8, M | I8, M, 0, 0, 0, 0, 0, 0, 0, 0,
    /* 0xD0 */ M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M,
    /* 0xE0 */ M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M,
    /* 0xF0 */ M, M, M, M, M, M, M, M, M, M, M, M, M, M, M, M,
};

/* The opcode maps that VEX, EVEX and XOP name. */
enum { kMap0F = 1, kMap0F38 = 2, kMap0F3A = 3, kMapEvex5 = 5, kMapEvex6 = 6, kMapXop8 = 8, kMapXop9 = 9, kMapXopA = 10 };

static TOpcode mapFlags(int map, uint8_t opcode, int isEvex) {
    switch (map) {
    case kMap0F: {
        TOpcode t = kTwoByte[opcode];
        if (t & (BAD | PFX | REL)) return M; /* no such opcode under VEX/EVEX: read as the common shape */
        /* vzeroupper and vzeroall are the only ones without ModRM, and only under VEX. */
        if (!(t & M) && !(isEvex == 0 && opcode == 0x77)) return M;
        return t & (M | I8);
    }
    case kMap0F38: return M;
    case kMap0F3A: return M | I8;
    case kMapEvex5: case kMapEvex6: return isEvex ? M : BAD;
    case kMapXop8: return M | I8;
    case kMapXop9: return M;
    case kMapXopA: return M | I32;
    default: return BAD;
    }
}

static int isLegacyPrefix(uint8_t b) {
    return b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x2E || b == 0x36 || b == 0x3E ||
           b == 0x26 || b == 0x64 || b == 0x65;
}

static void invalid(zmend_TX86Instruction* out) {
    out->length = 1;
    out->rel32Offset = 0;
    out->rip32Offset = 0;
    out->isValid = 0;
}

void zmend_x86_decode(const uint8_t* code, size_t size, zmend_TX86Instruction* out) {
    if (size > zmend_kX86MaxInstructionLength) size = zmend_kX86MaxInstructionLength;
    size_t i = 0;
    int operandSize16 = 0, addressSize32 = 0, rexW = 0;
    /* Legacy prefixes in any order; a REX counts only right before the opcode. */
    for (;; i++) {
        if (i >= size) return invalid(out);
        uint8_t b = code[i];
        if (b == 0x66) operandSize16 = 1;
        else if (b == 0x67) addressSize32 = 1;
        else if (isLegacyPrefix(b)) {
        } else if ((b & 0xF0) == 0x40) {
            if (i + 1 < size && (isLegacyPrefix(code[i + 1]) || (code[i + 1] & 0xF0) == 0x40)) continue;
            rexW = (b & 0x08) != 0;
            i++;
            break;
        } else break;
    }
    if (i >= size) return invalid(out);

    TOpcode flags;
    uint8_t opcode = code[i];
    int isEvex = 0, legacyMap = 0; /* legacyMap: the map of an opcode without VEX, EVEX or XOP */
    if (opcode == 0xC4 || opcode == 0xC5 || opcode == 0x62 ||
        (opcode == 0x8F && i + 1 < size && (code[i + 1] & 0x1F) >= kMapXop8)) {
        int map;
        if (opcode == 0xC5) { /* two-byte VEX: map 0F */
            map = kMap0F;
            i += 2;
        } else if (opcode == 0x62) { /* EVEX: P0 holds the map */
            if (i + 1 >= size) return invalid(out);
            map = code[i + 1] & 0x07;
            isEvex = 1;
            i += 4;
        } else { /* three-byte VEX or XOP */
            if (i + 2 >= size) return invalid(out);
            map = code[i + 1] & 0x1F;
            rexW = (code[i + 2] & 0x80) != 0;
            i += 3;
        }
        if (i >= size) return invalid(out);
        opcode = code[i];
        flags = mapFlags(map, opcode, isEvex);
    } else if (opcode == 0x0F) {
        if (++i >= size) return invalid(out);
        opcode = code[i];
        if (opcode == 0x38 || opcode == 0x3A) {
            flags = opcode == 0x38 ? M : (M | I8);
            if (++i >= size) return invalid(out);
        } else {
            flags = kTwoByte[opcode];
            legacyMap = kMap0F;
        }
    } else {
        flags = kOneByte[opcode];
    }
    if (flags & (BAD | PFX)) return invalid(out);
    i++; /* past the opcode */

    size_t rip = 0;
    int reg = 0, modrm = -1;
    if (flags & M) {
        if (i >= size) return invalid(out);
        modrm = code[i++];
        int mod = modrm >> 6, rm = modrm & 7;
        /* Moves to and from control and debug registers read ModRM as registers whatever its mod. */
        if (legacyMap == kMap0F && opcode >= 0x20 && opcode <= 0x23) mod = 3;
        reg = (modrm >> 3) & 7;
        if (mod != 3) {
            if (rm == 4) {
                if (i >= size) return invalid(out);
                uint8_t sib = code[i++];
                if (mod == 0 && (sib & 7) == 5) i += 4;
            } else if (mod == 0 && rm == 5) {
                /* With an address-size prefix the target is cut to 32 bits: not a field to relabel. */
                if (!addressSize32) rip = i;
                i += 4;
            }
            if (mod == 1) i += 1;
            else if (mod == 2) i += 4;
        }
    }

    size_t imm = 0;
    int isRel = 0;
    if (flags & REL) {
        imm = 4; /* near branches ignore the operand-size prefix in 64-bit mode */
        isRel = 1;
    } else if (flags & GRP3) {
        if (reg <= 1) imm = (flags & I8) ? 1 : (operandSize16 ? 2 : 4);
    } else if (flags & I8) imm = 1;
    else if (flags & IZ) {
        imm = operandSize16 && !rexW ? 2 : 4;
        if (opcode == 0xC7 && modrm == 0xF8 && !isEvex && imm == 4) isRel = 1; /* xbegin */
    } else if (flags & I16) imm = 2;
    else if (flags & ENT) imm = 3;
    else if (flags & IV) imm = rexW ? 8 : (operandSize16 ? 2 : 4);
    else if (flags & MOF) imm = addressSize32 ? 4 : 8;
    else if (flags & I32) imm = 4;
    i += imm;

    if (i > size) return invalid(out);
    out->length = (uint8_t)i;
    out->rel32Offset = isRel ? (uint8_t)(i - 4) : 0;
    out->rip32Offset = (uint8_t)rip;
    out->isValid = 1;
}
