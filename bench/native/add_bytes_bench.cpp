// The patcher's byte additions (new = old + difference) against a plain
// byte-at-a-time loop, on buffers the size of the drivers' decode buffer and larger.
// Usage: add_bytes_bench [megabytes=512]
// Prints, per buffer size, the median throughput of 9 runs of each.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "patch/patch_private.h"

namespace {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Kept out of line so that both candidates are called the same way.
__attribute__((noinline)) void byteLoop(unsigned char* dst, const unsigned char* src, size_t len) {
    for (size_t i = 0; i < len; ++i) dst[i] = (unsigned char)(dst[i] + src[i]);
}

template <class F>
double medianGBs(F add, size_t bufSize, size_t total) {
    std::vector<unsigned char> dst(bufSize, 1), src(bufSize);
    for (size_t i = 0; i < bufSize; ++i) src[i] = (unsigned char)(i * 31 + 7);
    std::vector<double> rates;
    for (int run = 0; run < 9; ++run) {
        const double t0 = now();
        for (size_t done = 0; done < total; done += bufSize) add(dst.data(), src.data(), bufSize);
        rates.push_back(total / (now() - t0) / 1e9);
    }
    if (dst[bufSize / 2] == 0x55) puts("");  // keep the results alive
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const size_t total = (size_t)(argc > 1 ? atol(argv[1]) : 512) << 20;
    printf("| buffer | byte loop GB/s | _zmend_addBytes GB/s |\n|---|---|---|\n");
    for (size_t bufSize : {(size_t)100, (size_t)5456, (size_t)65536, (size_t)1 << 20}) {
        const double plain = medianGBs(byteLoop, bufSize, total);
        const double vec = medianGBs(_zmend_addBytes, bufSize, total);
        printf("| %zu | %.2f | %.2f |\n", bufSize, plain, vec);
    }
    return 0;
}
