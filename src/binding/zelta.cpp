// diff(): a single compressed diff of two buffers, proven by patching it.
#include "binding/zelta.h"

#include "binding/diff_compress_plugin.h"
#include "binding/driver_error.h"
#include "binding/drivers.h"
#include "binding/progress_hook.h"
#include "binding/single_diff_header.h"
#include "diff/checksum_record_writer.h"
#include "diff/diff.h"
#include "streams/decompress_plugin_demo.h"

namespace {

// The binary tree's settings: depths beyond 64 and shorter nice lengths
// gained under 0.1% on the benchmark's text pairs; 273 (the longest) gained
// up to 4% on JSON.
const uint32_t kDictTreeDepth = 64;
const uint32_t kDictTreeNiceLength = 273;
// The trials' hash chains searched this deep ranked the scores as the tree
// does on the benchmark's text pairs; the derived depth (16 for old data as
// large as the sample's diff) did not.
const uint32_t kDictTrialDepth = 100;

// Cuts the compressor name out of the header of a raw body; the header as
// it is afterwards (diffDataPos aside).
zmend_singleCompressedDiffInfo normalizeHeader(std::vector<unsigned char>& diff) {
    zmend_TStreamInput diffStream;
    mem_as_hStreamInput(&diffStream, diff.data(), diff.data() + diff.size());
    zmend_singleCompressedDiffInfo info;
    if (!getSingleCompressedDiffInfo(&info, &diffStream, 0))
        throw DriverError(ErrorCode::kVerifyFailed, "getSingleCompressedDiffInfo_mem() failed, invalid diff data!");
    const TSingleDiffHeaderLayout layout = single_diff_header_layout(info, diff.size(), diff.data());
    single_diff_header_rewrite(diff, layout);
    // info was read before the cut, so its name is cleared by hand to agree with the bytes now in
    // diff.
    if (layout.isNeedRewrite) info.compressType[0] = '\0';
    return info;
}

}  // namespace

void zelta(const unsigned char* oldData, uint64_t oldSize, const unsigned char* newData, uint64_t newSize,
           std::vector<unsigned char>& out_diff, const TDiffOptions& options) {
    TLzma2CompressPlugin compressPlugin = diff_compress_plugin(options.compressionThreads, options.progress);
    TSingleDiffOptions diffOptions;
    diffOptions.compressPlugin = &compressPlugin.base;
    diffOptions.progress = options.progress;
    if (options.progress && options.progress->isStoppable()) diffOptions.sortStop = options.progress;
    if (!options.dictionary) {
        create_single_compressed_diff(newData, newData + newSize, oldData, oldData + oldSize, out_diff, diffOptions);
    } else {
        // The trials search with hash chains, which index the old data
        // cheaply; the diff itself with a binary tree, whose better matches
        // made 1 to 10% smaller diffs on every pair of the benchmark.
        TLzma2DictCompressPlugin trialPlugin;
        lzma2DictCompressPlugin_init(&trialPlugin, oldData, (size_t)oldSize);
        trialPlugin.progress = options.progress;
        trialPlugin.searchDepth = kDictTrialDepth;
        TLzma2DictCompressPlugin dictPlugin = trialPlugin;
        dictPlugin.binaryTree = 1;
        dictPlugin.searchDepth = kDictTreeDepth;
        dictPlugin.niceLength = kDictTreeNiceLength;
        std::vector<unsigned char> dictDiff;
        create_single_compressed_diff_dict(newData, newData + newSize, oldData, oldData + oldSize, out_diff,
                                           dictDiff, diffOptions, &dictPlugin.base, &trialPlugin.base);
        if (!dictDiff.empty()) {
            // Compared as they are returned: a raw body loses its name.
            normalizeHeader(out_diff);
            normalizeHeader(dictDiff);
            if (dictDiff.size() < out_diff.size()) out_diff.swap(dictDiff);
        }
    }
    zelta_finish_diff(oldData, oldSize, newData, newSize, out_diff, diff_checksum_plugin(options), options.progress);
}

void zelta_finish_diff(const unsigned char* oldData, uint64_t oldSize, const unsigned char* newData,
                       uint64_t newSize, std::vector<unsigned char>& diff, zmend_TChecksum* checksumPlugin,
                       zmend_TProgress* progress) {
    // Harmless on a diff that zelta() has already normalised: with an empty compressor name the
    // layout asks for no rewrite, so nothing moves.
    const zmend_singleCompressedDiffInfo info = normalizeHeader(diff);
    zmend_TStreamInput oldStream, newStream;
    mem_as_hStreamInput(&oldStream, oldData, oldData + oldSize);
    mem_as_hStreamInput(&newStream, newData, newData + newSize);
    // Appended after the header is cut and before diffStream is set up: growing the vector can
    // move its memory, and diffStream is built from pointers into it.
    if (checksumPlugin) append_checksum_record(diff, create_checksum_record(checksumPlugin, &oldStream, &newStream));
    zmend_TStreamInput diffStream;
    mem_as_hStreamInput(&diffStream, diff.data(), diff.data() + diff.size());
    zmend_TLzma2Decompressor decompressor;
    // The decompressor is chosen by the name left after normalising. When none is found for it,
    // the check gets a null plugin, not a decompressor that was never set up.
    const bool isKnown = zmend_lzma2DecompressorFor(&decompressor, info.compressType, &oldStream);
    TCheckOptions checkOptions;
    checkOptions.progress = progress;
    // The proof reads the finished bytes, so a fault in the header cut or in the appended record
    // also fails here, before the caller gets the diff.
    if (!check_single_compressed_diff(&newStream, &oldStream, &diffStream, isKnown ? &decompressor.base : nullptr,
                                      checkOptions))
        throw DriverError(ErrorCode::kVerifyFailed, "check_single_compressed_diff() failed, diff code error!");
}
