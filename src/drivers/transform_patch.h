// transform_patch.h: what the patch drivers add for a diff made through a
// transform of the data (transforms/transforms.h names them).
#ifndef ZELTAMEND_TRANSFORM_PATCH_H
#define ZELTAMEND_TRANSFORM_PATCH_H

#include <memory>

#include "patch/patch.h"
#include "transforms/transforms.h"

// One per patch. Without a transform it passes the old data and the output
// through. With one, the transform's memory (from the header) is taken and
// its old view made before the patch, and the patch's output is run through
// the transform's writing of the new file.
class TTransformPatch {
public:
    // Throws message with kUnknownTransform for a transform this module does
    // not know, kOldSizeMismatch when the old file is not the one the diff
    // was made from, kCorruptDiff when the header declares what the old file
    // cannot give or the old file cannot be read.
    TTransformPatch(const zmend_singleCompressedDiffInfo& info, const zmend_TStreamInput* oldFile,
                    const char* message);
    TTransformPatch(const TTransformPatch&) = delete;
    TTransformPatch& operator=(const TTransformPatch&) = delete;
    ~TTransformPatch();

    // What the patcher reads as old data.
    const zmend_TStreamInput* oldData() const { return m_old; }
    // What the patcher writes into, for out of the file's new size.
    const zmend_TStreamOutput* output(const zmend_TStreamOutput* out);
    // After the patch succeeded: throws message with kCorruptDiff when the
    // new file did not end exactly.
    void finish() const;

private:
    const char* m_message;
    const zmend_TStreamInput* m_old;
    zmend_singleCompressedDiffInfo m_info;
    zmend_TTransformRun m_run{};
    std::unique_ptr<unsigned char[]> m_mem;
};

// The memory a patch of info needs for its transform, beside the body's
// (stepMemSize and the decompressor's); 0 without a transform, the most
// there is for one check_transform refuses.
uint64_t transform_patch_memory(const zmend_singleCompressedDiffInfo& info);

// Refuses a header whose transform this module does not know (message,
// kUnknownTransform) or whose transform block does not hold together
// (kCorruptDiff).
void check_transform(const zmend_singleCompressedDiffInfo& info, const char* message);

#endif
