// The check of compressed diffs: the real patcher into a comparing output.
#include "diff/diff.h"
#include "diff/diff_check.h"
#include "patch/patch.h"

using namespace zelta_private;

namespace {
// The patcher's block: old data up to 8 MiB - 24616 bytes is loaded whole,
// larger old data is read through the cover cache.
const size_t kCheckPatchCacheSize = 8 * 1024 * 1024;
}  // namespace

bool check_compressed_diff(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                           const zmend_TStreamInput* compressed_diff, zmend_TDecompress* decompressPlugin) {
    // Default options stand in for the caller's, so both stream forms run the same check.
    return check_compressed_diff(newData, oldData, compressed_diff, decompressPlugin, TCheckOptions());
}

bool check_compressed_diff(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                           const zmend_TStreamInput* compressed_diff, zmend_TDecompress* decompressPlugin,
                           const TCheckOptions& options) {
    // One allocation serves both sides: the first kACacheBufSize bytes belong to the comparing
    // output, the rest to the patcher. The two ranges must not overlap, as both are in use while
    // the patch runs.
    TAutoMem _cache(kACacheBufSize + kCheckPatchCacheSize);
    _TCheckOutNewDataStream out_newData(newData, _cache.data(), kACacheBufSize, options.progress);
    if (!patch_decompress_with_cache(&out_newData, oldData, compressed_diff, decompressPlugin,
                                     _cache.data() + kACacheBufSize, _cache.data_end())) {
        // A stopped output also makes the patcher fail. It is told apart here, so that a stop
        // returns false without being reported as a bad diff.
        if (out_newData.isStopped) return false;
        _check_failed(
            "check patch_decompress_with_cache(&out_newData,oldData,compressed_diff,decompressPlugin, "
            "_cache.data()+kACacheBufSize,_cache.data_end()) error!\n");
        return false;
    }
    // The patcher can succeed on a diff that yields too few bytes, each of them equal to the new
    // data; this catches the missing end.
    if (!out_newData.isWriteFinish()) {
        _check_failed("check out_newData.isWriteFinish() error!\n");
        return false;
    }
    return true;
}

// Wraps the three buffers as streams and runs the stream form, so a diff in memory passes the same
// comparison.
bool check_compressed_diff(const unsigned char* newData, const unsigned char* newData_end,
                           const unsigned char* oldData, const unsigned char* oldData_end,
                           const unsigned char* compressed_diff, const unsigned char* compressed_diff_end,
                           zmend_TDecompress* decompressPlugin) {
    zmend_TStreamInput newStream, oldStream, diffStream;
    mem_as_hStreamInput(&newStream, newData, newData_end);
    mem_as_hStreamInput(&oldStream, oldData, oldData_end);
    mem_as_hStreamInput(&diffStream, compressed_diff, compressed_diff_end);
    return check_compressed_diff(&newStream, &oldStream, &diffStream, decompressPlugin);
}
