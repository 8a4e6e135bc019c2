// record_check.h: what the patch drivers do with a checksum record: check
// the old data before the patch, the new data as it is written.
#ifndef ZELTAMEND_RECORD_CHECK_H
#define ZELTAMEND_RECORD_CHECK_H

#include "patch/checksum_record.h"

// What a patch that requires a record and finds none throws (kNoChecksum).
extern const char* const kChecksumRequired;

// One per patch. Without a record (none after the body, or bytes of another
// kind) it does nothing and the patch writes where it would have.
class TRecordCheck {
public:
    // readFailure: the driver's message for a diff or old data that cannot be
    // read, thrown as kCorruptDiff (a file driver tells a failing file from it).
    explicit TRecordCheck(const char* readFailure) : m_readFailure(readFailure) {}
    TRecordCheck(const TRecordCheck&) = delete;
    TRecordCheck& operator=(const TRecordCheck&) = delete;
    ~TRecordCheck() { zmend_TChecksumOutputStream_close(&m_newData); }

    // The record alone, before anything is allocated for the patch: throws
    // for a damaged or unsupported one as checkOldData does (a record whose
    // sizes are not the header's is damaged), and with isRequired
    // "Checksum record required!" (kNoChecksum) for none.
    static void checkRecord(const zmend_TStreamInput* diff, const zmend_singleCompressedDiffInfo& info,
                            bool isRequired, const char* readFailure);
    // Reads the record of diff (random access, info its header, oldData of
    // the header's size) and checks oldData against it in one front-to-back
    // read. Throws "Checksum record damaged!" (kCorruptDiff), "Unsupported
    // checksum record!" (kUnknownChecksum), "Old data checksum mismatch!"
    // (kOldDataMismatch), with isRequired "Checksum record required!"
    // (kNoChecksum) for no record, or readFailure.
    void checkOldData(const zmend_TStreamInput* oldData, const zmend_TStreamInput* diff,
                      const zmend_singleCompressedDiffInfo& info, bool isRequired = false);
    // What the patch is to write into: out itself, or with a record a stream
    // that passes the bytes on to out and checksums them. Throws
    // std::bad_alloc when the checksum's handle cannot be had.
    const zmend_TStreamOutput* newDataOutput(const zmend_TStreamOutput* out);
    // After the patch succeeded: throws "New data checksum mismatch!" (kNewDataMismatch).
    void checkNewData();

    // For a diff that arrives as a stream, whose record comes only after the
    // new data: the new data is checksummed on its way to out with XXH3-128,
    // the one algorithm a stream can be checked with.
    const zmend_TStreamOutput* newDataOutputAhead(const zmend_TStreamOutput* out);
    // After the patch succeeded, diff reading at least the bytes after the
    // body: without a record nothing; with one, the new data must match it,
    // and when it does not, the old data is checked to say which input is
    // wrong. Throws as checkOldData and checkNewData do.
    void checkAfterPatch(const zmend_TStreamInput* oldData, const zmend_TStreamInput* diff,
                         const zmend_singleCompressedDiffInfo& info, bool isRequired = false);

private:
    static int absence(const zmend_TStreamInput* diff, const zmend_singleCompressedDiffInfo& info);
    [[noreturn]] static void throwFor(int status, const char* readFailure);
    [[noreturn]] void throwFor(int status) const { throwFor(status, m_readFailure); }
    bool isNewDataMatching();

    const char* m_readFailure;
    bool m_isRecord = false;
    zmend_TChecksumRecord m_record{};
    zmend_TChecksumOutputStream m_newData{};
};

#endif
