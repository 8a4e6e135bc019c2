// The entry points that find covers and write single compressed diffs.
#include "diff/diff.h"

#include "diff/cover_search.h"
#include "diff/window_search.h"
#include "streams/vector_stream.h"

using namespace zelta_private;

namespace {

void create_single_compressed_diff_to(const unsigned char* newData, const unsigned char* newData_end,
                                      const unsigned char* oldData, const unsigned char* oldData_end,
                                      const zmend_TStreamOutput* out_diff, const TSingleDiffOptions& options) {
    TOutputCovers covers;
    TDiffData diff = {newData, newData_end, oldData, oldData_end};
    diff.progress = options.progress;
    get_diff(diff, covers, options.minMatchScore, options.useFastMatch, options.threadNum, true);
    zmend_TStreamInput newStream, oldStream;
    mem_as_hStreamInput(&newStream, newData, newData_end);
    mem_as_hStreamInput(&oldStream, oldData, oldData_end);
    serialize_single_compressed_diff(&newStream, &oldStream, TInputCovers(covers), out_diff, options.compressPlugin,
                                     options.patchStepMemSize, true);
}

TSingleDiffOptions optionsOf(const zelta_TCompress* compressPlugin, zmend_StreamPos_t patchStepMemSize,
                             int minMatchScore, bool useFastMatch, size_t threadNum) {
    TSingleDiffOptions options;
    options.compressPlugin = compressPlugin;
    options.patchStepMemSize = patchStepMemSize;
    options.minMatchScore = minMatchScore;
    options.useFastMatch = useFastMatch;
    options.threadNum = threadNum;
    return options;
}

}  // namespace

void create_single_compressed_diff(const unsigned char* newData, const unsigned char* newData_end,
                                   const unsigned char* oldData, const unsigned char* oldData_end,
                                   const zmend_TStreamOutput* out_diff, const zelta_TCompress* compressPlugin,
                                   zmend_StreamPos_t patchStepMemSize, int minMatchScore, bool useFastMatch,
                                   size_t threadNum) {
    create_single_compressed_diff_to(newData, newData_end, oldData, oldData_end, out_diff,
                                     optionsOf(compressPlugin, patchStepMemSize, minMatchScore, useFastMatch,
                                               threadNum));
}

void create_single_compressed_diff(const unsigned char* newData, const unsigned char* newData_end,
                                   const unsigned char* oldData, const unsigned char* oldData_end,
                                   std::vector<unsigned char>& out_diff, const zelta_TCompress* compressPlugin,
                                   zmend_StreamPos_t patchStepMemSize, int minMatchScore, bool useFastMatch,
                                   size_t threadNum) {
    create_single_compressed_diff(newData, newData_end, oldData, oldData_end, out_diff,
                                  optionsOf(compressPlugin, patchStepMemSize, minMatchScore, useFastMatch, threadNum));
}

void create_single_compressed_diff(const unsigned char* newData, const unsigned char* newData_end,
                                   const unsigned char* oldData, const unsigned char* oldData_end,
                                   std::vector<unsigned char>& out_diff, const TSingleDiffOptions& options) {
    out_diff.clear();  // else bytes of an earlier content would trail the diff
    TVectorAsStreamOutput out(out_diff);
    create_single_compressed_diff_to(newData, newData_end, oldData, oldData_end, &out, options);
}

void create_single_compressed_diff_stream(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                          const zmend_TStreamOutput* out_diff, const zelta_TCompress* compressPlugin,
                                          zmend_StreamPos_t patchStepMemSize, size_t kMatchBlockSize,
                                          const zelta_TMTSets_s* mtsets) {
    TOutputCovers covers;
    get_match_covers_by_stream(newData, oldData, covers, kMatchBlockSize, mtsets);
    serialize_single_compressed_diff(newData, oldData, TInputCovers(covers), out_diff, compressPlugin,
                                     patchStepMemSize, false);
}
