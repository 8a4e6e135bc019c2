// The archive transform: the view of gzip and zip files, the recipe that
// rebuilds them, its refusals, and the drivers' diffs through it.
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "drivers/driver_error.h"
#include "drivers/drivers.h"
#include "diff/archive_diff.h"
#include "support/support.h"

using ztest::Bytes;

namespace {

// A raw deflate stream of data; a flush point makes a stream no setting of
// one deflate call reproduces.
Bytes deflateRaw(const Bytes& data, int level, int memLevel = 8, size_t flushAt = 0) {
    z_stream z;
    memset(&z, 0, sizeof(z));
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, memLevel, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound's figure covers a single finishing call. The 64 spare bytes leave room for the
    // empty block that a flush adds; with too little output space the calls below would not return
    // the codes they expect.
    Bytes out(deflateBound(&z, data.size()) + 64);
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    z.next_in = (Bytef*)data.data();
    // flushAt counts the input bytes ahead of the flush and must not exceed data.size(), or the
    // subtraction below wraps; 0 means no flush. The first call moves next_in on by itself, so
    // only avail_in is set again for the rest.
    if (flushAt) {
        z.avail_in = (uInt)flushAt;
        EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
        z.avail_in = (uInt)(data.size() - flushAt);
    } else {
        z.avail_in = (uInt)data.size();
    }
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void put16(Bytes& b, unsigned v) {
    b.push_back(v & 0xff);
    b.push_back((v >> 8) & 0xff);
}
void put32(Bytes& b, uint32_t v) {
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

Bytes gzipOf(const Bytes& data, int level, size_t flushAt = 0) {
    // The explicit length keeps the zero bytes inside the header, where a plain C string would
    // stop. The literal is split because a hex escape takes in every hex digit after it and would
    // swallow the "da" of the name. 10 header bytes and 8 of name make 18; the zero pushed next
    // ends the name, for 19 in all.
    const std::string head("\x1f\x8b\x08\x08\0\0\0\0\0\x03" "data.bin", 18);  // with a file name
    Bytes out(head.begin(), head.end());
    out.push_back(0);
    const Bytes code = deflateRaw(data, level, 8, flushAt);
    out.insert(out.end(), code.begin(), code.end());
    put32(out, (uint32_t)crc32(0, data.data(), (uInt)data.size()));
    put32(out, (uint32_t)data.size());
    return out;
}

struct TEntry {
    std::string name;
    Bytes data;
    int level;  // -1: stored
    size_t flushAt;
};

Bytes zipOf(const std::vector<TEntry>& entries) {
    Bytes out, cd;
    for (const TEntry& e : entries) {
        const Bytes code = (e.level < 0) ? e.data : deflateRaw(e.data, e.level, 8, e.flushAt);
        const uint32_t crc = (uint32_t)crc32(0, e.data.data(), (uInt)e.data.size());
        // Taken before the entry's local header is written, since the directory has to point at
        // that header's first byte.
        const uint32_t offset = (uint32_t)out.size();
        // version, flags, method, time and date, CRC-32, sizes, name length
        auto common = [&](Bytes& b) {
            put16(b, 20);
            put16(b, 0);
            put16(b, e.level < 0 ? 0 : 8);
            put32(b, 0);
            put32(b, crc);
            put32(b, (uint32_t)code.size());
            put32(b, (uint32_t)e.data.size());
            put16(b, (unsigned)e.name.size());
        };
        put32(out, 0x04034b50);
        common(out);
        put16(out, 0);
        out.insert(out.end(), e.name.begin(), e.name.end());
        out.insert(out.end(), code.begin(), code.end());
        put32(cd, 0x02014b50);
        put16(cd, 20);
        common(cd);
        for (int i = 0; i < 4; ++i) put16(cd, 0);  // extra, comment, disk, internal attributes
        put32(cd, 0);
        put32(cd, offset);
        cd.insert(cd.end(), e.name.begin(), e.name.end());
    }
    // The directory starts where the last entry ends, so its offset has to be read before cd is
    // appended.
    const uint32_t cdOffset = (uint32_t)out.size();
    out.insert(out.end(), cd.begin(), cd.end());
    put32(out, 0x06054b50);
    put32(out, 0);
    put16(out, (unsigned)entries.size());
    put16(out, (unsigned)entries.size());
    put32(out, (uint32_t)cd.size());
    put32(out, cdOffset);
    put16(out, 0);
    return out;
}

// Runs a recipe through the rebuilding in pieces of `piece` bytes; the bytes
// made, or nothing when it fails.
bool rebuild(const Bytes& recipe, uint64_t outSize, Bytes& out, size_t piece = 1000) {
    // The sink takes up to 100 bytes more than outSize, so a recipe that makes slightly too much
    // is not stopped by the buffer's end: the rebuilding has to notice it from the outSize it was
    // given.
    out.assign((size_t)outSize + 100, 0);
    zmend_TStreamOutput sink;
    mem_as_hStreamOutput(&sink, out.data(), out.data() + out.size());
    zmend_TArchiveRebuild r;
    zmend_archiveRebuild_init(&r, &sink, recipe.size(), outSize);
    bool ok = true;
    for (size_t at = 0; ok && at < recipe.size(); at += piece) {
        const size_t n = std::min(piece, recipe.size() - at);
        ok = r.base.write(&r.base, at, recipe.data() + at, recipe.data() + at + n);
    }
    ok = ok && zmend_archiveRebuild_isDone(&r);
    out.resize((size_t)outSize);
    zmend_archiveRebuild_close(&r);
    return ok;
}

Bytes viewOf(const Bytes& file) {
    Bytes view;
    zelta_private::archive_view(file.data(), file.size(), view);
    return view;
}

}  // namespace

TEST(ArchiveRecipe, RebuildsWhatZlibMadeAndKeepsTheRestAsBytes) {
    const Bytes text = ztest::textBytes(300000, 1);
    const Bytes small = ztest::textBytes(700, 2);
    const Bytes noise = ztest::randomBytes(5000, 3);
    // The counts are of deflate streams, not of entries: in the zip case a.txt and c.txt are
    // rebuilt, d.txt with its flush point falls back, and the stored b.bin counts as neither,
    // which gives 2 and 1.
    struct Case {
        const char* what;
        Bytes file;
        size_t rebuilt, fellBack;
    };
    const Case cases[] = {
        {"gzip, level 9", gzipOf(text, 9), 1, 0},
        {"gzip, level 1", gzipOf(text, 1), 1, 0},
        {"gzip, level 6, two members", [&] {
             Bytes two = gzipOf(small, 6);
             const Bytes more = gzipOf(text, 6);
             two.insert(two.end(), more.begin(), more.end());
             return two;
         }(),
         2, 0},
        {"gzip with a flush point", gzipOf(text, 6, 100000), 0, 1},
        {"zip of stored, deflated and flushed entries",
         zipOf({{"a.txt", text, 6, 0}, {"b.bin", noise, -1, 0}, {"c.txt", small, 9, 0}, {"d.txt", text, 6, 5000}}),
         2, 1},
        {"not an archive", text, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes recipe, out;
        zelta_private::TArchiveRecipeStats stats;
        zelta_private::archive_recipe(c.file.data(), c.file.size(), recipe, &stats);
        EXPECT_EQ(stats.rebuilt, c.rebuilt);
        EXPECT_EQ(stats.fellBack, c.fellBack);
        // In pieces of one byte, every field of the recipe longer than that is split, so the
        // rebuilding has to carry its state from one write to the next; the last size hands over
        // the whole recipe at once.
        for (size_t piece : {(size_t)1, (size_t)777, recipe.size()}) {
            ASSERT_TRUE(rebuild(recipe, c.file.size(), out, piece));
            EXPECT_TRUE(out == c.file);
        }
    }
}

TEST(ArchiveView, InflatesTheStreamsAndLeavesTheRest) {
    const Bytes text = ztest::textBytes(100000, 4);
    const Bytes file = zipOf({{"a.txt", text, 6, 0}, {"b.txt", text, -1, 0}});
    const Bytes view = viewOf(file);
    // the entry's header, its inflated bytes, the stored entry's header and bytes, the directory
    EXPECT_EQ(view.size(), file.size() - deflateRaw(text, 6).size() + text.size());
    EXPECT_TRUE(std::search(view.begin(), view.end(), text.begin(), text.end()) != view.end());
    // A capacity below the view's size fails.
    zmend_TStreamInput in;
    mem_as_hStreamInput(&in, file.data(), file.data() + file.size());
    Bytes small(view.size() - 1);
    zmend_StreamPos_t made = 0;
    EXPECT_FALSE(zmend_archiveDecode(&in, small.data(), small.size(), &made, nullptr));
    // Damaged archives are views of their bytes where they do not inflate,
    // made the same in a buffer of exactly their size (the patcher's), even
    // where a stream inflates far before it fails.
    for (size_t at : {(size_t)10, (size_t)60, file.size() / 2, file.size() - 30, file.size() - 1}) {
        SCOPED_TRACE(at);
        Bytes flipped = file;
        flipped[at] ^= 0x55;
        for (const Bytes& damaged : {Bytes(file.begin(), file.begin() + at), flipped}) {
            const Bytes measured = viewOf(damaged);
            zmend_TStreamInput d;
            mem_as_hStreamInput(&d, damaged.data(), damaged.data() + damaged.size());
            Bytes exact(measured.size() + 1);
            // The capacity passed is exactly the measured size; the buffer's extra byte is not
            // offered. Measuring and decoding have to agree on which streams stay as bytes, or
            // this call runs out of room.
            ASSERT_TRUE(zmend_archiveDecode(&d, exact.data(), measured.size(), &made, nullptr));
            EXPECT_EQ(made, measured.size());
            EXPECT_TRUE(std::equal(measured.begin(), measured.end(), exact.begin()));
        }
    }
}

TEST(ArchiveRecipe, RefusesMalformedRecipes) {
    const Bytes text = ztest::textBytes(50000, 5);
    const Bytes file = gzipOf(text, 6);
    Bytes recipe, out;
    zelta_private::archive_recipe(file.data(), file.size(), recipe, nullptr);
    ASSERT_TRUE(rebuild(recipe, file.size(), out));
    // The deflate record follows a copy record of the gzip header (19 bytes).
    const size_t deflateAt = 2 + 19;
    ASSERT_EQ(recipe[deflateAt], zmend_kArchiveRecordDeflate);
    struct Case {
        const char* what;
        Bytes recipe;
        uint64_t outSize;
    };
    auto with = [&](size_t at, unsigned char b) {
        Bytes r = recipe;
        r[at] = b;
        return r;
    };
    Bytes extra = recipe;
    extra.push_back(0);
    Bytes cut(recipe.begin(), recipe.end() - 1);
    const Case cases[] = {
        {"cut before its end record", cut, file.size()},
        {"bytes after the end record", extra, file.size()},
        {"an unknown record", with(deflateAt, 7), file.size()},
        {"a trace record, where traces are not read", with(deflateAt, zmend_kArchiveRecordTrace), file.size()},
        {"level 10", with(deflateAt + 1, 10), file.size()},
        {"window of 8 bits", with(deflateAt + 2, 8), file.size()},
        {"another level than the stream's", with(deflateAt + 1, 1), file.size()},
        {"more new data than the output takes", recipe, file.size() - 1},
        {"less new data than the output takes", recipe, file.size() + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(rebuild(c.recipe, c.outSize, out));
    }
}

TEST(ArchiveDiff, EveryDriverRebuildsTheNewArchive) {
    const Bytes oldText = ztest::textBytes(200000, 6);
    const Bytes newText = ztest::mutate(oldText, 7);
    const Bytes oldZip = zipOf({{"a.txt", oldText, 6, 0}, {"b.txt", oldText, 9, 3000}});
    const Bytes newZip = zipOf({{"a.txt", newText, 6, 0}, {"b.txt", newText, 9, 3000}});
    TDiffOptions options;
    options.archive = true;
    options.checksum = true;
    Bytes diff, plain, out;
    zelta(oldZip.data(), oldZip.size(), newZip.data(), newZip.size(), diff, options);
    options.archive = false;
    zelta(oldZip.data(), oldZip.size(), newZip.data(), newZip.size(), plain, options);
    EXPECT_LT(diff.size(), plain.size());
    // The patch call is given no archive option: it learns of the transform from the diff itself,
    // which is why a changed name further down is enough to make it refuse.
    zmend(oldZip.data(), oldZip.size(), diff.data(), diff.size(), out);
    EXPECT_TRUE(out == newZip);
    // A damaged old archive is told by the record.
    Bytes otherOld = oldZip;
    otherOld[100] ^= 1;
    EXPECT_THROW(zmend(otherOld.data(), otherOld.size(), diff.data(), diff.size(), out), DriverError);
    // A transform this build does not know.
    Bytes unknown = diff;
    // The name is looked for in the first 40 bytes only, which the diff must therefore have.
    // Changing one letter keeps its length, so everything behind it stays in place and only the
    // name is unknown.
    const size_t plus = std::string(unknown.begin(), unknown.begin() + 40).find("+archive");
    ASSERT_NE(plus, std::string::npos);
    unknown[plus + 1] = 'A';
    try {
        zmend(oldZip.data(), oldZip.size(), unknown.data(), unknown.size(), out);
        ADD_FAILURE() << "patched";
    } catch (const DriverError& e) {
        EXPECT_EQ(e.code, ErrorCode::kUnknownTransform);
    }
}
