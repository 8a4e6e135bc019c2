/* x86_decode.cpp: lengths and position-dependent fields of x86-64
 * instructions (the tables and the code are in x86_decode_inline.h). */
#include "exe/x86_decode.h"

#include "exe/x86_decode_inline.h"

void zmend_x86_decode(const uint8_t* code, size_t size, zmend_TX86Instruction* out) { x86Decode(code, size, out); }
