// diff_types.h: what every part of the diff side shares: owned memory,
// cover lists, thread settings and the failure convention.
//
// The diff side reports failure by throwing std::runtime_error whose text
// names the failed check: "check " + condition + " error!", or class and
// method + what failed + "error!".
#ifndef ZELTAMEND_DIFF_TYPES_H
#define ZELTAMEND_DIFF_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include <stdexcept>
#include <vector>

#include "core/streams.h"

#define zelta_check(value)                                                      \
    do {                                                                        \
        if (!(value)) throw std::runtime_error("check " #value " error!");       \
    } while (0)

// Thread settings of the diff side; the defaults are one thread.
struct zelta_TMTSets_s {
    size_t threadNum = 1;
    size_t threadNumForSearch = 1;
};

namespace zelta_private {

// Owned growable byte block; growing it may move it.
class TAutoMem {
public:
    explicit TAutoMem(size_t size = 0) { realloc(size); }
    ~TAutoMem() { clear(); }
    TAutoMem(const TAutoMem&) = delete;
    TAutoMem& operator=(const TAutoMem&) = delete;

    unsigned char* data() { return _data; }
    const unsigned char* data() const { return _data; }
    unsigned char* data_end() { return _data_end; }
    const unsigned char* data_end() const { return _data_end; }
    size_t size() const { return (size_t)(_data_end - _data); }
    size_t capacity() const { return (size_t)(_capacity_end - _data); }
    bool empty() const { return _data == _data_end; }

    // Sets the size; reallocates only when the capacity is too small.
    void realloc(size_t newSize);
    void clear();

private:
    unsigned char* _data = nullptr;
    unsigned char* _data_end = nullptr;
    unsigned char* _capacity_end = nullptr;
};

// A read-only view of a cover list, as the writers take it.
struct TInputCovers {
    const zmend_TCover* covers = nullptr;
    size_t coverCount = 0;
    TInputCovers() = default;
    TInputCovers(const zmend_TCover* c, size_t n) : covers(c), coverCount(n) {}
    explicit TInputCovers(const std::vector<zmend_TCover>& v) : covers(v.data()), coverCount(v.size()) {}
    size_t size() const { return coverCount; }
    const zmend_TCover& operator[](size_t i) const { return covers[i]; }
};

// The growable list that the matchers append to.
using TOutputCovers = std::vector<zmend_TCover>;

}  // namespace zelta_private

#endif
