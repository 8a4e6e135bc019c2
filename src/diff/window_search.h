// window_search.h: cover searches over streams too large to index whole.
//
// The windowed search finds coarse covers between the whole streams (block
// digests, or a block match with a suffix-string search), plans windows of
// old data around them, then runs the in-memory search once per window on
// the window's bytes alone. Long coarse covers that fall into a window are
// cut out of its bytes before the suffix array is built, so the index only
// holds what is still unmatched. A match that runs to a window's edge is
// followed beyond it, window by window along its diagonal, into new data
// where no coarse cover planned a window (data matched only with a changed
// byte every few dozen bytes has no equal 64-byte block).
//
// The block match searches whole data in memory the same way: block covers
// found by digests are cut out of both sides, the suffix-string search runs
// on the packed rest, and its covers are mapped back and merged with them.
//
// Every result is ordered by newPos, then length, without empty covers and
// without overlaps in new data. Failures are std::runtime_error: stream
// reads name the stream ("loadOldAndNewStream() oldStream->read() error!",
// "loadPackData(newStream)", ...); the errors of the digest matcher, the
// window planner and get_diff pass through.
#ifndef ZELTAMEND_WINDOW_SEARCH_H
#define ZELTAMEND_WINDOW_SEARCH_H

#include <stddef.h>

#include "diff/cover_search.h"
#include "diff/diff_types.h"
#include "diff/window_matcher.h"

// Read-only streams over data a search has already loaded, handed out so a
// caller can read it again without touching the inputs. The owner keeps the
// streams alive; it is released when replaced, on release() and when the
// record goes out of scope.
struct TCachedNewOldStreams {
    const zmend_TStreamInput* newStream = nullptr;
    const zmend_TStreamInput* oldStream = nullptr;
    void* owner = nullptr;
    void (*releaseOwner)(void* owner) = nullptr;

    TCachedNewOldStreams() = default;
    TCachedNewOldStreams(const TCachedNewOldStreams&) = delete;
    TCachedNewOldStreams& operator=(const TCachedNewOldStreams&) = delete;
    ~TCachedNewOldStreams() { release(); }

    void set(const zmend_TStreamInput* newStream_, const zmend_TStreamInput* oldStream_, void* owner_,
             void (*releaseOwner_)(void* owner));
    void release();
};

// Covers (and, for the window diff writer, the windows they came from) of
// newData against oldData searched window by window.
//   Base covers: block digests of digestBlockSize bytes; with digestBlockSize
//     0 get_match_covers_by_stream_and_sstring with packBlockSize instead
//     (packBlockSize 0 too: one in-memory search of both whole streams).
//   Windows: at most oldWindowSize bytes of old and newWindowSize of new,
//     planned with segments of kSegSize (0: oldWindowSize / 64), which must
//     come out in (0, oldWindowSize]: otherwise "check
//     (kSegSize>0)&&(kSegSize<=oldWindowSize) error!" is thrown.
//   minBigCoverLength: base covers at least this long go into the windows as
//     known matches.
//   Windows are widened by max(min(newWindowSize, oldWindowSize) / 256, 2048)
//     on each side. Where the covers found reach within a little of a window's
//     new or old end (start), windows of half the window size in new, and old
//     data around the diagonal of that last (first) cover, follow the match
//     into the new data up to the base covers of the next window (back to the
//     previous window), until one finds nothing or stops short of its end.
//   Windows where nothing was found are dropped; the kept ones shrink to the
//     box of their covers. No kept window on non-empty new data gives the
//     single window {0, 0, 0, newSize}.
//   Results of two or more windows are collated (isCollateMergeCover: overlaps
//     resolved, collinear neighbours joined).
// mtsets may be null (one thread).
void get_match_covers_and_window(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                 zmend_StreamPos_t newWindowSize, zmend_StreamPos_t oldWindowSize,
                                 zmend_StreamPos_t kSegSize, bool isCollateMergeCover,
                                 zelta_private::TOutputCovers& covers, zelta_private::TWindows& windows,
                                 zmend_StreamPos_t minBigCoverLength, size_t digestBlockSize, size_t packBlockSize,
                                 int minMatchScore, bool useFastMatch, const zelta_TMTSets_s* mtsets,
                                 bool canExtendCover);

// The same, covers only, with the base covers merged in: each replaces the
// window covers that lie inside it (cutting those that reach into it), and
// where none does, its parts of at least 32 bytes that no window cover
// reaches (their old bytes lay outside that window) are added.
void get_match_covers_by_window(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                zmend_StreamPos_t newWindowSize, zmend_StreamPos_t oldWindowSize,
                                zmend_StreamPos_t kSegSize, zelta_private::TOutputCovers& covers,
                                zmend_StreamPos_t minBigCoverLength, size_t digestBlockSize, size_t packBlockSize,
                                int minMatchScore, bool useFastMatch, const zelta_TMTSets_s* mtsets,
                                bool canExtendCover);

// Appends the covers of one window (absolute positions) to covers, searching
// only the window's stretches (loaded from the streams). bigCovers: the
// window's known matches (absolute, inside the window). A window that is one
// big cover is not searched: that cover is the result and the window stays
// as it is. Otherwise the window becomes the box of the covers found (all
// zero when none). newLength must not be 0; a window without old data finds
// nothing and is left alone. costModels: as for get_diff, the models a search
// of many windows shares.
void get_match_covers_in_a_window(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                  zmend_TWindow& window, const zelta_private::TOutputCovers& bigCovers,
                                  zelta_private::TOutputCovers& covers, int minMatchScore, bool useFastMatch,
                                  size_t threadNum, bool canExtendCover,
                                  zelta_private::TCoverCostModels* costModels = nullptr);

// Exact covers from block digests of kMatchBlockSize bytes; covers is
// cleared first. Over streams (mtsets may be null: one thread) or buffers.
void get_match_covers_by_stream(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                zelta_private::TOutputCovers& covers, size_t kMatchBlockSize,
                                const zelta_TMTSets_s* mtsets);
void get_match_covers_by_stream(const unsigned char* newData, const unsigned char* newData_end,
                                const unsigned char* oldData, const unsigned char* oldData_end,
                                zelta_private::TOutputCovers& covers, size_t kMatchBlockSize, size_t threadNum);

// The block match over whole streams: block covers of packBlockSize bytes,
// then the in-memory search on the bytes they leave (read into one block of
// memory); covers is cleared first. packBlockSize 0 loads both streams whole
// and searches them directly (a null oldData then counts as empty). With
// cachedStreams, the loaded data is handed over there as streams of the full
// sizes (bytes that were not loaded read as zero) instead of being freed.
void get_match_covers_by_stream_and_sstring(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                            zelta_private::TOutputCovers& covers, size_t packBlockSize,
                                            int minMatchScore, bool useFastMatch, const zelta_TMTSets_s* mtsets,
                                            bool canExtendCover, TCachedNewOldStreams* cachedStreams = nullptr);
// The same in place on the caller's buffers: the block covers' bytes (and
// old gaps between them shorter than 16 bytes) read as zero afterwards.
void get_match_covers_by_stream_and_sstring(unsigned char* newData, unsigned char* newData_end,
                                            unsigned char* oldData, unsigned char* oldData_end,
                                            zelta_private::TOutputCovers& covers, size_t packBlockSize,
                                            int minMatchScore, bool useFastMatch, size_t threadNum,
                                            bool canExtendCover);

#endif
