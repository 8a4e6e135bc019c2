// pack_uint.h: the packed unsigned integer encoder, in the diff side's
// throwing style. A code that does not fit its buffer throws
// "packUIntWithTag() zmend_packUIntWithTag() error!".
#ifndef ZELTAMEND_PACK_UINT_H
#define ZELTAMEND_PACK_UINT_H

#include <stdexcept>
#include <vector>

#include "core/streams.h"

namespace zelta_private {

// Writes the code at *out_code and advances it.
inline void packUIntWithTag(unsigned char** out_code, unsigned char* out_code_end, zmend_StreamPos_t uValue,
                            unsigned int highTag, int kTagBit) {
    if (!zmend_packUIntWithTag(out_code, out_code_end, uValue, highTag, kTagBit))
        throw std::runtime_error("packUIntWithTag() zmend_packUIntWithTag() error!");
}
inline void packUInt(unsigned char** out_code, unsigned char* out_code_end, zmend_StreamPos_t uValue) {
    packUIntWithTag(out_code, out_code_end, uValue, 0, 0);
}

// Appends the code to out_code.
inline void packUIntWithTag(std::vector<unsigned char>& out_code, zmend_StreamPos_t uValue, unsigned int highTag,
                            int kTagBit) {
    unsigned char buf[zmend_kMaxPackedUIntBytes];
    unsigned char* end = buf;
    packUIntWithTag(&end, buf + zmend_kMaxPackedUIntBytes, uValue, highTag, kTagBit);
    out_code.insert(out_code.end(), buf, end);
}
inline void packUInt(std::vector<unsigned char>& out_code, zmend_StreamPos_t uValue) {
    packUIntWithTag(out_code, uValue, 0, 0);
}

}  // namespace zelta_private

#endif
