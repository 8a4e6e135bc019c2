// The memory diff driver without Node: reads both files whole, makes the
// verified single compressed diff that diff() returns and writes it out.
// Usage: zelta_bench OLD NEW OUT_DIFF [dictionary]   (the last: diff()'s dictionary option)
// Run it under /usr/bin/time -v for the peak memory (bench/zelta_native.sh does).
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <exception>
#include <vector>

#include "drivers/drivers.h"
#include "read_whole.h"

int main(int argc, char** argv) {
    TDiffOptions options;
    options.dictionary = argc == 5 && strcmp(argv[4], "dictionary") == 0;
    if (argc != 4 && !options.dictionary) {
        fprintf(stderr, "usage: %s OLD NEW OUT_DIFF [dictionary]\n", argv[0]);
        return 2;
    }
    std::vector<unsigned char> oldData, newData, diff;
    if (!readWhole(argv[1], oldData) || !readWhole(argv[2], newData)) {
        fprintf(stderr, "cannot read the inputs\n");
        return 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    try {
        zelta(oldData.data(), oldData.size(), newData.data(), newData.size(), diff, options);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    FILE* out = fopen(argv[3], "wb");
    if (!out || fwrite(diff.data(), 1, diff.size(), out) != diff.size() || fclose(out) != 0) {
        fprintf(stderr, "cannot write %s\n", argv[3]);
        return 1;
    }
    printf("diff_bytes %zu\nzelta_s %.3f\n", diff.size(), seconds);
    return 0;
}
