/*
 * Partitions an ordered run of covers into ranges whose chosen covers read old data from one box
 * no longer than oldWindowSize. Ranges are first cut by their span in new data, then _flagRanges
 * marks the covers near the dominant diagonal and derives the box from them. Border moving,
 * absorbing and joining all read those flags and boxes, so they depend on flagging having run.
 * Flags run parallel to the covers, and a box with oldLength 0 marks a range as empty, which is
 * what the final drop looks for.
 */
#include "diff/covers_range.h"

#include <algorithm>
#include <utility>

namespace zelta_private {

namespace {

typedef zmend_StreamPos_t TUInt;

inline TUInt _absDiff(TUInt a, TUInt b) { return a > b ? a - b : b - a; }

// a * b / c without overflow of the product; 0 for c == 0.
inline TUInt _mulDiv(TUInt a, TUInt b, TUInt c) {
    if (c == 0) return 0;
    // The division tests whether the product fits before multiplying; b == 0 is checked first
    // because it is the divisor there. On the 128-bit path the quotient must still fit TUInt,
    // since the cast truncates.
    if (b == 0 || a <= ~(TUInt)0 / b) return a * b / c;
    return (TUInt)((unsigned __int128)a * b / c);
}

struct TZCover {
    TUInt z;
    TUInt length;
};

// Chooses the cut of a range over kSegSize: index j of its first cover
// after the cut (1 <= j < n). Cuts that leave covers of the dominant diagonal
// unevenly on both sides, or that fall into wide new gaps, score higher.
size_t _get_best_clip(const TCoversRange& range, TUInt oldWindowSize) {
    const zmend_TCover* covers = range.cover_begin;
    const size_t n = range.size();
    const TUInt span = _x_size(range.cover_begin, range.cover_end);
    const TUInt offset = covers[n - 1].newPos + covers[n - 1].length;
    // The tolerance follows the span but stays between an eighth and a quarter of the window: with
    // a window of 8192, a span of 3000 gives 1564, while a span of 10000 is held at 2048.
    const TUInt r = std::min(std::max(span / 2 + 64, oldWindowSize / 8), oldWindowSize / 4);
    const TBestZ best = _get_best_z(range.cover_begin, range.cover_end, offset, r);
    TUInt F = 0;
    for (size_t i = 0; i < n; ++i) F += covers[i].length;
    const TUInt K = best.weight;

    // S is the cover length before the cut and H the part of it near the best diagonal. H cannot
    // exceed K, because both use the same inclusive tolerance r, so K - H does not wrap.
    TUInt S = 0, H = 0, bestScore = 0;
    size_t bestJ = 1;
    for (size_t j = 1; j < n; ++j) {
        const zmend_TCover& prev = covers[j - 1];
        S += prev.length;
        if (_absDiff(_cover_z(prev, offset), best.z) <= r) H += prev.length;
        const TUInt left = _mulDiv(H, 65536, S + r);
        const TUInt right = _mulDiv(K - H, 65536, F - S + r);
        const TUInt gap = covers[j].newPos - (prev.newPos + prev.length);
        // Adding r to the divisors damps the shares of short sides. With r = 1000 and 3000 cover
        // bytes on each side, all dominant ones on the left, the shares are 49152 and 0 and their
        // difference is multiplied by 3000. With equal shares only the gap counts, at 8 per byte.
        // Ties keep the earliest cut.
        const TUInt score = 8 * gap + _absDiff(left, right) * std::min(S, F - S) + 1;
        if (score > bestScore) {
            bestScore = score;
            bestJ = j;
        }
    }
    return bestJ;
}

// Old extent of a cover or a box: [begin, end).
struct TOldExtent {
    TUInt begin, end;
};
inline TOldExtent _oldOf(const zmend_TCover& c) { return {c.oldPos, c.oldPos + c.length}; }
inline TOldExtent _oldOf(const zmend_TWindow& w) { return {w.oldPos, w.oldPos + w.oldLength}; }
inline TUInt _unionSpan(const TOldExtent& a, const TOldExtent& b) {
    return std::max(a.end, b.end) - std::min(a.begin, b.begin);
}
// Bytes between two extents; 0 when they overlap or touch.
inline TUInt _distance(const TOldExtent& a, const TOldExtent& b) {
    if (a.end < b.begin) return b.begin - a.end;
    if (b.end < a.begin) return a.begin - b.end;
    return 0;
}

}  // namespace

// Rebuilds the box from flagged covers alone; with none flagged it stays at length 0, which later
// steps treat as empty.
void TCoversRange::updateBox() {
    box = {0, 0, 0, 0};
    const size_t n = size();
    for (size_t i = 0; i < n; ++i) {
        if (flags[i]) _addCoverToBox(box, cover_begin[i]);
    }
}

// Relies on the covers being ordered and non-overlapping in new data, so the last one ends
// furthest; gaps between covers count too.
zmend_StreamPos_t _x_size(const zmend_TCover* cover_begin, const zmend_TCover* cover_end) {
    zmend_assert(cover_begin<cover_end);
    return cover_end[-1].newPos + cover_end[-1].length - cover_begin->newPos;
}

// Tries each cover's z as the centre and returns the one with the most cover bytes within r; on a
// tie the lowest z wins. For z 10, 12, 50 with lengths 5, 5, 8 and r = 3 the result is z 10,
// weight 10.
TBestZ _get_best_z(const zmend_TCover* cover, const zmend_TCover* cover_end, zmend_StreamPos_t offset,
                   zmend_StreamPos_t r) {
    zmend_assert(cover<cover_end);
    const size_t n = (size_t)(cover_end - cover);
    std::vector<TZCover> zs(n);
    for (size_t i = 0; i < n; ++i) zs[i] = {_cover_z(cover[i], offset), cover[i].length};
    std::sort(zs.begin(), zs.end(), [](const TZCover& a, const TZCover& b) { return a.z < b.z; });

    // Sliding sum of the lengths whose z lies in [z - r, z + r].
    TBestZ best = {zs[0].z, 0};
    TUInt sum = 0;
    size_t lo = 0, hi = 0;
    for (size_t i = 0; i < n; ++i) {
        const TUInt z = zs[i].z;
        while (zs[lo].z + r < z) sum -= zs[lo++].length;
        while (hi < n && zs[hi].z <= z + r) sum += zs[hi++].length;
        if (i == 0 || sum > best.weight) best = {z, sum};
    }
    return best;
}

void _get_best_clips(std::vector<TCoversRange>& ranges, zmend_StreamPos_t oldWindowSize, zmend_StreamPos_t kSegSize) {
    // The list grows at its end; a cut range is examined again at once.
    for (size_t i = 0; i < ranges.size();) {
        // A copy, because emplace_back may reallocate the vector and the old cover_end is needed
        // after it is overwritten.
        const TCoversRange range = ranges[i];
        const TUInt segSize = _x_size(range.cover_begin, range.cover_end);
        if (segSize > kSegSize && range.size() >= 2) {
            const size_t j = _get_best_clip(range, oldWindowSize);
            ranges[i].cover_end = range.cover_begin + j;
            ranges.emplace_back(range.cover_begin + j, range.cover_end, range.flags + j);
            continue;
        }
        // A single cover cannot be cut here, so one longer than kSegSize is accepted as long as it
        // fits the old window.
        if (segSize > kSegSize) {
            const TUInt windowSize = oldWindowSize;
            zmend_assert(segSize<=windowSize);
        }
        ++i;
    }
}

// Narrows the tolerance around a fixed bestZ until the flagged covers' box fits the window.
void _flagRanges(std::vector<TCoversRange>& ranges, zmend_StreamPos_t oldWindowSize, zmend_StreamPos_t zOffset) {
    for (TCoversRange& range : ranges) {
        const size_t n = range.size();
        const TUInt span = _x_size(range.cover_begin, range.cover_end);
        TUInt r = std::max(span / 2 + 64, oldWindowSize / 8);
        const TUInt bestZ = _get_best_z(range.cover_begin, range.cover_end, zOffset, r).z;
        for (;;) {
            for (size_t i = 0; i < n; ++i)
                range.flags[i] = _absDiff(_cover_z(range.cover_begin[i], zOffset), bestZ) < r ? 1 : 0;
            range.updateBox();
            if (range.box.oldLength <= oldWindowSize) break;
            // Halves rounding up, then steps by one: 13, 7, 4, 3, 2, 1. At r = 1 the strict
            // comparison flags only covers exactly on bestZ; if even those do not fit, it throws.
            r = (r <= 6) ? r - 1 : (r + 1) / 2;
            if (r == 0) throw std::runtime_error("kSegSize error!");
        }
    }
}

// Estimates how many bytes of c a box serves: all when inside, none when both cannot share a
// window. A 100-byte cover overlapping by 40 counts 40 + 60 / 2 = 70.
zmend_StreamPos_t _coverWeightForBox(const zmend_TCover& c, const zmend_TWindow& box,
                                     zmend_StreamPos_t oldWindowSize) {
    if (box.oldLength == 0) return 0;
    const TOldExtent ce = _oldOf(c), we = _oldOf(box);
    if (_unionSpan(ce, we) > oldWindowSize) return 0;
    if (ce.begin >= we.begin && ce.end <= we.end) return c.length;
    const TUInt ovBegin = std::max(ce.begin, we.begin), ovEnd = std::min(ce.end, we.end);
    if (ovEnd > ovBegin) {
        const TUInt L = ovEnd - ovBegin;
        return L + (c.length - L) / 2;
    }
    // Disjoint covers count half their length when touching, falling towards an eighth as the
    // distance nears the window: length 800, window 1000, distance 500 gives 250.
    const TUInt d = ovBegin - ovEnd;
    const unsigned __int128 W = oldWindowSize;
    return (TUInt)((unsigned __int128)c.length * (4 * W - 3 * std::min(oldWindowSize, d)) / (8 * W));
}

void _moveRangeBorders(std::vector<TCoversRange>& ranges, zmend_StreamPos_t oldWindowSize) {
    std::vector<TUInt> wa, wb;
    for (size_t i = 1; i < ranges.size(); ++i) {
        TCoversRange& A = ranges[i - 1];
        TCoversRange& B = ranges[i];
        // Only ranges that adjoin in the cover array have a common border to move.
        if (A.cover_end != B.cover_begin) continue;
        const zmend_TCover* zone_begin = A.cover_end;
        while (zone_begin > A.cover_begin && !A.isFlagged(zone_begin - 1)) --zone_begin;
        const zmend_TCover* zone_end = B.cover_begin;
        while (zone_end < B.cover_end && !B.isFlagged(zone_end)) ++zone_end;
        if (zone_begin == zone_end) continue;

        // The zone holds the unflagged covers on both sides of the border, so moving it leaves
        // both boxes valid.
        const size_t m = (size_t)(zone_end - zone_begin);
        wa.resize(m);
        wb.resize(m);
        TUInt total = 0;  // all zone covers given to B
        for (size_t k = 0; k < m; ++k) {
            wa[k] = _coverWeightForBox(zone_begin[k], A.box, oldWindowSize);
            wb[k] = _coverWeightForBox(zone_begin[k], B.box, oldWindowSize);
            total += wb[k];
        }
        TUInt best = total;
        size_t bestD = 0;
        // Tries giving the first D zone covers to A and the rest to B, updating the total by one
        // cover per step. With wa 10, 2 and wb 3, 9 the totals are 12, 19, 12, so D = 1. Ties
        // favour B.
        for (size_t D = 1; D <= m; ++D) {
            total = total + wa[D - 1] - wb[D - 1];
            if (total > best) {
                best = total;
                bestD = D;
            }
        }
        A.cover_end = zone_begin + bestD;
        B.setBegin(zone_begin + bestD);
    }
}

void _absorbCovers(std::vector<TCoversRange>& ranges, zmend_StreamPos_t oldWindowSize, zmend_StreamPos_t limit) {
    for (TCoversRange& range : ranges) {
        if (range.box.oldLength == 0) continue;
        const size_t n = range.size();
        bool isFlagged;
        // Repeats because a grown box may bring a skipped cover within reach; it ends because
        // every further pass needs a newly flagged cover.
        do {
            isFlagged = false;
            for (size_t i = 0; i < n; ++i) {
                const zmend_TCover& c = range.cover_begin[i];
                if (range.flags[i] || c.length == 0) continue;
                const TOldExtent ce = _oldOf(c), we = _oldOf(range.box);
                if (_unionSpan(ce, we) > oldWindowSize) continue;
                // limit is the allowed distance in 1/1024 of the cover's length: at 2048 a
                // 100-byte cover may lie up to 200 bytes from the box.
                if (_mulDiv(_distance(ce, we), 1024, 1) / c.length > limit) continue;
                range.flags[i] = 1;
                _addCoverToBox(range.box, c);
                isFlagged = true;
            }
        } while (isFlagged);
    }
}

// Expects ranges in new-data order, since B is extended back to A's start. B is the A of the next
// step, so a chain of neighbours can collapse into its last range.
void _joinRanges(std::vector<TCoversRange>& ranges, zmend_StreamPos_t oldWindowSize) {
    for (size_t i = 1; i < ranges.size(); ++i) {
        TCoversRange& A = ranges[i - 1];
        TCoversRange& B = ranges[i];
        if (A.box.oldLength == 0 || B.box.oldLength == 0) continue;
        const TUInt span = _unionSpan(_oldOf(A.box), _oldOf(B.box));
        if (span > oldWindowSize) continue;
        const TUInt boxes = A.box.oldLength + B.box.oldLength;
        // Old bytes between the boxes that neither uses; overlapping boxes give 0. With window
        // 1000, boxes [100, 300) and [600, 900) leave 300, within the limit of 500, and are
        // joined.
        const TUInt gap = span > boxes ? span - boxes : 0;
        if (gap > oldWindowSize / 2) continue;
        B.setBegin(A.cover_begin);
        _addBoxToBox(B.box, A.box);
        // A stays in the list as an empty entry so that indices hold during the loop;
        // _dropEmptyRanges removes it.
        A.cover_end = A.cover_begin;
        A.box = {0, 0, 0, 0};
    }
}

void _dropEmptyRanges(std::vector<TCoversRange>& ranges) {
    ranges.erase(std::remove_if(ranges.begin(), ranges.end(),
                                [](const TCoversRange& r) { return r.box.oldLength == 0; }),
                 ranges.end());
}

}  // namespace zelta_private
