// sais.h: a suffix sorter by induced sorting that can be stopped.
//
// The sorter works in linear passes over the data (and over a reduced copy
// at each level of its recursion); every kSaisPollStride (65536) entries of a pass it
// asks stop whether to go on, so a stop is heard within a fraction of a
// second whatever the size. Memory besides the array: a bit a byte for the
// suffix types at each level; the buckets of the reduced levels live in the
// array's unused part where they fit.
#ifndef ZELTAMEND_SAIS_H
#define ZELTAMEND_SAIS_H

#include <stddef.h>
#include <stdint.h>

namespace zelta_private {

const size_t kSaisPollStride = (size_t)1 << 16;

// Asked between pieces of work; true: stop (the sorter throws
// std::runtime_error(zmend_kWorkStopped), leaving sa undefined).
struct TSortStop {
    bool (*isStopped)(void* context) = nullptr;
    void* context = nullptr;
    bool operator()() const { return isStopped && isStopped(context); }
};

// Fills sa[0..n) with the start positions of the suffixes of data[0..n) in
// lexicographic order (a suffix that is a prefix of another sorts first).
// n must fit the index type with room for a sign.
void sais_sort(const unsigned char* data, int32_t* sa, int32_t n, const TSortStop& stop);
void sais_sort(const unsigned char* data, int64_t* sa, int64_t n, const TSortStop& stop);

}  // namespace zelta_private

#endif
