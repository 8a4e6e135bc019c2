#include "archive/transforms.h"

#include <string.h>

#include "archive/archive.h"

extern "C" {

namespace {

// The old view, zlib's state and the rebuilding's own buffer.
zmend_StreamPos_t archivePatchMemory(zmend_StreamPos_t oldViewSize) {
    return oldViewSize + zmend_kArchiveZlibMemory + sizeof(zmend_TArchiveRebuild);
}

const zmend_TTransform kTransforms[] = {
    {zmend_kArchiveTransformName, archivePatchMemory},
};

}  // namespace

const zmend_TTransform* zmend_findTransform(const char* name) {
    for (const zmend_TTransform& t : kTransforms)
        if (strcmp(t.name, name) == 0) return &t;
    return 0;
}

}  // extern "C"
