// The LZMA2 decompress plug-in whose dictionary starts with the old data,
// over arbitrary sections and old data of up to 255 KiB of the fuzz old
// data, checked against liblzma's own decoding with that old data as its
// preset dictionary (checkLzma2Section in fuzz_support.h).
//
// Input: two control bytes (see checkLzma2Section), a third giving the old
// data's size in KiB, then the bytes the section is cut from.
#include <string.h>

#include <vector>

#include "fuzz_support.h"
#include "decode/decompress_plugin_demo.h"

using namespace zfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static std::vector<unsigned char> pool = [] {
        std::vector<unsigned char> p(255u << 10);
        fillOld(p.data(), 0, p.size());
        return p;
    }();
    const size_t oldSize = (size_t)data[2] << 10;
    // Old data of its own size, so that a read past it is caught.
    GuardedBlock old(oldSize);
    memcpy(old.begin(), pool.data(), oldSize);
    zmend_TStreamInput oldStream;
    mem_as_hStreamInput(&oldStream, old.begin(), old.end());
    zmend_TDecompressor plugin;
    FUZZ_CHECK(zmend_decompressorFor(&plugin, "lzma2dict", &oldStream));
    FUZZ_CHECK(plugin.base.canOpen("lzma2dict") && !plugin.base.canOpen("lzma2") && !plugin.base.canOpen(""));
    checkLzma2Section(&plugin.base, data, data + 3, size - 3, old.begin(), oldSize);
    return 0;
}
