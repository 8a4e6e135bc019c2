// patch(): applies a single compressed diff held in memory.
#include <new>
#include <stdexcept>

#include "binding/drivers.h"
#include "patch/patch.h"
#include "streams/decompress_plugin_demo.h"

namespace {

struct TPatchWork {
    sspatch_TListener listener;
    std::vector<unsigned char> temp_cache;
};

zmend_BOOL onDiffInfo(sspatch_TListener* listener, const zmend_singleCompressedDiffInfo* info,
                      zmend_TDecompress** out_decompressPlugin, unsigned char** out_temp_cache,
                      unsigned char** out_temp_cacheEnd) {
    TPatchWork* work = (TPatchWork*)listener->import;
    if (info->stepMemSize >= ~(size_t)0 - sspatch_kDriverTempCacheExtra + 1) return 0;
    work->temp_cache.resize(info->stepMemSize + sspatch_kDriverTempCacheExtra);
    *out_decompressPlugin = &lzma2DecompressPlugin;
    *out_temp_cache = work->temp_cache.data();
    *out_temp_cacheEnd = work->temp_cache.data() + work->temp_cache.size();
    return 1;
}

}  // namespace

void zmend(const unsigned char* oldData, uint64_t oldSize, const unsigned char* diffData, uint64_t diffSize,
           std::vector<unsigned char>& out_newData, uint64_t maxNewDataSize) {
    zmend_TStreamInput diffStream;
    mem_as_hStreamInput(&diffStream, diffData, diffData + diffSize);
    zmend_singleCompressedDiffInfo info;
    if (!getSingleCompressedDiffInfo(&info, &diffStream, 0))
        throw std::runtime_error("getSingleCompressedDiffInfo_mem() failed, invalid diff data!");
    if (oldSize != info.oldDataSize) throw std::runtime_error("Old data size mismatch!");
    if (info.newDataSize > maxNewDataSize) throw std::runtime_error("New data size exceeds the largest Buffer!");
    if (info.newDataSize > (uint64_t)out_newData.max_size()) throw std::bad_alloc();
    out_newData.clear();
    out_newData.resize((size_t)info.newDataSize);
    zmend_TStreamOutput newStream;
    mem_as_hStreamOutput(&newStream, out_newData.data(), out_newData.data() + out_newData.size());
    zmend_TStreamInput oldStream;
    mem_as_hStreamInput(&oldStream, oldData, oldData + oldSize);
    TPatchWork work;
    work.listener.import = &work;
    work.listener.onDiffInfo = onDiffInfo;
    work.listener.onPatchFinish = nullptr;
    if (!_patch_single_stream_mt(&work.listener, &newStream, &oldStream, &diffStream, 0, nullptr, 1))
        throw std::runtime_error("patch_single_stream_mem() failed!");
}
