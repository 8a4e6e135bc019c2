// diff(): a single compressed diff of two buffers, proven by patching it.
#include "binding/zelta.h"

#include "binding/diff_compress_plugin.h"
#include "binding/driver_error.h"
#include "binding/drivers.h"
#include "binding/single_diff_header.h"
#include "diff/checksum_record_writer.h"
#include "diff/diff.h"
#include "streams/decompress_plugin_demo.h"

void zelta(const unsigned char* oldData, uint64_t oldSize, const unsigned char* newData, uint64_t newSize,
           std::vector<unsigned char>& out_diff, const TDiffOptions& options) {
    TLzma2CompressPlugin compressPlugin = diff_compress_plugin(options.compressionThreads);
    create_single_compressed_diff(newData, newData + newSize, oldData, oldData + oldSize, out_diff,
                                  &compressPlugin.base, kDefaultPatchStepMemSize, kMinSingleMatchScore_default, false,
                                  1);
    zelta_finish_diff(oldData, oldSize, newData, newSize, out_diff, diff_checksum_plugin(options));
}

void zelta_finish_diff(const unsigned char* oldData, uint64_t oldSize, const unsigned char* newData,
                       uint64_t newSize, std::vector<unsigned char>& diff, zmend_TChecksum* checksumPlugin) {
    zmend_TStreamInput diffStream;
    mem_as_hStreamInput(&diffStream, diff.data(), diff.data() + diff.size());
    zmend_singleCompressedDiffInfo info;
    if (!getSingleCompressedDiffInfo(&info, &diffStream, 0))
        throw DriverError(ErrorCode::kVerifyFailed, "getSingleCompressedDiffInfo_mem() failed, invalid diff data!");
    single_diff_header_rewrite(diff, single_diff_header_layout(info, diff.size(), diff.data()));
    if (checksumPlugin) {
        zmend_TStreamInput oldStream, newStream;
        mem_as_hStreamInput(&oldStream, oldData, oldData + oldSize);
        mem_as_hStreamInput(&newStream, newData, newData + newSize);
        append_checksum_record(diff, create_checksum_record(checksumPlugin, &oldStream, &newStream));
    }
    if (!check_single_compressed_diff(newData, newData + newSize, oldData, oldData + oldSize, diff.data(),
                                      diff.data() + diff.size(), &lzma2DecompressPlugin, 1))
        throw DriverError(ErrorCode::kVerifyFailed, "check_single_compressed_diff() failed, diff code error!");
}
