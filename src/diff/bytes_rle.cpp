/*
 * Turns byte strings into two run-length codes and predicts the size of one of them. bytesRLE_save
 * feeds memory or a stream through a TStreamRLE, which holds one open run and one open literal, so
 * append() may be called piece by piece but finish() has to come last. The zero-run code is driven
 * by _scanRLE0, whose sink is either TRLE0Coder, which writes into the TSingleStreamRLE0 it refers
 * to, or TRLE0Sizer, which only adds up sizes. A change to how one sink splits or flushes needs
 * the same change in the other, or the predicted size no longer matches.
 */
#include "diff/bytes_rle.h"

#include <stdint.h>
#include <string.h>

#include <stdexcept>

#include "diff/pack_uint.h"

namespace zelta_private {

namespace {

const size_t kReadPieceSize = 1024 * 16;
// the largest count of one item; longer runs are split
const zmend_StreamPos_t kMaxItemLen = 0x7FFFFFFF;

// The end of the run of byte v that starts at p; long zero runs are the
// common case (exact covers), so whole words are compared first.
inline const unsigned char* _runEnd(const unsigned char* p, const unsigned char* end, unsigned char v) {
    // Multiplying by v copies it into each of the eight bytes, so the comparison works in either
    // byte order; v = 0xFF gives a word of all ones.
    const uint64_t pattern = 0x0101010101010101ull * v;
    while (end - p >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        if (w != pattern) break;
        p += 8;
    }
    while ((p < end) && (*p == v)) ++p;
    return p;
}

// The first zero byte at or after p, or end.
inline const unsigned char* _nextZero(const unsigned char* p, const unsigned char* end) {
    const void* z = memchr(p, 0, (size_t)(end - p));
    return z ? (const unsigned char*)z : end;
}

// Reads the stream from 0 to its end in pieces, handing each to take().
template <class TTake>
void _readPieces(const zmend_TStreamInput* src, const char* errorText, TTake take) {
    // One buffer serves each piece, so take() has to use or copy the bytes before it returns.
    unsigned char buf[kReadPieceSize];
    for (zmend_StreamPos_t pos = 0; pos < src->streamSize;) {
        zmend_StreamPos_t len = src->streamSize - pos;
        if (len > kReadPieceSize) len = kReadPieceSize;
        if (!src->read(src, pos, buf, buf + len)) throw std::runtime_error(errorText);
        take(buf, buf + len);
        pos += len;
    }
}

class TStreamRLE {
public:
    TStreamRLE(std::vector<unsigned char>& ctrl, std::vector<unsigned char>& code, int rle_parameter)
        : _ctrl(ctrl), _code(code), _kRleMinLen(0) {
        zmend_assert((rle_parameter>=kRle_bestSize)&&(rle_parameter<=kRle_bestUnRleSpeed));
        _kRleMinLen = (zmend_StreamPos_t)rle_parameter + 1;
    }

    // Runs may continue from one piece into the next.
    void append(const unsigned char* p, const unsigned char* end) {
        while (p < end) {
            if (_sameLen == 0) {
                _sameByte = *p++;
                _sameLen = 1;
            }
            const unsigned char* runEnd = _runEnd(p, end, _sameByte);
            _sameLen += (zmend_StreamPos_t)(runEnd - p);
            p = runEnd;
            // A run that reaches the end of the piece stays open, since the next piece may go on
            // with the same byte.
            if (p < end) _endRun();
        }
    }

    void finish() {
        // The run goes first, because a short one is added to the literal that is coded next.
        if (_sameLen > 0) _endRun();
        _endLiteral();
    }

private:
    std::vector<unsigned char>& _ctrl;
    std::vector<unsigned char>& _code;
    zmend_StreamPos_t _kRleMinLen;
    unsigned char _sameByte = 0;
    zmend_StreamPos_t _sameLen = 0;
    zmend_StreamPos_t _literalLen = 0;  // code bytes no ctrl item describes yet

    void _pushCtrl(TByteRleType type, zmend_StreamPos_t value) {
        packUIntWithTag(_ctrl, value, (unsigned int)type, kByteRleType_bit);
    }

    // Splits count into items of at most kMaxItemLen: 0x80000000 zeros give the values 0x7FFFFFFE
    // and 0. A kRleSame run stores its byte again for each item.
    void _pushRun(unsigned char v, zmend_StreamPos_t count) {
        zmend_assert(count>0);
        const TByteRleType type = (v == 0) ? kRleZero : ((v == 255) ? kRleFF : kRleSame);
        for (;;) {
            const zmend_StreamPos_t n = (count > kMaxItemLen) ? kMaxItemLen : count;
            _pushCtrl(type, n - 1);
            if (type == kRleSame) _code.push_back(v);
            count -= n;
            if (count == 0) break;
        }
    }

    void _endRun() {
        const zmend_StreamPos_t n = _sameLen;
        _sameLen = 0;
        const zmend_StreamPos_t bonus = ((_sameByte == 0) || (_sameByte == 255)) ? 1 : 0;
        if (n + bonus > _kRleMinLen) {
            // The literal has to be closed before the run: its ctrl item comes first, and
            // _endLiteral() may take back the last code byte, which must still be the literal's
            // own.
            _endLiteral();
            _pushRun(_sameByte, n);
        } else {
            // n is at most kRleMinLen here: short, and usually 1
            for (zmend_StreamPos_t i = 0; i < n; ++i) _code.push_back(_sameByte);
            _literalLen += n;
        }
    }

    void _endLiteral() {
        if (_literalLen >= 2) {
            _pushCtrl(kRleLiteral, _literalLen - 1);
        } else if (_literalLen == 1) {
            // a one-byte run costs no more than a one-byte literal and may need no code byte
            const unsigned char v = _code.back();
            _code.pop_back();
            _pushRun(v, 1);
        }
        _literalLen = 0;
    }
};

void _joinCtrlCode(std::vector<unsigned char>& out_code, const std::vector<unsigned char>& ctrl,
                   const std::vector<unsigned char>& code) {
    packUInt(out_code, ctrl.size());
    out_code.insert(out_code.end(), ctrl.begin(), ctrl.end());
    out_code.insert(out_code.end(), code.begin(), code.end());
}

// The zero-run code's scan, shared by coding and size prediction: calls
// sink.zeros(k) for each stretch of k zero bytes and sink.literal(p, end)
// for each stretch of non-zero bytes.
template <class TSink>
void _scanRLE0(TSink& sink, const unsigned char* p, const unsigned char* end) {
    // Each stretch holds at least one byte, so p advances every round. Stretches also end at the
    // end of a piece, so a sink may get two of the same kind in a row and has to join them.
    while (p < end) {
        const unsigned char* q = p;
        if (*p == 0) {
            q = _runEnd(p, end, 0);
            sink.zeros((zmend_StreamPos_t)(q - p));
        } else {
            q = _nextZero(p, end);
            sink.literal(p, q);
        }
        p = q;
    }
}

// Mirrors flushZeros(): a run of exactly kMaxItemLen stays one item, while 0x80000000 is sized as
// the counts 0x7FFFFFFF, 0 and 1. A length of 0 still costs its count.
zmend_StreamPos_t _zerosCodeSize(zmend_StreamPos_t len0) {
    zmend_StreamPos_t size = 0;
    for (; len0 > kMaxItemLen; len0 -= kMaxItemLen) size += zmend_packUInt_size(kMaxItemLen) + zmend_packUInt_size(0);
    return size + zmend_packUInt_size(len0);
}

zmend_StreamPos_t _literalCodeSize(zmend_StreamPos_t len) {
    zmend_StreamPos_t size = 0;
    for (; len > kMaxItemLen; len -= kMaxItemLen)
        size += zmend_packUInt_size(kMaxItemLen) + kMaxItemLen + zmend_packUInt_size(0);
    return size + zmend_packUInt_size(len) + len;
}

// Coding into a TSingleStreamRLE0.
struct TRLE0Coder {
    TSingleStreamRLE0& self;

    // Writes the count even when it is 0, which keeps zero and literal counts alternating when a
    // literal comes with no zeros before it.
    void flushZeros() {
        zmend_StreamPos_t n = self.len0;
        for (; n > kMaxItemLen; n -= kMaxItemLen) {
            packUInt(self.fixed_code, kMaxItemLen);
            packUInt(self.fixed_code, 0);  // an empty literal
        }
        packUInt(self.fixed_code, n);
        self.len0 = 0;
    }
    void flushLiteral() {
        // The zero count in front of this literal must already be in fixed_code; literal() sees to
        // that before it stores the first byte.
        zmend_assert(self.len0==0);
        const unsigned char* p = self.uncompressData.data();
        zmend_StreamPos_t n = self.uncompressData.size();
        for (; n > kMaxItemLen; n -= kMaxItemLen, p += kMaxItemLen) {
            packUInt(self.fixed_code, kMaxItemLen);
            self.fixed_code.insert(self.fixed_code.end(), p, p + kMaxItemLen);
            packUInt(self.fixed_code, 0);  // an empty zero run
        }
        packUInt(self.fixed_code, n);
        self.fixed_code.insert(self.fixed_code.end(), p, p + n);
        self.uncompressData.clear();
    }
    void zeros(zmend_StreamPos_t k) {
        if (!self.uncompressData.empty()) flushLiteral();
        self.len0 += k;
    }
    void literal(const unsigned char* p, const unsigned char* end) {
        // Only the first stretch of a literal codes the zeros; later ones extend bytes whose zero
        // count is already written. For 00 00 05 the count 2 is coded here, and finish() adds the
        // count 1 and the byte 05.
        if (self.uncompressData.empty()) flushZeros();
        self.uncompressData.insert(self.uncompressData.end(), p, end);
    }
    void finish() {
        // With a literal pending, fixed_code already holds its zero count and len0 is 0, so only
        // the literal is coded.
        if (self.fixed_code.empty() || (self.len0 > 0)) flushZeros();
        if (!self.uncompressData.empty()) flushLiteral();
    }
};

// The same decisions as TRLE0Coder, on sizes only.
struct TRLE0Sizer {
    zmend_StreamPos_t fixedSize;
    zmend_StreamPos_t literalLen;
    zmend_StreamPos_t len0;
    bool isAppended = false;

    explicit TRLE0Sizer(const TSingleStreamRLE0& self)
        : fixedSize(self.fixed_code.size()), literalLen(self.uncompressData.size()), len0(self.len0) {}

    void zeros(zmend_StreamPos_t k) {
        isAppended = true;
        if (literalLen > 0) {
            fixedSize += _literalCodeSize(literalLen);
            literalLen = 0;
        }
        len0 += k;
    }
    void literal(const unsigned char* p, const unsigned char* end) {
        isAppended = true;
        if (literalLen == 0) {
            fixedSize += _zerosCodeSize(len0);
            len0 = 0;
        }
        literalLen += (zmend_StreamPos_t)(end - p);
    }
    zmend_StreamPos_t finish(bool isEmptyState) const {
        if (isEmptyState && !isAppended) return 0;
        zmend_StreamPos_t size = fixedSize;
        // A size of 0 here stands for the coder's empty fixed_code, where the leading zero count
        // is still to come.
        if ((size == 0) || (len0 > 0)) size += _zerosCodeSize(len0);
        if (literalLen > 0) size += _literalCodeSize(literalLen);
        return size;
    }
};

inline bool _isEmptyState(const TSingleStreamRLE0& self) {
    return self.fixed_code.empty() && self.uncompressData.empty() && (self.len0 == 0);
}

}  // namespace

void bytesRLE_save(std::vector<unsigned char>& out_ctrlBuf, std::vector<unsigned char>& out_codeBuf,
                   const unsigned char* src, const unsigned char* src_end, int rle_parameter) {
    TStreamRLE rle(out_ctrlBuf, out_codeBuf, rle_parameter);
    rle.append(src, src_end);
    rle.finish();
}

void bytesRLE_save(std::vector<unsigned char>& out_ctrlBuf, std::vector<unsigned char>& out_codeBuf,
                   const zmend_TStreamInput* src, int rle_parameter) {
    TStreamRLE rle(out_ctrlBuf, out_codeBuf, rle_parameter);
    // One TStreamRLE takes all the pieces, so a run across a 16 KiB border is still coded whole.
    _readPieces(src, "bytesRLE_save() src->read()",
                [&](const unsigned char* p, const unsigned char* end) { rle.append(p, end); });
    rle.finish();
}

void bytesRLE_save(std::vector<unsigned char>& out_code, const unsigned char* src, const unsigned char* src_end,
                   int rle_parameter) {
    // The ctrl size goes in front of the ctrl bytes and is known only after the whole source is
    // coded, hence the temporary buffers.
    std::vector<unsigned char> ctrl, code;
    bytesRLE_save(ctrl, code, src, src_end, rle_parameter);
    _joinCtrlCode(out_code, ctrl, code);
}

void bytesRLE_save(std::vector<unsigned char>& out_code, const zmend_TStreamInput* src, int rle_parameter) {
    std::vector<unsigned char> ctrl, code;
    bytesRLE_save(ctrl, code, src, rle_parameter);
    _joinCtrlCode(out_code, ctrl, code);
}

void TSingleStreamRLE0::append(const unsigned char* data, const unsigned char* data_end) {
    // The coder is only a reference; pending zeros and literals stay in this object, so the next
    // call goes on with them.
    TRLE0Coder coder{*this};
    _scanRLE0(coder, data, data_end);
}

void TSingleStreamRLE0::append(const zmend_TStreamInput* appendData) {
    TRLE0Coder coder{*this};
    _readPieces(appendData, "TSingleStreamRLE0::append() appendData->read()",
                [&](const unsigned char* p, const unsigned char* end) { _scanRLE0(coder, p, end); });
}

void TSingleStreamRLE0::appendByZeroLen(zmend_StreamPos_t n) {
    // zeros(0) would flush a pending literal and so cut it in two if more literal bytes followed.
    if (n == 0) return;
    TRLE0Coder{*this}.zeros(n);
}

void TSingleStreamRLE0::finishAppend() { TRLE0Coder{*this}.finish(); }

zmend_StreamPos_t TSingleStreamRLE0::maxCodeSize(const unsigned char* data, const unsigned char* data_end) const {
    TRLE0Sizer sizer(*this);
    _scanRLE0(sizer, data, data_end);
    return sizer.finish(_isEmptyState(*this));
}

zmend_StreamPos_t TSingleStreamRLE0::maxCodeSize(const zmend_TStreamInput* appendData) const {
    TRLE0Sizer sizer(*this);
    _readPieces(appendData, "TSingleStreamRLE0::maxCodeSize() appendData->read()",
                [&](const unsigned char* p, const unsigned char* end) { _scanRLE0(sizer, p, end); });
    return sizer.finish(_isEmptyState(*this));
}

zmend_StreamPos_t TSingleStreamRLE0::maxCodeSizeByZeroLen(zmend_StreamPos_t n) const {
    TRLE0Sizer sizer(*this);
    // Calling zeros(0) would close a pending literal and mark the sizer as appended to, so an
    // empty coder would no longer give 0.
    if (n > 0) sizer.zeros(n);
    return sizer.finish(_isEmptyState(*this));
}

}  // namespace zelta_private
