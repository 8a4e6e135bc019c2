// The suffix sorters on one file: libdivsufsort and the stoppable sorter
// (with a stop hook that is asked but never stops), wall time of each,
// median of RUNS runs, and whether both arrays agree.
// Usage: suffix_sort_bench FILE [RUNS]
#include <divsufsort.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "diff/sais.h"
#include "read_whole.h"

namespace {

template <class F>
double medianSeconds(int runs, F f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: suffix_sort_bench FILE [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    std::vector<unsigned char> data;
    if (!readWhole(argv[1], data)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    const int32_t n = (int32_t)data.size();
    std::vector<int32_t> a(n), b(n);
    const double tDiv = medianSeconds(runs, [&] { divsufsort(data.data(), a.data(), n); });
    size_t asked = 0;
    zelta_private::TSortStop stop;
    stop.context = &asked;
    stop.isStopped = [](void* c) {
        ++*static_cast<size_t*>(c);
        return false;
    };
    const double tSais = medianSeconds(runs, [&] { zelta_private::sais_sort(data.data(), b.data(), n, stop); });
    std::printf("%s: %d bytes, divsufsort %.3f s, stoppable %.3f s (%.2fx), asked %zu times a run, %s\n", argv[1], n,
                tDiv, tSais, tSais / tDiv, asked / (size_t)runs, a == b ? "same array" : "ARRAYS DIFFER");
    return a == b ? 0 : 1;
}
