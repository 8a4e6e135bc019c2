// What a diff file is: its header read by the format's own reader.
#include "drivers/diff_info.h"

#include <string.h>

#include <stdexcept>

#include "drivers/driver_error.h"
#include "drivers/file_checks.h"
#include "patch/checksum_record.h"
#include "patch/patch.h"
#include "patch/patch_private.h"
#include "core/file_for_patch.h"

namespace {

std::string hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High half first: the byte 0x3a gives '3', then 'a'.
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

struct TInput {
    zmend_TFileStreamInput file{};
    // Closes the file however describe_diff_file is left, by return or by a throw.
    ~TInput() { zmend_TFileStreamInput_close(&file); }
};

// What single and window diffs' headers both say.
template <class Info>
void describeBody(const Info& info, TDiffDescription& d) {
    d.oldSize = info.oldDataSize;
    d.newSize = info.newDataSize;
    d.compressor = info.compressType;
    d.coverCount = info.coverCount;
    d.stepMemSize = info.stepMemSize;
    d.bodySize = info.uncompressedSize;
    // A compressedSize of 0 marks a body stored plain, so 0 with an uncompressed 500 gives 500,
    // while 200 with 500 gives 200.
    d.storedBodySize = info.compressedSize ? info.compressedSize : info.uncompressedSize;
}

bool describeSingle(const zmend_TStreamInput* diff, TDiffDescription& d) {
    zmend_singleCompressedDiffInfo info;
    if (!getSingleCompressedDiffInfo(&info, diff, 0)) return false;
    d.format = "single";
    d.magic = zmend_kSingleCompressedDiffMagic;
    describeBody(info, d);
    // The files' sizes, and the transform beside the compressor as the header names them.
    d.oldSize = info.fileOldSize;
    d.newSize = info.fileNewSize;
    // A compressType "c" with transform "t" is shown as "c+t".
    if (info.transform[0] != '\0') d.compressor = std::string(info.compressType) + "+" + info.transform;
    zmend_TChecksumRecord record;
    const int status = zmend_readSingleDiffChecksumRecord(&record, diff, &info);
    // Initialised because the else branch below reads it even when zmend_singleDiffBodyEnd fails.
    zmend_StreamPos_t bodyEnd = 0;
    if (zmend_singleDiffBodyEnd(&info, &bodyEnd) && bodyEnd < diff->streamSize) {
        // With a file of 1000 bytes, a body ending at 900 and a good record of 60, 40 bytes trail.
        // If that record is damaged or unsupported, its bytes stay in the count and 100 trail. A
        // body ending at 1200 gives 200 missing bytes instead.
        d.trailingBytes = diff->streamSize - bodyEnd;
        if (status == zmend_kChecksumRecordOk) d.trailingBytes -= record.recordSize;
    } else if (bodyEnd > diff->streamSize) {
        d.missingBytes = bodyEnd - diff->streamSize;
    }
    switch (status) {
        case zmend_kChecksumRecordOk: d.checksum = "ok"; break;
        case zmend_kChecksumRecordDamaged: d.checksum = "damaged"; break;
        case zmend_kChecksumRecordUnsupported: d.checksum = "unsupported"; break;
        // d is partly filled by now, but false sends describe_diff_file on to the other readers,
        // which refuse this magic, and then to its check for a failed read.
        case zmend_kChecksumRecordReadError: return false;
        default: break;
    }
    // For a damaged record only the status is given, not its type or sums.
    if ((status == zmend_kChecksumRecordOk) || (status == zmend_kChecksumRecordUnsupported)) {
        d.checksumType = record.checksumType;
        d.oldChecksum = hex(record.oldChecksum, record.checksumByteSize);
        d.newChecksum = hex(record.newChecksum, record.checksumByteSize);
    }
    return true;
}

bool describeCompressed(const zmend_TStreamInput* diff, TDiffDescription& d) {
    zmend_compressedDiffInfo info;
    TDiffzHead head;
    if (!read_diffz_head(&info, &head, diff)) return false;
    d.format = "compressed";
    d.magic = zmend_kCompressedDiffMagic;
    d.oldSize = info.oldDataSize;
    d.newSize = info.newDataSize;
    d.compressor = info.compressType;
    d.coverCount = head.coverCount;
    // The four sections, each stored compressed or plain, end the file.
    const zmend_StreamPos_t sections[] = {
        head.compressedCoverBufSize ? head.compressedCoverBufSize : head.coverBufSize,
        head.compressedRleCtrlBufSize ? head.compressedRleCtrlBufSize : head.rleCtrlBufSize,
        head.compressedRleCodeBufSize ? head.compressedRleCodeBufSize : head.rleCodeBufSize,
        head.compressedNewDataDiffSize ? head.compressedNewDataDiffSize : head.newDataDiffSize,
    };
    // The stored sizes are added to the end of the head to get the length the file should have.
    // With a head of 40 and sections of 10, 0, 5 and 100 that is 155, so a file of 150 lacks 5
    // bytes.
    zmend_StreamPos_t end = head.headEndPos;
    for (zmend_StreamPos_t size : sections) {
        // Tested by subtraction, because the sum itself could overflow. Such sizes leave
        // missingBytes unset, yet the header was readable and the description still counts.
        if (end > zmend_kMaxStreamPos - size) return true;
        end += size;
    }
    if (end > diff->streamSize) d.missingBytes = end - diff->streamSize;
    return true;
}

bool describeWindow(const zmend_TStreamInput* diff, TDiffDescription& d) {
    zmend_windowDiffInfo info;
    unsigned char headBuf[zmend_kWindowDiffHeadPrefixSize + zmend_kWindowDiffMaxHeadRest];
    // Passed in as the capacity of headBuf.
    size_t headSize = sizeof(headBuf);
    if (!_getWindowDiffInfo(&info, diff, 0, headBuf, &headSize)) return false;
    d.format = "window";
    d.magic = zmend_kWindowDiffMagic;
    describeBody(info, d);
    d.windowCount = info.windowCount;
    if (info.checksumByteSize) {
        const size_t n = (size_t)info.checksumByteSize;
        d.checksum = "ok";
        d.checksumType = info.checksumType;
        // The two sums lie back to back in the head: with checksumsPos 50 and n 16, the old one
        // takes bytes 50 to 65 and the new one 66 to 81.
        d.oldChecksum = hex(headBuf + info.checksumsPos, n);
        d.newChecksum = hex(headBuf + info.checksumsPos + n, n);
    }
    return true;
}

}  // namespace

TDiffDescription describe_diff_file(const char* diffPath) {
    TInput in;
    open_input_file(&in.file, diffPath, "open diff file failed.");
    const zmend_TStreamInput* diff = &in.file.base;
    TDiffDescription d;
    d.diffSize = diff->streamSize;
    // Each reader refuses the others' magics.
    if (!describeSingle(diff, d) && !describeCompressed(diff, d) && !describeWindow(diff, d)) {
        // The readers return false both for a foreign format and for a failed read, so the stream
        // is asked first; only then is the format called unknown.
        throw_if_file_failed("read diff file failed.", in.file, diffPath);
        throw DriverError(ErrorCode::kInvalidDiff, "Unknown diff format.");
    }
    return d;
}

void list_diff_description(const TDiffDescription& d, TDescriptionFields& f) {
    const std::string format = d.format;
    f.text("format", format);
    f.text("magic", d.magic);
    f.size("diffSize", d.diffSize);
    f.size("oldSize", d.oldSize);
    f.size("newSize", d.newSize);
    f.text("compressor", d.compressor);
    f.size("coverCount", d.coverCount);
    // The format decides which fields are listed, to match what its reader fills in:
    // describeCompressed sets none of these three, windowCount comes from describeWindow alone,
    // and trailingBytes from describeSingle alone.
    if (format != "compressed") {
        f.size("stepMemSize", d.stepMemSize);
        f.size("bodySize", d.bodySize);
        f.size("storedBodySize", d.storedBodySize);
    }
    if (format == "window") f.size("windowCount", d.windowCount);
    if (format == "single") f.size("trailingBytes", d.trailingBytes);
    if (format != "window") f.size("missingBytes", d.missingBytes);
    f.beginObject("checksum");
    f.text("status", d.checksum);
    // No type means that no sums were copied, as with a damaged record, so the status stands
    // alone.
    if (!d.checksumType.empty()) {
        f.text("algorithm", d.checksumType);
        f.text("old", d.oldChecksum);
        f.text("new", d.newChecksum);
    }
    f.endObject();
}
