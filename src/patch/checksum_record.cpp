// The checksum record after a single compressed diff's body: parsing it and
// checking old and new data against it.
#include "patch/checksum_record.h"

#include <string.h>

#include "decode/checksum_xxh3.h"

extern "C" {

// Locates the bytes after a diff's body, parses them as a checksum record and compares data with
// it. zmend_readSingleDiffChecksumRecord reads a bounded trailer and has zmend_checksumRecord_read
// judge it; zmend_checkSingleDiffOldData goes on to hash the old data, but only when that answer
// is Ok. Data being written takes another way: zmend_TChecksumOutputStream wraps an output and
// hashes the bytes as they pass, and its calls must come in the order open, writes, end, close.
// The plug-in handle is the one resource held, and each function that opens one either closes it
// or leaves it to the stream's close.
static zmend_StreamPos_t _readLE64(const unsigned char* p) {
    zmend_StreamPos_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Null makes the parser answer Unsupported. An Ok record therefore has a plug-in, which is why
// zmend_checkSingleDiffOldData uses the result without a test.
zmend_TChecksum* zmend_checksumRecordPlugin(const char* checksumType) {
    if (strcmp(checksumType, xxh3_128ChecksumPlugin.checksumType()) == 0) return &xxh3_128ChecksumPlugin;
    return 0;
}

// Each length is tested before the bytes it admits are read. The zeroed record gives checksumType
// its closing NUL and keeps sizes and checksums zero on an early return, though a Damaged result
// may leave part of the name behind.
int zmend_checksumRecord_read(zmend_TChecksumRecord* out, const unsigned char* trailer,
                              const unsigned char* trailer_end) {
    memset(out, 0, sizeof(*out));
    const size_t size = (size_t)(trailer_end - trailer);
    const size_t kMagic = zmend_kChecksumRecordMagicSize;
    if (size == 0) return zmend_kChecksumRecordAbsent;
    // Too short to hold the magic: "ZEL" counts as a record cut off, "ZEX" as bytes of another
    // kind.
    if (size < kMagic)
        return (memcmp(trailer, zmend_kChecksumRecordMagic, size) == 0) ? zmend_kChecksumRecordDamaged
                                                                        : zmend_kChecksumRecordAbsent;
    if (memcmp(trailer, zmend_kChecksumRecordMagic, kMagic) != 0) return zmend_kChecksumRecordAbsent;
    if (size < kMagic + 1) return zmend_kChecksumRecordDamaged;
    // Another version may be laid out otherwise: nothing after its number is read.
    if (trailer[kMagic] != zmend_kChecksumRecordVersion) return zmend_kChecksumRecordUnsupported;

    const unsigned char* p = trailer + kMagic + 1;
    if (p >= trailer_end) return zmend_kChecksumRecordDamaged;
    const size_t typeLength = *p++;
    if ((typeLength == 0) || (typeLength > zmend_kChecksumRecordMaxTypeLength)) return zmend_kChecksumRecordDamaged;
    // The extra byte is the checksum size after the name, which is read below without a test of
    // its own.
    if ((size_t)(trailer_end - p) < typeLength + 1) return zmend_kChecksumRecordDamaged;
    for (size_t i = 0; i < typeLength; ++i) {
        if ((p[i] <= 0x20) || (p[i] >= 0x7f)) return zmend_kChecksumRecordDamaged;  // printable, no spaces
        out->checksumType[i] = (char)p[i];
    }
    p += typeLength;
    const size_t checksumSize = *p++;
    if ((checksumSize == 0) || (checksumSize > zmend_kChecksumRecordMaxChecksumSize))
        return zmend_kChecksumRecordDamaged;
    // An 8-letter name with 16-byte checksums gives 35 + 8 + 2 * 16 = 75 bytes. The trailer may be
    // longer, so the check is found from recordSize and not from trailer_end.
    const size_t recordSize = zmend_kChecksumRecordFixedSize + typeLength + 2 * checksumSize;
    if (size < recordSize) return zmend_kChecksumRecordDamaged;
    unsigned char check[8];
    // The check covers all that precedes it, magic and version included. Sizes and checksums are
    // copied out only once it matches.
    zmend_xxh3_64_canonical(trailer, trailer + recordSize - 8, check);
    if (memcmp(check, trailer + recordSize - 8, 8) != 0) return zmend_kChecksumRecordDamaged;

    // p stands just after the checksum size byte: two 8-byte sizes, then the old checksum, then
    // the new one. The recordSize test has shown that they are all there.
    out->oldDataSize = _readLE64(p);
    out->newDataSize = _readLE64(p + 8);
    p += 16;
    memcpy(out->oldChecksum, p, checksumSize);
    memcpy(out->newChecksum, p + checksumSize, checksumSize);
    out->checksumByteSize = checksumSize;
    out->recordSize = recordSize;
    // Looked up after the fields are copied, so a caller told Unsupported for an unknown name
    // still gets the record's sizes and checksums.
    zmend_TChecksum* plugin = zmend_checksumRecordPlugin(out->checksumType);
    if (!plugin) return zmend_kChecksumRecordUnsupported;
    // A sound record of a known algorithm cannot disagree with it.
    if (plugin->checksumByteSize(plugin) != checksumSize) return zmend_kChecksumRecordDamaged;
    return zmend_kChecksumRecordOk;
}

zmend_BOOL zmend_singleDiffBodyEnd(const zmend_singleCompressedDiffInfo* info, zmend_StreamPos_t* out_bodyEnd) {
    // A compressedSize of 0 marks a body stored uncompressed.
    const zmend_StreamPos_t stored = (info->compressedSize != 0) ? info->compressedSize : info->uncompressedSize;
    // Compared by subtraction, because the sum itself could wrap round and look like a small,
    // valid position.
    if (info->diffDataPos > zmend_kMaxStreamPos - stored) return 0;
    *out_bodyEnd = info->diffDataPos + stored;
    return 1;
}

int zmend_readSingleDiffChecksumRecord(zmend_TChecksumRecord* out_record, const zmend_TStreamInput* diff,
                                       const zmend_singleCompressedDiffInfo* info) {
    memset(out_record, 0, sizeof(*out_record));
    zmend_StreamPos_t bodyEnd;
    if (!zmend_singleDiffBodyEnd(info, &bodyEnd) || (bodyEnd >= diff->streamSize)) return zmend_kChecksumRecordAbsent;
    unsigned char buf[zmend_kChecksumRecordMaxSize];
    const zmend_StreamPos_t left = diff->streamSize - bodyEnd;
    // A longer trailer is cut to the largest record, 35 + 32 + 2 * 64 = 195 bytes, so buf always
    // has room for a whole one.
    const size_t n = (left < sizeof(buf)) ? (size_t)left : sizeof(buf);
    if (!diff->read(diff, bodyEnd, buf, buf + n)) return zmend_kChecksumRecordReadError;
    const int result = zmend_checksumRecord_read(out_record, buf, buf + n);
    // A record can be sound in itself and still belong to another diff; the header's sizes tie the
    // two together.
    if ((result == zmend_kChecksumRecordOk) &&
        ((out_record->oldDataSize != info->fileOldSize) || (out_record->newDataSize != info->fileNewSize)))
        return zmend_kChecksumRecordDamaged;
    return result;
}

// begin comes first on every call, so a handle used before can be used again. When a read fails,
// end is not called and out_checksum is not written.
zmend_BOOL zmend_checksumStream(zmend_TChecksum* plugin, zmend_TChecksumHandle handle,
                                const zmend_TStreamInput* stream, unsigned char* buf, unsigned char* buf_end,
                                unsigned char* out_checksum) {
    zmend_assert(buf < buf_end);
    plugin->begin(handle);
    // Bytes already in memory are taken where they lie: a copy would double the cost.
    const unsigned char* mem = zmend_memStreamData(stream);
    if (mem) {
        plugin->append(handle, mem, mem + (size_t)stream->streamSize);
        plugin->end(handle, out_checksum, out_checksum + plugin->checksumByteSize(plugin));
        return 1;
    }
    const size_t bufSize = (size_t)(buf_end - buf);
    for (zmend_StreamPos_t pos = 0; pos < stream->streamSize;) {
        const zmend_StreamPos_t left = stream->streamSize - pos;
        // With a 4-byte buffer a 10-byte stream is hashed in pieces of 4, 4 and 2.
        const size_t n = (left < bufSize) ? (size_t)left : bufSize;
        if (!stream->read(stream, pos, buf, buf + n)) return 0;
        plugin->append(handle, buf, buf + n);
        pos += n;
    }
    plugin->end(handle, out_checksum, out_checksum + plugin->checksumByteSize(plugin));
    return 1;
}

int zmend_checkSingleDiffOldData(zmend_TChecksumRecord* out_record, const zmend_TStreamInput* oldData,
                                 const zmend_TStreamInput* diff, const zmend_singleCompressedDiffInfo* info,
                                 unsigned char* buf, unsigned char* buf_end) {
    const int result = zmend_readSingleDiffChecksumRecord(out_record, diff, info);
    if (result != zmend_kChecksumRecordOk) return result;
    // Data of another size cannot match, so it is turned down before a handle is opened or a byte
    // is hashed.
    if (oldData->streamSize != out_record->oldDataSize) return zmend_kChecksumRecordOldMismatch;
    zmend_TChecksum* plugin = zmend_checksumRecordPlugin(out_record->checksumType);
    unsigned char checksum[zmend_kChecksumRecordMaxChecksumSize];
    zmend_TChecksumHandle handle = plugin->open(plugin);
    if (!handle) return zmend_kChecksumRecordOldReadError;
    const zmend_BOOL isRead = zmend_checksumStream(plugin, handle, oldData, buf, buf_end, checksum);
    // Closed before isRead is looked at, so a failed read releases the handle too.
    plugin->close(plugin, handle);
    if (!isRead) return zmend_kChecksumRecordOldReadError;
    if (memcmp(checksum, out_record->oldChecksum, out_record->checksumByteSize) != 0)
        return zmend_kChecksumRecordOldMismatch;
    return zmend_kChecksumRecordOk;
}

static zmend_BOOL _checksumOut_write(const zmend_TStreamOutput* stream, zmend_StreamPos_t writeToPos,
                                     const unsigned char* data, const unsigned char* data_end) {
    zmend_TChecksumOutputStream* self = (zmend_TChecksumOutputStream*)stream->streamContext;
    // The wrapped output goes first: bytes it refuses never enter the checksum.
    if (!self->out->write(self->out, writeToPos, data, data_end)) return 0;
    // After 100 bytes only a write at 100 extends the checksum. One at 90 or 120 still reaches the
    // output, but clears isInOrder for good.
    if (self->isInOrder && (writeToPos == self->checksummedSize)) {
        self->plugin->append(self->handle, data, data_end);
        self->checksummedSize += (zmend_StreamPos_t)(data_end - data);
    } else {
        self->isInOrder = 0;
    }
    return 1;
}

static zmend_BOOL _checksumOut_read_writed(const zmend_TStreamOutput* stream, zmend_StreamPos_t readFromPos,
                                           unsigned char* out_data, unsigned char* out_data_end) {
    const zmend_TChecksumOutputStream* self = (const zmend_TChecksumOutputStream*)stream->streamContext;
    return self->out->read_writed(self->out, readFromPos, out_data, out_data_end);
}

zmend_BOOL zmend_TChecksumOutputStream_open(zmend_TChecksumOutputStream* self, const zmend_TStreamOutput* out,
                                            zmend_TChecksum* plugin) {
    memset(self, 0, sizeof(*self));
    // The record is zeroed before this, so a close after a failed open finds no handle and does
    // nothing.
    self->handle = plugin->open(plugin);
    if (!self->handle) return 0;
    plugin->begin(self->handle);
    // The callbacks get only the base stream and find their state through this pointer, which
    // would go stale if the record moved.
    self->base.streamContext = self;
    self->base.streamSize = out->streamSize;
    self->base.read_writed = out->read_writed ? _checksumOut_read_writed : 0;
    self->base.write = _checksumOut_write;
    self->out = out;
    self->plugin = plugin;
    self->isInOrder = 1;
    return 1;
}

// The result covers checksummedSize bytes, whether or not that is the whole output. The handle
// stays open for close to release.
zmend_BOOL zmend_TChecksumOutputStream_end(zmend_TChecksumOutputStream* self, unsigned char* out_checksum) {
    if (!self->handle || !self->isInOrder) return 0;
    self->plugin->end(self->handle, out_checksum, out_checksum + self->plugin->checksumByteSize(self->plugin));
    return 1;
}

void zmend_TChecksumOutputStream_close(zmend_TChecksumOutputStream* self) {
    if (self->handle) self->plugin->close(self->plugin, self->handle);
    // Cleared so that a second close does not release the handle twice.
    self->handle = 0;
}

}  // extern "C"
