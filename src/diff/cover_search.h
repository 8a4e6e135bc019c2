// cover_search.h: the in-memory cover search.
//
// get_diff turns old and new data held in memory into an ordered list of
// covers: each says that `length` bytes of new data at `newPos` are rebuilt
// from old data at `oldPos` plus a byte-wise difference. The search walks the
// new data left to right, asks a suffix array of the old data where the
// longest match lies, and prices every decision in estimated diff bytes
// (packed-integer costs of a cover, zero-run cost of its differences,
// compressed cost of the bytes it leaves uncovered). Covers are then linked,
// extended at both ends and those that do not save minMatchScore bytes are
// dropped.
//
// A result list is ordered by newPos, then length, holds no empty cover and no
// two covers overlap in the new data (assert_covers_safe).
#ifndef ZELTAMEND_COVER_SEARCH_H
#define ZELTAMEND_COVER_SEARCH_H

#include <stddef.h>
#include <stdint.h>

#include "diff/compress_detect.h"
#include "diff/diff_types.h"
#include "diff/suffix_string.h"
#include "core/progress.h"

namespace zelta_private {

// The data a search works on. A listener may shrink or grow both sizes
// (see ICoverLinesListener::insert_cover); get_diff then moves the ends.
struct TDiffData {
    const unsigned char* newData;
    const unsigned char* newData_end;
    const unsigned char* oldData;
    const unsigned char* oldData_end;
    // Told how far the search is in new bytes (zmend_kStageMatching); when it
    // says stop, get_diff throws std::runtime_error(zmend_kWorkStopped).
    zmend_TProgress* progress = nullptr;
    // Asked during the suffix sort get_diff makes (see resetSuffixString).
    zmend_TProgress* sortStop = nullptr;
    // Of equally long matches, the one nearest the last cover's diagonal
    // (kNearCandidates neighbours in the suffix array on each side). The
    // smallest diffs' search: what diff() writes by default takes the match
    // the suffix array gives first.
    bool preferNearMatches = false;
    size_t newSize() const { return (size_t)(newData_end - newData); }
    size_t oldSize() const { return (size_t)(oldData_end - oldData); }
};

// Bytes the packed-integer coding needs for u (7 bits a byte; 9 from 2^56).
size_t uintCost(uint64_t u);
// Bytes for a signed value coded as 2*|v| (9 from |v| >= 2^55).
size_t intCost(int64_t v);
// Bytes to describe cover after last: old delta, length, new delta.
size_t coverCtrlCost(const zmend_TCover& cover, const zmend_TCover& last);

// Lets a researching listener restrict what a re-search may produce.
struct ICoverLimiter {
    // False: the cover must not be used. Otherwise, when leaveLen is given (it
    // holds the cover's length on entry), it may be lowered to the number of
    // leading bytes of the cover that may be kept.
    bool (*clipCover)(ICoverLimiter* limiter, const zmend_TCover* cover, uint64_t* leaveLen);
    // For a cover ending at a fixed point: lowers *leaveLen (the cover's length
    // on entry) to the number of trailing bytes that may be kept.
    void (*clipCoverFront)(ICoverLimiter* limiter, const zmend_TCover* cover, uint64_t* leaveLen);
};

// Handed to ICoverLinesListener::research. The listener calls doResearchCover
// for stretches [hitPos, hitPos + hitLen) of covers (relative to the cover's
// start) that it wants searched again, with coverIndex not decreasing and,
// within one cover, stretches in increasing order; endPosBack is where the
// previous stretch of the same cover ended (0 for its first). The stretch is
// searched with the cover's own old bytes excluded; the parts of the cover
// outside the stretches are kept as covers, the stretches themselves get
// whatever the search finds.
struct ICoverResearch {
    void (*doResearchCover)(ICoverResearch* self, ICoverLimiter* limiter, size_t coverIndex, uint64_t endPosBack,
                            uint64_t hitPos, uint64_t hitLen);
};

// Handed to ICoverLinesListener::insert_cover: appends covers to the list
// under construction and returns its (possibly moved) first element.
struct IDiffInsertCover {
    zmend_TCover* (*appendCovers)(IDiffInsertCover* self, const zmend_TCover* covers, size_t coverCount);
    TOutputCovers* coverList;
    size_t coverBegin;  // where this get_diff call's covers start in coverList
};

// Optional hooks of get_diff; every slot may be null. The listener is passed
// back as first argument, so an implementation embeds this record first.
// The covers a slot sees are those of the current call only (from the list's
// size on entry to get_diff), counted from 0.
struct ICoverLinesListener {
    // Whether to research the covers found (research must then be set).
    bool (*needResearch)(ICoverLinesListener* listener, const zmend_TCover* covers, size_t coverCount);
    void (*research)(ICoverLinesListener* listener, ICoverResearch* researcher, const zmend_TCover* covers,
                     size_t coverCount);
    // May append covers through inserter and change both data sizes.
    void (*insert_cover)(ICoverLinesListener* listener, IDiffInsertCover* inserter, zmend_TCover* covers,
                         size_t coverCount, size_t* newSize, size_t* oldSize);
    // May lower *coverCount (never raise it) and change both data sizes.
    void (*finishCovers)(ICoverLinesListener* listener, zmend_TCover* covers, size_t* coverCount, size_t* newSize,
                         size_t* oldSize);
    // Candidates compared per position while researching; 6 when null.
    int (*maxMatchDepth)(ICoverLinesListener* listener);
    // Two slots get_diff never calls; they keep the record's layout.
    void* _reserved6;
    void* _reserved7;
    // Longest cover allowed; kDefaultMaxCoverLength when null.
    size_t (*maxCoverLength)(ICoverLinesListener* listener);
};

// What the selection of covers has learnt of the diff so far: the literals it
// left uncovered and the differences of the covers it kept. A search run
// piece by piece (window by window) over one diff passes the same models to
// every piece, so that later pieces price bytes as the compressor of the whole
// diff will instead of as the first bytes of an empty one.
struct TCoverCostModels {
    TCompressDetect nocover;
    TCompressDetect cover;
};

const size_t kDefaultMaxCoverLength = 0x40000000;
const int kDefaultResearchDepth = 6;

// Appends the covers of new against old to covers (earlier elements are left
// alone). sstring, when given, must index exactly [oldData, oldData_end);
// otherwise one is built here (with useFastMatch and threadNum) and released
// before the listener's insert_cover runs. costModels, when given, are the
// models the selection starts from and goes on learning in; otherwise it starts
// from empty ones. The writer of single compressed diffs passes
// (3, false, 1, true, null, null, null).
// Exceptions of the suffix sorter or of allocation propagate; the list may
// then hold partial results.
void get_diff(TDiffData& diff, TOutputCovers& covers, int minMatchScore, bool useFastMatch, size_t threadNum,
              bool canExtendCover, ICoverLinesListener* listener = nullptr, const TSuffixString* sstring = nullptr,
              TCoverCostModels* costModels = nullptr);

// Cuts every cover of covers[coverBegin..] longer than kMaxLen into pieces of
// at most kMaxLen bytes on the same diagonal (halving a piece until it fits).
void _limitCoverLenth(TOutputCovers& covers, size_t kMaxLen, size_t coverBegin = 0);

// The extension threshold of a score, in 1/1024: score*36 + 254 within
// [200, 800], a negative result counting as above 800.
uint64_t extendRatioOf(int minMatchScore);

}  // namespace zelta_private

// get_diff over two memory ranges, building the suffix string itself.
void get_match_covers_by_sstring(const unsigned char* newData, const unsigned char* newData_end,
                                 const unsigned char* oldData, const unsigned char* oldData_end,
                                 zelta_private::TOutputCovers& covers, int minMatchScore, bool useFastMatch,
                                 size_t threadNum, bool canExtendCover,
                                 zelta_private::ICoverLinesListener* listener = nullptr);

// The search of the memory writers: get_diff over the two ranges with covers
// extended, and both ranges wrapped as memory streams for a serializer.
void get_match_covers_as_streams(const unsigned char* newData, const unsigned char* newData_end,
                                 const unsigned char* oldData, const unsigned char* oldData_end,
                                 zelta_private::TOutputCovers& covers, int minMatchScore, bool useFastMatch,
                                 size_t threadNum, zmend_TStreamInput* out_newStream,
                                 zmend_TStreamInput* out_oldStream);

// Aborts (an internal error) unless every cover is non-empty, starts at or
// after the previous cover's new end and lies inside both data sizes.
void assert_covers_safe(const zelta_private::TInputCovers& covers, uint64_t newSize, uint64_t oldSize);

// Sorts covers by newPos, then length. With isCollateMergeCover, overlaps
// (as left by searches of overlapping windows) are resolved: a cover inside
// the one before is dropped, collinear overlapping or adjacent covers are
// joined, and otherwise the earlier cover is trimmed to where the later one
// starts (and dropped when 4 bytes or less remain). Without it an overlap is
// an internal error.
void collate_covers(zelta_private::TOutputCovers& covers, bool isCollateMergeCover);

#endif
