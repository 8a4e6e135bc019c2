// The patch drivers' checks of a checksum record.
#include "binding/record_check.h"

#include <string.h>

#include <new>
#include <stdexcept>
#include <vector>

namespace {

// Old data is checksummed through this much memory, freed before the patch.
const size_t kOldReadBufSize = 256 * 1024;

}  // namespace

// Has to run before newDataOutput() and checkNewData(), which act only once m_isRecord is set
// here; a diff without a record leaves them nothing to do. Results other than absent and ok throw.
void TRecordCheck::checkOldData(const zmend_TStreamInput* oldData, const zmend_TStreamInput* diff,
                                const zmend_singleCompressedDiffInfo& info) {
    std::vector<unsigned char> buf(kOldReadBufSize);
    switch (zmend_checkSingleDiffOldData(&m_record, oldData, diff, &info, buf.data(), buf.data() + buf.size())) {
        case zmend_kChecksumRecordAbsent: return;
        case zmend_kChecksumRecordOk: m_isRecord = true; return;
        case zmend_kChecksumRecordDamaged: throw std::runtime_error("Checksum record damaged!");
        case zmend_kChecksumRecordUnsupported: throw std::runtime_error("Unsupported checksum record!");
        case zmend_kChecksumRecordOldMismatch: throw std::runtime_error("Old data checksum mismatch!");
        default: throw std::runtime_error(m_readFailure);
    }
}

// With a record, the patcher's output goes through m_newData, which sums the bytes on their way to
// out. The returned pointer then lies inside this object, so the object must outlive the patch.
const zmend_TStreamOutput* TRecordCheck::newDataOutput(const zmend_TStreamOutput* out) {
    if (!m_isRecord) return out;
    if (!zmend_TChecksumOutputStream_open(&m_newData, out, zmend_checksumRecordPlugin(m_record.checksumType)))
        throw std::bad_alloc();
    return &m_newData.base;
}

void TRecordCheck::checkNewData() {
    if (!m_isRecord) return;
    unsigned char checksum[zmend_kChecksumRecordMaxChecksumSize];
    // Ending the stream comes first, so memcmp sees a finished checksum; it compares
    // checksumByteSize bytes because the array has room for the longest kind.
    if (!zmend_TChecksumOutputStream_end(&m_newData, checksum) ||
        (memcmp(checksum, m_record.newChecksum, m_record.checksumByteSize) != 0))
        throw std::runtime_error("New data checksum mismatch!");
}
