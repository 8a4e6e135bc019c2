#include "diff/window_search.h"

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
    // memory can be read from several threads at once
    zelta_TMTSets_s sets;
    sets.threadNum = threadNum;
    sets.threadNumForSearch = threadNum;
    sets.newDataIsMTSafe = true;
    sets.oldDataIsMTSafe = true;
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
                                  int minMatchScore, bool useFastMatch, size_t threadNum, bool canExtendCover) {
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
        get_diff(diff, found, minMatchScore, useFastMatch, threadNum, canExtendCover);
    } else {
        // the big covers are known already: index and search only the rest
        TMatchBlockMem block(newBegin, newEnd, oldBegin, newBegin, 0, 1);
        block.blockCovers = bigCovers;
        updateCoversPosIntoWindows(block.blockCovers, window);
        block._getPackedCover(window.newLength, window.oldLength);
        block.packData();
        TCoversOptim<TMatchBlockMem> listener(&block);
        TDiffData diff = {block.newData, block.newData_end, block.oldData, block.oldData_end};
        get_diff(diff, found, minMatchScore, useFastMatch, threadNum, canExtendCover, &listener);
    }
    updateCoversPosFromWindows(found, window);
    getWindowBoxByCovers(window, found);
    covers.insert(covers.end(), found.begin(), found.end());
}

void get_match_covers_and_window(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                 zmend_StreamPos_t newWindowSize, zmend_StreamPos_t oldWindowSize,
                                 zmend_StreamPos_t kSegSize, bool isCollateMergeCover, TOutputCovers& covers,
                                 TWindows& windows, zmend_StreamPos_t minBigCoverLength, size_t digestBlockSize,
                                 size_t packBlockSize, int minMatchScore, bool useFastMatch,
                                 const zelta_TMTSets_s* mtsets, bool canExtendCover) {
    const zelta_TMTSets_s sets = settingsOf(mtsets);
    const zmend_StreamPos_t newSize = newData->streamSize, oldSize = oldData->streamSize;
    covers.clear();
    windows.clear();
    getWindowSegSize(kSegSize, oldWindowSize);  // refuse a bad segment size before reading anything
    std::vector<TOutputCovers> bigCovers;
    {
        TOutputCovers baseCovers;
        if (digestBlockSize != 0)
            get_match_covers_by_stream(newData, oldData, baseCovers, digestBlockSize, &sets);
        else
            get_match_covers_by_stream_and_sstring(newData, oldData, baseCovers, packBlockSize, minMatchScore,
                                                   useFastMatch, &sets, canExtendCover);
        get_match_windows_from_baseCovers(newSize, oldSize, newWindowSize, oldWindowSize, kSegSize, baseCovers,
                                          windows, bigCovers, minBigCoverLength);
    }
    const zmend_StreamPos_t minWindow = newWindowSize < oldWindowSize ? newWindowSize : oldWindowSize;
    const zmend_StreamPos_t exten = minWindow / 16 > 2048 ? minWindow / 16 : 2048;
    extenWindowsForMatch(windows, newSize, oldSize, newWindowSize, oldWindowSize, exten);

    size_t kept = 0;
    TOutputCovers found;
    for (size_t i = 0; i < windows.size(); ++i) {
        found.clear();
        zmend_TWindow window = windows[i];
        get_match_covers_in_a_window(newData, oldData, window, bigCovers[i], found, minMatchScore, false,
                                     sets.threadNum, canExtendCover);
        TOutputCovers().swap(bigCovers[i]);
        if (window.oldLength == 0) continue;
        windows[kept++] = window;
        covers.insert(covers.end(), found.begin(), found.end());
    }
    windows.resize(kept);
    if (newSize > 0 && windows.empty()) windows.push_back({0, 0, 0, newSize});
    if (kept > 1) collate_covers(covers, isCollateMergeCover);
}

void get_match_covers_by_window(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                zmend_StreamPos_t newWindowSize, zmend_StreamPos_t oldWindowSize,
                                zmend_StreamPos_t kSegSize, TOutputCovers& covers,
                                zmend_StreamPos_t minBigCoverLength, size_t digestBlockSize, size_t packBlockSize,
                                int minMatchScore, bool useFastMatch, const zelta_TMTSets_s* mtsets,
                                bool canExtendCover) {
    TWindows windows;
    get_match_covers_and_window(newData, oldData, newWindowSize, oldWindowSize, kSegSize, true, covers, windows,
                                minBigCoverLength, digestBlockSize, packBlockSize, minMatchScore, useFastMatch,
                                mtsets, canExtendCover);
}

void create_single_compressed_diff_window(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                          const zmend_TStreamOutput* out_diff, const zelta_TCompress* compressPlugin,
                                          zmend_StreamPos_t patchStepMemSize, zmend_StreamPos_t oldWindowSize,
                                          zmend_StreamPos_t kSegSize, zmend_StreamPos_t minBigCoverLength,
                                          size_t digestBlockSize, size_t packBlockSize, int minMatchScore,
                                          bool useFastMatch, const zelta_TMTSets_s* mtsets, bool canExtendCover) {
    TOutputCovers covers;
    get_match_covers_by_window(newData, oldData, ~(zmend_StreamPos_t)0, oldWindowSize, kSegSize, covers,
                               minBigCoverLength, digestBlockSize, packBlockSize, minMatchScore, useFastMatch,
                               mtsets, canExtendCover);
    serialize_single_compressed_diff(newData, oldData, TInputCovers(covers), out_diff, compressPlugin,
                                     patchStepMemSize, canExtendCover);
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
