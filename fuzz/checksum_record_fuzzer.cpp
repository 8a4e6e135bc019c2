// zmend_checksumRecord_read over arbitrary bytes after a body, compared
// verdict by verdict and field by field with the plain record reader.
#include <string.h>

#include "fuzz_support.h"
#include "patch/checksum_record.h"
#include "reference_patch.h"

using namespace zfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zmend_TChecksumRecord record;
    memset(&record, 0x5A, sizeof(record));
    const int verdict = zmend_checksumRecord_read(&record, data, data + size);
    const RefRecord ref = refReadRecord(data, size);
    FUZZ_CHECK(verdict == ref.verdict);
    if (verdict != zmend_kChecksumRecordOk && verdict != zmend_kChecksumRecordUnsupported) return 0;
    if (ref.size == 0) {  // another version: nothing after its number is read
        FUZZ_CHECK(record.recordSize == 0);
        return 0;
    }
    FUZZ_CHECK(record.recordSize == ref.size && ref.size <= size && ref.size <= zmend_kChecksumRecordMaxSize);
    FUZZ_CHECK(ref.type == record.checksumType);
    FUZZ_CHECK(record.oldDataSize == ref.oldSize && record.newDataSize == ref.newSize);
    FUZZ_CHECK(record.checksumByteSize == ref.oldSum.size());
    FUZZ_CHECK(memcmp(record.oldChecksum, ref.oldSum.data(), ref.oldSum.size()) == 0);
    FUZZ_CHECK(memcmp(record.newChecksum, ref.newSum.data(), ref.newSum.size()) == 0);
    FUZZ_CHECK((verdict == zmend_kChecksumRecordOk) == (zmend_checksumRecordPlugin(record.checksumType) != nullptr));
    return 0;
}
