// diffWindow(): a single compressed diff between files whose covers come from
// the windowed search, normalised and proven like diffSingleStream's.
#include <stdexcept>

#include "drivers/diff_compress_plugin.h"
#include "drivers/diff_file_set.h"
#include "drivers/driver_error.h"
#include "drivers/drivers.h"
#include "drivers/progress_hook.h"
#include "diff/diff.h"
#include "diff/window_matcher.h"

namespace {

const zmend_StreamPos_t kDefaultWindowSize = 2 * 1024 * 1024;
// The planner's segment size: 0 selects 1/64 of the window, so windows below
// 64 bytes are refused by the search.
const zmend_StreamPos_t kSegSize = 0;
// Base covers at least this long are carried into the windows as known matches.
const zmend_StreamPos_t kMinBigCoverLength = 16 * 1024;
// Block size of the digests that find the base covers.
const size_t kDigestBlockSize = 64;
// Block size of the suffix-string base search, which runs only when
// kDigestBlockSize is 0.
const size_t kPackBlockSize = 1024;

}  // namespace

void zelta_window(const char* oldPath, const char* newPath, const char* outDiffPath, const TDiffOptions& options) {
    require_paths(oldPath, newPath, outDiffPath);
    TCompressor compressPlugin = diff_compress_plugin(options.compressionThreads, options.progress);
    const zmend_StreamPos_t windowSize = options.windowSize ? options.windowSize : kDefaultWindowSize;
    // A window too small to plan is refused before the output is opened, so a
    // file already there is kept.
    try {
        zelta_private::getWindowSegSize(kSegSize, windowSize);
    } catch (const std::runtime_error& e) {
        throw DriverError(ErrorCode::kOutOfRange, e.what());
    }

    TWindowDiffOptions search;
    search.oldWindowSize = windowSize;
    search.kSegSize = kSegSize;
    search.minBigCoverLength = kMinBigCoverLength;
    search.digestBlockSize = kDigestBlockSize;
    search.packBlockSize = kPackBlockSize;
    zelta_TMTSets_s threads;
    threads.threadNum = search_threads_of(options);
    search.mtsets = &threads;
    write_single_diff_file(oldPath, newPath, outDiffPath, options,
                           [&](TDiffFileSet& files, const zmend_TStreamInput* newData) {
        create_single_compressed_diff_window(newData, &files.oldFile.base, &files.outDiff.base, compressPlugin.get(),
                                             search);
    });
}
