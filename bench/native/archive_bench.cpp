// What the archive transform makes of a file: its deflate streams rebuilt by
// zlib settings and those copied, and the sizes of its view and recipe.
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
    zelta_private::archive_recipe(file.data(), file.size(), recipe, &stats);
    zelta_private::archive_view(file.data(), file.size(), view);
    printf("{\"rebuilt\":%zu,\"copied\":%zu,\"view\":%zu,\"recipe\":%zu}\n", stats.rebuilt, stats.fellBack,
           view.size(), recipe.size());
    return 0;
}
