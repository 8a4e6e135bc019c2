/*
 * Cuts known matches out of old and new data, and later turns covers found in the shortened data
 * into covers of the full data. The steps run in order: fill blockCovers, _getPackedCover,
 * packData, a search over newData and oldData, then unpackData. The base holds the segments and
 * the cover mapping. The memory variant shifts bytes inside the caller's buffers and back again,
 * while the stream variant copies the kept bytes into its own block. Packing and unpacking both
 * follow the segments, so these must stay unchanged in between.
 */
#include "diff/match_block.h"

#include <string.h>

#include <algorithm>

#include "diff/window_search.h"

namespace zelta_private {

namespace {

typedef zmend_StreamPos_t TUInt;

bool _byOld(const zmend_TCover& a, const zmend_TCover& b) {
    return a.oldPos < b.oldPos || (a.oldPos == b.oldPos && a.length < b.length);
}
bool _byNew(const zmend_TCover& a, const zmend_TCover& b) {
    return a.newPos < b.newPos || (a.newPos == b.newPos && a.length < b.length);
}

// Returns a reference, so the same code can read or overwrite the position on either side.
inline TUInt& _posOf(zmend_TCover& c, bool isNew) { return isNew ? c.newPos : c.oldPos; }

// The gaps between the sorted block covers on one side become segments when
// at least minGap long; so does the tail.
void _getSegments(TPackSegments& segments, const TOutputCovers& covers, bool isNew, TUInt size, TUInt minGap) {
    // Needs covers sorted by position on the chosen side, since one pass tracks the end of the
    // covered bytes in pos. With size 1000, minGap 16 and old covers 100..200 and 210..300, the
    // segments are {0, 0, 100} and {300, 100, 700}; the gap of 10 at 200 is dropped and takes no
    // packed space.
    segments.clear();
    TUInt pos = 0, packed = 0;
    for (zmend_TCover c : covers) {
        const TUInt begin = _posOf(c, isNew), end = begin + c.length;
        if (begin > pos) {
            const TUInt gap = begin - pos;
            if (gap >= minGap) {
                segments.push_back({pos, packed, gap});
                packed += gap;
            }
            pos = end;
        } else {
            // Covers may touch or overlap on this side. One lying inside an earlier cover must not
            // pull pos back, or covered bytes would count as a gap.
            pos = std::max(pos, end);
        }
    }
    // The subtraction below is unsigned, so a cover ending past size would make it wrap to a huge
    // tail.
    zmend_assert(size>=pos);
    if (size - pos >= minGap) segments.push_back({pos, packed, size - pos});
}

TUInt _packedSize(const TPackSegments& segments) {
    // Segments have no holes between them in packed data, so the end of the last one is the total.
    return segments.empty() ? 0 : segments.back().packedPos + segments.back().length;
}

// Maps each cover's position on one side from packed to full; a cover that
// crosses the packed end of its segment leaves its front part in fronts and
// goes on with the rest.
void _mapCovers(zmend_TCover* covers, size_t count, const TPackSegments& segments, bool isNew,
                TOutputCovers& fronts) {
    for (size_t i = 0; i < count; ++i) {
        zmend_TCover c = covers[i];
        // Each round maps or cuts off the part lying in one segment. With segments {0, 0, 100} and
        // {300, 100, 700}, a cover at packed 90 of length 30 leaves a front of 10 at full 90, and
        // the remaining 20 start at packed 100, which is full 300.
        for (;;) {
            const TUInt p = _posOf(c, isNew);
            // Finds the first segment starting after p in packed data, so the one before it is the
            // only one that can hold p.
            auto it = std::upper_bound(segments.begin(), segments.end(), p,
                                       [](TUInt v, const TPackSegment& s) { return v < s.packedPos; });
            if (it == segments.begin()) throw std::runtime_error("error clip cover");
            const TPackSegment& seg = *(it - 1);
            const TUInt segEnd = seg.packedPos + seg.length;
            if (p >= segEnd) throw std::runtime_error("error clip cover");
            const TUInt full = p - seg.packedPos + seg.pos;
            if (c.length <= segEnd - p) {
                _posOf(c, isNew) = full;
                break;
            }
            zmend_TCover front = c;
            front.length = segEnd - p;
            _posOf(front, isNew) = full;
            fronts.push_back(front);
            // Both sides advance by the same length, because a cover pairs equal runs of bytes.
            // The other side's position stays in whatever coordinates it had.
            c.oldPos += front.length;
            c.newPos += front.length;
            c.length -= front.length;
        }
        covers[i] = c;
    }
}

void _append(ICoverAppender& inserter, zmend_TCover*& covers, size_t& coverCount, TOutputCovers& list) {
    if (list.empty()) return;
    // Appending may move the list, so the caller's pointer and count are both refreshed here. The
    // source list is left empty, which lets fronts be reused for the second side.
    covers = inserter.appendCovers(list.data(), list.size());
    coverCount += list.size();
    list.clear();
}

// Moves the packed segments back to their full positions, zeroing every byte
// between them.
void _restore(unsigned char* begin, unsigned char* end, const TPackSegments& segments) {
    const TUInt size = (TUInt)(end - begin);
    if (segments.empty()) {
        memset(begin, 0, (size_t)size);
        return;
    }
    // Goes from last to first because a segment's full position is never below its packed one.
    // Moving the first segment up first could overwrite packed bytes of later segments that are
    // still waiting.
    for (size_t i = segments.size(); i-- > 0;) {
        const TPackSegment& s = segments[i];
        memmove(begin + s.pos, begin + s.packedPos, (size_t)s.length);
        const TUInt next = (i + 1 < segments.size()) ? segments[i + 1].pos : size;
        // The next segment is already in place, and the packed bytes of earlier segments all lie
        // below s.pos, so this fill touches neither.
        memset(begin + s.pos + s.length, 0, (size_t)(next - (s.pos + s.length)));
    }
    memset(begin, 0, (size_t)segments[0].pos);
}

// Moves the segments to their packed positions; returns the packed end.
unsigned char* _pack(unsigned char* data, const TPackSegments& segments) {
    unsigned char* dst = data;
    // Goes from first to last: bytes only move down, so a write never reaches a later segment that
    // is still unread. A segment may overlap its own target, hence memmove.
    for (const TPackSegment& seg : segments) {
        zmend_assert(dst==data+seg.packedPos);
        memmove(dst, data + seg.pos, (size_t)seg.length);
        dst += seg.length;
    }
    return dst;
}

void _readSegments(const zmend_TStreamInput* stream, const TPackSegments& segments, unsigned char* dst,
                   unsigned char* dst_end, const char* errorText) {
    for (const TPackSegment& seg : segments) {
        if (!stream->read(stream, seg.pos, dst, dst + seg.length)) throw std::runtime_error(errorText);
        dst += seg.length;
    }
    zmend_assert(dst==dst_end);
}

// Swapping with an empty temporary gives the memory back, whereas clear() would keep the capacity.
void _freeSegments(TPackSegments& segments) { TPackSegments().swap(segments); }

// The vector is both the list being mapped and the one appended to, so list may point to new
// storage after each append.
template <class TMatchBlock>
void _unpackVector(TMatchBlock& block, TOutputCovers& covers) {
    TVectorCoverAppender inserter(covers);
    zmend_TCover* list = covers.data();
    size_t count = covers.size();
    block.unpackData(inserter, list, count);
    zmend_assert(count==covers.size());
}

}  // namespace

void TMatchBlockBase::_getPackedCover(zmend_StreamPos_t newSize, zmend_StreamPos_t oldSize) {
    // Each side needs its own order before its gaps can be walked. The new side comes last, so
    // blockCovers ends up in new order.
    std::sort(blockCovers.begin(), blockCovers.end(), _byOld);
    _getSegments(oldSegments, blockCovers, false, oldSize, kMinKeptOldGap);
    std::sort(blockCovers.begin(), blockCovers.end(), _byNew);
    _getSegments(newSegments, blockCovers, true, newSize, 1);
}

void TMatchBlockBase::_unpackData(ICoverAppender& inserter, zmend_TCover*& covers, size_t& coverCount) {
    TOutputCovers fronts;
    _mapCovers(covers, coverCount, newSegments, true, fronts);
    // The cut fronts have a full new position but still a packed old one, so they must join the
    // list before the old side is mapped.
    _append(inserter, covers, coverCount, fronts);
    _mapCovers(covers, coverCount, oldSegments, false, fronts);
    _append(inserter, covers, coverCount, fronts);
    // Block covers already hold full positions and may join only after both mappings. This also
    // empties blockCovers.
    _append(inserter, covers, coverCount, blockCovers);
    std::sort(covers, covers + coverCount, _byNew);
}

TMatchBlockMem::TMatchBlockMem(unsigned char* newData_, unsigned char* newData_end_, unsigned char* oldData_,
                               unsigned char* oldData_end_, size_t kMatchBlockSize_, size_t threadNum_)
    : TMatchBlockBase(kMatchBlockSize_, threadNum_),
      m_newBegin(newData_),
      m_newEnd(newData_end_),
      m_newCurEnd(newData_end_),
      m_oldBegin(oldData_),
      m_oldEnd(oldData_end_),
      m_oldCurEnd(oldData_end_) {
    _setCurrent();
}

void TMatchBlockMem::getBlockCovers() {
    // Works on the full buffers, so it must run before packData moves their bytes.
    get_match_covers_by_stream(m_newBegin, m_newEnd, m_oldBegin, m_oldEnd, blockCovers, kMatchBlockSize, threadNum);
}

void TMatchBlockMem::_setCurrent() {
    newData = m_newBegin;
    newData_end = m_newCurEnd;
    oldData = m_oldBegin;
    oldData_end = m_oldCurEnd;
}

void TMatchBlockMem::packData() {
    // Returning here leaves m_isPacked false, so unpackData leaves the bytes and covers alone even
    // if segments were built.
    if (blockCovers.empty()) return;
    m_oldCurEnd = _pack(m_oldBegin, oldSegments);
    m_newCurEnd = _pack(m_newBegin, newSegments);
    m_isPacked = true;
    _setCurrent();
}

void TMatchBlockMem::unpackData(ICoverAppender& inserter, zmend_TCover*& covers, size_t& coverCount) {
    // The flag also makes a repeated call harmless: the segments are freed below, and _restore
    // with no segments would zero both buffers.
    if (m_isPacked) {
        _restore(m_oldBegin, m_oldEnd, oldSegments);
        _restore(m_newBegin, m_newEnd, newSegments);
        m_oldCurEnd = m_oldEnd;
        m_newCurEnd = m_newEnd;
        m_isPacked = false;
        _setCurrent();
        _unpackData(inserter, covers, coverCount);
    }
    _freeSegments(oldSegments);
    _freeSegments(newSegments);
}

void TMatchBlockMem::unpackData(TOutputCovers& covers) { _unpackVector(*this, covers); }

TMatchBlockStream::TMatchBlockStream(const zmend_TStreamInput* newStream_, const zmend_TStreamInput* oldStream_,
                                     size_t kMatchBlockSize_, size_t threadNum_, size_t threadNumForSearch_)
    : TMatchBlockBase(kMatchBlockSize_, threadNum_),
      newStream(newStream_),
      oldStream(oldStream_),
      threadNumForSearch(threadNumForSearch_) {
    const zmend_TStreamInput* _oldStream = oldStream_;
    zmend_assert(_oldStream);
    m_newMap = {};
    m_oldMap = {};
    // The read callback gets back to the map through this pointer to the member itself, so the
    // object must stay at one address.
    m_newMap.streamContext = &m_newMap;
    m_newMap.streamSize = newStream->streamSize;
    m_newMap.read = _readMap;
    // Holds a pointer, not a copy, so the map sees the segments that _getPackedCover builds later.
    m_newMap.segments = &newSegments;
    m_oldMap.streamContext = &m_oldMap;
    m_oldMap.streamSize = oldStream->streamSize;
    m_oldMap.read = _readMap;
    m_oldMap.segments = &oldSegments;
}

void TMatchBlockStream::getBlockCovers() {
    zelta_TMTSets_s sets;
    sets.threadNum = threadNum;
    sets.threadNumForSearch = threadNumForSearch;
    get_match_covers_by_stream(newStream, oldStream, blockCovers, kMatchBlockSize, &sets);
}

zmend_StreamPos_t TMatchBlockStream::curNewDataSize() const {
    return m_isUnpacked ? newStream->streamSize : (zmend_StreamPos_t)(newData_end - newData);
}
zmend_StreamPos_t TMatchBlockStream::curOldDataSize() const {
    return m_isUnpacked ? oldStream->streamSize : (zmend_StreamPos_t)(oldData_end - oldData);
}

void TMatchBlockStream::packData() {
    const TUInt oldPacked = _packedSize(oldSegments), newPacked = _packedSize(newSegments);
    // One block holds both sides, and newBegin is at once the end of old and the start of new.
    // Unlike the memory variant, this also loads the kept data when there are no block covers.
    m_packedMem.realloc((size_t)(oldPacked + newPacked));
    unsigned char* oldBegin = m_packedMem.data();
    unsigned char* newBegin = oldBegin + oldPacked;
    _readSegments(oldStream, oldSegments, oldBegin, newBegin, "loadPackData(oldStream)");
    _readSegments(newStream, newSegments, newBegin, m_packedMem.data_end(), "loadPackData(newStream)");
    oldData = oldBegin;
    oldData_end = newBegin;
    newData = newBegin;
    newData_end = m_packedMem.data_end();
    m_oldMap.packed = oldBegin;
    m_newMap.packed = newBegin;
}

void TMatchBlockStream::unpackData(ICoverAppender& inserter, zmend_TCover*& covers, size_t& coverCount) {
    _unpackData(inserter, covers, coverCount);
    // From here the size methods report the full streams, while newData and oldData still point at
    // the packed bytes. The segments are kept because _readMap goes on using them.
    m_isUnpacked = true;
}

void TMatchBlockStream::unpackData(TOutputCovers& covers) { _unpackVector(*this, covers); }

void TMatchBlockStream::cachedStreams(const zmend_TStreamInput*& newOut, const zmend_TStreamInput*& oldOut) const {
    // The maps read through the packed pointers that packData sets, so it must run before anything
    // is read from them.
    newOut = &m_newMap;
    oldOut = &m_oldMap;
}

zmend_BOOL TMatchBlockStream::_readMap(const zmend_TStreamInput* stream, zmend_StreamPos_t readFromPos,
                                       unsigned char* out_data, unsigned char* out_data_end) {
    const TPackedStreamMap* self = (const TPackedStreamMap*)stream->streamContext;
    const TUInt size = (TUInt)(out_data_end - out_data);
    // Comparing size with the bytes left, instead of adding it to readFromPos, keeps the check
    // free of overflow.
    if (readFromPos > self->streamSize || size > self->streamSize - readFromPos) return 0;
    const TPackSegments& segments = *self->segments;
    // the first segment that starts after the read position; the one before may hold it
    auto it = std::upper_bound(segments.begin(), segments.end(), readFromPos,
                               [](TUInt v, const TPackSegment& s) { return v < s.pos; });
    TUInt pos = readFromPos;
    // Alternates between kept bytes and zeros. With segments {0, 0, 100} and {300, 100, 700},
    // reading 90..310 copies 10 bytes from packed 90, writes 200 zeros, then copies 10 bytes from
    // packed 100.
    while (out_data < out_data_end) {
        const TUInt want = (TUInt)(out_data_end - out_data);
        if (it != segments.begin()) {
            const TPackSegment& seg = *(it - 1);
            if (pos < seg.pos + seg.length) {
                const TUInt n = std::min(want, seg.pos + seg.length - pos);
                memcpy(out_data, self->packed + seg.packedPos + (pos - seg.pos), (size_t)n);
                out_data += n;
                pos += n;
                continue;
            }
        }
        // removed bytes up to the next segment
        const TUInt next = (it != segments.end()) ? it->pos : self->streamSize;
        const TUInt n = std::min(want, next - pos);
        memset(out_data, 0, (size_t)n);
        out_data += n;
        pos += n;
        // Keeps it as the first segment starting after pos. Without the step, next - pos would
        // stay 0 and the loop would never end.
        if (it != segments.end() && pos == it->pos) ++it;
    }
    return 1;
}

void loadOldAndNewStream(TAutoMem& mem, const zmend_TStreamInput* oldStream, zmend_StreamPos_t oldPos,
                         zmend_StreamPos_t oldSize, const zmend_TStreamInput* newStream, zmend_StreamPos_t newPos,
                         zmend_StreamPos_t newSize) {
    const TUInt old_size = oldSize, new_size = newSize;
    // With no old bytes wanted, oldStream is not touched, which is what allows it to be null.
    if (old_size > 0) {
        zmend_assert(oldPos<=oldStream->streamSize);
        zmend_assert(oldPos+old_size<=oldStream->streamSize);
    }
    zmend_assert(newPos<=newStream->streamSize);
    zmend_assert(newPos+new_size<=newStream->streamSize);
    mem.realloc((size_t)(old_size + new_size));
    unsigned char* oldBegin = mem.data();
    unsigned char* newBegin = oldBegin + old_size;
    if (old_size > 0 && !oldStream->read(oldStream, oldPos, oldBegin, newBegin))
        throw std::runtime_error("loadOldAndNewStream() oldStream->read() error!");
    if (new_size > 0 && !newStream->read(newStream, newPos, newBegin, newBegin + new_size))
        throw std::runtime_error("loadOldAndNewStream() newStream->read() error!");
}

void loadOldAndNewStream(TAutoMem& mem, const zmend_TStreamInput* oldStream, const zmend_TStreamInput* newStream) {
    loadOldAndNewStream(mem, oldStream, 0, oldStream ? oldStream->streamSize : 0, newStream, 0,
                        newStream->streamSize);
}

}  // namespace zelta_private
