/*
 * Sets up the LZMA2 compressor and the optional checksum for the diff drivers. When progress is
 * wanted, the engine gets a copy of the plug-in's function table with two entries replaced. Those
 * entries find the owning TDiffCompressor from the plug-in pointer and pass the call on to the
 * real plug-in, with compress wrapping the input so that each read is reported first.
 */
#include "binding/diff_compress_plugin.h"

#include "binding/driver_error.h"

#include "binding/progress_hook.h"
#include "streams/checksum_xxh3.h"
#include "streams/lzma2_limits.h"

TLzma2CompressPlugin diff_compress_plugin(uint64_t compressionThreads) {
    if ((compressionThreads != 1) && (compressionThreads != 2))
        throw DriverError(ErrorCode::kOutOfRange, "compressionThreads must be 1 or 2.");
    TLzma2CompressPlugin plugin = lzma2CompressPlugin;
    plugin.compressLevel = 9;
    plugin.dictionarySize = zmend_kLzma2MaxDictSize;
    plugin.threadNumber = (int)compressionThreads;
    return plugin;
}

TDiffCompressor::TDiffCompressor(uint64_t compressionThreads, zmend_TProgress* progress)
    : m_lzma2(diff_compress_plugin(compressionThreads)), m_progress(progress) {
    // The whole table is copied before the two entries are replaced, so the order of these lines
    // matters.
    m_reporting.base = m_lzma2.base;
    m_reporting.base.setThreadNumber = setThreadNumber;
    m_reporting.base.compress = compress;
    m_reporting.owner = this;
}

// The cast relies on base being the first member of TReporting. The count must reach m_lzma2,
// since that is the plug-in compress runs.
int TDiffCompressor::setThreadNumber(zelta_TCompress* plugin, int threadNum) {
    TDiffCompressor* self = ((TReporting*)plugin)->owner;
    return self->m_lzma2.base.setThreadNumber(&self->m_lzma2.base, threadNum);
}

namespace {

// The encoder's input, told to the hook as it is read.
struct TReportedInput : zmend_TStreamInput {
    TReportedInput(const zmend_TStreamInput* in, zmend_TProgress* progress) : in(in), progress(progress) {
        streamContext = this;
        streamSize = in->streamSize;
        read = readOf;
        reserved = nullptr;
    }
    static zmend_BOOL readOf(const zmend_TStreamInput* stream, zmend_StreamPos_t pos, unsigned char* out,
                             unsigned char* outEnd) {
        const TReportedInput* self = (const TReportedInput*)stream->streamContext;
        // Progress is the end of the range about to be read: bytes 100 to 150 of 200 report 150. A
        // stop is thrown before the read is made.
        const zmend_StreamPos_t end = pos + (zmend_StreamPos_t)(outEnd - out);
        if (!self->progress->report(self->progress, zmend_kStageCompressing, end, self->streamSize))
            throw TWorkStopped();
        return self->in->read(self->in, pos, out, outEnd);
    }
    const zmend_TStreamInput* in;
    zmend_TProgress* progress;
};

}  // namespace

zmend_StreamPos_t TDiffCompressor::compress(const zelta_TCompress* plugin, const zmend_TStreamOutput* out_code,
                                            const zmend_TStreamInput* in_data) {
    const TDiffCompressor* self = ((const TReporting*)plugin)->owner;
    // Lives on this stack frame, so the encoder may use it only until compress returns or throws.
    TReportedInput in(in_data, self->m_progress);
    return self->m_lzma2.base.compress(&self->m_lzma2.base, out_code, &in);
}

zmend_TChecksum* diff_checksum_plugin(const TDiffOptions& options) {
    return options.checksum ? &xxh3_128ChecksumPlugin : nullptr;
}
