// patch(): applies a single compressed diff held in memory.
#include <new>
#include <stdexcept>

#include "binding/drivers.h"
#include "binding/patch_listener.h"
#include "patch/patch.h"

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
    if (!_patch_single_stream_mt(&work.listener, &newStream, &oldStream, &diffStream, 0, nullptr, 1))
        throw std::runtime_error("patch_single_stream_mem() failed!");
}
