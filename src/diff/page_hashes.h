// page_hashes.h: the code signature's page hashes that a patcher can put
// back (exe/code_signature.h), found in a new program and checked.
#ifndef ZELTAMEND_PAGE_HASHES_H
#define ZELTAMEND_PAGE_HASHES_H

#include <stddef.h>

#include <vector>

#include "exe/code_signature.h"

namespace zelta_private {

// Where a thin Mach-O image's page hashes are, when every one of them is
// the hash of its page: then out_unsigned is the image with them zeroed.
bool page_hashes_to_fill(const unsigned char* data, size_t size, zmend_TPageHashes& out,
                         std::vector<unsigned char>& out_unsigned);

}  // namespace zelta_private
#endif
