/* checksum_record.h: the checksum record that may follow the body of a single
 * compressed diff, and checking data against it.
 *
 * A single compressed diff is read only up to the end of its body, so bytes
 * after it are free. A record there names a checksum algorithm and carries
 * the old and new data sizes with their checksums; a check of its own
 * (XXH3-64 of the record's other bytes) tells a damaged record from a sound
 * one. Bytes after the body that do not start like a record are not one and
 * are ignored, as are bytes after a record. docs/checksum-record.md gives the
 * layout. Nothing here allocates but the checksum plug-ins' handles.
 */
#ifndef ZELTAMEND_CHECKSUM_RECORD_H
#define ZELTAMEND_CHECKSUM_RECORD_H

#include "patch/patch.h"

#ifdef __cplusplus
extern "C" {
#endif

#define zmend_kChecksumRecordMagic "ZELTASUM"
#define zmend_kChecksumRecordMagicSize 8
#define zmend_kChecksumRecordVersion 1
/* Limits of the name and of one checksum. */
#define zmend_kChecksumRecordMaxTypeLength 32
#define zmend_kChecksumRecordMaxChecksumSize 64
/* Magic, version, name length, checksum size, two sizes and the check. */
#define zmend_kChecksumRecordFixedSize (zmend_kChecksumRecordMagicSize + 3 + 8 + 8 + 8)
/* No record is longer; a reader needs at most this many bytes after the body. */
#define zmend_kChecksumRecordMaxSize \
    (zmend_kChecksumRecordFixedSize + zmend_kChecksumRecordMaxTypeLength + 2 * zmend_kChecksumRecordMaxChecksumSize)

/* What the bytes after a body hold, and what checking old data found. */
#define zmend_kChecksumRecordAbsent 0      /* no record: no bytes, or bytes of another kind */
#define zmend_kChecksumRecordOk 1          /* a sound record of a known algorithm */
#define zmend_kChecksumRecordDamaged 2     /* starts like a record but does not hold together */
#define zmend_kChecksumRecordUnsupported 3 /* a sound record of another version or algorithm */
#define zmend_kChecksumRecordReadError 4   /* the diff could not be read after its body */
#define zmend_kChecksumRecordOldMismatch 5 /* the old data is not the data the record names */
#define zmend_kChecksumRecordOldReadError 6

typedef struct zmend_TChecksumRecord {
    zmend_StreamPos_t oldDataSize;
    zmend_StreamPos_t newDataSize;
    size_t checksumByteSize;
    size_t recordSize; /* bytes the record takes */
    char checksumType[zmend_kChecksumRecordMaxTypeLength + 1];
    unsigned char oldChecksum[zmend_kChecksumRecordMaxChecksumSize];
    unsigned char newChecksum[zmend_kChecksumRecordMaxChecksumSize];
} zmend_TChecksumRecord;

/* The checksum plug-in of a record's algorithm name, or null for a name
 * this reader does not know. */
zmend_TChecksum* zmend_checksumRecordPlugin(const char* checksumType);

/* Parses the bytes [trailer, trailer_end) that follow a body. A trailer that
 * is a non-empty proper prefix of the magic counts as a record cut short
 * (damaged). out_record is filled for Ok and Unsupported (a version other
 * than this reader's leaves only recordSize 0 and the rest zero). */
int zmend_checksumRecord_read(zmend_TChecksumRecord* out_record, const unsigned char* trailer,
                              const unsigned char* trailer_end);

/* Where the stored body of the single compressed diff with header info ends,
 * counted from the header's first byte: a record starts there. False when
 * the sum does not fit in 64 bits. */
zmend_BOOL zmend_singleDiffBodyEnd(const zmend_singleCompressedDiffInfo* info, zmend_StreamPos_t* out_bodyEnd);

/* Reads and parses the record after the body of the single compressed diff
 * at position 0 of diff (a random-access stream) whose header is info.
 * Damaged also when the record's sizes are not the header's. A body that
 * ends beyond the diff leaves no room for a record: Absent (the patch then
 * fails on its own). */
int zmend_readSingleDiffChecksumRecord(zmend_TChecksumRecord* out_record, const zmend_TStreamInput* diff,
                                       const zmend_singleCompressedDiffInfo* info);

/* Checksums all of stream afresh with plugin's open handle, reading front
 * to back through the caller's buffer [buf, buf_end) (a memory stream is
 * read in place), into out_checksum (checksumByteSize bytes). False when a
 * read fails. */
zmend_BOOL zmend_checksumStream(zmend_TChecksum* plugin, zmend_TChecksumHandle handle,
                                const zmend_TStreamInput* stream, unsigned char* buf, unsigned char* buf_end,
                                unsigned char* out_checksum);

/* Reads the record of the single compressed diff at position 0 of diff and,
 * when there is a sound one, checksums oldData through [buf, buf_end) and
 * compares it with the record (old data of another size is a mismatch too):
 * Absent, Ok, Damaged, Unsupported, ReadError, OldMismatch or OldReadError
 * (also when the plug-in gives no handle). info is the diff's header. */
int zmend_checkSingleDiffOldData(zmend_TChecksumRecord* out_record, const zmend_TStreamInput* oldData,
                                 const zmend_TStreamInput* diff, const zmend_singleCompressedDiffInfo* info,
                                 unsigned char* buf, unsigned char* buf_end);

/* An output that checksums what passes through it to another output. The
 * patchers write new data once, front to back; any other order (a rewrite, a
 * gap) spoils the checksum, and end then reports false. read_writed is
 * passed on (null when the other output has none). base comes first; the
 * stream must not be moved after open. */
typedef struct zmend_TChecksumOutputStream {
    zmend_TStreamOutput base;
    const zmend_TStreamOutput* out;
    zmend_TChecksum* plugin;
    zmend_TChecksumHandle handle;
    zmend_StreamPos_t checksummedSize;
    zmend_BOOL isInOrder;
} zmend_TChecksumOutputStream;

/* False when the plug-in gives no handle; self is then closed. */
zmend_BOOL zmend_TChecksumOutputStream_open(zmend_TChecksumOutputStream* self, const zmend_TStreamOutput* out,
                                            zmend_TChecksum* plugin);
/* The checksum of the bytes written so far, into out_checksum; false when
 * they were not written in order. */
zmend_BOOL zmend_TChecksumOutputStream_end(zmend_TChecksumOutputStream* self, unsigned char* out_checksum);
/* Releases the handle; harmless on a closed stream. */
void zmend_TChecksumOutputStream_close(zmend_TChecksumOutputStream* self);

#ifdef __cplusplus
}
#endif

#endif /* ZELTAMEND_CHECKSUM_RECORD_H */
