#include "drivers/transform_patch.h"

#include <string.h>

#include "archive/transforms.h"
#include "drivers/driver_error.h"

namespace {

// Deflate expands at most 1032 times (258-byte matches in 2 bits each).
const uint64_t kMaxInflateRatio = 1032;

}  // namespace

void check_transform_known(const zmend_singleCompressedDiffInfo& info, const char* message) {
    if (info.transform[0] != '\0' && !zmend_findTransform(info.transform))
        throw DriverError(ErrorCode::kUnknownTransform, message);
}

uint64_t transform_patch_memory(const zmend_singleCompressedDiffInfo& info) {
    const zmend_TTransform* t = info.transform[0] ? zmend_findTransform(info.transform) : nullptr;
    return t ? t->patchMemory(info.oldDataSize) : 0;
}

TTransformPatch::TTransformPatch(const zmend_singleCompressedDiffInfo& info, const zmend_TStreamInput* oldFile,
                                 const char* message)
    : m_message(message), m_old(oldFile) {
    check_transform_known(info, message);
    if (info.transform[0] == '\0') return;
    m_isArchive = true;
    m_recipeSize = info.newDataSize;
    m_newSize = info.fileNewSize;
    if (oldFile->streamSize != info.fileOldSize) throw DriverError(ErrorCode::kOldSizeMismatch, message);
    // Checked before anything is taken for it.
    const uint64_t size = info.oldDataSize;
    if (size / kMaxInflateRatio > oldFile->streamSize || size != (size_t)size)
        throw DriverError(ErrorCode::kCorruptDiff, message);
    m_view.reset(new unsigned char[(size_t)size + 1]);
    zmend_StreamPos_t made = 0;
    if (!zmend_archiveDecode(oldFile, m_view.get(), size, &made, nullptr))
        throw DriverError(made >= size ? ErrorCode::kOldSizeMismatch : ErrorCode::kCorruptDiff, message);
    if (made != size) throw DriverError(ErrorCode::kOldSizeMismatch, message);
    mem_as_hStreamInput(&m_viewStream, m_view.get(), m_view.get() + size);
    m_old = &m_viewStream;
}

TTransformPatch::~TTransformPatch() {
    if (m_rebuild) zmend_archiveRebuild_close(m_rebuild.get());
}

const zmend_TStreamOutput* TTransformPatch::output(const zmend_TStreamOutput* out) {
    if (!m_isArchive) return out;
    m_rebuild.reset(new zmend_TArchiveRebuild);
    zmend_archiveRebuild_init(m_rebuild.get(), out, m_recipeSize, m_newSize);
    return &m_rebuild->base;
}

void TTransformPatch::finish() const {
    if (m_rebuild && !zmend_archiveRebuild_isDone(m_rebuild.get()))
        throw DriverError(ErrorCode::kCorruptDiff, m_message);
}
