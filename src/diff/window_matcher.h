// window_matcher.h: plans the windows of a windowed diff from coarse covers
// over the whole data (base covers).
//
// A window pairs a stretch of new data with the stretch of old data (at most
// oldWindowSize bytes) where that new data's base covers point, so that a
// fine search can run on the two stretches alone. Planning reads no data.
#ifndef ZELTAMEND_WINDOW_MATCHER_H
#define ZELTAMEND_WINDOW_MATCHER_H

#include <vector>

#include "diff/covers_range.h"
#include "diff/diff_types.h"

namespace zelta_private {

typedef std::vector<zmend_TWindow> TWindows;

class TWindowMatcher {
public:
    // covers: ordered by newPos, not overlapping in new; covers longer than
    // min(newWindowSize, kSegSize) are split along their diagonal in place.
    // Requires 0 < kSegSize <= oldWindowSize.
    TWindowMatcher(zmend_StreamPos_t newSize, zmend_StreamPos_t oldSize, zmend_StreamPos_t newWindowSize,
                   zmend_StreamPos_t oldWindowSize, zmend_StreamPos_t kSegSize, TOutputCovers& covers);
    // The planned windows, ordered by newPos, each starting at or after the
    // new end of the one before.
    void search_windows(TWindows& windows);

private:
    void _splitLargeCovers();
    void _check_windows_safe(const TWindows& windows) const;
    const zmend_StreamPos_t newSize;
    const zmend_StreamPos_t oldSize;
    const zmend_StreamPos_t newWindowSize;
    const zmend_StreamPos_t oldWindowSize;
    const zmend_StreamPos_t kSegSize;
    TOutputCovers& covers;
};

// The planning steps, over the covers [cover_begin, cover_end) and their
// flags (one zeroed byte per cover). clipRangeByOld leaves ranges in new
// order, each with a box that fits oldWindowSize; clipRangeByNew cuts boxes
// down to newWindowSize in new; rangesToWindows keeps the non-empty boxes.
void clipRangeByOld(std::vector<TCoversRange>& ranges, zmend_StreamPos_t oldWindowSize,
                    const zmend_TCover* cover_begin, const zmend_TCover* cover_end, unsigned char* flags,
                    zmend_StreamPos_t kSegSize);
void clipRangeByNew(std::vector<TCoversRange>& ranges, zmend_StreamPos_t newWindowSize);
void rangesToWindows(TWindows& windows, const std::vector<TCoversRange>& ranges);

// One list per window: the parts (at least minLength long) of the covers of at
// least minLength that fall into the window in both new and old, at absolute
// positions.
void getBigCoversInWindows(std::vector<TOutputCovers>& bigCovers, const TOutputCovers& covers,
                           const TWindows& windows, zmend_StreamPos_t minLength);

// Widens every window with old data by up to extenLength on each side, within
// the window sizes and the data, and in new never into its neighbours' halves
// of the space between them.
void extenWindowsForMatch(TWindows& windows, zmend_StreamPos_t newSize, zmend_StreamPos_t oldSize,
                          zmend_StreamPos_t newWindowSize, zmend_StreamPos_t oldWindowSize,
                          zmend_StreamPos_t extenLength);

// Absolute positions to positions inside window, and back.
void updateCoversPosIntoWindows(TOutputCovers& covers, const zmend_TWindow& window);
void updateCoversPosFromWindows(TOutputCovers& covers, const zmend_TWindow& window);

// Bounding box of the non-empty covers; all zero when there are none.
void getWindowBoxByCovers(zmend_TWindow& window, const zmend_TCover* covers, size_t coverCount);
inline void getWindowBoxByCovers(zmend_TWindow& window, const TOutputCovers& covers) {
    getWindowBoxByCovers(window, covers.data(), covers.size());
}

// The segment size the planner runs with: kSegSize, or oldWindowSize / 64
// when 0. Throws "check (kSegSize>0)&&(kSegSize<=oldWindowSize) error!" when
// that is outside (0, oldWindowSize] (a window below 64 bytes with the default).
zmend_StreamPos_t getWindowSegSize(zmend_StreamPos_t kSegSize, zmend_StreamPos_t oldWindowSize);

// Plans windows over baseCovers (which it splits) and collects each window's
// big covers; kSegSize 0 selects oldWindowSize / 64.
void get_match_windows_from_baseCovers(zmend_StreamPos_t newSize, zmend_StreamPos_t oldSize,
                                       zmend_StreamPos_t newWindowSize, zmend_StreamPos_t oldWindowSize,
                                       zmend_StreamPos_t kSegSize, TOutputCovers& baseCovers, TWindows& windows,
                                       std::vector<TOutputCovers>& bigCovers, zmend_StreamPos_t minBigCoverLength);

}  // namespace zelta_private

#endif
