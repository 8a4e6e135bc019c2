// The LZMA2 decompress plug-in over arbitrary sections, checked against
// liblzma's own decoding (checkLzma2Section in fuzz_support.h).
//
// Input: two control bytes (see checkLzma2Section), then the bytes the
// section is cut from.
#include "fuzz_support.h"
#include "decode/decompress_plugin_demo.h"

using namespace zfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    zmend_TDecompress plugin = lzma2DecompressPlugin;
    plugin.errorCode = zmend_kDecompressOk;
    FUZZ_CHECK(plugin.canOpen("lzma2") && !plugin.canOpen("LZMA2") && !plugin.canOpen(""));
    checkLzma2Section(&plugin, data, data + 2, size - 2, nullptr, 0);
    return 0;
}
