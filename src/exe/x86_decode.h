/* x86_decode.h: instruction lengths of x86-64 code, and where its
 * position-dependent operands sit.
 *
 * The executable transform replaces the 32-bit operands that encode a
 * distance to a target (rel32 of call, jmp and jcc; disp32 of RIP-relative
 * memory operands) by labels. The differ and the patcher must find the same
 * fields in the same bytes, so this decoder is the only one either uses, and
 * it is deterministic for every byte string: bytes it cannot decode (an
 * opcode invalid in 64-bit mode, an instruction longer than 15 bytes or cut
 * off by the end of the input) count as a one-byte instruction without
 * fields. An instruction's length depends only on its prefixes, opcode,
 * ModRM and SIB bytes, never on its displacement or immediate bytes, so
 * replacing a field leaves every instruction boundary where it was.
 * Callable from C; allocates nothing.
 */
#ifndef ZELTAMEND_X86_DECODE_H
#define ZELTAMEND_X86_DECODE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Instructions are never longer. */
#define zmend_kX86MaxInstructionLength 15

typedef struct zmend_TX86Instruction {
    uint8_t length;      /* 1 to 15 */
    uint8_t rel32Offset; /* offset of a rel32 branch target (call, jmp, jcc, xbegin), 0 when none */
    uint8_t rip32Offset; /* offset of a RIP-relative disp32, 0 when none */
    uint8_t isValid;     /* 0: the bytes did not decode; length is 1 and there are no fields */
} zmend_TX86Instruction;

/* Decodes the instruction at code[0], seeing at most size bytes (size > 0).
 * A field's target is the address after the instruction plus the field's
 * value, read as a signed little-endian 32-bit integer. */
void zmend_x86_decode(const uint8_t* code, size_t size, zmend_TX86Instruction* out);

#ifdef __cplusplus
}
#endif
#endif
