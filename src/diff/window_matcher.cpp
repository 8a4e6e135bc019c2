/*
 * Plans the window pairs for a windowed diff from coarse covers, working on positions and lengths
 * alone. The planner first splits long covers in place, then groups neighbouring covers into
 * ranges whose boxes fit the old window, cuts those ranges to the new window, and turns the boxes
 * into windows. Ranges point into the cover array and a parallel flag array, so neither may be
 * resized while ranges are in use. The remaining functions serve the later search: they hand long
 * covers to their windows, widen windows, and shift covers between absolute and window positions.
 */
#include "diff/window_matcher.h"

#include <algorithm>

namespace zelta_private {

namespace {

typedef zmend_StreamPos_t TUInt;

// Comparing pointers gives new order because the ranges point into one cover array that is sorted
// by newPos.
bool _rangeBefore(const TCoversRange& a, const TCoversRange& b) { return a.cover_begin < b.cover_begin; }

// Widens [pos, pos + length) by up to e on each side, never beyond half the
// room left in windowSize nor outside [limitPos, limitPosEnd).
void _extenPos(TUInt& pos, TUInt& length, TUInt windowSize, TUInt limitPos, TUInt limitPosEnd, TUInt e) {
    const TUInt posEnd = pos + length;
    zmend_assert((length<=windowSize)&&(pos>=limitPos)&&(posEnd<=limitPosEnd));
    // Halving the free room keeps length + 2 * x within windowSize. With pos 100, length 50,
    // windowSize 80 and e 20, x is 15 and the result is [85, 165). Room that a limit denies on one
    // side is not given to the other.
    const TUInt x = std::min((windowSize - length) / 2, e);
    // The positions are unsigned, so pos is compared with x before subtracting; otherwise a start
    // near 0 would wrap to a huge value.
    const TUInt newPos = std::max(pos > x ? pos - x : 0, limitPos);
    const TUInt newEnd = posEnd + std::min(x, limitPosEnd - posEnd);
    pos = newPos;
    length = newEnd - newPos;
}

}  // namespace

TWindowMatcher::TWindowMatcher(zmend_StreamPos_t newSize_, zmend_StreamPos_t oldSize_,
                               zmend_StreamPos_t newWindowSize_, zmend_StreamPos_t oldWindowSize_,
                               zmend_StreamPos_t kSegSize_, TOutputCovers& covers_)
    : newSize(newSize_),
      oldSize(oldSize_),
      newWindowSize(newWindowSize_),
      oldWindowSize(oldWindowSize_),
      kSegSize(kSegSize_),
      covers(covers_) {
    zmend_assert((kSegSize>0)&&(kSegSize<=oldWindowSize));
    _splitLargeCovers();
}

// A cover longer than a segment would make one range on its own that no
// window can hold; pieces of equal size keep the ranges balanced.
void TWindowMatcher::_splitLargeCovers() {
    // The constructor has checked kSegSize against oldWindowSize, so a piece of this length fits
    // both windows. clipRangeByNew relies on that: a single cover can then never exceed
    // newWindowSize.
    const TUInt maxLen = std::min(newWindowSize, kSegSize);
    zmend_assert(maxLen>0);
    size_t added = 0;
    for (const zmend_TCover& c : covers) {
        if (c.length > maxLen) added += (size_t)(c.length / maxLen + (c.length % maxLen != 0) - 1);
    }
    if (added == 0) return;
    const size_t oldCount = covers.size();
    covers.resize(oldCount + added);
    // Filling from the back lets the array grow in place: dst never falls below i, so covers not
    // yet read are not overwritten.
    size_t dst = covers.size();
    for (size_t i = oldCount; i-- > 0;) {
        const zmend_TCover c = covers[i];
        if (c.length <= maxLen) {
            covers[--dst] = c;
            continue;
        }
        // Both divisions round up. Length 10 with maxLen 4 gives count 3 and piece 4, hence pieces
        // of 4, 4 and 2. The last piece is never empty, since length exceeds (count - 1) * maxLen
        // and piece is at most maxLen.
        const TUInt count = c.length / maxLen + (c.length % maxLen != 0);
        const TUInt piece = c.length / count + (c.length % count != 0);
        const TUInt lastStart = (count - 1) * piece;
        covers[--dst] = {c.oldPos + lastStart, c.newPos + lastStart, c.length - lastStart};
        for (TUInt k = count - 1; k-- > 0;) covers[--dst] = {c.oldPos + k * piece, c.newPos + k * piece, piece};
    }
    zmend_assert(dst==0);
}

void TWindowMatcher::search_windows(TWindows& windows) {
    windows.clear();
    if (covers.empty()) return;
    // The ranges keep pointers into flags, so it has to live until the windows have been built.
    std::vector<unsigned char> flags(covers.size(), 0);
    std::vector<TCoversRange> ranges;
    clipRangeByOld(ranges, oldWindowSize, covers.data(), covers.data() + covers.size(), flags.data(), kSegSize);
    clipRangeByNew(ranges, newWindowSize);
    rangesToWindows(windows, ranges);
    _check_windows_safe(windows);
}

void TWindowMatcher::_check_windows_safe(const TWindows& windows) const {
    TUInt lastNewEnd = 0;
    for (const zmend_TWindow& w : windows) {
        zmend_assert(w.newLength<=newWindowSize);
        zmend_assert(w.oldLength<=oldWindowSize);
        zmend_assert((w.newLength>0)&&(w.oldLength>0));
        zmend_assert(w.newPos+w.newLength<=newSize);
        zmend_assert(w.oldPos+w.oldLength<=oldSize);
        zmend_assert(w.newPos>=lastNewEnd);
        lastNewEnd = w.newPos + w.newLength;
    }
}

void clipRangeByOld(std::vector<TCoversRange>& ranges, zmend_StreamPos_t oldWindowSize,
                    const zmend_TCover* cover_begin, const zmend_TCover* cover_end, unsigned char* flags,
                    zmend_StreamPos_t kSegSize) {
    ranges.clear();
    // Besides saving work, this protects the cover_end[-1] access below, which needs at least one
    // cover.
    if (cover_begin == cover_end) return;
    zmend_assert(kSegSize>0);
    // there are never more ranges than covers
    const TUInt newSpan = _x_size(cover_begin, cover_end);
    ranges.reserve((size_t)std::min(newSpan / kSegSize + 1, (TUInt)(cover_end - cover_begin)));
    ranges.emplace_back(cover_begin, cover_end, flags);

    _get_best_clips(ranges, oldWindowSize, kSegSize);
    std::sort(ranges.begin(), ranges.end(), _rangeBefore);
    _flagRanges(ranges, oldWindowSize, cover_end[-1].newPos + cover_end[-1].length);
    _moveRangeBorders(ranges, oldWindowSize);
    _absorbCovers(ranges, oldWindowSize, 4096);
    _joinRanges(ranges, oldWindowSize);
    _dropEmptyRanges(ranges);
    _moveRangeBorders(ranges, oldWindowSize);
    _absorbCovers(ranges, oldWindowSize, 8192);
}

// Halves oversized ranges until each fits. After a cut, i stays put so the front part is tested
// again, while the tail goes to the end of the list and is tested when the loop gets there.
void clipRangeByNew(std::vector<TCoversRange>& ranges, zmend_StreamPos_t newWindowSize) {
    for (size_t i = 0; i < ranges.size();) {
        // Taken by value because push_back below may reallocate the vector and would leave a
        // reference dangling.
        const TCoversRange range = ranges[i];
        if (range.box.newLength <= newWindowSize) {
            ++i;
            continue;
        }
        const size_t n = range.size();
        // Each side of a cut keeps at least an eighth of the covers, so one far-off cover can't
        // cause a long series of tiny cuts. With 16 covers, m is 2 and k is held within 2 to 14.
        const size_t m = std::max(n / 8, (size_t)1);
        const TUInt mid = range.box.newPos + range.box.newLength / 2;
        size_t k = (size_t)(std::lower_bound(range.cover_begin, range.cover_end, mid,
                                             [](const zmend_TCover& c, TUInt pos) { return c.newPos < pos; }) -
                            range.cover_begin);
        if (k < m) k = m;
        if (n - k < m) k = n - m;
        if (!((k > 0) && (k < n))) k = n / 2;
        // a box over newWindowSize holds two covers at least, so the cut is inside
        zmend_assert((k>0)&&(k<n));
        // The flags pointer moves by the same k as the covers, keeping each flag paired with its
        // cover.
        TCoversRange tail(range.cover_begin + k, range.cover_end, range.flags + k);
        tail.updateBox();
        ranges[i].cover_end = range.cover_begin + k;
        ranges[i].updateBox();
        ranges.push_back(tail);
    }
    // Tails were appended behind later ranges, so new order has to be restored before windows are
    // made.
    std::sort(ranges.begin(), ranges.end(), _rangeBefore);
}

void rangesToWindows(TWindows& windows, const std::vector<TCoversRange>& ranges) {
    windows.clear();
    for (const TCoversRange& r : ranges) {
        if (r.box.oldLength != 0) windows.push_back(r.box);
    }
}

void getBigCoversInWindows(std::vector<TOutputCovers>& bigCovers, const TOutputCovers& covers,
                           const TWindows& windows, zmend_StreamPos_t minLength) {
    bigCovers.resize(windows.size());
    for (TOutputCovers& list : bigCovers) list.clear();
    // Covers and windows are both in new order, so wi only moves forward and one sweep serves the
    // whole list.
    size_t wi = 0;
    for (const zmend_TCover& cover : covers) {
        if (cover.length < minLength) continue;
        zmend_TCover cur = cover;
        for (;;) {
            while (wi < windows.size() && windows[wi].newPos + windows[wi].newLength <= cur.newPos) ++wi;
            if (wi == windows.size()) return;
            const zmend_TWindow& w = windows[wi];
            if (cur.newPos + cur.length <= w.newPos) break;
            // Skips s to reach the window in new, then t to reach it in old, moving both positions
            // equally to stay on the diagonal. Cover {old 100, new 200, length 100} against old
            // [130, 180) and new [210, 300) gives s 10, t 20 and the piece {130, 230, 50}.
            const TUInt s = w.newPos > cur.newPos ? w.newPos - cur.newPos : 0;
            const TUInt o = cur.oldPos + s;
            const TUInt wOldEnd = w.oldPos + w.oldLength, wNewEnd = w.newPos + w.newLength;
            if (!((o < wOldEnd) && (cur.oldPos + cur.length > w.oldPos))) break;
            const TUInt t = w.oldPos > o ? w.oldPos - o : 0;
            const TUInt pieceOld = o + t;
            const TUInt pieceNew = cur.newPos + s + t;
            // Cannot wrap: the tests above ensure that the cover reaches past the window's start
            // in both new and old.
            const TUInt remain = cur.length - s - t;
            const TUInt fitNew = pieceNew < wNewEnd ? wNewEnd - pieceNew : 0;
            const TUInt fitOld = pieceOld < wOldEnd ? wOldEnd - pieceOld : 0;
            const TUInt len = std::min(remain, std::min(fitNew, fitOld));
            if (len > 0 && len >= minLength) bigCovers[wi].push_back({pieceOld, pieceNew, len});
            const TUInt rest = remain - len;
            if (rest == 0 || rest < minLength) break;
            cur = {pieceOld + len, pieceNew + len, rest};
        }
    }
}

void extenWindowsForMatch(TWindows& windows, zmend_StreamPos_t newSize, zmend_StreamPos_t oldSize,
                          zmend_StreamPos_t newWindowSize, zmend_StreamPos_t oldWindowSize,
                          zmend_StreamPos_t extenLength) {
    TUInt lastEnd = 0;
    for (size_t i = 0; i < windows.size(); ++i) {
        zmend_TWindow& window = windows[i];
        zmend_assert(window.newLength>0);
        if (window.oldLength == 0) continue;
        _extenPos(window.oldPos, window.oldLength, oldWindowSize, 0, oldSize, extenLength);
        const TUInt newEnd = window.newPos + window.newLength;
        // The next window has not been widened yet, so the gap is measured from its planned start.
        // With an end at 100 and the next start at 160, this window stops at 130 at the latest;
        // the next one may then reach back to lastEnd.
        const TUInt limitEnd = (i + 1 < windows.size()) ? newEnd + (windows[i + 1].newPos - newEnd) / 2 : newSize;
        _extenPos(window.newPos, window.newLength, newWindowSize, lastEnd, limitEnd, extenLength);
        lastEnd = window.newPos + window.newLength;
    }
}

void updateCoversPosIntoWindows(TOutputCovers& covers, const zmend_TWindow& window) {
    for (zmend_TCover& c : covers) {
        zmend_assert((c.oldPos>=window.oldPos)&&(c.oldPos+c.length<=window.oldPos+window.oldLength));
        zmend_assert((c.newPos>=window.newPos)&&(c.newPos+c.length<=window.newPos+window.newLength));
        c.oldPos -= window.oldPos;
        c.newPos -= window.newPos;
    }
}

// Needs the same window that the positions are relative to, so a caller must run this before
// shrinking that window to the box of its covers.
void updateCoversPosFromWindows(TOutputCovers& covers, const zmend_TWindow& window) {
    for (zmend_TCover& c : covers) {
        zmend_assert(c.oldPos+c.length<=window.oldLength);
        zmend_assert(c.newPos+c.length<=window.newLength);
        c.oldPos += window.oldPos;
        c.newPos += window.newPos;
    }
}

void getWindowBoxByCovers(zmend_TWindow& window, const zmend_TCover* covers, size_t coverCount) {
    // Starting from zero means an empty list yields oldLength 0, which the window search reads as
    // nothing found.
    window = {0, 0, 0, 0};
    for (size_t i = 0; i < coverCount; ++i) _addCoverToBox(window, covers[i]);
}

zmend_StreamPos_t getWindowSegSize(zmend_StreamPos_t kSegSize, zmend_StreamPos_t oldWindowSize) {
    if (kSegSize == 0) kSegSize = oldWindowSize / 64;
    zelta_check((kSegSize>0)&&(kSegSize<=oldWindowSize));
    return kSegSize;
}

void get_match_windows_from_baseCovers(zmend_StreamPos_t newSize, zmend_StreamPos_t oldSize,
                                       zmend_StreamPos_t newWindowSize, zmend_StreamPos_t oldWindowSize,
                                       zmend_StreamPos_t kSegSize, TOutputCovers& baseCovers, TWindows& windows,
                                       std::vector<TOutputCovers>& bigCovers, zmend_StreamPos_t minBigCoverLength) {
    kSegSize = getWindowSegSize(kSegSize, oldWindowSize);
    // Constructing the matcher already splits baseCovers, so the big covers below are chosen among
    // the pieces. A minBigCoverLength above min(newWindowSize, kSegSize) therefore leaves every
    // list empty.
    TWindowMatcher matcher(newSize, oldSize, newWindowSize, oldWindowSize, kSegSize, baseCovers);
    matcher.search_windows(windows);
    getBigCoversInWindows(bigCovers, baseCovers, windows, minBigCoverLength);
}

}  // namespace zelta_private
