// covers_range.h: runs of consecutive base covers that are planned into one
// window, and the operations the window planner applies to them.
//
// A range is a slice of the base cover list plus the matching slice of one
// shared flag array (1: the cover belongs to the range's window). Ranges never
// copy covers or flags, so moving a border between two ranges is a pointer move.
#ifndef ZELTAMEND_COVERS_RANGE_H
#define ZELTAMEND_COVERS_RANGE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "diff/diff_types.h"

namespace zelta_private {

struct TCoversRange {
    const zmend_TCover* cover_begin = nullptr;
    const zmend_TCover* cover_end = nullptr;
    unsigned char* flags = nullptr;  // flags[i] belongs to cover_begin[i]
    zmend_TWindow box = {0, 0, 0, 0};  // bounding box of the flagged covers; zero when none

    TCoversRange() = default;
    TCoversRange(const zmend_TCover* begin, const zmend_TCover* end, unsigned char* flags_)
        : cover_begin(begin), cover_end(end), flags(flags_) {}

    size_t size() const { return (size_t)(cover_end - cover_begin); }
    bool isFlagged(const zmend_TCover* c) const { return flags[c - cover_begin] != 0; }
    // Moves the first cover of the range, keeping flags aligned with it.
    void setBegin(const zmend_TCover* begin) {
        flags += (begin - cover_begin);
        cover_begin = begin;
    }
    // Recomputes box from the flagged covers.
    void updateBox();
};

// Grows box to hold other; an empty box (oldLength 0) takes other as it is.
inline void _addBoxToBox(zmend_TWindow& box, const zmend_TWindow& other) {
    if (other.oldLength == 0) return;
    if (box.oldLength == 0) {
        box = other;
        return;
    }
    const zmend_StreamPos_t oldEnd = box.oldPos + box.oldLength, otherOldEnd = other.oldPos + other.oldLength;
    const zmend_StreamPos_t newEnd = box.newPos + box.newLength, otherNewEnd = other.newPos + other.newLength;
    if (other.oldPos < box.oldPos) box.oldPos = other.oldPos;
    if (other.newPos < box.newPos) box.newPos = other.newPos;
    box.oldLength = (oldEnd > otherOldEnd ? oldEnd : otherOldEnd) - box.oldPos;
    box.newLength = (newEnd > otherNewEnd ? newEnd : otherNewEnd) - box.newPos;
}
// Empty covers change nothing.
inline void _addCoverToBox(zmend_TWindow& box, const zmend_TCover& c) {
    if (c.length != 0) _addBoxToBox(box, {c.oldPos, c.newPos, c.length, c.length});
}

// New span of a non-empty run: end of its last cover minus start of its first.
zmend_StreamPos_t _x_size(const zmend_TCover* cover_begin, const zmend_TCover* cover_end);

// Diagonal of a cover shifted by offset so that it is never negative.
inline zmend_StreamPos_t _cover_z(const zmend_TCover& c, zmend_StreamPos_t offset) {
    return offset - c.newPos + c.oldPos;
}

struct TBestZ {
    zmend_StreamPos_t z;
    zmend_StreamPos_t weight;
};
// The diagonal carrying the most cover length within radius r (both ends
// inclusive); the lowest such diagonal wins. offset must be at least every
// cover's newPos.
TBestZ _get_best_z(const zmend_TCover* cover_begin, const zmend_TCover* cover_end, zmend_StreamPos_t offset,
                   zmend_StreamPos_t r);

// Cuts ranges until none spans more than kSegSize in new; the pieces are
// appended to ranges (not sorted).
void _get_best_clips(std::vector<TCoversRange>& ranges, zmend_StreamPos_t oldWindowSize, zmend_StreamPos_t kSegSize);

// Flags, in each range, the covers near its dominant diagonal so that their
// old extent fits oldWindowSize; zOffset is the new end of the whole list.
// Throws "kSegSize error!" when no radius makes the box fit.
void _flagRanges(std::vector<TCoversRange>& ranges, zmend_StreamPos_t oldWindowSize, zmend_StreamPos_t zOffset);

// How much a cover is worth to a window box; 0 when both no longer fit one window.
zmend_StreamPos_t _coverWeightForBox(const zmend_TCover& c, const zmend_TWindow& box, zmend_StreamPos_t oldWindowSize);

// Moves each border between neighbouring ranges inside the unflagged covers
// around it, to where the covers on either side weigh most for their range's box.
void _moveRangeBorders(std::vector<TCoversRange>& ranges, zmend_StreamPos_t oldWindowSize);

// Flags unflagged covers whose old extent lies close enough to the box
// (distance * 1024 / length <= limit) while the box still fits oldWindowSize.
void _absorbCovers(std::vector<TCoversRange>& ranges, zmend_StreamPos_t oldWindowSize, zmend_StreamPos_t limit);

// Merges neighbouring ranges whose old boxes fit one window together and
// leave at most half a window between them; merged-away ranges become empty.
void _joinRanges(std::vector<TCoversRange>& ranges, zmend_StreamPos_t oldWindowSize);

// Drops ranges whose box is empty in old, keeping order.
void _dropEmptyRanges(std::vector<TCoversRange>& ranges);

}  // namespace zelta_private

#endif
