// The entry points that find covers and write single compressed diffs.
#include "diff/diff.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "diff/cover_search.h"
#include "diff/for_each_parallel.h"
#include "diff/progress_input.h"
#include "diff/window_search.h"
#include "diff/vector_stream.h"

using namespace zelta_private;

namespace {

// Both in-memory paths, plain and dictionary, end here: the memory ranges are wrapped as streams
// because the writer takes only streams. The wrappers live on this stack frame, so nothing may
// keep them after the call.
void serializeCovers(const unsigned char* newData, const unsigned char* newData_end, const unsigned char* oldData,
                     const unsigned char* oldData_end, const TOutputCovers& covers, const zmend_TStreamOutput* out_diff,
                     const zelta_TCompress* compressPlugin, zmend_StreamPos_t patchStepMemSize,
                     zmend_TProgress* progress) {
    zmend_TStreamInput newStream, oldStream;
    mem_as_hStreamInput(&newStream, newData, newData_end);
    mem_as_hStreamInput(&oldStream, oldData, oldData_end);
    // The writer reads the new data twice (sizing, then the body): checks of a stop there too.
    TReportingInput reportedNew(&newStream, progress, zmend_kStageMatching);
    // The last argument is isHaveSubDiff. It must be true here because the searches in this file
    // extend their covers, so a cover may hold bytes that differ between old and new; with false
    // those differences would be taken as zero and the patched data would be wrong.
    serialize_single_compressed_diff(reportedNew.stream(), &oldStream, TInputCovers(covers), out_diff, compressPlugin,
                                     patchStepMemSize, true);
}

// The new data trials of cover scores run on: all of it when short, else
// kSamplePieces evenly spread pieces joined. (The plain diff's trials on
// 128 KiB chose score 3 for the node binary, 5% larger than 6 or 12.)
const size_t kDictSampleSize = 256 * 1024;
const size_t kPlainSampleSize = 256 * 1024;
const size_t kSamplePieces = 16;
const size_t kChangeContext = 2048;
const size_t kChangePiece = 8192;

// A suffix array of the old data and the searches over it, for one diff.
class TSearcher {
public:
    TSearcher(const unsigned char* newData, const unsigned char* newData_end, const unsigned char* oldData,
              const unsigned char* oldData_end, const TSingleDiffOptions& options)
        : m_new(newData), m_newEnd(newData_end), m_old(oldData), m_oldEnd(oldData_end), m_options(options),
          m_sstring(new TSuffixString(options.useFastMatch)) {
        // As get_diff does: the stage's size told (and a stop heard) before
        // the sort, whose reports say only 0 done; no search can start
        // without old data or with new data this short.
        if (options.progress &&
            !options.progress->report(options.progress, zmend_kStageMatching, 0, (zmend_StreamPos_t)(newData_end - newData)))
            throw std::runtime_error(zmend_kWorkStopped);
        m_canSearch = (oldData < oldData_end) && (newData_end - newData >= 6);
        if (m_canSearch && options.presortedOld)
            m_sstring = options.presortedOld();
        else if (m_canSearch)
            m_sstring->resetSuffixString(oldData, oldData_end, options.threadNum, options.sortStop);
    }
    bool canSearch() const { return m_canSearch; }
    void release() { m_sstring.reset(); }

    void search(const unsigned char* from, const unsigned char* to, int minMatchScore, TOutputCovers& covers,
                zmend_TProgress* progress) const {
        if (minMatchScore == kDictNoCovers) return;
        TDiffData diff = {from, to, m_old, m_oldEnd};
        diff.progress = progress;
        diff.preferNearMatches = m_options.preferNearMatches;
        get_diff(diff, covers, minMatchScore, m_options.useFastMatch, m_options.threadNum, true, nullptr,
                 m_sstring.get());
    }
    void search(int minMatchScore, TOutputCovers& covers) const {
        search(m_new, m_newEnd, minMatchScore, covers, m_options.progress);
    }

    // Of scores, the one whose covers make the smallest diff of the sample
    // with compressPlugin. After the first, the scores rise: two in a row
    // that do no better than the best end the trials (sizes fell and rose
    // once along the scores on every pair of the benchmark). With
    // besidePlugin (compressPlugin's settings, but no progress: it runs
    // beside, where the caller's hook is not told), two trials run at once,
    // the second beside; the score chosen is the same.
    template <size_t N>
    int bestScore(const int (&scores)[N], const zelta_TCompress* compressPlugin, size_t sampleSize,
                  const zelta_TCompress* besidePlugin = nullptr) {
        return bestScore(scores, compressPlugin, sampleSize, besidePlugin, m_options.progress);
    }
    // progress: told of the trials on this thread.
    template <size_t N>
    int bestScore(const int (&scores)[N], const zelta_TCompress* compressPlugin, size_t sampleSize,
                  const zelta_TCompress* besidePlugin, zmend_TProgress* progress) {
        const size_t newSize = (size_t)(m_newEnd - m_new);
        if (m_sampleSize != sampleSize) {
            m_sample.clear();
            m_sampleSize = sampleSize;
        }
        if (m_sample.empty() && newSize > sampleSize) {
            if (m_changes) sampleChanges(*m_changes, sampleSize);
            const size_t piece = sampleSize / kSamplePieces;
            const size_t stride = newSize / kSamplePieces;
            for (size_t i = 0; i < kSamplePieces; ++i)
                m_sample.insert(m_sample.end(), m_new + i * stride, m_new + i * stride + piece);
        }
        const unsigned char* sample = m_sample.empty() ? m_new : m_sample.data();
        const unsigned char* sampleEnd = m_sample.empty() ? m_newEnd : m_sample.data() + m_sample.size();
        auto trial = [&](int score, const zelta_TCompress* plugin, zmend_TProgress* progress) {
            TOutputCovers covers;
            search(sample, sampleEnd, score, covers, progress);
            std::vector<unsigned char> code;
            TVectorAsStreamOutput out(code);
            serializeCovers(sample, sampleEnd, m_old, m_oldEnd, covers, &out, plugin, m_options.patchStepMemSize,
                            progress);
            return code.size();
        };
        size_t best = SIZE_MAX;
        int bestScore = scores[0];
        int worse = 0;
        for (size_t i = 0; i < N && worse < 2;) {
            size_t sizes[2];
            size_t count = 1;
            if (besidePlugin && i + 1 < N) {
                TBeside beside;
                beside.start([&] { sizes[1] = trial(scores[i + 1], besidePlugin, nullptr); });
                sizes[0] = trial(scores[i], compressPlugin, progress);
                if (const std::exception_ptr failure = beside.join()) std::rethrow_exception(failure);
                count = 2;
            } else {
                sizes[0] = trial(scores[i], compressPlugin, progress);
            }
            for (size_t k = 0; k < count && worse < 2; ++k, ++i) {
                if (sizes[k] < best) {
                    best = sizes[k];
                    bestScore = scores[i];
                    worse = 0;
                } else if (i > 1) {
                    ++worse;
                }
            }
        }
        return bestScore;
    }

    // With options.sampleChanges, the trials' sample also takes up to
    // sampleSize bytes where the plain covers leave new bytes, before the
    // evenly spread pieces: an update of sparse edits is mostly long covers
    // that cost the same at every score, and evenly spread pieces can miss
    // every edit. A piece is a gap (its first kChangePiece bytes) with
    // kChangeContext bytes each side; every k-th, so that they fill about
    // sampleSize.
    void useChangesOf(const TOutputCovers& covers) {
        m_changes = &covers;
        m_sample.clear();
        m_sampleSize = 0;
    }
    void sampleChanges(const TOutputCovers& covers, size_t sampleSize) {
        const size_t newSize = (size_t)(m_newEnd - m_new);
        std::vector<std::pair<size_t, size_t>> pieces;  // [begin, end), in order, apart
        size_t newPos = 0;
        for (size_t i = 0; i <= covers.size(); ++i) {
            const size_t gapEnd = i < covers.size() ? (size_t)covers[i].newPos : newSize;
            if (gapEnd > newPos) {
                const size_t b = newPos > kChangeContext ? newPos - kChangeContext : 0;
                const size_t e = std::min(newSize, std::min(gapEnd, newPos + kChangePiece) + kChangeContext);
                if (!pieces.empty() && b <= pieces.back().second)
                    pieces.back().second = std::max(pieces.back().second, e);
                else
                    pieces.push_back({b, e});
            }
            if (i < covers.size()) newPos = (size_t)(covers[i].newPos + covers[i].length);
        }
        size_t total = 0;
        for (const auto& p : pieces) total += p.second - p.first;
        if (total == 0) return;
        const size_t stride = (total + sampleSize - 1) / sampleSize;
        for (size_t i = 0; i < pieces.size(); i += stride)
            m_sample.insert(m_sample.end(), m_new + pieces[i].first, m_new + pieces[i].second);
    }

    // The covers of the plain diff: of options.minMatchScore, or of the best
    // of kPlainTrialScores with kMinMatchScoreTried.
    void plainCovers(TOutputCovers& covers) {
        int score = m_options.minMatchScore;
        if (score == kMinMatchScoreTried)
            score = m_canSearch ? bestScore(kPlainTrialScores, m_options.compressPlugin, kPlainSampleSize)
                                : kMinSingleMatchScore_default;
        search(score, covers);
    }

private:
    const unsigned char* m_new;
    const unsigned char* m_newEnd;
    const unsigned char* m_old;
    const unsigned char* m_oldEnd;
    const TSingleDiffOptions& m_options;
    std::unique_ptr<TSuffixString> m_sstring;
    bool m_canSearch;
    std::vector<unsigned char> m_sample;
    size_t m_sampleSize = 0;
    const TOutputCovers* m_changes = nullptr;
};

void create_single_compressed_diff_to(const unsigned char* newData, const unsigned char* newData_end,
                                      const unsigned char* oldData, const unsigned char* oldData_end,
                                      const zmend_TStreamOutput* out_diff, const TSingleDiffOptions& options) {
    TOutputCovers covers;
    if (options.minMatchScore == kMinMatchScoreTried) {
        TSearcher searcher(newData, newData_end, oldData, oldData_end, options);
        searcher.plainCovers(covers);
    } else {
        TDiffData diff = {newData, newData_end, oldData, oldData_end};
        diff.progress = options.progress;
        diff.sortStop = options.sortStop;
        diff.preferNearMatches = options.preferNearMatches;
        std::unique_ptr<TSuffixString> presorted;
        if (options.presortedOld && oldData < oldData_end && newData_end - newData >= 6) presorted = options.presortedOld();
        get_diff(diff, covers, options.minMatchScore, options.useFastMatch, options.threadNum, true, nullptr,
                 presorted.get());
    }
    serializeCovers(newData, newData_end, oldData, oldData_end, covers, out_diff, options.compressPlugin,
                    options.patchStepMemSize, options.progress);
}

// Packs the loose arguments of the older overloads. The progress hook stays null, so those
// overloads neither report nor can be stopped.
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

// Work beside the caller's thread is told no progress; this stops it once
// the caller's part failed or found it unneeded.
struct TStopFlag : zmend_TProgress {
    std::atomic<bool> isStopped{false};
    TStopFlag() { report = answer; }
    static zmend_BOOL answer(zmend_TProgress* self, int, zmend_StreamPos_t, zmend_StreamPos_t) {
        return !static_cast<TStopFlag*>(self)->isStopped.load();
    }
};
struct TStopOnThrow {
    TStopFlag& flag;
    const int thrown = std::uncaught_exceptions();
    ~TStopOnThrow() {
        if (std::uncaught_exceptions() > thrown) flag.isStopped.store(true);
    }
};

const size_t kGapSampleSize = 4 * 1024 * 1024;
const size_t kGapSamplePiece = 64 * 1024;

// What the new bytes no cover supplies compress to on their own; of more
// than kGapSampleSize of them, every stride-th piece of kGapSamplePiece
// bytes (counted through the gaps as if they were joined) is compressed and
// the size scaled up. A failed compression counts the bytes themselves.
zmend_StreamPos_t gapCompressedSize(const unsigned char* newData, size_t newSize, const TOutputCovers& covers,
                                    const zelta_TCompress* compressPlugin) {
    // The subtraction is right only because covers do not overlap in the new data and lie inside
    // it; otherwise this unsigned total would wrap.
    zmend_StreamPos_t gapTotal = newSize;
    for (const zmend_TCover& c : covers) gapTotal -= c.length;
    // Rounded up so that at most 64 pieces, 4 MiB, are sampled. A gap total of 10 MiB gives stride
    // 3: of its 160 pieces, numbers 0, 3, ... 159 are taken, 54 pieces or 3.375 MiB. With a total
    // of 0 the stride is 0, but then the inner loop never runs and never divides by it.
    const zmend_StreamPos_t stride = (gapTotal + kGapSampleSize - 1) / kGapSampleSize;
    std::vector<unsigned char> sample;
    zmend_StreamPos_t gapPos = 0;  // position in the joined gaps
    zmend_StreamPos_t newPos = 0;
    // One round more than there are covers: the last one handles the bytes after the final cover,
    // up to the end of the new data.
    for (size_t i = 0; i <= covers.size(); ++i) {
        const zmend_StreamPos_t gapEnd = (i < covers.size()) ? covers[i].newPos : newSize;
        while (newPos < gapEnd) {
            // A step stops at the end of the gap or of the piece, whichever comes first, so each
            // step lies in one piece and is taken or skipped whole. At gapPos 100000 the piece is
            // number 1 and ends at 131072, so at most 31072 bytes are taken.
            const zmend_StreamPos_t pieceEnd = (gapPos / kGapSamplePiece + 1) * kGapSamplePiece;
            const size_t n = (size_t)std::min<zmend_StreamPos_t>(gapEnd - newPos, pieceEnd - gapPos);
            if ((gapPos / kGapSamplePiece) % stride == 0)
                sample.insert(sample.end(), newData + newPos, newData + newPos + n);
            newPos += n;
            gapPos += n;
        }
        // Jumps over the cover's bytes without moving gapPos, which is what joins the gaps.
        if (i < covers.size()) newPos += covers[i].length;
    }
    // The covers supply everything. Returning here also keeps the division below from dividing by
    // zero.
    if (sample.empty()) return 0;
    std::vector<unsigned char> code;
    TVectorAsStreamOutput out(code);
    zmend_TStreamInput in;
    mem_as_hStreamInput(&in, sample.data(), sample.data() + sample.size());
    zmend_StreamPos_t size = compressPlugin->compress(compressPlugin, &out, &in);
    if (size == 0) size = sample.size();
    // Multiplies before dividing so that the ratio is not cut to zero. If the 3.375 MiB sample of
    // a 10 MiB total compresses to 1 MiB, the result is about 2.96 MiB.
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
    // Goes to the overload taking options, which clears the vector.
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
                                        const TSingleDiffOptions& options, const zelta_TCompress* dictCompressPlugin,
                                        const zelta_TCompress* dictTrialPlugin,
                                        const zelta_TCompress* dictTrialBesidePlugin) {
    out_plain.clear();
    out_dict.clear();
    TSearcher searcher(newData, newData_end, oldData, oldData_end, options);
    TOutputCovers covers;
    searcher.plainCovers(covers);
    const size_t newSize = (size_t)(newData_end - newData);
    // (Measured first only where it decides whether trials run beside.)
    zmend_StreamPos_t gapSize = (searcher.canSearch() && dictTrialBesidePlugin)
                                    ? gapCompressedSize(newData, newSize, covers, options.compressPlugin)
                                    : 0;
    // Which covers pay beside the dictionary depends on how much of the new
    // data the old data's strings can also give: each score is tried on a
    // sample with the cheap compressor and the smallest kept. With a
    // plug-in for trials beside, they run meanwhile, two at a time, while
    // this thread writes the plain diff, where the dictionary will likely
    // be tried: trials that turn out unneeded cost their encoders' time and
    // memory (the old data's size each). The plain diffs of programs came to
    // 0.5 to 13% of the new data, so the guess is a plain diff of 1/128.
    const bool isTrialBeside = dictTrialPlugin && dictTrialBesidePlugin && searcher.canSearch() &&
                               gapSize * kDictMinGapShare >= newSize / 128;
    if (isTrialBeside && options.sampleChanges) searcher.useChangesOf(covers);
    int score = kDictMinMatchScore;
    TStopFlag stopTrials;
    std::atomic<bool> isTried{false};
    TBeside trials;
    if (isTrialBeside)
        trials.start([&] {
            try {
                score = searcher.bestScore(kDictTrialScores, dictTrialBesidePlugin, kDictSampleSize,
                                           dictTrialBesidePlugin, &stopTrials);
            } catch (...) {
                isTried.store(true);
                throw;
            }
            isTried.store(true);
        });
    {
        TStopOnThrow stopOnThrow{stopTrials};
        TVectorAsStreamOutput out(out_plain);
        serializeCovers(newData, newData_end, oldData, oldData_end, covers, &out, options.compressPlugin,
                        options.patchStepMemSize, options.progress);
        if (searcher.canSearch() && !dictTrialBesidePlugin)
            gapSize = gapCompressedSize(newData, newSize, covers, options.compressPlugin);
        if (options.onPlainSized) options.onPlainSized(out_plain.size(), gapSize);
    }
    // The dictionary can only make the new bytes that no cover supplies cheaper.
    if (!searcher.canSearch() || gapSize * kDictMinGapShare < out_plain.size()) {
        stopTrials.isStopped.store(true);
        return;
    }
    if (isTrialBeside) {
        // A stop is heard meanwhile (a report of an earlier stage only asks).
        while (!isTried.load()) {
            if (options.progress && !options.progress->report(options.progress, zmend_kStageMatching, 0, 0))
                stopTrials.isStopped.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const std::exception_ptr failure = trials.join();
        if (stopTrials.isStopped.load()) throw std::runtime_error(zmend_kWorkStopped);
        if (failure) std::rethrow_exception(failure);
    } else {
        if (options.sampleChanges) searcher.useChangesOf(covers);
        if (dictTrialPlugin) score = searcher.bestScore(kDictTrialScores, dictTrialPlugin, kDictSampleSize);
    }
    covers.clear();
    searcher.search(score, covers);
    searcher.release();
    // Where the covers carry the diff (the lowest score won), the body is
    // mostly their differences and the dictionary matters little: the
    // trials' cheaper compressor writes it.
    const bool coversCarry = dictTrialPlugin && score != kDictNoCovers && score <= kDictMinMatchScore;
    TVectorAsStreamOutput out(out_dict);
    serializeCovers(newData, newData_end, oldData, oldData_end, covers, &out,
                    coversCarry ? dictTrialPlugin : dictCompressPlugin, options.patchStepMemSize, options.progress);
}

void create_single_compressed_diff_stream(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                          const zmend_TStreamOutput* out_diff, const zelta_TCompress* compressPlugin,
                                          zmend_StreamPos_t patchStepMemSize, size_t kMatchBlockSize,
                                          const zelta_TMTSets_s* mtsets) {
    TOutputCovers covers;
    get_match_covers_by_stream(newData, oldData, covers, kMatchBlockSize, mtsets);
    // False fits because block matching yields exact copies only, so there are no differences to
    // store.
    serialize_single_compressed_diff(newData, oldData, TInputCovers(covers), out_diff, compressPlugin,
                                     patchStepMemSize, false);
}
