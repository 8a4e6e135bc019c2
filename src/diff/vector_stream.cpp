/*
 * Lets stream code write into a caller's vector: the constructor installs the two callbacks, and
 * each finds the vector again through streamContext. Writes append or overwrite, reads copy back
 * what is stored, and both answer 0 without touching anything when the range is out of bounds.
 */
#include "diff/vector_stream.h"

#include <string.h>

#include <algorithm>

namespace zelta_private {

static zmend_BOOL _vector_write(const zmend_TStreamOutput* stream, zmend_StreamPos_t writeToPos,
                                const unsigned char* data, const unsigned char* data_end) {
    auto* self = (TVectorAsStreamOutput*)stream->streamContext;
    std::vector<unsigned char>& dst = self->dst;
    const size_t n = (size_t)(data_end - data);
    const zmend_StreamPos_t s = dst.size();
    if (writeToPos > s) return 0;
    // Subtracting n from streamSize, once n is known to fit, avoids a sum that could wrap.
    if ((n > stream->streamSize) || (writeToPos > stream->streamSize - n)) return 0;
    if (writeToPos == s) {
        dst.insert(dst.end(), data, data_end);
        return 1;
    }
    // An overlapping write grows the vector first: 4 bytes at position 8 of 10 make it 12 long.
    // Doubling the capacity spares repeated small growths a copy of the whole vector.
    if (writeToPos + n > s) {
        if (writeToPos + n > dst.capacity()) dst.reserve(std::max((size_t)(writeToPos + n), dst.capacity() * 2));
        dst.resize((size_t)(writeToPos + n));
    }
    if (n) memcpy(dst.data() + writeToPos, data, n);
    return 1;
}

static zmend_BOOL _vector_read_writed(const zmend_TStreamOutput* stream, zmend_StreamPos_t readFromPos,
                                      unsigned char* out_data, unsigned char* out_data_end) {
    auto* self = (TVectorAsStreamOutput*)stream->streamContext;
    const size_t n = (size_t)(out_data_end - out_data);
    const std::vector<unsigned char>& src = self->dst;
    if ((readFromPos > src.size()) || (src.size() - readFromPos < n)) return 0;
    if (n) memcpy(out_data, src.data() + readFromPos, n);
    return 1;
}

TVectorAsStreamOutput::TVectorAsStreamOutput(std::vector<unsigned char>& data) : dst(data) {
    streamContext = this;
    streamSize = zmend_kMaxStreamPos;
    read_writed = _vector_read_writed;
    write = _vector_write;
}

}  // namespace zelta_private
