// page_hashes.cpp: page hashes checked against the pages before they are left out.
#include "diff/page_hashes.h"

#include <string.h>

#include "exe/macho_image.h"

namespace zelta_private {

bool page_hashes_to_fill(const unsigned char* data, size_t size, zmend_TPageHashes& out,
                         std::vector<unsigned char>& out_unsigned) {
    zmend_TMachOImage image;
    if (!zmend_macho_read(data, size, &image) || !zmend_macho_pageHashes(data, size, &image, &out)) return false;
    const size_t n = (size_t)zmend_pageHashes_count(&out) * zmend_kPageHashSize;
    std::vector<unsigned char> hashes(n);
    zmend_pageHashes_compute(&out, data, hashes.data());
    // A signature made before the last change to the bytes is kept as it is.
    if (memcmp(hashes.data(), data + out.slotsOffset, n) != 0) return false;
    out_unsigned.assign(data, data + size);
    memset(out_unsigned.data() + out.slotsOffset, 0, n);
    return true;
}

}  // namespace zelta_private
