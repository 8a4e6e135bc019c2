// match_block.h: takes long matches found beforehand (block covers) out of
// the old and new data, so that a suffix-string search indexes and scans only
// the bytes still unmatched, then maps the search's covers back.
//
// The kept bytes of each side are described by segments: length bytes at pos
// of the full data are stored at packedPos of the packed data, the segments
// following each other without holes in packed data.
#ifndef ZELTAMEND_MATCH_BLOCK_H
#define ZELTAMEND_MATCH_BLOCK_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "diff/cover_search.h"
#include "diff/diff_types.h"

namespace zelta_private {

struct TPackSegment {
    zmend_StreamPos_t pos;
    zmend_StreamPos_t packedPos;
    zmend_StreamPos_t length;
};
typedef std::vector<TPackSegment> TPackSegments;

// Old gaps between block covers shorter than this are not searched: they
// rarely hold a match worth a cover of its own.
static const zmend_StreamPos_t kMinKeptOldGap = 16;

// Receives covers appended to the list under construction and returns the
// list's first element, which appending may move.
class ICoverAppender {
public:
    virtual zmend_TCover* appendCovers(const zmend_TCover* covers, size_t count) = 0;

protected:
    ~ICoverAppender() = default;
};

class TVectorCoverAppender : public ICoverAppender {
public:
    explicit TVectorCoverAppender(TOutputCovers& covers_) : covers(covers_) {}
    zmend_TCover* appendCovers(const zmend_TCover* c, size_t count) override {
        covers.insert(covers.end(), c, c + count);
        return covers.data();
    }
    TOutputCovers& covers;
};

// Hands appended covers to get_diff's inserter.
class TInsertCoverAppender : public ICoverAppender {
public:
    explicit TInsertCoverAppender(IDiffInsertCover* inserter_) : inserter(inserter_) {}
    zmend_TCover* appendCovers(const zmend_TCover* c, size_t count) override {
        return inserter->appendCovers(inserter, c, count);
    }
    IDiffInsertCover* inserter;
};

// What both match blocks share: the block covers, the segments made from
// them and the data as the search currently sees it.
struct TMatchBlockBase {
    size_t kMatchBlockSize;  // 0 when the block covers are given by the caller
    size_t threadNum;
    TOutputCovers blockCovers;
    TPackSegments oldSegments;
    TPackSegments newSegments;
    const unsigned char* newData = nullptr;
    const unsigned char* newData_end = nullptr;
    const unsigned char* oldData = nullptr;
    const unsigned char* oldData_end = nullptr;

    TMatchBlockBase(size_t kMatchBlockSize_, size_t threadNum_)
        : kMatchBlockSize(kMatchBlockSize_), threadNum(threadNum_) {}

    // Builds oldSegments and newSegments from blockCovers (which it sorts,
    // leaving them in new order): in new every unmatched byte is kept, in
    // old only gaps of kMinKeptOldGap bytes or more.
    void _getPackedCover(zmend_StreamPos_t newSize, zmend_StreamPos_t oldSize);
    // Maps covers[0 .. coverCount) from packed to full positions, cutting
    // those that cross a segment end (the parts go through inserter), then
    // appends the block covers and sorts everything by newPos, then length.
    // Throws "error clip cover" for a cover outside the kept data.
    void _unpackData(ICoverAppender& inserter, zmend_TCover*& covers, size_t& coverCount);
};

// Packs in place inside the caller's buffers. Unpacking moves the kept bytes
// back and leaves every removed byte (block covers, dropped old gaps) zero.
class TMatchBlockMem : public TMatchBlockBase {
public:
    TMatchBlockMem(unsigned char* newData, unsigned char* newData_end, unsigned char* oldData,
                   unsigned char* oldData_end, size_t kMatchBlockSize, size_t threadNum);
    // The digest covers between the whole buffers, in blocks of kMatchBlockSize.
    void getBlockCovers();
    size_t curNewDataSize() const { return (size_t)(m_newCurEnd - m_newBegin); }
    size_t curOldDataSize() const { return (size_t)(m_oldCurEnd - m_oldBegin); }
    // Without block covers nothing is packed, and unpacking changes nothing.
    void packData();
    void unpackData(ICoverAppender& inserter, zmend_TCover*& covers, size_t& coverCount);
    void unpackData(TOutputCovers& covers);

private:
    void _setCurrent();
    unsigned char* m_newBegin;
    unsigned char* m_newEnd;
    unsigned char* m_newCurEnd;
    unsigned char* m_oldBegin;
    unsigned char* m_oldEnd;
    unsigned char* m_oldCurEnd;
    bool m_isPacked = false;
};

// Over streams: packing reads the kept segments into one owned block (old
// part first, new part after it); the streams are read nowhere else.
class TMatchBlockStream : public TMatchBlockBase {
public:
    TMatchBlockStream(const zmend_TStreamInput* newStream, const zmend_TStreamInput* oldStream,
                      size_t kMatchBlockSize, size_t threadNum, size_t threadNumForSearch);
    TMatchBlockStream(const TMatchBlockStream&) = delete;
    TMatchBlockStream& operator=(const TMatchBlockStream&) = delete;
    // The digest covers between the whole streams, in blocks of kMatchBlockSize.
    void getBlockCovers();
    // Packed sizes while packed; the streams' sizes once unpacked.
    zmend_StreamPos_t curNewDataSize() const;
    zmend_StreamPos_t curOldDataSize() const;
    // Throws "loadPackData(oldStream)" or "loadPackData(newStream)" when a read fails.
    void packData();
    void unpackData(ICoverAppender& inserter, zmend_TCover*& covers, size_t& coverCount);
    void unpackData(TOutputCovers& covers);
    // Streams over the full new and old positions that read the packed copy:
    // kept bytes as they are, zero for every removed byte. They live as long
    // as this object.
    void cachedStreams(const zmend_TStreamInput*& newOut, const zmend_TStreamInput*& oldOut) const;

    const zmend_TStreamInput* newStream;
    const zmend_TStreamInput* oldStream;
    size_t threadNumForSearch;

private:
    struct TPackedStreamMap : public zmend_TStreamInput {
        const TPackSegments* segments;
        const unsigned char* packed;
    };
    static zmend_BOOL _readMap(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                               unsigned char* out_data, unsigned char* out_data_end);
    TPackedStreamMap m_newMap;
    TPackedStreamMap m_oldMap;
    TAutoMem m_packedMem;
    bool m_isUnpacked = false;
};

// The listener that lets get_diff search a packed match block: when the search
// is done it maps the covers back, adds the block covers, and gives get_diff
// the unpacked sizes. matchBlock may be null (then it changes nothing).
template <class TMatchBlock>
struct TCoversOptim : public ICoverLinesListener {
    explicit TCoversOptim(TMatchBlock* matchBlock_) : ICoverLinesListener(), matchBlock(matchBlock_) {
        insert_cover = _insert_cover;
    }
    static void _insert_cover(ICoverLinesListener* listener, IDiffInsertCover* inserter, zmend_TCover* covers,
                              size_t coverCount, size_t* newSize, size_t* oldSize) {
        TCoversOptim* self = (TCoversOptim*)listener;
        if (!self->matchBlock) return;
        zmend_assert(self->matchBlock->curNewDataSize()==*newSize);
        zmend_assert(self->matchBlock->curOldDataSize()==*oldSize);
        TInsertCoverAppender appender(inserter);
        self->matchBlock->unpackData(appender, covers, coverCount);
        *newSize = (size_t)self->matchBlock->curNewDataSize();
        *oldSize = (size_t)self->matchBlock->curOldDataSize();
    }
    TMatchBlock* matchBlock;
};

// Reads oldSize bytes at oldPos of oldStream, then newSize bytes at newPos of
// newStream, into mem (old first). Throws "loadOldAndNewStream() oldStream->read() error!"
// or "loadOldAndNewStream() newStream->read() error!" when a read fails.
void loadOldAndNewStream(TAutoMem& mem, const zmend_TStreamInput* oldStream, zmend_StreamPos_t oldPos,
                         zmend_StreamPos_t oldSize, const zmend_TStreamInput* newStream, zmend_StreamPos_t newPos,
                         zmend_StreamPos_t newSize);
// Both whole streams; a null oldStream counts as empty.
void loadOldAndNewStream(TAutoMem& mem, const zmend_TStreamInput* oldStream, const zmend_TStreamInput* newStream);

}  // namespace zelta_private

#endif
