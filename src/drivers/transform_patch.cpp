/*
 * Looks up the transform a diff header names and runs it around a patch. One lookup serves the
 * header check, the memory estimate and the patch itself, so the three judge a header's transform
 * alike. The constructor opens the transform over the old file, the patcher then reads its old
 * data and writes through its output, and finish() asks whether it is done. With no transform
 * named, m_run.transform stays null and the streams pass through untouched.
 */
#include "drivers/transform_patch.h"

#include <string.h>

#include "drivers/driver_error.h"

namespace {

// The transform's memory for info: what it is handed and what it takes beside.
const zmend_TTransform* transformMemory(const zmend_singleCompressedDiffInfo& info, const char* message,
                                        zmend_StreamPos_t* out_memory, zmend_StreamPos_t* out_extra) {
    *out_memory = *out_extra = 0;
    if (info.transform[0] == '\0') return nullptr;
    const zmend_TTransform* t = zmend_findTransform(info.transform);
    if (!t) throw DriverError(ErrorCode::kUnknownTransform, message);
    // A size that changes in the cast to size_t cannot be allocated, and a sum past the type's
    // range would wrap to a small number. With both ruled out here, callers cast and add without
    // tests of their own.
    if (!t->patchMemory(&info, out_memory, out_extra) || *out_memory != (size_t)*out_memory ||
        *out_extra > ~(zmend_StreamPos_t)0 - *out_memory)
        throw DriverError(ErrorCode::kCorruptDiff, message);
    return t;
}

}  // namespace

void check_transform(const zmend_singleCompressedDiffInfo& info, const char* message) {
    zmend_StreamPos_t memory, extra;
    transformMemory(info, message, &memory, &extra);
}

uint64_t transform_patch_memory(const zmend_singleCompressedDiffInfo& info) {
    zmend_StreamPos_t memory, extra;
    try {
        transformMemory(info, "", &memory, &extra);
    } catch (const DriverError&) {
        return ~(uint64_t)0;
    }
    return memory + extra;
}

TTransformPatch::TTransformPatch(const zmend_singleCompressedDiffInfo& info, const zmend_TStreamInput* oldFile,
                                 const char* message)
    : m_message(message), m_old(oldFile), m_info(info) {
    zmend_StreamPos_t memory, extra;
    const zmend_TTransform* t = transformMemory(m_info, message, &memory, &extra);
    if (!t) return;
    if (oldFile->streamSize != m_info.fileOldSize) throw DriverError(ErrorCode::kOldSizeMismatch, message);
    m_mem.reset(new unsigned char[(size_t)memory]);
    // The run points at the member copy, so it does not depend on the caller's info staying alive.
    m_run.info = &m_info;
    const int status = t->open(&m_run, oldFile, m_mem.get(), (size_t)memory);
    m_run.transform = t; // from here on close() runs
    switch (status) {
        case zmend_kTransformOk: break;
        case zmend_kTransformOldMismatch: throw DriverError(ErrorCode::kOldSizeMismatch, message);
        default: throw DriverError(ErrorCode::kCorruptDiff, message);
    }
    m_old = m_run.oldData;
}

TTransformPatch::~TTransformPatch() {
    // Members are destroyed after this body, so m_mem still exists while close() runs.
    if (m_run.transform) m_run.transform->close(&m_run);
}

const zmend_TStreamOutput* TTransformPatch::output(const zmend_TStreamOutput* out) {
    return m_run.transform ? m_run.transform->output(&m_run, out) : out;
}

void TTransformPatch::finish() const {
    if (m_run.transform && !m_run.transform->isDone(&m_run)) throw DriverError(ErrorCode::kCorruptDiff, m_message);
}
