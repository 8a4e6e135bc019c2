// The LZMA2 plug-ins whose dictionary starts with the old data: sections
// checked against liblzma's raw decoder given the same preset dictionary,
// what the plain plug-in and a failing old data stream do with them, and
// which plug-in a patch is offered for each compress type.
#include <gtest/gtest.h>

#include <lzma.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "encode/compress_plugin_demo.h"
#include "decode/decoders.h"
#include "decode/decompress_plugin_demo.h"
#include "decode/lzma2_limits.h"
#include "diff/vector_stream.h"
#include "support/support.h"

using ztest::Bytes;

namespace {

Bytes compress(const zelta_TCompress& plugin, const Bytes& data) {
    Bytes code;
    zelta_private::TVectorAsStreamOutput out(code);
    zmend_TStreamInput in = ztest::inputOf(data);
    const zmend_StreamPos_t size = plugin.compress(&plugin, &out, &in);
    EXPECT_EQ(size, code.size());
    return code;
}

Bytes compressWith(const Bytes& dict, const Bytes& data, uint32_t searchDepth = 0) {
    TLzma2DictCompressPlugin plugin;
    lzma2DictCompressPlugin_init(&plugin, dict.data(), dict.size());
    plugin.searchDepth = searchDepth;
    return compress(plugin.base, data);
}

// liblzma's own reading of a section with dict as preset dictionary.
bool presetDecode(const Bytes& code, const Bytes& dict, size_t dataSize, Bytes& out) {
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (code.empty() || lzma_properties_decode(&filters[0], nullptr, code.data(), 1) != LZMA_OK) return false;
    lzma_options_lzma* opt = (lzma_options_lzma*)filters[0].options;
    opt->preset_dict = dict.empty() ? nullptr : dict.data();
    opt->preset_dict_size = (uint32_t)dict.size();
    lzma_stream strm = LZMA_STREAM_INIT;
    const bool isInit = lzma_raw_decoder(&strm, filters) == LZMA_OK;
    free(opt);
    out.assign(dataSize + 1, 0);
    strm.next_in = code.data() + 1;
    strm.avail_in = code.size() - 1;
    strm.next_out = out.data();
    strm.avail_out = out.size();
    const bool isEnd = isInit && lzma_code(&strm, LZMA_FINISH) == LZMA_STREAM_END;
    out.resize(out.size() - strm.avail_out);
    lzma_end(&strm);
    return isEnd && strm.avail_in == 0;
}

// Decodes dataSize bytes in pieces of varying size, empty ones included.
bool pluginDecode(zmend_TDecompress* plugin, const Bytes& code, size_t dataSize, Bytes& out) {
    zmend_TStreamInput in = ztest::inputOf(code);
    zmend_TDecompressHandle h = plugin->open(plugin, dataSize, &in, 0, code.size());
    if (!h) return false;
    out.assign(dataSize, 0);
    ztest::Rng rng(dataSize + 1);
    bool ok = true;
    for (size_t pos = 0; ok && pos < dataSize;) {
        const size_t n = std::min<size_t>(rng.below(3) == 0 ? 0 : rng.below(50000), dataSize - pos);
        ok = plugin->decompress_part(h, out.data() + pos, out.data() + pos + n);
        pos += n;
    }
    EXPECT_TRUE(plugin->close(plugin, h));
    return ok;
}

// The dictionary plug-in over old as its old data decodes code to data.
void expectDecodes(const Bytes& code, const Bytes& old, const Bytes& data) {
    zmend_TStreamInput oldStream = ztest::inputOf(old);
    zmend_TDecompressor plugin;
    ASSERT_TRUE(zmend_decompressorFor(&plugin, "lzma2dict", &oldStream));
    Bytes out;
    EXPECT_TRUE(pluginDecode(&plugin.base, code, data.size(), out));
    EXPECT_TRUE(out == data);
    EXPECT_EQ(plugin.base.errorCode, zmend_kDecompressOk);
}

// Pieces of dict (some edited) between fresh text: what a diff body of new
// bytes looks like against its old data.
Bytes madeOf(const Bytes& dict, uint64_t seed, size_t pieces) {
    ztest::Rng rng(seed);
    Bytes out;
    for (size_t i = 0; i < pieces; ++i) {
        const Bytes fresh = ztest::textBytes(rng.below(200), rng.next());
        out.insert(out.end(), fresh.begin(), fresh.end());
        const size_t length = 20 + rng.below(400);
        const size_t from = rng.below((uint32_t)(dict.size() - length));
        out.insert(out.end(), dict.begin() + from, dict.begin() + from + length);
        out[out.size() - 1 - rng.below(20)] ^= 0x20;
    }
    return out;
}

}  // namespace

TEST(Lzma2DictCompressor, TableEntries) {
    TLzma2DictCompressPlugin plugin;
    lzma2DictCompressPlugin_init(&plugin, nullptr, 0);
    EXPECT_STREQ(plugin.base.typeName(), "lzma2dict");
    EXPECT_EQ(plugin.base.displayTypeName, nullptr);
    EXPECT_EQ(plugin.searchDepth, 0u);
    for (int threads : {0, 1, 2, 8}) EXPECT_EQ(plugin.base.setThreadNumber(&plugin.base, threads), 1);
}

// Each section decodes with liblzma given the same preset dictionary, and
// with the dictionary plug-in over the same bytes as old data.
TEST(Lzma2DictCompressor, SectionsDecodeWithThePresetDictionary) {
    const Bytes text = ztest::textBytes(300000, 1);
    const Bytes random = ztest::randomBytes(200000, 2);
    struct TCase {
        const char* name;
        const Bytes& dict;
        Bytes data;
        uint32_t searchDepth;
    };
    const TCase cases[] = {
        {"nothing at all", Bytes(), Bytes(), 0},
        {"no dictionary data", Bytes(), ztest::textBytes(20000, 3), 0},
        {"empty input", text, Bytes(), 0},
        {"one byte", text, Bytes{'x'}, 0},
        {"text made of the dictionary", text, madeOf(text, 4, 300), 0},
        {"random made of the dictionary", random, madeOf(random, 5, 300), 0},
        {"a shallow search", random, madeOf(random, 6, 100), 4},
        {"input unrelated to the dictionary", text, ztest::randomBytes(70000, 7), 0},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        const Bytes code = compressWith(tc.dict, tc.data, tc.searchDepth);
        ASSERT_GE(code.size(), 2u);
        EXPECT_EQ(code.back(), 0x00);  // the end marker
        EXPECT_LE(code.size(), lzma2CompressPlugin.base.maxCompressedSize(tc.data.size()));
        Bytes out;
        EXPECT_TRUE(presetDecode(code, tc.dict, tc.data.size(), out));
        EXPECT_TRUE(out == tc.data);
        expectDecodes(code, tc.dict, tc.data);
    }
}

// What the dictionary is for: input made of pieces of the old data costs a
// fraction of what the plain compressor needs for it.
TEST(Lzma2DictCompressor, InputMadeOfTheDictionaryIsSmall) {
    const Bytes random = ztest::randomBytes(1 << 20, 8);
    const Bytes data = madeOf(random, 9, 400);
    const Bytes plain = compress(ztest::lzma2Compressor(1).base, data);
    const Bytes primed = compressWith(random, data);
    EXPECT_LT(primed.size() * 3, plain.size()) << primed.size() << " against " << plain.size();
}

// Each compress type gets its plug-in, which opens that type only; any
// other type gets none and leaves the record as it was.
TEST(Lzma2DictDecompressor, DecompressorForEachCompressType) {
    const Bytes old(100, 1);
    zmend_TStreamInput oldStream = ztest::inputOf(old);
    const char* const types[] = {"lzma2", "lzma2dict", "", "zstd", "lzma2dict ", "LZMA2DICT", "LZMA2"};
    for (const char* type : types) {
        SCOPED_TRACE(type);
        const bool isKnown = strcmp(type, "lzma2") == 0 || strcmp(type, "lzma2dict") == 0;
        zmend_TDecompressor d;
        memset(&d, 0xA5, sizeof(d));
        ASSERT_EQ(!!zmend_decompressorFor(&d, type, &oldStream), isKnown);
        if (!isKnown) {
            EXPECT_EQ(d.base.errorCode, (int)0xA5A5A5A5);
            continue;
        }
        EXPECT_EQ(d.base.errorCode, zmend_kDecompressOk);
        EXPECT_EQ(d.dictData, strcmp(type, "lzma2dict") == 0 ? &oldStream : nullptr);
        for (const char* other : types) EXPECT_EQ(!!d.base.canOpen(other), strcmp(other, type) == 0) << other;
        EXPECT_FALSE(d.base.canOpen(nullptr));
    }
    // The dictionary variant needs the old data.
    zmend_TDecompressor d;
    EXPECT_FALSE(zmend_decompressorFor(&d, "lzma2dict", nullptr));
}

// A section that refers to the dictionary starts without a dictionary reset,
// so a decoder that knows only plain sections refuses it at its first chunk.
TEST(Lzma2DictDecompressor, ThePlainPluginRefusesDictionarySections) {
    const Bytes text = ztest::textBytes(100000, 10);
    const Bytes data = madeOf(text, 11, 50);
    const Bytes code = compressWith(text, data);
    zmend_TDecompressor plain;
    ASSERT_TRUE(zmend_decompressorFor(&plain, "lzma2", nullptr));
    Bytes out;
    EXPECT_FALSE(pluginDecode(&plain.base, code, data.size(), out));
    EXPECT_EQ(plain.base.errorCode, zmend_kDecompressDecodeError);
}

// The dictionary is capped at the old data plus the output however large the
// property byte says it is, and a capped one still reaches every old byte.
TEST(Lzma2DictDecompressor, AHugePropertyByteIsCappedWithoutLosingTheOldData) {
    const Bytes random = ztest::randomBytes(300000, 12);
    const Bytes data = madeOf(random, 13, 100);
    Bytes code = compressWith(random, data);
    code[0] = 40;  // a dictionary of 4 GiB - 1
    expectDecodes(code, random, data);
}

// A failed read of the old data is the stream's failure, not the plug-in's.
TEST(Lzma2DictDecompressor, AFailedReadOfTheOldDataFailsTheOpenOnly) {
    const Bytes text = ztest::textBytes(100000, 14);
    const Bytes code = compressWith(text, madeOf(text, 15, 20));
    zmend_TStreamInput failing = ztest::inputOf(text);
    failing.read = [](const zmend_TStreamInput*, zmend_StreamPos_t, unsigned char*, unsigned char*) -> zmend_BOOL {
        return 0;
    };
    zmend_TDecompressor plugin;
    ASSERT_TRUE(zmend_decompressorFor(&plugin, "lzma2dict", &failing));
    zmend_TStreamInput in = ztest::inputOf(code);
    EXPECT_EQ(plugin.base.open(&plugin.base, 1000, &in, 0, code.size()), nullptr);
    EXPECT_EQ(plugin.base.errorCode, zmend_kDecompressOk);
}

// Input beyond 8 MiB: the dictionary holds the old data and only the last
// 8 MiB of the input, on both sides, so the section still decodes with the
// decoder's smaller dictionary.
TEST(Lzma2DictCompressor, InputBeyondEightMiB) {
    const Bytes random = ztest::randomBytes(300000, 16);
    Bytes data((8u << 20) + 50000, 0);
    Bytes tail = madeOf(random, 17, 300);
    data.insert(data.end(), tail.begin(), tail.end());
    const Bytes code = compressWith(random, data);
    EXPECT_LT(code.size(), 30000u);
    expectDecodes(code, random, data);
}

TEST(Lzma2DictDecompressor, DictionarySizes) {
    const uint32_t k8M = 8u << 20, kMax = 0xFFFFFFFFu;
    struct TCase {
        uint32_t prop;
        uint64_t dataSize, dictDataSize;
        uint32_t expected;
    };
    const TCase cases[] = {
        {16u << 20, 100, 1u << 20, 4096 + (1u << 20)},  // a small output gets 4 KiB
        {12u << 20, 100000, 9000000, 9100000},          // old + output, below the writer's dictionary
        {kMax, 20u << 20, 100u << 20, k8M + (100u << 20)},  // at most 8 MiB of output
        {4096, 100, 1u << 20, 4096},                    // never beyond the property byte
        {kMax, 1ull << 30, 1ull << 32, kMax},
        {k8M, 1000, 0, 4096},                           // no old data: as a plain section
    };
    for (const TCase& tc : cases)
        EXPECT_EQ(zmend_lzma2DictDecodeDictSize(tc.prop, tc.dataSize, tc.dictDataSize), tc.expected)
            << tc.prop << " " << tc.dataSize << " " << tc.dictDataSize;
}
