// What the windowed search misses that the whole-data search finds: covers
// of new against old from get_diff over the whole data and from the windowed
// search at two window sizes, the new bytes each covers, and for the bytes
// only the whole-data search reaches, how long their unchanged runs are
// (block digests need 64 equal bytes to place a window there).
// Usage: window_reach_bench OLD NEW [windowSize=2097152] [largerWindowSize=8388608]
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "diff/cover_search.h"
#include "diff/window_search.h"
#include "read_whole.h"

using namespace zelta_private;

static std::vector<char> coveredBytes(size_t newSize, const TOutputCovers& covers) {
    std::vector<char> marks(newSize, 0);
    for (const zmend_TCover& c : covers) std::fill_n(marks.begin() + c.newPos, c.length, 1);
    return marks;
}

static TOutputCovers windowCovers(const zmend_TStreamInput* newStream, const zmend_TStreamInput* oldStream,
                                  zmend_StreamPos_t windowSize) {
    // the settings of diffWindow()
    TOutputCovers covers;
    get_match_covers_by_window(newStream, oldStream, windowSize, windowSize, 0, covers, 16 * 1024, 64, 1024, 3,
                               false, nullptr, true);
    return covers;
}

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: %s OLD NEW [windowSize] [largerWindowSize]\n", argv[0]);
        return 2;
    }
    const zmend_StreamPos_t small = argc > 3 ? strtoull(argv[3], nullptr, 10) : 2u << 20;
    const zmend_StreamPos_t large = argc > 4 ? strtoull(argv[4], nullptr, 10) : 8u << 20;
    std::vector<unsigned char> oldData, newData;
    if (!readWhole(argv[1], oldData) || !readWhole(argv[2], newData)) {
        fprintf(stderr, "cannot read the inputs\n");
        return 1;
    }
    zmend_TStreamInput oldStream, newStream;
    mem_as_hStreamInput(&oldStream, oldData.data(), oldData.data() + oldData.size());
    mem_as_hStreamInput(&newStream, newData.data(), newData.data() + newData.size());

    TOutputCovers whole;
    {
        TSuffixString sstring(oldData.data(), oldData.data() + oldData.size(), false, 1);
        TDiffData diff = {newData.data(), newData.data() + newData.size(), oldData.data(),
                          oldData.data() + oldData.size()};
        get_diff(diff, whole, 3, false, 1, true, nullptr, &sstring);
    }
    const TOutputCovers inSmall = windowCovers(&newStream, &oldStream, small);
    const TOutputCovers inLarge = windowCovers(&newStream, &oldStream, large);
    const std::vector<char> byWhole = coveredBytes(newData.size(), whole);
    const std::vector<char> bySmall = coveredBytes(newData.size(), inSmall);
    const std::vector<char> byLarge = coveredBytes(newData.size(), inLarge);

    size_t onlyWholeSmall = 0, onlyWholeLarge = 0;
    for (size_t i = 0; i < newData.size(); ++i) {
        onlyWholeSmall += byWhole[i] && !bySmall[i];
        onlyWholeLarge += byWhole[i] && !byLarge[i];
    }
    // unchanged runs inside whole-data covers, over the bytes the smaller windows miss
    size_t runs[4] = {0, 0, 0, 0}, longest = 0;
    for (const zmend_TCover& c : whole) {
        size_t run = 0;
        for (zmend_StreamPos_t k = 0; k <= c.length; ++k) {
            const size_t p = (size_t)(c.newPos + k);
            if (k < c.length && !bySmall[p] && newData[p] == oldData[c.oldPos + k]) {
                ++run;
                continue;
            }
            if (run) ++runs[run < 16 ? 0 : run < 50 ? 1 : run < 64 ? 2 : 3];
            longest = std::max(longest, run);
            run = 0;
        }
    }
    auto count = [&](const std::vector<char>& m) { return (size_t)std::count(m.begin(), m.end(), 1); };
    printf("new bytes %zu\n", newData.size());
    printf("covered: whole-data search %zu (%zu covers), %llu-byte windows %zu (%zu), %llu-byte windows %zu (%zu)\n",
           count(byWhole), whole.size(), (unsigned long long)small, count(bySmall), inSmall.size(),
           (unsigned long long)large, count(byLarge), inLarge.size());
    printf("covered by the whole-data search only: %zu bytes beside the smaller windows, %zu beside the larger\n",
           onlyWholeSmall, onlyWholeLarge);
    printf("unchanged runs in those bytes (smaller windows): <16: %zu, 16-49: %zu, 50-63: %zu, >=64: %zu; longest %zu\n",
           runs[0], runs[1], runs[2], runs[3], longest);
    return 0;
}
