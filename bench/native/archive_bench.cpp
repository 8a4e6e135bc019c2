// What the archive transform makes of a file: its deflate streams rebuilt by
// zlib settings, re-encoded from traces and copied, the sizes of its view and
// recipe, and what the traces hold (bytes beside the data, tokens, tokens the
// matcher missed, dynamic headers written out).
// Usage: archive_bench FILE   (prints one line of JSON)
#include <stdio.h>

#include <vector>

#include "diff/archive_diff.h"
#include "read_whole.h"

int main(int argc, char** argv) {
    std::vector<unsigned char> file, view, recipe;
    if (argc != 2 || !readWhole(argv[1], file)) {
        fprintf(stderr, "usage: archive_bench FILE\n");
        return 2;
    }
    zelta_private::TArchiveRecipeStats stats;
    zelta_private::archive_recipe(file.data(), file.size(), recipe, &stats, true);
    zelta_private::archive_view(file.data(), file.size(), view);
    printf("{\"rebuilt\":%zu,\"traced\":%zu,\"copied\":%zu,\"view\":%zu,\"recipe\":%zu,\"traceBytes\":%llu,"
           "\"tokens\":%llu,\"corrections\":%llu,\"explicitHeaders\":%llu}\n",
           stats.rebuilt, stats.traced, stats.fellBack, view.size(), recipe.size(),
           (unsigned long long)stats.traceBytes, (unsigned long long)stats.tokens,
           (unsigned long long)stats.corrections, (unsigned long long)stats.explicitHeaders);
    return 0;
}
