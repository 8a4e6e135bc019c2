// vector_stream.h: a growable byte vector seen as an output stream.
#ifndef ZELTAMEND_VECTOR_STREAM_H
#define ZELTAMEND_VECTOR_STREAM_H

#include <vector>

#include "core/streams.h"

namespace zelta_private {

// Accepts writes at the current end and inside what was written; a write
// beyond the end fails, so the vector never gets holes, and so does one past
// streamSize (no limit unless the caller lowers it). Does not own the vector.
struct TVectorAsStreamOutput : public zmend_TStreamOutput {
    explicit TVectorAsStreamOutput(std::vector<unsigned char>& data);
    std::vector<unsigned char>& dst;
};

}  // namespace zelta_private

#endif
