// The settings of diff()'s dictionary option measured on one pair: for each
// minimum match score, the plain diff and the dictionary diff at each search
// depth (0: the depth the plug-in derives), with the share the uncovered new
// bytes take of the plain diff (the test that skips the dictionary) and the
// seconds of each compression. Sizes are those of the diffs before their
// headers are normalised.
// Usage: dictionary_bench OLD NEW SCORES DEPTHS   (comma lists, as 3,8,16 0,100,400)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "drivers/diff_compress_plugin.h"
#include "diff/cover_search.h"
#include "diff/diff.h"
#include "read_whole.h"
#include "encode/compress_plugin_demo.h"
#include "diff/vector_stream.h"

namespace {

std::vector<unsigned> list(char* text) {
    std::vector<unsigned> out;
    for (char* p = strtok(text, ","); p; p = strtok(nullptr, ",")) out.push_back((unsigned)atoi(p));
    return out;
}

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

size_t serialize(const std::vector<unsigned char>& oldData, const std::vector<unsigned char>& newData,
                 const zelta_private::TOutputCovers& covers, const zelta_TCompress* plugin) {
    zmend_TStreamInput newStream, oldStream;
    mem_as_hStreamInput(&newStream, newData.data(), newData.data() + newData.size());
    mem_as_hStreamInput(&oldStream, oldData.data(), oldData.data() + oldData.size());
    std::vector<unsigned char> diff;
    zelta_private::TVectorAsStreamOutput out(diff);
    serialize_single_compressed_diff(&newStream, &oldStream, zelta_private::TInputCovers(covers), &out, plugin,
                                     kDefaultPatchStepMemSize, true);
    return diff.size();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<unsigned char> oldData, newData;
    if (argc != 5 || !readWhole(argv[1], oldData) || !readWhole(argv[2], newData)) {
        fprintf(stderr, "usage: %s OLD NEW SCORES DEPTHS\n", argv[0]);
        return 2;
    }
    const std::vector<unsigned> scores = list(argv[3]), depths = list(argv[4]);
    TCompressor plain = diff_compress_plugin(1);
    zelta_private::TSuffixString sstring(oldData.data(), oldData.data() + oldData.size(), false);
    for (unsigned score : scores) {
        zelta_private::TOutputCovers covers;
        zelta_private::TDiffData d = {newData.data(), newData.data() + newData.size(), oldData.data(),
                                      oldData.data() + oldData.size()};
        zelta_private::get_diff(d, covers, (int)score, false, 1, true, nullptr, &sstring);
        uint64_t gap = newData.size();
        for (const zmend_TCover& c : covers) gap -= c.length;
        auto t0 = std::chrono::steady_clock::now();
        const size_t plainSize = serialize(oldData, newData, covers, plain.get());
        printf("score %u: %zu covers, %llu uncovered bytes; plain %zu (%.2f s)\n", score, covers.size(),
               (unsigned long long)gap, plainSize, seconds(t0));
        for (unsigned depth : depths) {
            TLzma2DictCompressPlugin dict;
            lzma2DictCompressPlugin_init(&dict, oldData.data(), oldData.size());
            dict.searchDepth = depth;
            t0 = std::chrono::steady_clock::now();
            const size_t size = serialize(oldData, newData, covers, &dict.base);
            printf("  depth %-4u %10zu  %.3f of plain  %.2f s\n", depth, size, (double)size / plainSize, seconds(t0));
            fflush(stdout);
        }
    }
    return 0;
}
