// The decoded view of a gzip stream or a zip archive.
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "archive/archive.h"

extern "C" {

namespace {

const size_t kInSize = 16384;
// EOCD (22 bytes) and the longest comment it may carry.
const zmend_StreamPos_t kMaxEocdSearch = 22 + 65535;

unsigned get16(const unsigned char* p) { return p[0] | ((unsigned)p[1] << 8); }
zmend_StreamPos_t get32(const unsigned char* p) {
    return p[0] | ((zmend_StreamPos_t)p[1] << 8) | ((zmend_StreamPos_t)p[2] << 16) | ((zmend_StreamPos_t)p[3] << 24);
}

struct TDecode {
    const zmend_TStreamInput* file;
    unsigned char* out;
    zmend_StreamPos_t outCapacity;
    zmend_StreamPos_t outPos;
    zmend_TArchiveSpanListener* listener;
    z_stream z;
    bool isZ;
    unsigned char in[kInSize];
    unsigned char scratch[kInSize];  // where a measuring decode inflates to
};

bool readAt(TDecode* d, zmend_StreamPos_t pos, unsigned char* buf, size_t n) {
    if ((pos > d->file->streamSize) || (n > d->file->streamSize - pos)) return false;
    return n == 0 || d->file->read(d->file, pos, buf, buf + n);
}

// Copies [begin, end) of the file into the view.
bool copyRaw(TDecode* d, zmend_StreamPos_t begin, zmend_StreamPos_t end) {
    const zmend_StreamPos_t n = end - begin;
    if (n > d->outCapacity - d->outPos) {
        d->outPos = d->outCapacity;  // full: a view longer than its capacity, not a read error
        return false;
    }
    if (d->out) {
        if (!readAt(d, begin, d->out + d->outPos, (size_t)n)) return false;
    }
    d->outPos += n;
    return true;
}

enum TInflated { kInflateOk, kInflateBad, kInflateFail };

// Inflates the raw deflate stream at codeBegin, reading at most up to
// codeLimit; with isExactEnd it must end exactly there. *out_codeEnd is where
// it ended. kInflateBad leaves the view as it was; kInflateFail is a read
// error, a stream that inflates past the view's capacity, or zlib out of
// memory. Work: the stream's bytes and what they inflate to (at most 1032
// times as many).
TInflated inflateSpan(TDecode* d, zmend_StreamPos_t codeBegin, zmend_StreamPos_t codeLimit, bool isExactEnd,
                      zmend_StreamPos_t* out_codeEnd) {
    if (!d->isZ) {
        memset(&d->z, 0, sizeof(d->z));
        if (inflateInit2(&d->z, -15) != Z_OK) return kInflateFail;
        d->isZ = true;
    } else if (inflateReset(&d->z) != Z_OK) {
        return kInflateFail;
    }
    const zmend_StreamPos_t outBegin = d->outPos;
    zmend_StreamPos_t readPos = codeBegin;
    d->z.avail_in = 0;
    for (;;) {
        if (d->z.avail_in == 0) {
            const zmend_StreamPos_t left = codeLimit - readPos;
            const size_t n = (left < kInSize) ? (size_t)left : kInSize;
            if (n == 0) break;  // cut off
            if (!readAt(d, readPos, d->in, n)) return kInflateFail;
            readPos += n;
            d->z.next_in = d->in;
            d->z.avail_in = (uInt)n;
        }
        // Past the view's capacity the stream is inflated on, uncounted in the
        // view, so that whether it inflates does not depend on the capacity.
        const zmend_StreamPos_t room = (d->outPos < d->outCapacity) ? d->outCapacity - d->outPos : 0;
        unsigned char* to = d->scratch;
        size_t avail = kInSize;
        if (d->out && room) {
            to = d->out + d->outPos;
            avail = (size_t)((room < (1u << 30)) ? room : (1u << 30));
        }
        d->z.next_out = to;
        d->z.avail_out = (uInt)avail;
        const int r = inflate(&d->z, Z_NO_FLUSH);
        d->outPos += avail - d->z.avail_out;
        if (r == Z_STREAM_END) {
            *out_codeEnd = readPos - d->z.avail_in;
            if (isExactEnd && (*out_codeEnd != codeLimit)) break;
            if (d->outPos > d->outCapacity) return kInflateFail;  // the view does not fit
            zmend_TArchiveSpan span = {codeBegin, *out_codeEnd, outBegin, d->outPos};
            if (d->listener && !d->listener->onSpan(d->listener, &span)) return kInflateFail;
            return kInflateOk;
        }
        if (r == Z_MEM_ERROR) return kInflateFail;
        if (r != Z_OK && r != Z_BUF_ERROR) break;  // not a deflate stream
    }
    d->outPos = outBegin;
    return kInflateBad;
}

// The end of the gzip member header at pos, or 0 when there is none.
zmend_StreamPos_t gzipHeaderEnd(TDecode* d, zmend_StreamPos_t pos) {
    unsigned char h[10];
    if (!readAt(d, pos, h, 10) || (h[0] != 0x1f) || (h[1] != 0x8b) || (h[2] != 8) || (h[3] & 0xe0)) return 0;
    zmend_StreamPos_t p = pos + 10;
    const int flags = h[3];
    if (flags & 4) {
        unsigned char x[2];
        if (!readAt(d, p, x, 2)) return 0;
        p += 2 + get16(x);
    }
    for (int bit = 8; bit <= 16; bit <<= 1) {
        if (!(flags & bit)) continue;
        // a zero-terminated name or comment
        for (;;) {
            unsigned char c;
            if (!readAt(d, p, &c, 1)) return 0;
            ++p;
            if (c == 0) break;
        }
    }
    if (flags & 2) p += 2;
    return (p <= d->file->streamSize) ? p : 0;
}

bool decodeGzip(TDecode* d) {
    zmend_StreamPos_t pos = 0;
    const zmend_StreamPos_t size = d->file->streamSize;
    for (;;) {
        const zmend_StreamPos_t codeBegin = gzipHeaderEnd(d, pos);
        if (codeBegin == 0) break;
        if (!copyRaw(d, pos, codeBegin)) return false;
        pos = codeBegin;
        zmend_StreamPos_t codeEnd;
        const TInflated r = inflateSpan(d, codeBegin, size, false, &codeEnd);
        if (r == kInflateFail) return false;
        if (r == kInflateBad) break;
        // the trailer (CRC-32, size) stays as it is
        const zmend_StreamPos_t next = (size - codeEnd < 8) ? size : codeEnd + 8;
        if (!copyRaw(d, codeEnd, next)) return false;
        pos = next;
    }
    return copyRaw(d, pos, size);
}

// The position of the zip archive's end record, or size when there is none.
zmend_StreamPos_t findEocd(TDecode* d) {
    const zmend_StreamPos_t size = d->file->streamSize;
    if (size < 22) return size;
    const zmend_StreamPos_t span = (size < kMaxEocdSearch) ? size : kMaxEocdSearch;
    // Read backwards in pieces of the input buffer, overlapping by 3 bytes.
    zmend_StreamPos_t end = size;
    const zmend_StreamPos_t lowest = size - span;
    while (end > lowest + 3) {
        const zmend_StreamPos_t begin = (end - lowest > kInSize) ? end - kInSize : lowest;
        if (!readAt(d, begin, d->in, (size_t)(end - begin))) return size;
        for (zmend_StreamPos_t i = end - begin; i >= 4; --i) {
            const unsigned char* p = d->in + (size_t)(i - 4);
            const zmend_StreamPos_t at = begin + i - 4;
            if (p[0] == 0x50 && p[1] == 0x4b && p[2] == 5 && p[3] == 6 && size - at >= 22) {
                unsigned char e[22];
                if (readAt(d, at, e, 22) && (at + 22 + get16(e + 20) == size)) return at;
            }
        }
        if (begin == lowest) break;
        end = begin + 3;
    }
    return size;
}

bool decodeZip(TDecode* d, zmend_StreamPos_t eocd) {
    unsigned char e[22];
    if (!readAt(d, eocd, e, 22)) return false;
    const zmend_StreamPos_t cdSize = get32(e + 12);
    const zmend_StreamPos_t cdOffset = get32(e + 16);
    zmend_StreamPos_t pos = 0;  // the view holds the file up to here
    if (cdOffset <= eocd && cdSize <= eocd - cdOffset) {
        // Entries are taken in the central directory's order; one that starts
        // behind the last one taken stays as its bytes.
        zmend_StreamPos_t at = cdOffset;
        const zmend_StreamPos_t cdEnd = cdOffset + cdSize;
        while (cdEnd - at >= 46) {
            unsigned char c[46];
            if (!readAt(d, at, c, 46)) return false;
            if (get32(c) != 0x02014b50) break;
            const unsigned method = get16(c + 10);
            const zmend_StreamPos_t compSize = get32(c + 20);
            const zmend_StreamPos_t local = get32(c + 42);
            at += 46 + (zmend_StreamPos_t)get16(c + 28) + get16(c + 30) + get16(c + 32);
            unsigned char l[30];
            if (method != 8 || compSize == 0xffffffff || local == 0xffffffff || local < pos ||
                local > cdOffset || cdOffset - local < 30 || !readAt(d, local, l, 30) || get32(l) != 0x04034b50)
                continue;
            const zmend_StreamPos_t codeBegin = local + 30 + get16(l + 26) + get16(l + 28);
            if (codeBegin > cdOffset || compSize > cdOffset - codeBegin) continue;
            const zmend_StreamPos_t before = d->outPos;
            if (!copyRaw(d, pos, codeBegin)) return false;
            zmend_StreamPos_t codeEnd;
            const TInflated r = inflateSpan(d, codeBegin, codeBegin + compSize, true, &codeEnd);
            if (r == kInflateFail) return false;
            if (r == kInflateBad) {
                d->outPos = before;
                continue;
            }
            pos = codeEnd;
        }
    }
    return copyRaw(d, pos, d->file->streamSize);
}

}  // namespace

zmend_BOOL zmend_archiveIsContainer(const zmend_TStreamInput* file) {
    TDecode d;
    d.file = file;
    if (gzipHeaderEnd(&d, 0) != 0) return 1;
    return findEocd(&d) != file->streamSize;
}

zmend_BOOL zmend_archiveDecode(const zmend_TStreamInput* file, unsigned char* out, zmend_StreamPos_t outCapacity,
                               zmend_StreamPos_t* out_size, zmend_TArchiveSpanListener* listener) {
    // The buffers are large for a stack: the whole state is taken from zlib's allocator too.
    TDecode* d = (TDecode*)malloc(sizeof(TDecode));
    if (!d) return 0;
    d->file = file;
    d->out = out;
    d->outCapacity = outCapacity;
    d->outPos = 0;
    d->listener = listener;
    d->isZ = false;
    bool ok;
    const zmend_StreamPos_t eocd = findEocd(d);
    if (gzipHeaderEnd(d, 0) != 0)
        ok = decodeGzip(d);
    else if (eocd != file->streamSize)
        ok = decodeZip(d, eocd);
    else
        ok = copyRaw(d, 0, file->streamSize);
    if (d->isZ) inflateEnd(&d->z);
    *out_size = d->outPos;
    free(d);
    return ok ? 1 : 0;
}

}  // extern "C"
