// The patch drivers' checks of a checksum record.
#include "drivers/record_check.h"

#include <string.h>

#include <new>
#include <vector>

#include "drivers/driver_error.h"

#include "decode/checksum_xxh3.h"

namespace {

// Old data is checksummed through this much memory, freed before the patch.
const size_t kOldReadBufSize = 256 * 1024;

}  // namespace

// Checks the checksum record that may follow a diff's body and turns each bad status into a
// DriverError. When the diff can be read up front, checkOldData comes first and keeps the record,
// newDataOutput then hashes what the patch writes, and checkNewData compares. When the record
// arrives last, newDataOutputAhead starts hashing before it is known and checkAfterPatch does the
// comparing. Both ways share m_record and m_newData.
const char* const kChecksumRequired = "Checksum record required!";

// No record where one is required: a diff whose body ends beyond it is cut
// short (the patch would fail on it anyway), not one written without a record.
int TRecordCheck::absence(const zmend_TStreamInput* diff, const zmend_singleCompressedDiffInfo& info) {
    zmend_StreamPos_t bodyEnd;
    // A body said to end at 1200 in a diff of 1000 bytes is a read error, thrown as kCorruptDiff;
    // one ending at 1000 is a plain absence, thrown as kNoChecksum.
    if (!zmend_singleDiffBodyEnd(&info, &bodyEnd) || bodyEnd > diff->streamSize) return zmend_kChecksumRecordReadError;
    return zmend_kChecksumRecordAbsent;
}

// Reads into a local record and leaves m_record and m_isRecord alone, so this check by itself does
// not turn on hashing in newDataOutput.
void TRecordCheck::checkRecord(const zmend_TStreamInput* diff, const zmend_singleCompressedDiffInfo& info,
                               bool isRequired, const char* readFailure) {
    zmend_TChecksumRecord record;
    const int status = zmend_readSingleDiffChecksumRecord(&record, diff, &info);
    if (status == zmend_kChecksumRecordOk || (status == zmend_kChecksumRecordAbsent && !isRequired)) return;
    throwFor(status == zmend_kChecksumRecordAbsent ? absence(diff, info) : status, readFailure);
}

void TRecordCheck::checkOldData(const zmend_TStreamInput* oldData, const zmend_TStreamInput* diff,
                                const zmend_singleCompressedDiffInfo& info, bool isRequired) {
    std::vector<unsigned char> buf(kOldReadBufSize);
    const int status = zmend_checkSingleDiffOldData(&m_record, oldData, diff, &info, buf.data(), buf.data() + buf.size());
    if (status == zmend_kChecksumRecordAbsent && !isRequired) return;
    if (status != zmend_kChecksumRecordOk) throwFor(status == zmend_kChecksumRecordAbsent ? absence(diff, info) : status);
    // Set only after the old data matched; newDataOutput and checkNewData do nothing with
    // checksums while it is false.
    m_isRecord = true;
}

void TRecordCheck::throwFor(int status, const char* readFailure) {
    switch (status) {
        case zmend_kChecksumRecordAbsent: throw DriverError(ErrorCode::kNoChecksum, kChecksumRequired);
        case zmend_kChecksumRecordDamaged:
            throw DriverError(ErrorCode::kCorruptDiff, "Checksum record damaged!", kDamagedRecord);
        case zmend_kChecksumRecordUnsupported:
            throw DriverError(ErrorCode::kUnknownChecksum, "Unsupported checksum record!");
        case zmend_kChecksumRecordOldMismatch:
            throw DriverError(ErrorCode::kOldDataMismatch, "Old data checksum mismatch!");
        default: throw DriverError(ErrorCode::kCorruptDiff, readFailure);
    }
}

const zmend_TStreamOutput* TRecordCheck::newDataOutput(const zmend_TStreamOutput* out) {
    if (!m_isRecord) return out;
    if (!zmend_TChecksumOutputStream_open(&m_newData, out, zmend_checksumRecordPlugin(m_record.checksumType)))
        throw std::bad_alloc();
    return &m_newData.base;
}

bool TRecordCheck::isNewDataMatching() {
    unsigned char checksum[zmend_kChecksumRecordMaxChecksumSize];
    // A hash that cannot be finished counts as a mismatch, and the buffer is then not compared.
    // Only checksumByteSize bytes count, as the buffer is sized for the longest checksum.
    return zmend_TChecksumOutputStream_end(&m_newData, checksum) &&
           (memcmp(checksum, m_record.newChecksum, m_record.checksumByteSize) == 0);
}

void TRecordCheck::checkNewData() {
    if (m_isRecord && !isNewDataMatching())
        throw DriverError(ErrorCode::kNewDataMismatch, "New data checksum mismatch!");
}

// The record's checksum type is not known yet, so XXH3-128 is assumed; checkAfterPatch refuses a
// record of another type.
const zmend_TStreamOutput* TRecordCheck::newDataOutputAhead(const zmend_TStreamOutput* out) {
    if (!zmend_TChecksumOutputStream_open(&m_newData, out, &xxh3_128ChecksumPlugin)) throw std::bad_alloc();
    return &m_newData.base;
}

void TRecordCheck::checkAfterPatch(const zmend_TStreamInput* oldData, const zmend_TStreamInput* diff,
                                   const zmend_singleCompressedDiffInfo& info, bool isRequired) {
    // Read into m_record because isNewDataMatching compares against it.
    const int status = zmend_readSingleDiffChecksumRecord(&m_record, diff, &info);
    if (status == zmend_kChecksumRecordAbsent && !isRequired) return;
    if (status != zmend_kChecksumRecordOk) throwFor(status);
    // The new data has already gone by and cannot be hashed again with another plugin.
    if (zmend_checksumRecordPlugin(m_record.checksumType) != m_newData.plugin) throwFor(zmend_kChecksumRecordUnsupported);
    if (isNewDataMatching()) return;
    // The old data is read only after a mismatch, to find which side is wrong. Any result other
    // than an old data mismatch, a failed read included, leaves the blame on the new data.
    std::vector<unsigned char> buf(kOldReadBufSize);
    zmend_TChecksumRecord again;
    if (zmend_checkSingleDiffOldData(&again, oldData, diff, &info, buf.data(), buf.data() + buf.size()) ==
        zmend_kChecksumRecordOldMismatch)
        throwFor(zmend_kChecksumRecordOldMismatch);
    throw DriverError(ErrorCode::kNewDataMismatch, "New data checksum mismatch!");
}
