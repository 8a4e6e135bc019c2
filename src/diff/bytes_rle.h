// bytes_rle.h: run-length coders for the byte differences under covers.
//
// bytesRLE_save: the two-buffer byte RLE. Each ctrl item is a packed integer
// with 2 tag bits, tag = item type, value = count - 1:
//   kRleZero    count bytes 0x00          no code bytes
//   kRleFF      count bytes 0xFF          no code bytes
//   kRleSame    count copies of one byte  that byte in code
//   kRleLiteral count bytes as they are   the bytes in code
// Runs are coded as runs from kRleMinLen = rle_parameter + 1 bytes on (one
// byte fewer for 0x00 and 0xFF); shorter runs join the literal. Runs above
// 0x7FFFFFFF are split into items of 0x7FFFFFFF and the remainder; literal
// items are never split. Code bytes appear in the order of their items.
//
// TSingleStreamRLE0: the zero-run code, packed integers without tag bits:
// Z0, L0, L0 literal bytes, Z1, L1, ... where Z counts zero bytes and L the
// literal bytes after it. The first item is always a zero count. Counts above
// 0x7FFFFFFF are split with empty items of the other kind in between.
// The code is built incrementally (several covers of one step) and its size
// can be predicted exactly before anything is appended.
//
// Stream inputs are read from 0 to their end in pieces of 16 KiB; a failed
// read throws, as does a packed integer that does not fit (it cannot).
#ifndef ZELTAMEND_BYTES_RLE_H
#define ZELTAMEND_BYTES_RLE_H

#include <vector>

#include "core/streams.h"

namespace zelta_private {

// rle_parameter range: best size .. fastest decoding.
static const int kRle_bestSize = 1;
static const int kRle_bestUnRleSpeed = 32;

// ctrl item types of bytesRLE_save
enum TByteRleType { kRleZero = 0, kRleFF = 1, kRleSame = 2, kRleLiteral = 3 };
static const int kByteRleType_bit = 2;

// Appends the items of src to ctrl and code.
void bytesRLE_save(std::vector<unsigned char>& out_ctrlBuf, std::vector<unsigned char>& out_codeBuf,
                   const unsigned char* src, const unsigned char* src_end, int rle_parameter);
void bytesRLE_save(std::vector<unsigned char>& out_ctrlBuf, std::vector<unsigned char>& out_codeBuf,
                   const zmend_TStreamInput* src, int rle_parameter);
// One-buffer form: appends packUInt(ctrl size), the ctrl bytes, the code bytes.
void bytesRLE_save(std::vector<unsigned char>& out_code, const unsigned char* src, const unsigned char* src_end,
                   int rle_parameter);
void bytesRLE_save(std::vector<unsigned char>& out_code, const zmend_TStreamInput* src, int rle_parameter);

class TSingleStreamRLE0 {
public:
    std::vector<unsigned char> fixed_code;      // finished code bytes
    std::vector<unsigned char> uncompressData;  // pending literal bytes
    zmend_StreamPos_t len0 = 0;                 // pending zero run; 0 while a literal is pending

    // A zero byte ends a pending literal (it is coded at once), a non-zero
    // byte ends pending zeros (their count is coded at once, even when 0).
    void append(const unsigned char* data, const unsigned char* data_end);
    void append(const zmend_TStreamInput* appendData);
    // As if n zero bytes were appended; nothing for n = 0.
    void appendByZeroLen(zmend_StreamPos_t n);
    // Codes what is pending; a coder that got nothing becomes the single byte 00.
    void finishAppend();

    // The size of fixed_code after append(data) and finishAppend(), without
    // changing anything; 0 when nothing was appended, nothing is pending and
    // data is empty.
    zmend_StreamPos_t maxCodeSize(const unsigned char* data, const unsigned char* data_end) const;
    zmend_StreamPos_t maxCodeSize(const zmend_TStreamInput* appendData) const;
    // maxCodeSize of n zero bytes, for any n (0 included), reading nothing.
    zmend_StreamPos_t maxCodeSizeByZeroLen(zmend_StreamPos_t n) const;

    void clear() {
        fixed_code.clear();
        uncompressData.clear();
        len0 = 0;
    }
};

}  // namespace zelta_private

#endif
