// transform_patch.h: what the patch drivers add for a diff made through a
// transform of the data (the archive transform, archive/archive.h).
#ifndef ZELTAMEND_TRANSFORM_PATCH_H
#define ZELTAMEND_TRANSFORM_PATCH_H

#include <memory>

#include "archive/archive.h"
#include "patch/patch.h"

// One per patch. Without a transform it passes the old data and the output
// through. With one, the old file's view is made before the patch (memory:
// the header's oldDataSize, plus zmend_kArchiveZlibMemory while it is made),
// and the patch's output is run through the rebuilding of the new file.
class TTransformPatch {
public:
    // Throws message with kUnknownTransform for a transform this module does
    // not know, kOldSizeMismatch when the old file's view is not the size the
    // header says, kCorruptDiff when a view that large cannot come from the
    // old file or the old file cannot be read.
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
    // rebuilding did not end exactly.
    void finish() const;

private:
    const char* m_message;
    const zmend_TStreamInput* m_old;
    bool m_isArchive = false;
    uint64_t m_recipeSize = 0;
    uint64_t m_newSize = 0;
    std::unique_ptr<unsigned char[]> m_view;
    zmend_TStreamInput m_viewStream{};
    std::unique_ptr<zmend_TArchiveRebuild> m_rebuild;
};

// The memory a patch of info needs for its transform, beside the body's
// (stepMemSize and the decompressor's): the archive transform's old view and
// zlib's state and the rebuilding's buffer; 0 without a transform.
uint64_t transform_patch_memory(const zmend_singleCompressedDiffInfo& info);

// Refuses (message, kUnknownTransform) a header whose transform this module does not know.
void check_transform_known(const zmend_singleCompressedDiffInfo& info, const char* message);

#endif
