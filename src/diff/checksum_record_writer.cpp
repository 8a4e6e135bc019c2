// The checksum record writer.
#include "diff/checksum_record_writer.h"

#include <string.h>

#include <new>
#include <stdexcept>

#include "patch/checksum_record.h"
#include "decode/checksum_xxh3.h"

namespace {

const size_t kReadBufSize = 256 * 1024;

// Appends the low byte first whatever the host's byte order: 0x0102 becomes 02 01 and six zero
// bytes.
void putLE64(std::vector<unsigned char>& out, zmend_StreamPos_t v) {
    for (int i = 0; i < 8; ++i) out.push_back((unsigned char)(v >> (8 * i)));
}

}  // namespace

std::vector<unsigned char> create_checksum_record(zmend_TChecksum* plugin, const zmend_TStreamInput* oldData,
                                                  const zmend_TStreamInput* newData) {
    const char* type = plugin->checksumType();
    const size_t typeLength = strlen(type);
    const size_t checksumSize = plugin->checksumByteSize(plugin);
    zmend_assert((typeLength > 0) && (typeLength <= zmend_kChecksumRecordMaxTypeLength));
    // Keeps the checksums within the two fixed arrays below, which have exactly this maximum size.
    zmend_assert(checksumSize <= zmend_kChecksumRecordMaxChecksumSize);

    std::vector<unsigned char> buf(kReadBufSize);
    unsigned char oldChecksum[zmend_kChecksumRecordMaxChecksumSize];
    unsigned char newChecksum[zmend_kChecksumRecordMaxChecksumSize];
    zmend_TChecksumHandle handle = plugin->open(plugin);
    if (!handle) throw std::bad_alloc();
    // A failure on the old stream skips the new one. The outcome is kept instead of thrown here so
    // that the handle is closed on either path.
    const bool isRead =
        zmend_checksumStream(plugin, handle, oldData, buf.data(), buf.data() + buf.size(), oldChecksum) &&
        zmend_checksumStream(plugin, handle, newData, buf.data(), buf.data() + buf.size(), newChecksum);
    plugin->close(plugin, handle);
    if (!isRead) throw std::runtime_error("create_checksum_record() read error!");

    const char* magic = zmend_kChecksumRecordMagic;
    std::vector<unsigned char> record(magic, magic + zmend_kChecksumRecordMagicSize);
    record.push_back(zmend_kChecksumRecordVersion);
    record.push_back((unsigned char)typeLength);
    record.insert(record.end(), type, type + typeLength);
    record.push_back((unsigned char)checksumSize);
    putLE64(record, oldData->streamSize);
    putLE64(record, newData->streamSize);
    record.insert(record.end(), oldChecksum, oldChecksum + checksumSize);
    record.insert(record.end(), newChecksum, newChecksum + checksumSize);
    unsigned char check[8];
    // The check covers all bytes from the magic through the new checksum, so it is computed after
    // they are in place and before its own 8 bytes are appended.
    zmend_xxh3_64_canonical(record.data(), record.data() + record.size(), check);
    record.insert(record.end(), check, check + 8);
    return record;
}

void append_checksum_record(std::vector<unsigned char>& diff, const std::vector<unsigned char>& record) {
    zmend_TStreamInput diffStream;
    mem_as_hStreamInput(&diffStream, diff.data(), diff.data() + diff.size());
    zmend_singleCompressedDiffInfo info;
    zmend_StreamPos_t bodyEnd;
    // The body must end exactly at the last byte, so a diff that already carries a record, or has
    // other trailing bytes, is refused.
    if (!getSingleCompressedDiffInfo(&info, &diffStream, 0) || !zmend_singleDiffBodyEnd(&info, &bodyEnd) ||
        (bodyEnd != diff.size()))
        throw std::runtime_error("single diff header layout error.");
    // The insert may move diff's memory, which diffStream was set up over, so diffStream must not
    // be read after this.
    diff.insert(diff.end(), record.begin(), record.end());
}
