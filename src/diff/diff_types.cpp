/*
 * Resizes and frees one heap block whose used size may be below its capacity.
 */
#include "diff/diff_types.h"

#include <stdlib.h>

namespace zelta_private {

void TAutoMem::realloc(size_t newSize) {
    if (newSize <= capacity()) {
        _data_end = _data + newSize;
        return;
    }
    unsigned char* p = (unsigned char*)::realloc(_data, newSize);
    // On failure _data still owns the old, unchanged block.
    if (!p) throw std::runtime_error("TAutoMem::TAutoMem() realloc() error!");
    _data = p;
    _data_end = p + newSize;
    _capacity_end = p + newSize;
}

void TAutoMem::clear() {
    ::free(_data);
    // With capacity back at zero, a later realloc() allocates afresh.
    _data = _data_end = _capacity_end = nullptr;
}

}  // namespace zelta_private
