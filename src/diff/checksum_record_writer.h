// checksum_record_writer.h: making the checksum record that follows the body
// of a single compressed diff (the layout is in patch/checksum_record.h and
// docs/checksum-record.md).
#ifndef ZELTAMEND_CHECKSUM_RECORD_WRITER_H
#define ZELTAMEND_CHECKSUM_RECORD_WRITER_H

#include <vector>

#include "core/plugins.h"
#include "core/streams.h"

// The record of oldData and newData, each checksummed front to back with
// checksumPlugin. Throws "create_checksum_record() read error!" when a read
// fails, std::bad_alloc when the plug-in gives no handle; a plug-in whose
// name or size the record cannot hold is a fatal assertion.
std::vector<unsigned char> create_checksum_record(zmend_TChecksum* checksumPlugin, const zmend_TStreamInput* oldData,
                                                  const zmend_TStreamInput* newData);

// Appends record to diff, a single compressed diff held in memory, right
// after its body; throws "single diff header layout error." when the diff
// does not end there.
void append_checksum_record(std::vector<unsigned char>& diff, const std::vector<unsigned char>& record);

#endif
