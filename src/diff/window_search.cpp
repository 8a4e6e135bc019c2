#include "diff/window_search.h"

#include <algorithm>
#include <memory>

#include "diff/cover_search.h"
#include "diff/diff.h"
#include "diff/digest_matcher.h"
#include "diff/match_block.h"

using namespace zelta_private;

void TCachedNewOldStreams::set(const zmend_TStreamInput* newStream_, const zmend_TStreamInput* oldStream_,
                               void* owner_, void (*releaseOwner_)(void* owner)) {
    release();
    newStream = newStream_;
    oldStream = oldStream_;
    owner = owner_;
    releaseOwner = releaseOwner_;
}

void TCachedNewOldStreams::release() {
    void* o = owner;
    void (*r)(void*) = releaseOwner;
    newStream = nullptr;
    oldStream = nullptr;
    owner = nullptr;
    releaseOwner = nullptr;
    if (o && r) r(o);
}

namespace {

// Both whole streams in one block, and memory streams over its two parts.
struct TLoadedStreams {
    TAutoMem mem;
    zmend_TStreamInput newStream{};
    zmend_TStreamInput oldStream{};
    static void release(void* self) { delete (TLoadedStreams*)self; }
};

// The block match over streams and the listener on it: what a cached-streams
// record keeps alive, since its streams read the block's packed copy.
struct TStreamBlockSearch {
    TStreamBlockSearch(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData, size_t packBlockSize,
                       const zelta_TMTSets_s& sets)
        : block(newData, oldData, packBlockSize, sets.threadNum, sets.threadNumForSearch), listener(&block) {}
    TMatchBlockStream block;
    TCoversOptim<TMatchBlockStream> listener;
    static void release(void* self) { delete (TStreamBlockSearch*)self; }
};

zelta_TMTSets_s settingsOf(const zelta_TMTSets_s* mtsets) { return mtsets ? *mtsets : zelta_TMTSets_s(); }

}  // namespace

void get_match_covers_by_stream(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                TOutputCovers& covers, size_t kMatchBlockSize, const zelta_TMTSets_s* mtsets) {
    covers.clear();
    TDigestMatcher matcher(oldData, newData, kMatchBlockSize, settingsOf(mtsets));
    matcher.search_cover(&covers);
    assert_covers_safe(TInputCovers(covers), newData->streamSize, oldData->streamSize);
}

void get_match_covers_by_stream(const unsigned char* newData, const unsigned char* newData_end,
                                const unsigned char* oldData, const unsigned char* oldData_end,
                                TOutputCovers& covers, size_t kMatchBlockSize, size_t threadNum) {
    zmend_TStreamInput newStream = {}, oldStream = {};
    mem_as_hStreamInput(&newStream, newData, newData_end);
    mem_as_hStreamInput(&oldStream, oldData, oldData_end);
    zelta_TMTSets_s sets;
    sets.threadNum = threadNum;
    sets.threadNumForSearch = threadNum;
    get_match_covers_by_stream(&newStream, &oldStream, covers, kMatchBlockSize, &sets);
}

void get_match_covers_by_stream_and_sstring(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                            TOutputCovers& covers, size_t packBlockSize, int minMatchScore,
                                            bool useFastMatch, const zelta_TMTSets_s* mtsets, bool canExtendCover,
                                            TCachedNewOldStreams* cachedStreams) {
    const zelta_TMTSets_s sets = settingsOf(mtsets);
    covers.clear();
    if (packBlockSize == 0) {
        std::unique_ptr<TLoadedStreams> loaded(new TLoadedStreams());
        loadOldAndNewStream(loaded->mem, oldData, newData);
        unsigned char* oldBegin = loaded->mem.data();
        unsigned char* newBegin = oldBegin + (oldData ? oldData->streamSize : 0);
        unsigned char* newEnd = loaded->mem.data_end();
        TDiffData diff = {newBegin, newEnd, oldBegin, newBegin};
        get_diff(diff, covers, minMatchScore, useFastMatch, sets.threadNum, canExtendCover);
        if (cachedStreams) {
            mem_as_hStreamInput(&loaded->newStream, newBegin, newEnd);
            mem_as_hStreamInput(&loaded->oldStream, oldBegin, newBegin);
            TLoadedStreams* owner = loaded.release();
            cachedStreams->set(&owner->newStream, &owner->oldStream, owner, TLoadedStreams::release);
        }
        return;
    }
    std::unique_ptr<TStreamBlockSearch> search(new TStreamBlockSearch(newData, oldData, packBlockSize, sets));
    TMatchBlockStream& block = search->block;
    block.getBlockCovers();
    block._getPackedCover(newData->streamSize, oldData->streamSize);
    block.packData();
    TDiffData diff = {block.newData, block.newData_end, block.oldData, block.oldData_end};
    get_diff(diff, covers, minMatchScore, useFastMatch, sets.threadNum, canExtendCover, &search->listener);
    assert_covers_safe(TInputCovers(covers), newData->streamSize, oldData->streamSize);
    if (cachedStreams) {
        const zmend_TStreamInput *newOut = nullptr, *oldOut = nullptr;
        block.cachedStreams(newOut, oldOut);
        cachedStreams->set(newOut, oldOut, search.release(), TStreamBlockSearch::release);
    }
}

void get_match_covers_by_stream_and_sstring(unsigned char* newData, unsigned char* newData_end,
                                            unsigned char* oldData, unsigned char* oldData_end,
                                            TOutputCovers& covers, size_t packBlockSize, int minMatchScore,
                                            bool useFastMatch, size_t threadNum, bool canExtendCover) {
    covers.clear();
    if (packBlockSize == 0) {
        TDiffData diff = {newData, newData_end, oldData, oldData_end};
        get_diff(diff, covers, minMatchScore, useFastMatch, threadNum, canExtendCover);
        return;
    }
    TMatchBlockMem block(newData, newData_end, oldData, oldData_end, packBlockSize, threadNum);
    block.getBlockCovers();
    const size_t newSize = (size_t)(newData_end - newData), oldSize = (size_t)(oldData_end - oldData);
    block._getPackedCover(newSize, oldSize);
    block.packData();
    TCoversOptim<TMatchBlockMem> listener(&block);
    TDiffData diff = {block.newData, block.newData_end, block.oldData, block.oldData_end};
    get_diff(diff, covers, minMatchScore, useFastMatch, threadNum, canExtendCover, &listener);
    assert_covers_safe(TInputCovers(covers), newSize, oldSize);
}

void get_match_covers_in_a_window(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                  zmend_TWindow& window, const TOutputCovers& bigCovers, TOutputCovers& covers,
                                  int minMatchScore, bool useFastMatch, size_t threadNum, bool canExtendCover,
                                  TCoverCostModels* costModels) {
    zmend_assert(window.newLength>0);
    if (window.oldLength == 0) return;
    if (bigCovers.size() == 1 && bigCovers[0].length == window.newLength) {
        // the window is that one cover: nothing left to search
        zmend_assert((bigCovers[0].newPos==window.newPos));
        zmend_assert((bigCovers[0].oldPos>=window.oldPos));
        zmend_assert((bigCovers[0].oldPos+bigCovers[0].length<=window.oldPos+window.oldLength));
        covers.push_back(bigCovers[0]);
        return;
    }
    TAutoMem mem;
    loadOldAndNewStream(mem, oldData, window.oldPos, window.oldLength, newData, window.newPos, window.newLength);
    unsigned char* oldBegin = mem.data();
    unsigned char* newBegin = oldBegin + window.oldLength;
    unsigned char* newEnd = mem.data_end();
    TOutputCovers found;
    if (bigCovers.empty()) {
        TDiffData diff = {newBegin, newEnd, oldBegin, newBegin};
        get_diff(diff, found, minMatchScore, useFastMatch, threadNum, canExtendCover, nullptr, nullptr, costModels);
    } else {
        // the big covers are known already: index and search only the rest
        TMatchBlockMem block(newBegin, newEnd, oldBegin, newBegin, 0, 1);
        block.blockCovers = bigCovers;
        updateCoversPosIntoWindows(block.blockCovers, window);
        block._getPackedCover(window.newLength, window.oldLength);
        block.packData();
        TCoversOptim<TMatchBlockMem> listener(&block);
        TDiffData diff = {block.newData, block.newData_end, block.oldData, block.oldData_end};
        get_diff(diff, found, minMatchScore, useFastMatch, threadNum, canExtendCover, &listener, nullptr,
                 costModels);
    }
    updateCoversPosFromWindows(found, window);
    getWindowBoxByCovers(window, found);
    covers.insert(covers.end(), found.begin(), found.end());
}

namespace {

typedef zmend_StreamPos_t TUInt;

// Windows are widened by 1/256 of the window size (at least 2 KiB) on each side.
const TUInt kExtenDivisor = 256;

// Searches windows one after another and keeps those where something was
// found, in new order. What the windows share passes from one to the next:
// the cost models of the cover selection, and the diagonal a match runs on.
//
// A match that runs up to the end of its window (or starts right at its
// start) is followed into the new data beyond it where no window is planned:
// chained windows along its diagonal, one after another, until one finds
// nothing or the match stops short of its end. This reaches stretches that
// match old data only with a changed byte every few dozen bytes, where the
// block digests give no base cover and so plan no window.
class TWindowChainSearch {
public:
    TWindowChainSearch(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData, TUInt oldWindowSize,
                       int minMatchScore, size_t threadNum, bool canExtendCover, TOutputCovers& covers,
                       TWindows& windows)
        : m_newData(newData),
          m_oldData(oldData),
          m_oldWindowSize(oldWindowSize),
          m_chainNewLength(std::max(oldWindowSize / 2, (TUInt)1)),
          m_minMatchScore(minMatchScore),
          m_threadNum(threadNum),
          m_canExtendCover(canExtendCover),
          m_covers(covers),
          m_windows(windows) {}

    // Chains on from the last kept window up to newLimit (where the next
    // planned window's base covers start, or the new size).
    void chainForward(TUInt newLimit) {
        while (m_isForwardOpen && m_doneEnd + kMinChainLength <= newLimit) {
            const TUInt newPos = m_doneEnd;
            const TUInt newLength = std::min(m_chainNewLength, newLimit - newPos);
            zmend_TWindow window;
            if (!_chainWindow(m_lastCover, newPos, newLength, window)) return;
            TOutputCovers& found = m_found;
            found.clear();
            const zmend_TWindow searched = window;
            _search(window, kNoBigCovers, found);
            if (window.oldLength == 0) return;
            _keep(searched, window, found);
        }
    }

    // Searches a planned window; when its match starts at its start, chains
    // backwards first into the stretch left before it.
    void searchPlanned(zmend_TWindow window, const TOutputCovers& bigCovers) {
        if (window.newPos < m_doneEnd) {
            zmend_assert(m_doneEnd<window.newPos+window.newLength);
            window.newLength -= m_doneEnd - window.newPos;
            window.newPos = m_doneEnd;
        }
        TOutputCovers found;
        const zmend_TWindow searched = window;
        _search(window, bigCovers, found);
        if (window.oldLength == 0) return;
        if (_reachesStart(searched, found.front())) _chainBackward(found.front(), window.newPos);
        _keep(searched, window, found);
    }

private:
    // Stretches shorter than this are not worth a window of their own.
    static constexpr TUInt kMinChainLength = 256;
    // Old bytes a chained window has on either side of its diagonal at least.
    static constexpr TUInt kMinChainDrift = 32 * 1024;
    const TOutputCovers kNoBigCovers;

    const zmend_TStreamInput* m_newData;
    const zmend_TStreamInput* m_oldData;
    const TUInt m_oldWindowSize;
    const TUInt m_chainNewLength;
    const int m_minMatchScore;
    const size_t m_threadNum;
    const bool m_canExtendCover;
    TOutputCovers& m_covers;
    TWindows& m_windows;
    TCoverCostModels m_costModels;
    TOutputCovers m_found;
    TUInt m_doneEnd = 0;  // the new end of the last kept window
    bool m_isForwardOpen = false;
    zmend_TCover m_lastCover = {0, 0, 0};

    // A match this close to an end of a searched window is taken to run on beyond it.
    static TUInt _reachSlack(const zmend_TWindow& searched) {
        return std::min(std::max(searched.newLength / 16, (TUInt)64), (TUInt)4096);
    }
    // Whether the cover ends close to the searched window's end, in new or in old.
    static bool _reachesEnd(const zmend_TWindow& searched, const zmend_TCover& c) {
        const TUInt slack = _reachSlack(searched);
        return (c.newPos + c.length + slack >= searched.newPos + searched.newLength) ||
               (c.oldPos + c.length + slack >= searched.oldPos + searched.oldLength);
    }
    static bool _reachesStart(const zmend_TWindow& searched, const zmend_TCover& c) {
        const TUInt slack = _reachSlack(searched);
        return (c.newPos <= searched.newPos + slack) || (c.oldPos <= searched.oldPos + slack);
    }

    void _search(zmend_TWindow& window, const TOutputCovers& bigCovers, TOutputCovers& found) {
        get_match_covers_in_a_window(m_newData, m_oldData, window, bigCovers, found, m_minMatchScore, false,
                                     m_threadNum, m_canExtendCover, &m_costModels);
    }

    void _keep(const zmend_TWindow& searched, const zmend_TWindow& box, const TOutputCovers& found) {
        m_windows.push_back(box);
        m_covers.insert(m_covers.end(), found.begin(), found.end());
        m_doneEnd = box.newPos + box.newLength;
        m_lastCover = found.back();  // in new order, not overlapping
        m_isForwardOpen = _reachesEnd(searched, m_lastCover);
    }

    // Windows from newEnd back to the last kept window's end, searched from
    // the back; they go into the list before the window that anchors them.
    void _chainBackward(const zmend_TCover& anchor, TUInt newEnd) {
        const size_t firstChained = m_windows.size();
        zmend_TCover cur = anchor;
        TUInt end = newEnd;
        const TUInt low = m_doneEnd;
        TOutputCovers& found = m_found;
        while (end >= low + kMinChainLength) {
            const TUInt newLength = std::min(m_chainNewLength, end - low);
            zmend_TWindow window;
            if (!_chainWindow(cur, end - newLength, newLength, window)) break;
            const zmend_TWindow searched = window;
            found.clear();
            _search(window, kNoBigCovers, found);
            if (window.oldLength == 0) break;
            m_windows.push_back(window);
            m_covers.insert(m_covers.end(), found.begin(), found.end());
            cur = found.front();
            end = window.newPos;
            if (!_reachesStart(searched, cur)) break;
        }
        std::reverse(m_windows.begin() + (ptrdiff_t)firstChained, m_windows.end());
    }

    // The window that searches new [newPos, newPos + newLength) along the
    // diagonal of anchor, with old data around it for the diagonal to drift
    // in (at most the window size); false when that diagonal leaves the old data.
    bool _chainWindow(const zmend_TCover& anchor, TUInt newPos, TUInt newLength, zmend_TWindow& window) const {
        const TUInt oldSize = m_oldData->streamSize;
        const TUInt drift = std::max(newLength / 2, kMinChainDrift);
        const TUInt oldLength = std::min(std::min(m_oldWindowSize, newLength + 2 * drift), oldSize);
        if (oldLength == 0 || newLength == 0) return false;
        // old position of newPos on the anchor's diagonal, which may fall outside the old data
        const int64_t diagonal = (int64_t)anchor.oldPos - (int64_t)anchor.newPos;
        const int64_t along = (int64_t)newPos + diagonal;
        if (along + (int64_t)newLength <= 0 || along >= (int64_t)oldSize) return false;
        const int64_t pad = (int64_t)(oldLength > newLength ? (oldLength - newLength) / 2 : 0);
        int64_t oldPos = along - pad;
        if (oldPos < 0) oldPos = 0;
        if ((TUInt)oldPos + oldLength > oldSize) oldPos = (int64_t)(oldSize - oldLength);
        window = {(TUInt)oldPos, newPos, oldLength, newLength};
        return true;
    }
};

// The windowed search; with keptBaseCovers, the base covers (split as the
// planner splits them) are moved there instead of being dropped after planning.
void searchByWindows(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                     zmend_StreamPos_t newWindowSize, zmend_StreamPos_t oldWindowSize, zmend_StreamPos_t kSegSize,
                     bool isCollateMergeCover, TOutputCovers& covers, TWindows& windows,
                     zmend_StreamPos_t minBigCoverLength, size_t digestBlockSize, size_t packBlockSize,
                     int minMatchScore, bool useFastMatch, const zelta_TMTSets_s* mtsets, bool canExtendCover,
                     TOutputCovers* keptBaseCovers) {
    const zelta_TMTSets_s sets = settingsOf(mtsets);
    const zmend_StreamPos_t newSize = newData->streamSize, oldSize = oldData->streamSize;
    covers.clear();
    windows.clear();
    getWindowSegSize(kSegSize, oldWindowSize);  // refuse a bad segment size before reading anything
    std::vector<TOutputCovers> bigCovers;
    TWindows planned;
    {
        TOutputCovers baseCovers;
        if (digestBlockSize != 0)
            get_match_covers_by_stream(newData, oldData, baseCovers, digestBlockSize, &sets);
        else
            get_match_covers_by_stream_and_sstring(newData, oldData, baseCovers, packBlockSize, minMatchScore,
                                                   useFastMatch, &sets, canExtendCover);
        get_match_windows_from_baseCovers(newSize, oldSize, newWindowSize, oldWindowSize, kSegSize, baseCovers,
                                          planned, bigCovers, minBigCoverLength);
        if (keptBaseCovers) keptBaseCovers->swap(baseCovers);
    }
    const zmend_StreamPos_t minWindow = newWindowSize < oldWindowSize ? newWindowSize : oldWindowSize;
    // A little room around the base covers: matches that run on further are
    // followed by chained windows, so a wide margin on every window (each
    // suffix-sorting its margin) buys little and costs much where many small
    // windows are planned.
    const zmend_StreamPos_t exten = std::max(minWindow / kExtenDivisor, (zmend_StreamPos_t)2048);
    const TWindows boxes = planned;
    extenWindowsForMatch(planned, newSize, oldSize, newWindowSize, oldWindowSize, exten);

    TWindowChainSearch search(newData, oldData, std::min(oldWindowSize, newWindowSize), minMatchScore,
                              sets.threadNum, canExtendCover, covers, windows);
    for (size_t i = 0; i < planned.size(); ++i) {
        // a match running on from before takes the widening in front of the
        // window's base covers: it is the better guess of the old data there
        search.chainForward(boxes[i].newPos);
        search.searchPlanned(planned[i], bigCovers[i]);
        TOutputCovers().swap(bigCovers[i]);
    }
    search.chainForward(newSize);
    if (newSize > 0 && windows.empty()) windows.push_back({0, 0, 0, newSize});
    if (windows.size() > 1) collate_covers(covers, isCollateMergeCover);
}

// A piece of a cover shorter than this saves about what its cover costs.
const TUInt kMinPieceLength = 32;

// Merges the base covers into covers (ordered, not overlapping). A base cover
// replaces the covers that lie inside it, an exact copy in one cover where
// the windows found several or copies with changed bytes (their old data held
// another version of it), and cuts those that reach into it, dropping pieces
// shorter than minLength. Where no cover lies inside it, its parts that no
// cover reaches are added when at least minLength long: exact copies whose
// old bytes lay outside the window searched for them.
void mergeBaseCovers(TOutputCovers& covers, const TOutputCovers& baseCovers, zmend_StreamPos_t minLength) {
    TOutputCovers out;
    out.reserve(covers.size() + baseCovers.size());
    size_t j = 0;
    for (const zmend_TCover& b : baseCovers) {
        const TUInt end = b.newPos + b.length;
        while (j < covers.size() && covers[j].newPos + covers[j].length <= b.newPos) out.push_back(covers[j++]);
        size_t k = j, inside = 0;
        for (; k < covers.size() && covers[k].newPos < end; ++k) {
            if (covers[k].newPos >= b.newPos && covers[k].newPos + covers[k].length <= end) ++inside;
        }
        if (inside == 0) {
            TUInt pos = b.newPos;
            for (size_t i = j; pos < end; ++i) {
                const TUInt nextStart = i < k ? std::min(covers[i].newPos, end) : end;
                if (nextStart >= pos + minLength) out.push_back({b.oldPos + (pos - b.newPos), pos, nextStart - pos});
                if (i >= k) break;
                pos = std::max(pos, covers[i].newPos + covers[i].length);
            }
            continue;
        }
        if (covers[j].newPos < b.newPos) {
            zmend_TCover front = covers[j++];
            front.length = b.newPos - front.newPos;
            if (front.length >= minLength) out.push_back(front);
        }
        out.push_back(b);
        j = k;
        if (k > 0 && covers[k - 1].newPos + covers[k - 1].length > end) {
            zmend_TCover& back = covers[--j];
            const TUInt cut = end - back.newPos;
            back.oldPos += cut;
            back.newPos += cut;
            back.length -= cut;
            if (back.length < minLength) ++j;
        }
    }
    out.insert(out.end(), covers.begin() + (ptrdiff_t)j, covers.end());
    covers.swap(out);
    collate_covers(covers, true);
}

}  // namespace

void get_match_covers_and_window(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                 zmend_StreamPos_t newWindowSize, zmend_StreamPos_t oldWindowSize,
                                 zmend_StreamPos_t kSegSize, bool isCollateMergeCover, TOutputCovers& covers,
                                 TWindows& windows, zmend_StreamPos_t minBigCoverLength, size_t digestBlockSize,
                                 size_t packBlockSize, int minMatchScore, bool useFastMatch,
                                 const zelta_TMTSets_s* mtsets, bool canExtendCover) {
    searchByWindows(newData, oldData, newWindowSize, oldWindowSize, kSegSize, isCollateMergeCover, covers, windows,
                    minBigCoverLength, digestBlockSize, packBlockSize, minMatchScore, useFastMatch, mtsets,
                    canExtendCover, nullptr);
}

void get_match_covers_by_window(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                zmend_StreamPos_t newWindowSize, zmend_StreamPos_t oldWindowSize,
                                zmend_StreamPos_t kSegSize, TOutputCovers& covers,
                                zmend_StreamPos_t minBigCoverLength, size_t digestBlockSize, size_t packBlockSize,
                                int minMatchScore, bool useFastMatch, const zelta_TMTSets_s* mtsets,
                                bool canExtendCover) {
    TWindows windows;
    TOutputCovers baseCovers;
    searchByWindows(newData, oldData, newWindowSize, oldWindowSize, kSegSize, true, covers, windows,
                    minBigCoverLength, digestBlockSize, packBlockSize, minMatchScore, useFastMatch, mtsets,
                    canExtendCover, &baseCovers);
    mergeBaseCovers(covers, baseCovers, kMinPieceLength);
}

void create_single_compressed_diff_window(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                          const zmend_TStreamOutput* out_diff, const zelta_TCompress* compressPlugin,
                                          const TWindowDiffOptions& o) {
    TOutputCovers covers;
    get_match_covers_by_window(newData, oldData, ~(zmend_StreamPos_t)0, o.oldWindowSize, o.kSegSize, covers,
                               o.minBigCoverLength, o.digestBlockSize, o.packBlockSize, o.minMatchScore,
                               o.useFastMatch, o.mtsets, o.canExtendCover);
    serialize_single_compressed_diff(newData, oldData, TInputCovers(covers), out_diff, compressPlugin,
                                     o.patchStepMemSize, o.canExtendCover);
}

void create_compressed_diff_window(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                   const zmend_TStreamOutput* out_diff, const zelta_TCompress* compressPlugin,
                                   zmend_StreamPos_t oldWindowSize, zmend_StreamPos_t kSegSize,
                                   zmend_StreamPos_t minBigCoverLength, size_t digestBlockSize, size_t packBlockSize,
                                   int minMatchScore, bool useFastMatch, const zelta_TMTSets_s* mtsets,
                                   bool canExtendCover) {
    TOutputCovers covers;
    get_match_covers_by_window(newData, oldData, ~(zmend_StreamPos_t)0, oldWindowSize, kSegSize, covers,
                               minBigCoverLength, digestBlockSize, packBlockSize, minMatchScore, useFastMatch,
                               mtsets, canExtendCover);
    serialize_compressed_diff(newData, oldData, TInputCovers(covers), out_diff, compressPlugin, canExtendCover);
}
