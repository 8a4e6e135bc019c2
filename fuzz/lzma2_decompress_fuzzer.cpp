// The LZMA2 decompress plug-in over arbitrary sections: open, then
// decompress_part in pieces of varying size. What it hands out must be what
// liblzma decodes from the same bytes in one go, it must fail exactly where
// that decoding stops or where the section is not exactly the size it was
// opened with (end marker at that size, nothing after it), it must read
// nothing outside its compressed range, and a failure must leave its reason
// in errorCode.
//
// Input: two control bytes, then the bytes the section is cut from.
//   byte 0  bits 0-2: bytes skipped before the section; bits 3-5: bytes left after it;
//           bits 6-7: the size it is opened with: what liblzma decodes, one
//           byte more, one byte less, or 256 KiB
//   byte 1  bits 0-3: pieces are up to 2^n bytes; bits 4-7: seed of their sizes
#include <lzma.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "streams/decompress_plugin_demo.h"

using namespace zfuzz;

namespace {

const size_t kMaxOut = 256u << 10;

struct Decoded {
    size_t size = 0;            // bytes liblzma gives, up to kMaxOut + 1
    bool stoppedOnError = false;
    bool endsExactly = false;   // its end marker, then nothing
};

// All that liblzma decodes from the section in one go into out (which keeps
// its kMaxOut + 1 bytes from run to run).
Decoded decodeAll(const unsigned char* code, size_t n, std::vector<unsigned char>& out) {
    Decoded d;
    if (n == 0 || code[0] > 40) return d;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, code, 1) != LZMA_OK) return d;
    // No more dictionary than the output can use.
    lzma_options_lzma* options = (lzma_options_lzma*)filters[0].options;
    if (options->dict_size > kMaxOut + 1) options->dict_size = kMaxOut + 1;
    lzma_stream strm = LZMA_STREAM_INIT;
    const lzma_ret init = lzma_raw_decoder(&strm, filters);
    free(filters[0].options);
    if (init == LZMA_OK) {
        out.resize(kMaxOut + 1);
        strm.next_in = code + 1;
        strm.avail_in = n - 1;
        strm.next_out = out.data();
        strm.avail_out = out.size();
        while (strm.avail_out > 0) {
            const size_t before = strm.avail_in + strm.avail_out;
            const lzma_ret ret = lzma_code(&strm, LZMA_RUN);
            if (ret == LZMA_STREAM_END) d.endsExactly = strm.avail_in == 0;
            if (ret != LZMA_OK) d.stoppedOnError = ret != LZMA_STREAM_END;
            if (ret != LZMA_OK || strm.avail_in + strm.avail_out == before) break;
        }
        d.size = out.size() - strm.avail_out;
    }
    lzma_end(&strm);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const unsigned char* bytes = data + 2;
    const size_t n = size - 2;
    size_t begin = data[0] & 7, after = (data[0] >> 3) & 7;
    if (begin > n) begin = n;
    if (after > n - begin) after = n - begin;
    const size_t end = n - after;
    const unsigned pieceBits = data[1] & 15;
    uint64_t seed = (data[1] >> 4) + 1;

    static std::vector<unsigned char> expected;
    const Decoded dec = decodeAll(bytes + begin, end - begin, expected);
    size_t dataSize = kMaxOut;
    switch (data[0] >> 6) {
        case 0: dataSize = dec.size; break;
        case 1: dataSize = dec.size + 1; break;
        case 2: dataSize = dec.size ? dec.size - 1 : 0; break;
        default: break;
    }
    // Opened with its exact size, a section must give it all.
    const bool exact = dec.endsExactly && !dec.stoppedOnError && dec.size == dataSize;

    zmend_TDecompress plugin = lzma2DecompressPlugin;
    plugin.errorCode = zmend_kDecompressOk;
    FUZZ_CHECK(plugin.canOpen("lzma2") && !plugin.canOpen("LZMA2") && !plugin.canOpen(""));
    RangeCheckedInput in(bytes, n, begin, end);
    zmend_TDecompressHandle handle = plugin.open(&plugin, dataSize, &in.stream, begin, end);
    if (!handle) {
        // An empty section is checked at once.
        FUZZ_CHECK(plugin.errorCode == zmend_kDecompressOpenError || plugin.errorCode == zmend_kDecompressMemError ||
                   (dataSize == 0 && !exact && plugin.errorCode == zmend_kDecompressDecodeError));
        return 0;
    }
    FUZZ_CHECK(begin < end);

    size_t done = 0;
    bool failed = false;
    for (int pieces = 0; done < dataSize; ++pieces) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        size_t want = (size_t)((seed >> 33) % ((1u << pieceBits) + 1));
        if (pieces == 1000) want = dataSize;  // the rest in one piece
        if (want > dataSize - done) want = dataSize - done;
        // Exactly sized, so that a write past the piece is caught.
        std::unique_ptr<unsigned char[]> piece(new unsigned char[want ? want : 1]);
        if (!plugin.decompress_part(handle, piece.get(), piece.get() + want)) {
            // Only a request beyond what the section holds may fail, the one
            // that ends a section that is not exact, or any request of a
            // corrupt section: liblzma reports an error in the same call
            // that hands out bytes of the chunk it is in, so where it fails
            // depends on the size of the pieces.
            FUZZ_CHECK(done + want > dec.size || (done + want == dataSize && !exact) || dec.stoppedOnError);
            failed = true;
            break;
        }
        FUZZ_CHECK(done + want <= dec.size);
        FUZZ_CHECK(want == 0 || memcmp(piece.get(), expected.data() + done, want) == 0);
        done += want;
    }
    if (!failed) {
        // All dataSize bytes given: the section was exact, and nothing follows.
        FUZZ_CHECK(exact);
        unsigned char extra;
        FUZZ_CHECK(!plugin.decompress_part(handle, &extra, &extra + 1));
    }
    FUZZ_CHECK(plugin.close(&plugin, handle));
    FUZZ_CHECK(plugin.close(&plugin, nullptr));
    FUZZ_CHECK(plugin.errorCode == zmend_kDecompressDecodeError || plugin.errorCode == zmend_kDecompressMemError);
    return 0;
}
