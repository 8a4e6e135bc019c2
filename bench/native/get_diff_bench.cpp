// Builds the suffix string of old and runs the cover search of new against
// it once, printing the time of each stage and what the covers hold.
// Usage: get_diff_bench OLD NEW [SEARCH_THREADS]   (default 1)
// Run it under /usr/bin/time -v for the peak memory (bench/get_diff.sh does).
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <vector>

#include "diff/cover_search.h"
#include "read_whole.h"

using namespace zelta_private;

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s OLD NEW [SEARCH_THREADS]\n", argv[0]);
        return 2;
    }
    std::vector<unsigned char> oldData, newData;
    if (!readWhole(argv[1], oldData) || !readWhole(argv[2], newData)) {
        fprintf(stderr, "cannot read the inputs\n");
        return 1;
    }
    typedef std::chrono::steady_clock Clock;
    const Clock::time_point t0 = Clock::now();
    TSuffixString sstring(oldData.data(), oldData.data() + oldData.size(), false, 1);
    const Clock::time_point t1 = Clock::now();
    TDiffData diff = {newData.data(), newData.data() + newData.size(), oldData.data(),
                      oldData.data() + oldData.size()};
    TOutputCovers covers;
    const size_t threads = argc == 4 ? (size_t)atoi(argv[3]) : 1;
    get_diff(diff, covers, 3, false, threads, true, nullptr, &sstring);
    const Clock::time_point t2 = Clock::now();

    uint64_t covered = 0, equal = 0;
    uint64_t digest = 14695981039346656037ull;  // FNV-1a over the cover fields, to compare runs
    for (const zmend_TCover& c : covers) {
        for (uint64_t v : {c.oldPos, c.newPos, c.length}) digest = (digest ^ v) * 1099511628211ull;
        covered += c.length;
        for (uint64_t i = 0; i < c.length; ++i) equal += newData[c.newPos + i] == oldData[c.oldPos + i];
    }
    const double s1 = std::chrono::duration<double>(t1 - t0).count();
    const double s2 = std::chrono::duration<double>(t2 - t1).count();
    printf("old %zu new %zu\n", oldData.size(), newData.size());
    printf("suffix_string_s %.3f\nget_diff_s %.3f\ntotal_s %.3f\n", s1, s2, s1 + s2);
    printf("covers %zu\ncovered_bytes %llu\nequal_bytes %llu\ncover_digest %016llx\n", covers.size(),
           (unsigned long long)covered, (unsigned long long)equal, (unsigned long long)digest);
    return 0;
}
