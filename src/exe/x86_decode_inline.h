/* x86_decode_inline.h: the decoder of x86_decode.h, for the loops of this
 * folder that decode every instruction of a program (a call per
 * instruction costs a fifth of a decode). Only this folder includes it;
 * zmend_x86_decode is the same code. */
#ifndef ZELTAMEND_X86_DECODE_INLINE_H
#define ZELTAMEND_X86_DECODE_INLINE_H

#include "exe/x86_decode.h"

/* The tables below say what follows each opcode in the manual's terms; they
 * are folded at compile time into one 16-bit entry per opcode and map, so
 * that a decode is a few table loads and no search. */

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

static constexpr TOpcode kOneByte[256] = {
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
static constexpr TOpcode kTwoByte[256] = {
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

/* The folded entry: the immediate's kind, then what else to read. */
enum {
    kImmNone = 0, kImm1, kImm2, kImm3, kImm4,
    kImmZ,      /* 2 with an operand-size prefix and no REX.W, else 4 */
    kImmV,      /* 8 with REX.W, else 2 with an operand-size prefix, else 4 */
    kImmMoffs,  /* 4 with an address-size prefix, else 8 */
    kImmTest,   /* 2 with an operand-size prefix, else 4 (test's imm, whatever REX.W) */
    kImmKinds
};
#define D_IMM 0x000F
#define D_MODRM 0x0010
#define D_REL 0x0020    /* the immediate is a rel32 branch distance */
#define D_GRP3 0x0040   /* no immediate unless ModRM.reg is 0 or 1 */
#define D_BAD 0x0080
#define D_CTRL 0x0100   /* ModRM names registers whatever its mod */
#define D_XBEGIN 0x0200 /* with ModRM F8 and a 32-bit immediate, a rel32 */
#define D_ESCAPE 0x0400 /* 0F, VEX, EVEX or XOP: decoded apart */

typedef struct {
    unsigned short oneByte[256], twoByte[256];
    unsigned short vexMap0F[2][256]; /* [EVEX][opcode] */
    unsigned short vexMap[2][32];    /* [EVEX][map] for the other maps */
    unsigned char prefix[256];       /* 0 none, 1 a legacy prefix, 2 is 66, 3 is 67, 4 a REX */
    unsigned char modrm[256];        /* displacement bytes, and M_SIB, M_SIB_DISP, M_RIP */
    unsigned char immLength[kImmKinds][8]; /* [kind][66 | REX.W << 1 | 67 << 2] */
} TTables;
#define M_DISP 0x07
#define M_SIB 0x08
#define M_SIB_DISP 0x10 /* a SIB base of 5 adds a disp32 */
#define M_RIP 0x20

static constexpr unsigned short legacyEntry(TOpcode f) {
    if (f & (BAD | PFX)) return D_BAD;
    unsigned short d = (f & M) ? D_MODRM : 0;
    if (f & REL) return d | D_REL | kImm4;
    if (f & GRP3) return d | D_GRP3 | ((f & I8) ? kImm1 : kImmTest);
    if (f & I8) return d | kImm1;
    if (f & IZ) return d | kImmZ;
    if (f & I16) return d | kImm2;
    if (f & ENT) return d | kImm3;
    if (f & IV) return d | kImmV;
    if (f & MOF) return d | kImmMoffs;
    if (f & I32) return d | kImm4;
    return d;
}

static constexpr unsigned short vexMap0FEntry(uint8_t opcode, int isEvex) {
    TOpcode t = kTwoByte[opcode];
    if (t & (BAD | PFX | REL)) return D_MODRM; /* no such opcode under VEX/EVEX: read as the common shape */
    /* vzeroupper and vzeroall are the only ones without ModRM, and only under VEX. */
    if (!(t & M) && !(isEvex == 0 && opcode == 0x77)) return D_MODRM;
    return legacyEntry(t & (M | I8));
}

static constexpr unsigned short vexMapEntry(int map, int isEvex) {
    switch (map) {
    case kMap0F38: return D_MODRM;
    case kMap0F3A: return D_MODRM | kImm1;
    case kMapEvex5: case kMapEvex6: return isEvex ? D_MODRM : D_BAD;
    case kMapXop8: return D_MODRM | kImm1;
    case kMapXop9: return D_MODRM;
    case kMapXopA: return D_MODRM | kImm4;
    default: return D_BAD;
    }
}

static constexpr TTables makeTables() {
    TTables t = {};
    for (int op = 0; op < 256; op++) {
        t.oneByte[op] = legacyEntry(kOneByte[op]);
        t.twoByte[op] = legacyEntry(kTwoByte[op]);
        for (int e = 0; e < 2; e++) t.vexMap0F[e][op] = vexMap0FEntry((uint8_t)op, e);
        const int b = op;
        t.prefix[op] = b == 0x66 ? 2 : b == 0x67 ? 3 : (b & 0xF0) == 0x40 ? 4
                     : (b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x26 ||
                        b == 0x64 || b == 0x65) ? 1 : 0;
        const int mod = op >> 6, rm = op & 7;
        unsigned char m = 0;
        if (mod != 3) {
            if (rm == 4) m |= M_SIB | (mod == 0 ? M_SIB_DISP : 0);
            else if (mod == 0 && rm == 5) m |= M_RIP | 4;
            m += mod == 1 ? 1 : mod == 2 ? 4 : 0;
        }
        t.modrm[op] = m;
    }
    t.oneByte[0x0F] = t.oneByte[0xC4] = t.oneByte[0xC5] = t.oneByte[0x62] = t.oneByte[0x8F] = D_ESCAPE;
    t.oneByte[0xC7] |= D_XBEGIN;
    for (int op = 0x20; op <= 0x23; op++) t.twoByte[op] |= D_CTRL;
    for (int e = 0; e < 2; e++)
        for (int map = 0; map < 32; map++) t.vexMap[e][map] = vexMapEntry(map, e);
    for (int s = 0; s < 8; s++) {
        const int o16 = s & 1, w = (s >> 1) & 1, a32 = (s >> 2) & 1;
        t.immLength[kImmNone][s] = 0;
        t.immLength[kImm1][s] = 1;
        t.immLength[kImm2][s] = 2;
        t.immLength[kImm3][s] = 3;
        t.immLength[kImm4][s] = 4;
        t.immLength[kImmZ][s] = o16 && !w ? 2 : 4;
        t.immLength[kImmV][s] = w ? 8 : o16 ? 2 : 4;
        t.immLength[kImmMoffs][s] = a32 ? 4 : 8;
        t.immLength[kImmTest][s] = o16 ? 2 : 4;
    }
    return t;
}

static constexpr TTables kTables = makeTables();

static inline void x86Invalid(zmend_TX86Instruction* out) {
    out->length = 1;
    out->rel32Offset = 0;
    out->rip32Offset = 0;
    out->isValid = 0;
}

static inline void x86Decode(const uint8_t* code, size_t size, zmend_TX86Instruction* out) {
    const TTables* t = &kTables;
    if (size > zmend_kX86MaxInstructionLength) size = zmend_kX86MaxInstructionLength;
    size_t i = 0;
    unsigned sizes = 0; /* 66 | REX.W << 1 | 67 << 2 */
    /* Legacy prefixes in any order; a REX counts only right before the opcode. */
    for (;;) {
        if (i >= size) return x86Invalid(out);
        const unsigned kind = t->prefix[code[i]];
        if (kind == 0) break;
        if (kind == 4) {
            if (i + 1 < size && t->prefix[code[i + 1]] != 0) {
                i++;
                continue;
            }
            sizes |= (code[i] & 0x08) >> 2;
            i++;
            break;
        }
        sizes |= kind == 2 ? 1 : kind == 3 ? 4 : 0;
        i++;
    }
    if (i >= size) return x86Invalid(out);

    unsigned d = t->oneByte[code[i]];
    if (d & D_ESCAPE) {
        const uint8_t lead = code[i];
        if (lead == 0x0F) {
            if (++i >= size) return x86Invalid(out);
            const uint8_t op = code[i];
            if (op == 0x38 || op == 0x3A) {
                d = op == 0x38 ? D_MODRM : (D_MODRM | kImm1);
                if (++i >= size) return x86Invalid(out);
            } else {
                d = t->twoByte[op];
            }
        } else if (lead == 0x8F && !(i + 1 < size && (code[i + 1] & 0x1F) >= kMapXop8)) {
            d = D_MODRM; /* pop r/m64 */
        } else {
            int map, isEvex = 0;
            if (lead == 0xC5) { /* two-byte VEX: map 0F */
                map = kMap0F;
                i += 2;
            } else if (lead == 0x62) { /* EVEX: P0 holds the map */
                if (i + 1 >= size) return x86Invalid(out);
                map = code[i + 1] & 0x07;
                isEvex = 1;
                i += 4;
            } else { /* three-byte VEX or XOP; W is of no use to these maps' immediates */
                if (i + 2 >= size) return x86Invalid(out);
                map = code[i + 1] & 0x1F;
                i += 3;
            }
            if (i >= size) return x86Invalid(out);
            d = map == kMap0F ? t->vexMap0F[isEvex][code[i]] : t->vexMap[isEvex][map];
        }
    }
    if (d & D_BAD) return x86Invalid(out);
    i++; /* past the opcode */

    size_t rip = 0;
    unsigned modrm = 0;
    unsigned kind = d & D_IMM;
    if (d & D_MODRM) {
        if (i >= size) return x86Invalid(out);
        modrm = code[i++];
        /* Moves to and from control and debug registers read ModRM as registers whatever its mod. */
        const unsigned m = (d & D_CTRL) ? 0 : t->modrm[modrm];
        if (m & M_SIB) {
            if (i >= size) return x86Invalid(out);
            if ((m & M_SIB_DISP) && (code[i] & 7) == 5) i += 4;
            i++;
        }
        /* With an address-size prefix the target is cut to 32 bits: not a field to relabel. */
        if ((m & M_RIP) && !(sizes & 4)) rip = i;
        i += m & M_DISP;
        if ((d & D_GRP3) && ((modrm >> 3) & 7) > 1) kind = kImmNone;
    }
    const unsigned imm = t->immLength[kind][sizes];
    i += imm;
    if (i > size) return x86Invalid(out);
    const int isRel = (d & D_REL) || ((d & D_XBEGIN) && modrm == 0xF8 && imm == 4);
    out->length = (uint8_t)i;
    out->rel32Offset = isRel ? (uint8_t)(i - 4) : 0;
    out->rip32Offset = (uint8_t)rip;
    out->isValid = 1;
}

/* The table's letters stay in here. */
#undef M
#undef I8
#undef IZ
#undef I16
#undef ENT
#undef IV
#undef MOF
#undef BAD
#undef REL
#undef GRP3
#undef I32
#undef PFX
#undef D_IMM
#undef D_MODRM
#undef D_REL
#undef D_GRP3
#undef D_BAD
#undef D_CTRL
#undef D_XBEGIN
#undef D_ESCAPE
#undef M_DISP
#undef M_SIB
#undef M_SIB_DISP
#undef M_RIP

#endif
