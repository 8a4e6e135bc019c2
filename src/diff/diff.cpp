// The entry points that find covers and write single compressed diffs.
#include "diff/diff.h"

#include <algorithm>
#include <memory>

#include "diff/cover_search.h"
#include "diff/progress_input.h"
#include "diff/window_search.h"
#include "diff/vector_stream.h"

using namespace zelta_private;

namespace {

void serializeCovers(const unsigned char* newData, const unsigned char* newData_end, const unsigned char* oldData,
                     const unsigned char* oldData_end, const TOutputCovers& covers, const zmend_TStreamOutput* out_diff,
                     const zelta_TCompress* compressPlugin, zmend_StreamPos_t patchStepMemSize,
                     zmend_TProgress* progress) {
    zmend_TStreamInput newStream, oldStream;
    mem_as_hStreamInput(&newStream, newData, newData_end);
    mem_as_hStreamInput(&oldStream, oldData, oldData_end);
    // The writer reads the new data twice (sizing, then the body): checks of a stop there too.
    TReportingInput reportedNew(&newStream, progress, zmend_kStageMatching);
    serialize_single_compressed_diff(reportedNew.stream(), &oldStream, TInputCovers(covers), out_diff, compressPlugin,
                                     patchStepMemSize, true);
}

void create_single_compressed_diff_to(const unsigned char* newData, const unsigned char* newData_end,
                                      const unsigned char* oldData, const unsigned char* oldData_end,
                                      const zmend_TStreamOutput* out_diff, const TSingleDiffOptions& options) {
    TOutputCovers covers;
    TDiffData diff = {newData, newData_end, oldData, oldData_end};
    diff.progress = options.progress;
    get_diff(diff, covers, options.minMatchScore, options.useFastMatch, options.threadNum, true);
    serializeCovers(newData, newData_end, oldData, oldData_end, covers, out_diff, options.compressPlugin,
                    options.patchStepMemSize, options.progress);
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

const size_t kGapSampleSize = 4 * 1024 * 1024;
const size_t kGapSamplePiece = 64 * 1024;

// What the new bytes no cover supplies compress to on their own; of more
// than kGapSampleSize of them, every stride-th piece of kGapSamplePiece
// bytes (counted through the gaps as if they were joined) is compressed and
// the size scaled up. A failed compression counts the bytes themselves.
zmend_StreamPos_t gapCompressedSize(const unsigned char* newData, size_t newSize, const TOutputCovers& covers,
                                    const zelta_TCompress* compressPlugin) {
    zmend_StreamPos_t gapTotal = newSize;
    for (const zmend_TCover& c : covers) gapTotal -= c.length;
    const zmend_StreamPos_t stride = (gapTotal + kGapSampleSize - 1) / kGapSampleSize;
    std::vector<unsigned char> sample;
    zmend_StreamPos_t gapPos = 0;  // position in the joined gaps
    zmend_StreamPos_t newPos = 0;
    for (size_t i = 0; i <= covers.size(); ++i) {
        const zmend_StreamPos_t gapEnd = (i < covers.size()) ? covers[i].newPos : newSize;
        while (newPos < gapEnd) {
            const zmend_StreamPos_t pieceEnd = (gapPos / kGapSamplePiece + 1) * kGapSamplePiece;
            const size_t n = (size_t)std::min<zmend_StreamPos_t>(gapEnd - newPos, pieceEnd - gapPos);
            if ((gapPos / kGapSamplePiece) % stride == 0)
                sample.insert(sample.end(), newData + newPos, newData + newPos + n);
            newPos += n;
            gapPos += n;
        }
        if (i < covers.size()) newPos += covers[i].length;
    }
    if (sample.empty()) return 0;
    std::vector<unsigned char> code;
    TVectorAsStreamOutput out(code);
    zmend_TStreamInput in;
    mem_as_hStreamInput(&in, sample.data(), sample.data() + sample.size());
    zmend_StreamPos_t size = compressPlugin->compress(compressPlugin, &out, &in);
    if (size == 0) size = sample.size();
    return size * gapTotal / sample.size();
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

void create_single_compressed_diff_dict(const unsigned char* newData, const unsigned char* newData_end,
                                        const unsigned char* oldData, const unsigned char* oldData_end,
                                        std::vector<unsigned char>& out_plain, std::vector<unsigned char>& out_dict,
                                        const TSingleDiffOptions& options,
                                        const zelta_TCompress* dictCompressPlugin) {
    out_plain.clear();
    out_dict.clear();
    std::unique_ptr<TSuffixString> sstring(new TSuffixString(options.useFastMatch));
    // As get_diff does: no search can start without old data or with new data this short.
    const bool canSearch = (oldData < oldData_end) && (newData_end - newData >= 6);
    if (canSearch) sstring->resetSuffixString(oldData, oldData_end, options.threadNum);
    const auto search = [&](int minMatchScore, TOutputCovers& covers) {
        TDiffData diff = {newData, newData_end, oldData, oldData_end};
        diff.progress = options.progress;
        get_diff(diff, covers, minMatchScore, options.useFastMatch, options.threadNum, true, nullptr, sstring.get());
    };
    TOutputCovers covers;
    search(options.minMatchScore, covers);
    {
        TVectorAsStreamOutput out(out_plain);
        serializeCovers(newData, newData_end, oldData, oldData_end, covers, &out, options.compressPlugin,
                        options.patchStepMemSize, options.progress);
    }
    if (!canSearch) return;
    const zmend_StreamPos_t gapSize =
        gapCompressedSize(newData, (size_t)(newData_end - newData), covers, options.compressPlugin);
    if (gapSize * kDictMinGapShare < out_plain.size()) return;
    covers.clear();
    search(kDictMinMatchScore, covers);
    sstring.reset();
    TVectorAsStreamOutput out(out_dict);
    serializeCovers(newData, newData_end, oldData, oldData_end, covers, &out, dictCompressPlugin,
                    options.patchStepMemSize, options.progress);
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
