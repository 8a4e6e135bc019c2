// The entry points that find covers and write single compressed diffs.
#include "diff/diff.h"

#include "diff/cover_search.h"
#include "diff/window_search.h"
#include "streams/vector_stream.h"

using namespace zelta_private;

void create_single_compressed_diff(const unsigned char* newData, const unsigned char* newData_end,
                                   const unsigned char* oldData, const unsigned char* oldData_end,
                                   const zmend_TStreamOutput* out_diff, const zelta_TCompress* compressPlugin,
                                   zmend_StreamPos_t patchStepMemSize, int minMatchScore, bool useFastMatch,
                                   size_t threadNum) {
    TOutputCovers covers;
    zmend_TStreamInput newStream, oldStream;
    get_match_covers_as_streams(newData, newData_end, oldData, oldData_end, covers, minMatchScore, useFastMatch,
                                threadNum, &newStream, &oldStream);
    serialize_single_compressed_diff(&newStream, &oldStream, TInputCovers(covers), out_diff, compressPlugin,
                                     patchStepMemSize, true);
}

void create_single_compressed_diff(const unsigned char* newData, const unsigned char* newData_end,
                                   const unsigned char* oldData, const unsigned char* oldData_end,
                                   std::vector<unsigned char>& out_diff, const zelta_TCompress* compressPlugin,
                                   zmend_StreamPos_t patchStepMemSize, int minMatchScore, bool useFastMatch,
                                   size_t threadNum) {
    out_diff.clear();  // else bytes of an earlier content would trail the diff
    TVectorAsStreamOutput out(out_diff);
    create_single_compressed_diff(newData, newData_end, oldData, oldData_end, &out, compressPlugin,
                                  patchStepMemSize, minMatchScore, useFastMatch, threadNum);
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
