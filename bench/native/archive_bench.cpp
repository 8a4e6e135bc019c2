// What the archive transform makes of a file: its deflate streams rebuilt by
// zlib settings, re-encoded from traces and copied, the sizes of its view and
// recipe, and what the traces hold (bytes beside the data, tokens, tokens the
// matcher missed, dynamic headers written out); the old traces a view of the
// same file would hold where they are used.
// Usage: archive_bench FILE   (prints one line of JSON)
#include <stdio.h>
#include <string.h>

#include <vector>

#include "diff/archive_diff.h"
#include "diff/deflate_trace_writer.h"
#include "read_whole.h"

// The zlib level of each of deflate_matchers()'s settings, in its order.
const int kMatcherLevels[9] = {6, 9, 8, 7, 5, 4, 3, 2, 1};

int main(int argc, char** argv) {
    std::vector<unsigned char> file, view, recipe;
    if (argc != 2 || !readWhole(argv[1], file)) {
        fprintf(stderr, "usage: archive_bench FILE\n");
        return 2;
    }
    zelta_private::TArchiveRecipeStats stats;
    zelta_private::archive_recipe(file.data(), file.size(), recipe, &stats, true);
    zelta_private::archive_view(file.data(), file.size(), view);
    // The zlib level of the streams: whose matcher traced the first traced
    // one where most are traced (small streams are often rebuilt by a level
    // other than their encoder's), else whose settings rebuild the first.
    int level = stats.rebuiltLevel;
    const std::vector<zmend_TDeflateMatcher>& matchers = zelta_private::deflate_matchers();
    for (size_t i = 0; stats.traced >= stats.rebuilt && stats.traced != 0 && i < matchers.size(); i++)
        if (memcmp(&matchers[i], &stats.matcher, sizeof(stats.matcher)) == 0) level = kMatcherLevels[i % 9];
    uint64_t oldTraces = 0;
    if (stats.traced != 0 && stats.isMatcherKept) {
        std::vector<unsigned char> traced;
        zelta_private::archive_view_traced(file.data(), file.size(), stats.matcher, traced, &oldTraces);
    }
    printf("{\"rebuilt\":%zu,\"traced\":%zu,\"copied\":%zu,\"view\":%zu,\"recipe\":%zu,\"traceBytes\":%llu,"
           "\"tokens\":%llu,\"corrections\":%llu,\"explicitHeaders\":%llu,\"oldTraces\":%llu,\"level\":%d}\n",
           stats.rebuilt, stats.traced, stats.fellBack, view.size(), recipe.size(),
           (unsigned long long)stats.traceBytes, (unsigned long long)stats.tokens,
           (unsigned long long)stats.corrections, (unsigned long long)stats.explicitHeaders,
           (unsigned long long)oldTraces, level);
    return 0;
}
