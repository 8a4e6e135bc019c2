// Reads a whole file into a byte vector for the benchmark programs.
#ifndef ZELTAMEND_BENCH_READ_WHOLE_H
#define ZELTAMEND_BENCH_READ_WHOLE_H

#include <stdio.h>

#include <vector>

inline bool readWhole(const char* path, std::vector<unsigned char>& out) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    fseeko(f, 0, SEEK_END);
    const off_t size = ftello(f);
    fseeko(f, 0, SEEK_SET);
    out.resize((size_t)size);
    const bool ok = size == 0 || fread(out.data(), 1, out.size(), f) == out.size();
    fclose(f);
    return ok;
}

#endif
