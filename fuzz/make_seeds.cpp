// Writes the starting corpus of every fuzz target into <dir>/<target>/:
// diffs of the three formats against the fuzz old data, made by the module's
// own writers (raw and compressed, with and without checksums or a checksum
// record) and, for the single compressed diff, also by hand with the test
// builder; the records alone; LZMA2 sections from the module's compressors,
// plain and with the old data as dictionary; packed integers.
//
// usage: zeltamend_fuzz_seeds <dir>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

#include "diff/archive_diff.h"
#include "diff/deflate_trace_writer.h"
#include "drivers/drivers.h"
#include "diff/diff.h"
#include "fuzz_support.h"
#include "patch/patch.h"
#include "crc32/checksum_plugin_demo.h"
#include "encode/compress_plugin_demo.h"
#include "diff/vector_stream.h"
#include "support/compressed_diff_builder.h"
#include "support/single_diff_builder.h"
#include "exe/arm64_transform.h"
#include "exe/x86_transform.h"

using ztest::Bytes;
using ztest::Covers;

namespace {

std::string g_dir;
int g_count = 0;

void put(const std::string& target, const std::string& name, const Bytes& prefix, const Bytes& body) {
    const std::string dir = g_dir + "/" + target;
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    bool ok = fwrite(prefix.data(), 1, prefix.size(), f) == prefix.size();
    ok = (fwrite(body.data(), 1, body.size(), f) == body.size()) && ok;
    if ((fclose(f) != 0) || !ok) throw std::runtime_error("cannot write " + path);
    ++g_count;
}

Bytes oldData(uint64_t n) {
    Bytes b((size_t)n);
    zfuzz::fillOld(b.data(), 0, b.size());
    return b;
}

// New data made of pieces of the old data (a few bytes changed in some)
// between stretches of fresh text, with the covers that make it.
struct Pair {
    uint64_t oldSize;
    Bytes newData;
    Covers covers;
};

Pair makePair(uint64_t seed, uint64_t oldSize, size_t pieces, size_t maxLength, size_t maxGap = 40,
              uint64_t oldFrom = 0) {
    ztest::Rng r(seed);
    Pair p{oldSize, {}, {}};
    for (size_t i = 0; i < pieces && oldSize > oldFrom; ++i) {
        const Bytes fresh = ztest::textBytes(r.below((uint32_t)maxGap + 1), r.next());
        p.newData.insert(p.newData.end(), fresh.begin(), fresh.end());
        const uint64_t room = oldSize - oldFrom;
        const uint64_t length = std::min<uint64_t>(room, 1 + r.next() % maxLength);
        const uint64_t oldPos = oldFrom + r.next() % (room - length + 1);
        p.covers.push_back({oldPos, (uint64_t)p.newData.size(), length});
        const size_t at = p.newData.size();
        p.newData.resize(at + (size_t)length);
        zfuzz::fillOld(p.newData.data() + at, oldPos, (size_t)length);
        for (size_t k = 0, n = r.below(4); k < n; ++k) p.newData[at + r.next() % length] ^= (unsigned char)(1 + r.below(255));
    }
    const Bytes tail = ztest::textBytes(r.below((uint32_t)maxGap + 1), r.next());
    p.newData.insert(p.newData.end(), tail.begin(), tail.end());
    return p;
}

// Codes the pair as the test builder does, but against the computed old
// data, so that old data of any size costs nothing.
ztest::SingleDiff encode(const Pair& p, const std::vector<Covers>& stepsIn) {
    std::vector<Covers> steps = stepsIn;
    uint64_t coveredEnd = 0, lastOldEnd = 0;
    for (const Covers& s : steps)
        for (const zmend_TCover& c : s) {
            coveredEnd = c.newPos + c.length;
            lastOldEnd = c.oldPos + c.length;
        }
    if (p.covers.empty() || coveredEnd < p.newData.size()) {
        if (steps.empty()) steps.emplace_back();
        steps.back().push_back({lastOldEnd, (uint64_t)p.newData.size(), 0});
    }
    ztest::SingleDiff d;
    uint64_t oldEnd = 0, newEnd = 0, count = 0, stepMem = 0;
    for (const Covers& s : steps) {
        Bytes cov, diffs, fresh;
        for (const zmend_TCover& c : s) {
            if (c.oldPos < oldEnd) ztest::putTaggedUInt(cov, oldEnd - c.oldPos, 1);
            else ztest::putTaggedUInt(cov, c.oldPos - oldEnd, 0);
            ztest::putUInt(cov, c.newPos - newEnd);
            ztest::putUInt(cov, c.length);
            fresh.insert(fresh.end(), p.newData.begin() + newEnd, p.newData.begin() + c.newPos);
            for (uint64_t k = 0; k < c.length; ++k)
                diffs.push_back((unsigned char)(p.newData[c.newPos + k] - zfuzz::oldByte(c.oldPos + k)));
            oldEnd = c.oldPos + c.length;
            newEnd = c.newPos + c.length;
            ++count;
        }
        const Bytes code = s.empty() ? Bytes() : ztest::rle0Code(diffs);
        ztest::putUInt(d.body, cov.size());
        ztest::putUInt(d.body, code.size());
        d.body.insert(d.body.end(), cov.begin(), cov.end());
        d.body.insert(d.body.end(), code.begin(), code.end());
        d.body.insert(d.body.end(), fresh.begin(), fresh.end());
        stepMem = std::max<uint64_t>(stepMem, cov.size() + code.size());
    }
    d.header.newDataSize = p.newData.size();
    d.header.oldDataSize = p.oldSize;
    d.header.coverCount = count;
    d.header.stepMemSize = stepMem;
    d.header.uncompressedSize = d.body.size();
    return d;
}

TLzma2CompressPlugin compressor(uint32_t dictionarySize = 8u << 20) {
    TLzma2CompressPlugin plugin = lzma2CompressPlugin;
    plugin.compressLevel = 9;
    plugin.dictionarySize = dictionarySize;
    return plugin;
}

// A section written by the module's own LZMA2 compressor.
Bytes moduleSection(const Bytes& data, uint32_t dictionarySize = 8u << 20) {
    TLzma2CompressPlugin plugin = compressor(dictionarySize);
    Bytes out;
    zelta_private::TVectorAsStreamOutput stream(out);
    zmend_TStreamInput in = ztest::inputOf(data);
    if (plugin.base.compress(&plugin.base, &stream, &in) == 0) throw std::runtime_error("compress");
    return out;
}

struct Diff {
    std::string name;
    Bytes bytes;
    uint64_t oldSize;
};

void addBoth(std::vector<Diff>& out, const std::string& name, const Pair& p, const std::vector<Covers>& steps,
             bool compress = true) {
    ztest::SingleDiff d = encode(p, steps);
    out.push_back({name + "_raw", d.bytes(), p.oldSize});
    if (!compress) return;
    d.body = moduleSection(d.body);
    d.header.compressType = "lzma2";
    d.header.compressedSize = d.body.size();
    if (d.header.compressedSize < d.header.uncompressedSize) out.push_back({name + "_lzma2", d.bytes(), p.oldSize});
}

// Pieces of old of 6 to 9 bytes between fresh bytes: what the dictionary
// compressor codes more cheaply than covers.
Bytes piecesOf(const Bytes& old, uint64_t seed, size_t pieces) {
    ztest::Rng rng(seed);
    Bytes out;
    for (size_t i = 0; i < pieces && old.size() > 16; ++i) {
        const size_t length = 6 + rng.below(4);
        const size_t from = rng.below((uint32_t)(old.size() - length));
        out.insert(out.end(), old.begin() + from, old.begin() + from + length);
        out.push_back((unsigned char)rng.next());
    }
    return out;
}

// Diffs the module makes itself, when diff() is built.
void addModuleDiffs(std::vector<Diff>& out) {
    const uint64_t sizes[] = {0, 1000, 60000};
    for (uint64_t n : sizes) {
        const Bytes old = oldData(n);
        // The last, pieces of the old data, with the dictionary option.
        const Bytes newDatas[] = {ztest::mutate(old, n + 7, 12), Bytes(), ztest::textBytes(3000, n),
                                  piecesOf(old, n + 8, 3000)};
        for (const Bytes& newData : newDatas) {
            // Plain, then with a checksum record after the body.
            for (bool checksum : {false, true}) {
                TDiffOptions options;
                options.checksum = checksum;
                options.dictionary = &newData == &newDatas[3];
                Bytes diff;
                try {
                    zelta(old.data(), old.size(), newData.data(), newData.size(), diff, options);
                } catch (const std::exception& e) {
                    fprintf(stderr, "no diffs from diff(): %s\n", e.what());
                    return;
                }
                const std::string name = "module_" + std::to_string(n) + "_" + std::to_string(out.size());
                out.push_back({name, diff, n});
                // The record alone, and cut where the other bytes of a diff would follow.
                if (checksum) {
                    const Bytes record(diff.end() - 75, diff.end());
                    put("checksum_record", name, {}, record);
                    put("checksum_record", name + "_cut", {}, Bytes(record.begin(), record.begin() + 40));
                }
            }
        }
    }
}

void writeSingleDiffSeeds() {
    std::vector<Diff> small, stepCache;
    {
        const Pair p = makePair(1, 20000, 60, 900);
        addBoth(small, "covers_steps16", p, ztest::splitSteps(p.covers, 16));
        addBoth(small, "covers_one_step", p, {p.covers});
        addBoth(small, "covers_with_empty_step", p, {Covers(p.covers.begin(), p.covers.begin() + 30), {},
                                                     Covers(p.covers.begin() + 30, p.covers.end())});
    }
    {
        const Pair p = makePair(2, 3000, 6, 400);
        addBoth(small, "old_3000", p, ztest::splitSteps(p.covers, 2));
        const Pair q = makePair(3, 4056, 4, 1000);
        addBoth(small, "old_4056_whole", q, ztest::splitSteps(q.covers, 3));
        const Pair r = makePair(4, 4057, 4, 1000);
        addBoth(small, "old_4057_direct", r, ztest::splitSteps(r.covers, 3));
    }
    addBoth(small, "empty_new", Pair{500, {}, {}}, {}, false);
    addBoth(small, "no_covers", Pair{0, ztest::textBytes(700, 9), {}}, {});
    {
        // A cover that starts before the end of the one before it (tag 1) and one past the end.
        Pair p{5000, {}, {}};
        p.newData = ztest::textBytes(100, 10);
        p.covers = {{3000, 20, 50}, {100, 80, 10}};
        for (const zmend_TCover& c : p.covers) zfuzz::fillOld(p.newData.data() + c.newPos, c.oldPos, (size_t)c.length);
        addBoth(small, "back_delta", p, {p.covers});
    }
    {
        // A long run of changed bytes and a long zero run in one cover.
        Pair p{100000, {}, {}};
        p.newData.resize(70000);
        zfuzz::fillOld(p.newData.data(), 1000, p.newData.size());
        for (size_t i = 30000; i < 50000; ++i) p.newData[i] ^= 0x33;
        p.covers = {{1000, 0, 70000}};
        addBoth(small, "long_runs", p, {p.covers});
    }
    // Old data larger than any temp cache here: the step cache takes over.
    {
        const Pair p = makePair(5, 4u << 20, 3000, 3000, 20);
        addBoth(stepCache, "stepcache_many_short", p, ztest::splitSteps(p.covers, 500));
        const Pair q = makePair(6, 5u << 20, 20, 600000, 20);
        addBoth(stepCache, "stepcache_long", q, ztest::splitSteps(q.covers, 3));
        // Positions past 4 GiB need the 64-bit cover items.
        const Pair r = makePair(7, ((uint64_t)1 << 32) + 100000, 200, 3000, 20, ((uint64_t)1 << 32) - 50000);
        addBoth(stepCache, "stepcache_beyond_4g", r, ztest::splitSteps(r.covers, 50));
    }
    addModuleDiffs(small);

    for (const Diff& d : small) {
        put("single_diff_info", d.name, {0}, d.bytes);
        put("single_diff_info", d.name + "_at3", {3, 'x', '&', 0}, d.bytes);
        if (d.oldSize <= (8u << 20)) put("zmend", d.name, {}, d.bytes);
        // Control bytes: driver cache, least cache, whole old, lower entry, longer output, no decompressor.
        for (unsigned ctrl : {0x00u, 0x01u, 0x02u, 0x10u, 0x09u, 0x20u, 0x21u, 0x43u})
            put("single_patch", d.name + "_c" + std::to_string(ctrl), {(unsigned char)ctrl}, d.bytes);
    }
    for (const Diff& d : stepCache) {
        put("single_diff_info", d.name, {0}, d.bytes);
        for (unsigned ctrl : {0x03u, 0x13u, 0x83u})
            put("single_patch", d.name + "_c" + std::to_string(ctrl), {(unsigned char)ctrl}, d.bytes);
    }
}

// Old data and new data made from it by edits, as between versions.
struct Versions {
    Bytes oldData, newData;
};

std::vector<Versions> versions() {
    std::vector<Versions> v;
    for (uint64_t n : {0u, 1000u, 30000u, 300000u}) {
        const Bytes old = oldData(n);
        v.push_back({old, ztest::mutate(old, n + 7, 12)});
    }
    v.push_back({oldData(2000), Bytes()});
    v.push_back({oldData(5000), ztest::textBytes(4000, 3)});
    return v;
}

void writeCompressedDiffSeeds() {
    TLzma2CompressPlugin lzma2 = compressor();
    int i = 0;
    for (const Versions& v : versions()) {
        for (const zelta_TCompress* c : {(const zelta_TCompress*)nullptr, (const zelta_TCompress*)&lzma2.base}) {
            Bytes diff;
            create_compressed_diff(v.newData.data(), v.newData.data() + v.newData.size(), v.oldData.data(),
                                   v.oldData.data() + v.oldData.size(), diff, c);
            const std::string name = "module_" + std::to_string(v.oldData.size()) + "_" + std::to_string(i++);
            put("compressed_diff_info", name, {}, diff);
            for (unsigned ctrl : {0x00u, 0x01u, 0x02u, 0x03u, 0x08u, 0x21u})
                put("compressed_patch", name + "_c" + std::to_string(ctrl), {(unsigned char)ctrl}, diff);
        }
    }
    // Old data too large to load whole: the covers and their old bytes are cached.
    const Bytes big = oldData(6u << 20);
    Bytes edited(big.begin() + 100000, big.begin() + 2100000);
    for (size_t k = 0; k < edited.size(); k += 9973) edited[k] ^= 0x5A;
    Bytes diff;
    create_compressed_diff(edited.data(), edited.data() + edited.size(), big.data(), big.data() + big.size(), diff,
                           &lzma2.base);
    put("compressed_patch", "module_6m_c3", {0x03}, diff);
}

void writeWindowDiffSeeds() {
    TLzma2CompressPlugin lzma2 = compressor();
    int i = 0;
    for (const Versions& v : versions()) {
        for (const zelta_TCompress* c : {(const zelta_TCompress*)nullptr, (const zelta_TCompress*)&lzma2.base}) {
            for (zmend_TChecksum* checksum : {(zmend_TChecksum*)nullptr, &crc32ChecksumPlugin}) {
                Bytes diff;
                zelta_private::TVectorAsStreamOutput out(diff);
                const zmend_TStreamInput n = ztest::inputOf(v.newData), o = ztest::inputOf(v.oldData);
                // Small windows, so that there are many (and more than one batch of descriptions).
                create_window_diff(&n, &o, &out, c, checksum, ztest::windowDiffOptions(4096));
                const std::string name = "module_" + std::to_string(v.oldData.size()) + "_" + std::to_string(i++);
                put("window_diff_info", name, {0}, diff);
                put("window_diff_info", name + "_at5_small", {0x95, 1, 2, 3, 4, 5}, diff);
                const std::pair<unsigned, unsigned> ctrls[] = {{0x00, 0x00}, {0x70, 0x00}, {0x20, 0x00},
                                                               {0x50, 0x00}, {0x12, 0x08}, {0x03, 0x00},
                                                               {0x01, 0x00}, {0xF0, 0x00}, {0x70, 0x04},
                                                               {0x0C, 0x01}};
                for (const auto& ctrl : ctrls)
                    put("window_patch", name + "_c" + std::to_string(ctrl.first) + "_" + std::to_string(ctrl.second),
                        {(unsigned char)ctrl.first, (unsigned char)ctrl.second}, diff);
            }
        }
    }
}

void writeLzma2Seeds() {
    const Bytes text = ztest::textBytes(200000, 11);
    const Bytes random = ztest::randomBytes(70000, 12);
    Bytes mixed = ztest::textBytes(50000, 13);
    mixed.insert(mixed.end(), random.begin(), random.begin() + 40000);
    const std::pair<const char*, Bytes> sections[] = {
        {"module_text", moduleSection(text)},
        {"module_random", moduleSection(random)},
        {"module_mixed", moduleSection(mixed)},
        {"module_small_dict", moduleSection(text, 4096)},
        {"module_empty", moduleSection(Bytes())},
        {"module_one", moduleSection(Bytes(1, 'a'))},
        {"liblzma_text", ztest::lzma2Section(Bytes(text.begin(), text.begin() + 30000))},
    };
    for (const auto& s : sections) {
        put("lzma2_decompress", std::string(s.first) + "_whole", {0x00, 0x0F}, s.second);
        put("lzma2_decompress", std::string(s.first) + "_small_pieces", {0x00, 0x35}, s.second);
        Bytes framed = s.second;
        framed.insert(framed.begin(), {'a', 'b', 'c'});
        framed.insert(framed.end(), {'x', 'y'});
        put("lzma2_decompress", std::string(s.first) + "_framed", {0x13, 0x7B}, framed);
    }
}

// Diffs whose bodies make little or nothing for their size, and sections
// that are not exactly their size: what the patchers refuse by their
// header, at their first empty step or cover, or at a section's end.
void writeBoundSeeds() {
    const uint64_t oldSize = 1000;
    const size_t kChunk = 2 << 20;
    auto emptySteps = [&](unsigned char prop, uint64_t newDataSize) {
        ztest::SingleDiff d;
        d.body = ztest::zerosSection(prop, 2, {3, 1, 0, 0, 0, 0});  // 4 MiB of empty steps, then the last
        d.header = {newDataSize, oldSize, 1, 4, 2 * kChunk + 6, d.body.size(), "lzma2"};
        return d.bytes();
    };
    const Pair p = makePair(8, oldSize, 3, 200);
    const Bytes old = oldData(oldSize);
    ztest::SingleDiff padded = ztest::planSingleDiff(old, p.newData, {p.covers}, 600);
    ztest::SingleDiff teraStep = ztest::planSingleDiff(old, p.newData, {p.covers});
    teraStep.header.stepMemSize = (uint64_t)1 << 40;
    teraStep.header.newDataSize = teraStep.header.coverCount = teraStep.header.uncompressedSize = (uint64_t)1 << 41;
    ztest::compressBody(teraStep);
    const std::pair<const char*, Bytes> singles[] = {
        {"bound_empty_steps_nothing_declared", emptySteps(40, 0)},
        {"bound_empty_steps_declared", emptySteps(22, 4u << 20)},
        {"bound_code_beyond_its_covers", padded.bytes()},
        {"bound_tera_step", teraStep.bytes()},
    };
    for (const auto& d : singles) {
        put("single_diff_info", d.first, {0}, d.second);
        put("zmend", d.first, {}, d.second);
        for (unsigned ctrl : {0x00u, 0x10u})
            put("single_patch", d.first + std::string("_c") + std::to_string(ctrl), {(unsigned char)ctrl}, d.second);
    }

    // Covers of length 0: three zero bytes each, 6 MiB of them; and one among good covers.
    auto emptyCovers = [&](uint64_t newDataSize) {
        ztest::CompressedDiff d;
        d.compressType = "lzma2";
        d.newDataSize = newDataSize;
        d.oldDataSize = oldSize;
        d.coverCount = 3 * kChunk / 3;
        d.stored[ztest::kZCovers] = ztest::zerosSection(22, 3);
        d.size[ztest::kZCovers] = 3 * kChunk;
        d.compressedSize[ztest::kZCovers] = d.stored[ztest::kZCovers].size();
        return d.bytes();
    };
    ztest::Covers withEmpty = p.covers;
    withEmpty.insert(withEmpty.begin() + 1, {withEmpty[1].oldPos, withEmpty[1].newPos, 0});
    const std::pair<const char*, Bytes> compressed[] = {
        {"bound_empty_covers_nothing_declared", emptyCovers(0)},
        {"bound_empty_covers_declared", emptyCovers(3 * kChunk / 3)},
        {"bound_empty_cover_among_others", ztest::planCompressedDiff(old, p.newData, withEmpty).bytes()},
    };
    for (const auto& d : compressed) {
        put("compressed_diff_info", d.first, {}, d.second);
        for (unsigned ctrl : {0x00u, 0x03u})
            put("compressed_patch", d.first + std::string("_c") + std::to_string(ctrl), {(unsigned char)ctrl},
                d.second);
    }

    // Sections: a byte after the end marker, none, more than the size, 2 MiB from 400 bytes.
    const Bytes text = ztest::textBytes(30000, 14);
    Bytes trailing = moduleSection(text);
    trailing.push_back(0);
    Bytes noEnd = moduleSection(text);
    noEnd.pop_back();
    Bytes emptyAndMore = moduleSection(Bytes());
    emptyAndMore.push_back(0);
    const std::pair<const char*, Bytes> sections[] = {
        {"bound_byte_after_end", trailing},
        {"bound_no_end_marker", noEnd},
        {"bound_empty_and_more", emptyAndMore},
        {"bound_zeros_4g_dictionary", ztest::zerosSection(40, 1)},
    };
    for (const auto& sec : sections)
        for (unsigned mode : {0u, 1u, 2u, 3u})
            put("lzma2_decompress", sec.first + std::string("_size") + std::to_string(mode),
                {(unsigned char)(mode << 6), 0x0F}, sec.second);
}

// Sections of the dictionary compressor over the fuzz old data (of whole
// KiB, as the target takes it), and the bodies of dictionary diffs of
// diff(); the third control byte is the old data's size in KiB.
void writeLzma2DictSeeds() {
    for (unsigned kib : {0u, 16u, 64u, 200u}) {
        const Bytes old = oldData(kib << 10);
        const Bytes text = ztest::textBytes(20000, kib);
        Bytes mixed = piecesOf(old, kib + 1, 2000);
        mixed.insert(mixed.end(), text.begin(), text.end());
        TLzma2DictCompressPlugin plugin;
        lzma2DictCompressPlugin_init(&plugin, old.data(), old.size());
        std::vector<std::pair<std::string, Bytes>> sections;
        for (const Bytes* data : {(const Bytes*)&mixed, &text}) {
            Bytes code;
            zelta_private::TVectorAsStreamOutput stream(code);
            zmend_TStreamInput in = ztest::inputOf(*data);
            if (plugin.base.compress(&plugin.base, &stream, &in) == 0) throw std::runtime_error("compress");
            sections.push_back({data == &mixed ? "pieces" : "text", code});
        }
        TDiffOptions options;
        options.dictionary = true;
        Bytes diff;
        zelta(old.data(), old.size(), mixed.data(), mixed.size(), diff, options);
        zmend_TStreamInput diffStream = ztest::inputOf(diff);
        zmend_singleCompressedDiffInfo info;
        if (getSingleCompressedDiffInfo(&info, &diffStream, 0) && strcmp(info.compressType, "lzma2dict") == 0)
            sections.push_back({"diff_body", Bytes(diff.begin() + info.diffDataPos,
                                                   diff.begin() + info.diffDataPos + info.compressedSize)});
        for (const auto& s : sections) {
            const std::string name = s.first + "_" + std::to_string(kib) + "k";
            put("lzma2_dict_decompress", name + "_whole", {0x00, 0x0F, (unsigned char)kib}, s.second);
            put("lzma2_dict_decompress", name + "_small_pieces", {0x00, 0x35, (unsigned char)kib}, s.second);
            // Against other old data, which decodes to other bytes or fails.
            put("lzma2_dict_decompress", name + "_other_old", {0x00, 0x0F, (unsigned char)(kib ^ 1)}, s.second);
        }
    }
}

void writeUnpackSeeds() {
    const uint64_t values[] = {0, 1, 63, 64, 127, 128, 300, 16383, 16384, (uint64_t)1 << 32, ~(uint64_t)0 >> 7,
                               ~(uint64_t)0};
    for (int tagBits = 0; tagBits <= 7; ++tagBits)
        for (uint64_t v : values) {
            Bytes code;
            ztest::putTaggedUInt(code, v, tagBits ? 1u : 0u, tagBits);
            put("unpack_uint", "t" + std::to_string(tagBits) + "_" + std::to_string(v),
                {(unsigned char)(tagBits | 8)}, code);
        }
    put("unpack_uint", "padded", {0}, {0x80, 0x80, 0x05});
    put("unpack_uint", "overflow", {0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
}

// Labelled forms of a few instructions of each kind, and of random code.
void writeX86UnlabelSeeds() {
    const Bytes code = {0xE8, 1, 0, 0, 0, 0x48, 0x8B, 0x05, 2, 0, 0, 0, 0x0F, 0x85, 0, 0, 0, 0, 0xC5, 0xFD,
                        0x6F, 0x05, 1, 0, 0, 0, 0x90, 0xC3, 0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08};
    const Bytes big = oldData(4096);
    for (const Bytes* data : {&code, &big}) {
        const zmend_TX86CodeRange range = {0, (uint64_t)data->size() - 2, 0x1000};
        std::vector<uint64_t> targets(zmend_x86_countFields(data->data(), &range, 1));
        size_t labels = 0;
        zmend_x86_labelOld(data->data(), data->size(), &range, 1, targets.data(), &labels, nullptr);
        Bytes form((size_t)zmend_x86_formHeaderSize(1, labels) + data->size());
        if (!zmend_x86_labelOld(data->data(), data->size(), &range, 1, targets.data(), &labels, form.data()))
            throw std::runtime_error("x86 seed");
        for (unsigned char piece : {0, 6, 255})
            put("x86_unlabel", (data == &code ? "code_" : "random_") + std::to_string(piece), {piece}, form);
    }
}

// Labelled arm64 forms: a unit of each kind (BL, B.cond, CBZ, TBZ, ADRP
// alone, ADRP and ADD, ADRP and LDR, a load whose offset leaves the page,
// ADR, a literal load, words without fields), and random code.
void writeArm64UnlabelSeeds() {
    const uint32_t words[] = {0x94000010, 0x54000041, 0x34FFFFE3, 0xB7F80040, 0xB0000000, 0xD503201F,
                              0x90000001, 0x91010021, 0x90000001, 0xF9400821, 0x90000001, 0xF97FFC21,
                              0xD65F03C0, 0x10000040, 0x58000082, 0x90000002};
    Bytes code;
    for (uint32_t w : words)
        for (int i = 0; i < 4; i++) code.push_back((unsigned char)(w >> (8 * i)));
    code.push_back(0xAA); // past the last word
    const Bytes big = oldData(4096);
    for (const Bytes* data : {(const Bytes*)&code, &big}) {
        const zmend_TA64CodeRange range = {0, (uint64_t)data->size() - 1, 0x1000};
        std::vector<uint64_t> targets(zmend_a64_countFields(data->data(), &range, 1));
        size_t labels = 0;
        zmend_a64_labelOld(data->data(), data->size(), &range, 1, targets.data(), &labels, nullptr);
        Bytes form((size_t)zmend_a64_formSize(1, labels, data->size(), targets.size()));
        if (!zmend_a64_labelOld(data->data(), data->size(), &range, 1, targets.data(), &labels, form.data()))
            throw std::runtime_error("arm64 seed");
        for (unsigned char piece : {0, 6, 255})
            put("arm64_unlabel", (data == &code ? "code_" : "random_") + std::to_string(piece), {piece}, form);
    }
}

// Mach-O images: x86-64 and arm64 with a code and a data section, a
// zero-filled one, symbols and a signature of one page's hash, and the two
// in a universal file.
Bytes machOImage(uint32_t cpu) {
    Bytes d(0x400, 0);
    auto put32 = [&](size_t at, uint64_t v) {
        for (int i = 0; i < 4; i++) d[at + i] = (unsigned char)(v >> (8 * i));
    };
    auto put64 = [&](size_t at, uint64_t v) { put32(at, v), put32(at + 4, v >> 32); };
    const uint64_t base = 0x100000000;
    put32(0, 0xFEEDFACF), put32(4, cpu), put32(12, 2), put32(16, 3), put32(20, 72 + 3 * 80 + 24 + 16);
    put32(32, 0x19), put32(36, 72 + 3 * 80), memcpy(&d[40], "__TEXT", 6);
    put64(56, base), put64(64, 0x1000), put64(80, 0x300), put32(96, 3);
    const struct {
        const char* name;
        uint32_t offset, size, flags;
    } sections[] = {{"__text", 0x200, 0x40, 0x80000400}, {"__const", 0x240, 0x40, 0}, {"__bss", 0, 0x100, 1}};
    for (int i = 0; i < 3; i++) {
        const size_t h = 104 + 80 * i;
        memcpy(&d[h], sections[i].name, strlen(sections[i].name)), memcpy(&d[h + 16], "__TEXT", 6);
        put64(h + 32, base + (sections[i].offset ? sections[i].offset : 0x300)), put64(h + 40, sections[i].size);
        put32(h + 48, sections[i].offset), put32(h + 64, sections[i].flags);
    }
    for (size_t i = 0; i < 0x40; i++) d[0x200 + i] = (unsigned char)(i * 37);
    const size_t symtab = 104 + 3 * 80;
    put32(symtab, 0x2), put32(symtab + 4, 24), put32(symtab + 8, 0x300), put32(symtab + 12, 2);
    put32(symtab + 16, 0x320), put32(symtab + 20, 0x20);
    put32(symtab + 24, 0x1D), put32(symtab + 28, 16), put32(symtab + 32, 0x340), put32(symtab + 36, 0xC0);
    // the signature: one code directory of one page's hash
    auto putBE = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) d[at + i] = (unsigned char)(v >> (24 - 8 * i));
    };
    putBE(0x340, 0xFADE0CC0), putBE(0x344, 92), putBE(0x348, 1), putBE(0x34C, 0), putBE(0x350, 20);
    putBE(0x354, 0xFADE0C02), putBE(0x358, 72), putBE(0x35C, 0x20400), putBE(0x364, 40);
    putBE(0x370, 1), putBE(0x374, 0x340);
    d[0x378] = 32, d[0x379] = 2, d[0x37B] = 12;
    return d;
}

void writeMachOSeeds() {
    const Bytes x86 = machOImage(0x01000007), arm = machOImage(0x0100000C);
    put("macho_image", "x86_64", {}, x86);
    put("macho_image", "arm64", {}, arm);
    Bytes fat(0x1000, 0);
    const unsigned char table[] = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 2};
    memcpy(fat.data(), table, sizeof(table));
    for (int i = 0; i < 2; i++) {
        const unsigned char entry[20] = {1, 0, 0, (unsigned char)(i ? 12 : 7), 0, 0, 0, 3, 0, 0,
                                         (unsigned char)(i ? 0x0C : 0x08), 0, 0, 0, 0x04, 0, 0, 0, 0, 10};
        memcpy(&fat[8 + 20 * i], entry, sizeof(entry));
        memcpy(&fat[i ? 0xC00 : 0x800], (i ? arm : x86).data(), 0x400);
    }
    put("macho_image", "universal", {}, fat);
}

}  // namespace

// Old and new data for the round trip: an old of some kind and a new made
// of it with edits, under each option byte, split where the old ends.
void writeRoundTripSeeds() {
    const Bytes base = oldData(6000);
    Bytes edited(base.begin(), base.begin() + 2500);
    for (int i = 0; i < 300; ++i) edited.push_back((unsigned char)(i * 7));
    edited.insert(edited.end(), base.begin() + 2000, base.end());
    Bytes text;
    for (int i = 0; i < 400; ++i) {
        const std::string line = "line " + std::to_string(i % 37) + " of the file\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    const struct { const char* name; Bytes old, now; } pairs[] = {
        {"edited", base, edited}, {"text", text, Bytes(text.begin() + 100, text.end())}, {"empty old", {}, base}};
    for (const auto& p : pairs) {
        for (unsigned flags : {0u, 1u, 3u, 5u}) {
            const unsigned fraction = (unsigned)(((uint64_t)p.old.size() << 16) / (p.old.size() + p.now.size() + 1)) + 1;
            Bytes in = {(unsigned char)flags, (unsigned char)fraction, (unsigned char)(fraction >> 8)};
            in.insert(in.end(), p.old.begin(), p.old.end());
            put("diff_roundtrip", std::string(p.name) + "-" + std::to_string(flags), in, p.now);
        }
    }
}

// Gzip streams of zlib's deflate at two levels, one with a flush point that
// makes it a copied stream; for the view, the rebuilding (their recipes) and
// the round trip.
// A raw deflate stream of data with zlib at level, a full flush after flushAt bytes when not 0.
Bytes rawDeflate(const Bytes& data, int level, size_t flushAt) {
    z_stream z;
    memset(&z, 0, sizeof(z));
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    Bytes out(deflateBound(&z, data.size()) + 64);
    z.next_in = (Bytef*)data.data();
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    z.avail_in = (uInt)(flushAt ? flushAt : data.size());
    if (flushAt) {
        deflate(&z, Z_FULL_FLUSH);
        z.avail_in = (uInt)(data.size() - flushAt);
    }
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void writeArchiveSeeds() {
    const Bytes text = ztest::textBytes(20000, 41);
    for (int level : {1, 9}) {
        for (bool flush : {false, true}) {
            z_stream z;
            memset(&z, 0, sizeof(z));
            if (deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                throw std::runtime_error("deflateInit2");
            Bytes gz(deflateBound(&z, text.size()) + 64);
            z.next_in = (Bytef*)text.data();
            z.avail_in = (uInt)(flush ? text.size() / 2 : text.size());
            z.next_out = gz.data();
            z.avail_out = (uInt)gz.size();
            if (flush) {
                deflate(&z, Z_FULL_FLUSH);
                z.avail_in = (uInt)(text.size() - text.size() / 2);
            }
            deflate(&z, Z_FINISH);
            gz.resize(z.total_out);
            deflateEnd(&z);
            Bytes recipe;
            zelta_private::archive_recipe(gz.data(), gz.size(), recipe, nullptr);
            const std::string name = "gzip-" + std::to_string(level) + (flush ? "-flushed" : "");
            put("archive", name + "-view", Bytes{0}, gz);
            put("archive", name + "-recipe", Bytes{1 + 4 * 10}, recipe);
            put("archive", name + "-roundtrip", Bytes{2}, gz);
            // a raw stream of the text's start, and its trace record without its tag
            const Bytes head(text.begin(), text.begin() + 3000);
            const Bytes raw = rawDeflate(head, level, flush ? 1500 : 0);
            put("deflate_trace", name + "-stream", Bytes{1}, raw);
            zelta_private::TTraceRecord record;
            if (zelta_private::trace_record(raw.data(), raw.size(), head.data(), head.size(), nullptr, record))
                put("deflate_trace", name + "-record", Bytes{4}, Bytes(record.bytes.begin() + 1, record.bytes.end()));
        }
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    g_dir = argv[1];
    mkdir(g_dir.c_str(), 0755);
    try {
        writeSingleDiffSeeds();
        writeCompressedDiffSeeds();
        writeWindowDiffSeeds();
        writeLzma2Seeds();
        writeBoundSeeds();
        writeLzma2DictSeeds();
        writeUnpackSeeds();
        writeRoundTripSeeds();
        writeX86UnlabelSeeds();
        writeArm64UnlabelSeeds();
        writeArchiveSeeds();
        writeMachOSeeds();
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    printf("%d seeds in %s\n", g_count, g_dir.c_str());
    return 0;
}
