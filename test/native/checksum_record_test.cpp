// The checksum record after a single compressed diff: the XXH3-128 plug-in,
// the reader's verdicts on sound, damaged, foreign and other-algorithm
// trailers, the checksummed output, and every driver that writes or checks a
// record.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>

#include "drivers/diff_info.h"
#include "drivers/drivers.h"
#include "diff/checksum_record_writer.h"
#include "diff/diff.h"
#include "patch/checksum_record.h"
#include "crc32/checksum_plugin_demo.h"
#include "decode/checksum_xxh3.h"
#include "diff/vector_stream.h"
#include "decode/decompress_plugin_demo.h"
#include "support/support.h"

using ztest::Bytes;
using ztest::messageOf;

namespace {

// Offsets in an XXH3-128 record: the name from 10, its 16-byte checksums from 35.
const size_t kRecordSize = 75;
// The offsets follow from the layout: an 8-byte magic, the version at 8, the 8-byte name from 10,
// the checksum size at 18 and the data sizes from 19. The new checksum ends at 51 + 16 = 67, and
// the record's own 8-byte check brings it to 75.
const size_t kVersionAt = 8;
const size_t kOldSizeAt = 19;
const size_t kOldChecksumAt = 35;
const size_t kNewChecksumAt = 51;

std::string hex(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    // The high half of each byte comes first, so the digits read in the order the bytes are
    // stored: 16 bytes give 32 digits, and 0x0a gives "0a".
    for (size_t i = 0; i < n; ++i) s += {digits[p[i] >> 4], digits[p[i] & 15]};
    return s;
}

Bytes recordOf(const Bytes& oldData, const Bytes& newData) {
    zmend_TStreamInput oldStream = ztest::inputOf(oldData), newStream = ztest::inputOf(newData);
    return create_checksum_record(&xxh3_128ChecksumPlugin, &oldStream, &newStream);
}

// Recomputes the own check of the record that ends diff after an edit of
// its fields, so that the record stays sound and only what the edit says
// differs.
void reseal(Bytes& diff, size_t recordSize = kRecordSize) {
    // The record has to be the last recordSize bytes of diff. Its own check is the final 8 of them
    // and covers all that come before, 67 bytes of a 75-byte record, so fields must be edited
    // before this call and not after it.
    unsigned char* record = diff.data() + diff.size() - recordSize;
    zmend_xxh3_64_canonical(record, record + recordSize - 8, record + recordSize - 8);
}

TDiffOptions checksummed() {
    TDiffOptions options;
    options.checksum = true;
    return options;
}

int verdict(const Bytes& trailer, zmend_TChecksumRecord* out = nullptr) {
    zmend_TChecksumRecord record;
    const int result = zmend_checksumRecord_read(&record, trailer.data(), trailer.data() + trailer.size());
    // The fields are copied out whatever the verdict is, so a caller has to look at the verdict
    // before relying on them.
    if (out) *out = record;
    return result;
}

struct TPair {
    Bytes oldData = ztest::textBytes(60000, 31);
    // Made from oldData, so it has to stay declared after it: members are initialised in the order
    // of their declaration.
    Bytes newData = ztest::mutate(oldData, 32, 30);
};

}  // namespace

TEST(Xxh3Plugin, CanonicalValueAndPiecewiseAppend) {
    zmend_TChecksum* plugin = &xxh3_128ChecksumPlugin;
    EXPECT_STREQ(plugin->checksumType(), "xxh3-128");
    ASSERT_EQ(plugin->checksumByteSize(plugin), 16u);
    zmend_TChecksumHandle handle = plugin->open(plugin);
    ASSERT_NE(handle, nullptr);
    unsigned char sum[16];
    // The published value for no bytes, most significant byte first.
    plugin->begin(handle);
    plugin->end(handle, sum, sum + 16);
    EXPECT_EQ(hex(sum, 16), "99aa06d3014798d86001c324468d497f");

    const Bytes data = ztest::randomBytes(100000, 1);
    // begin starts afresh on a handle that has already ended a sum, so one handle serves for all
    // the sums here and nothing of the one before may leak into the next.
    plugin->begin(handle);
    plugin->append(handle, data.data(), data.data() + data.size());
    unsigned char whole[16];
    plugin->end(handle, whole, whole + 16);
    plugin->begin(handle);
    // The pieces grow as 1, 4, 13, 40, 121 and so on, starting at 0, 1, 5, 18 and 58, so they end
    // at uneven places in whatever blocks the algorithm works in. The last piece is cut to the
    // data's end.
    for (size_t pos = 0, step = 1; pos < data.size(); pos += step, step = step * 3 + 1) {
        const size_t end = std::min(data.size(), pos + step);
        plugin->append(handle, data.data() + pos, data.data() + end);
        plugin->append(handle, data.data() + end, data.data() + end);  // empty pieces change nothing
    }
    plugin->end(handle, sum, sum + 16);
    EXPECT_EQ(hex(sum, 16), hex(whole, 16));
    plugin->close(plugin, handle);
}

TEST(ChecksumRecordReader, SoundRecordGivesItsFields) {
    const Bytes oldData = ztest::textBytes(5000, 1), newData = ztest::textBytes(7000, 2);
    Bytes record = recordOf(oldData, newData);
    ASSERT_EQ(record.size(), kRecordSize);
    EXPECT_EQ(std::string(record.begin(), record.begin() + 8), zmend_kChecksumRecordMagic);
    zmend_TChecksumRecord parsed;
    ASSERT_EQ(verdict(record, &parsed), zmend_kChecksumRecordOk);
    EXPECT_STREQ(parsed.checksumType, "xxh3-128");
    EXPECT_EQ(parsed.oldDataSize, 5000u);
    EXPECT_EQ(parsed.newDataSize, 7000u);
    EXPECT_EQ(parsed.recordSize, kRecordSize);
    EXPECT_EQ(hex(parsed.oldChecksum, 16), hex(record.data() + kOldChecksumAt, 16));
    EXPECT_EQ(hex(parsed.newChecksum, 16), hex(record.data() + kNewChecksumAt, 16));
    // Two different checksums are needed for the comparisons above to mean anything: if they were
    // equal, a reader that swapped the old and the new one would pass.
    EXPECT_NE(hex(parsed.oldChecksum, 16), hex(parsed.newChecksum, 16));

    // Bytes after a record are ignored, as bytes after a body are.
    Bytes longer = record;
    longer.insert(longer.end(), 100, 0xAB);
    EXPECT_EQ(verdict(longer), zmend_kChecksumRecordOk);
}

TEST(ChecksumRecordReader, EveryCutAndEveryFlippedByteIsDamage) {
    const Bytes record = recordOf(ztest::textBytes(3000, 3), ztest::textBytes(3000, 4));
    // Cuts start at one byte because an empty trailer means no record at all. Even a cut inside
    // the 8-byte magic counts as damage, since what is left still agrees with the magic's
    // beginning; a short tail that does not agree is taken for foreign bytes.
    for (size_t n = 1; n < record.size(); ++n)
        EXPECT_EQ(verdict(Bytes(record.begin(), record.begin() + n)), zmend_kChecksumRecordDamaged) << "cut at " << n;
    for (size_t i = 0; i < record.size(); ++i) {
        for (unsigned char bit : {0x01, 0x80}) {
            Bytes flipped = record;
            flipped[i] ^= bit;
            // The verdicts show the order of the checks. Magic and version are judged before the
            // record's own check, so their flips are not called damage. The name is judged after
            // it: a flipped letter in a record that was not resealed is damage, not an unknown
            // algorithm.
            const int expected = (i < 8)             ? zmend_kChecksumRecordAbsent        // no longer its magic
                                 : (i == kVersionAt) ? zmend_kChecksumRecordUnsupported  // another version
                                                     : zmend_kChecksumRecordDamaged;
            EXPECT_EQ(verdict(flipped), expected) << "byte " << i << " bit " << (int)bit;
        }
    }
}

TEST(ChecksumRecordReader, OtherTrailersAndAlgorithms) {
    const Bytes record = recordOf(ztest::textBytes(3000, 5), ztest::textBytes(3000, 6));
    Bytes otherName = record;
    // The new name is as long as the old one, so all the fields behind it keep their places;
    // resealing then leaves the unknown name as the only thing to object to.
    memcpy(otherName.data() + 10, "xxh9-128", 8);
    reseal(otherName);
    // xxh3-128 with 15-byte checksums: sound bytes, but not that algorithm's.
    Bytes otherSize(record.begin(), record.begin() + kOldChecksumAt);
    // Byte 18 is the size of one checksum. With 15 in it the record becomes 35 + 15 + 15 + 8 = 73
    // bytes, so both checksums are copied without their last byte, and room for the own check is
    // added for reseal to fill.
    otherSize[18] = 15;
    otherSize.insert(otherSize.end(), record.begin() + kOldChecksumAt, record.begin() + kOldChecksumAt + 15);
    otherSize.insert(otherSize.end(), record.begin() + kNewChecksumAt, record.begin() + kNewChecksumAt + 15);
    otherSize.resize(otherSize.size() + 8);
    reseal(otherSize, 73);
    struct {
        const char* name;
        Bytes trailer;
        int expected;
    } cases[] = {
        {"nothing", {}, zmend_kChecksumRecordAbsent},
        {"other bytes", Bytes(200, 0x5A), zmend_kChecksumRecordAbsent},
        {"a short foreign tail", {'Z', 'E', 'L', 'X'}, zmend_kChecksumRecordAbsent},
        {"the magic alone", Bytes(record.begin(), record.begin() + 8), zmend_kChecksumRecordDamaged},
        {"an unknown algorithm", otherName, zmend_kChecksumRecordUnsupported},
        {"a known algorithm of another size", otherSize, zmend_kChecksumRecordDamaged},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(c.trailer), c.expected) << c.name;
}

TEST(ChecksumRecordReader, RecordMustNameTheHeadersSizes) {
    TPair pair;
    Bytes diff;
    zelta(pair.oldData.data(), pair.oldData.size(), pair.newData.data(), pair.newData.size(), diff, checksummed());
    zmend_TStreamInput in = ztest::inputOf(diff);
    zmend_singleCompressedDiffInfo info;
    ASSERT_TRUE(getSingleCompressedDiffInfo(&info, &in, 0));
    zmend_TChecksumRecord record;
    EXPECT_EQ(zmend_readSingleDiffChecksumRecord(&record, &in, &info), zmend_kChecksumRecordOk);
    // The diff's own header, already read into info, stays as it was; only the old size in the
    // record changes. Resealing makes the record sound in itself, so the damage reported can come
    // only from comparing it with the sizes in info.
    diff[diff.size() - kRecordSize + kOldSizeAt] ^= 1;
    reseal(diff);
    in = ztest::inputOf(diff);
    EXPECT_EQ(zmend_readSingleDiffChecksumRecord(&record, &in, &info), zmend_kChecksumRecordDamaged);
}

TEST(ChecksumOutputStream, PassesBytesOnAndSpoilsOnOutOfOrderWrites) {
    const Bytes data = ztest::randomBytes(1000, 7);
    unsigned char expected[16];
    {
        // The expected sum is made with the plug-in directly, in one append, so it owes nothing to
        // the stream under test.
        zmend_TChecksumHandle h = xxh3_128ChecksumPlugin.open(&xxh3_128ChecksumPlugin);
        xxh3_128ChecksumPlugin.begin(h);
        xxh3_128ChecksumPlugin.append(h, data.data(), data.data() + data.size());
        xxh3_128ChecksumPlugin.end(h, expected, expected + 16);
        xxh3_128ChecksumPlugin.close(&xxh3_128ChecksumPlugin, h);
    }
    for (bool inOrder : {true, false}) {
        Bytes target(data.size());
        zmend_TStreamOutput out = ztest::outputOf(target);
        zmend_TChecksumOutputStream s;
        ASSERT_TRUE(zmend_TChecksumOutputStream_open(&s, &out, &xxh3_128ChecksumPlugin));
        ASSERT_TRUE(s.base.write(&s.base, 0, data.data(), data.data() + 600));
        if (!inOrder) {
            // These bytes were already written at the same place, so the target ends up right in
            // both runs and the write itself succeeds. A running checksum cannot go back, however,
            // so the stream has to remember the step backwards and let end fail, even though the
            // write after it is in order again.
            ASSERT_TRUE(s.base.write(&s.base, 100, data.data() + 100, data.data() + 200));
        }
        ASSERT_TRUE(s.base.write(&s.base, 600, data.data() + 600, data.data() + data.size()));
        EXPECT_TRUE(target == data);
        unsigned char sum[16];
        EXPECT_EQ((bool)zmend_TChecksumOutputStream_end(&s, sum), inOrder);
        if (inOrder) {
            EXPECT_EQ(hex(sum, 16), hex(expected, 16));
        }
        zmend_TChecksumOutputStream_close(&s);
        zmend_TChecksumOutputStream_close(&s);  // harmless twice
    }
}

// The memory drivers: the record is exactly what create_checksum_record
// makes, after exactly the diff made without it.
TEST(ChecksumRecordDrivers, MemoryDiffAndPatch) {
    TPair pair;
    Bytes empty;
    struct {
        const char* name;
        const Bytes& oldData;
        const Bytes& newData;
    } cases[] = {{"edited text", pair.oldData, pair.newData},
                 {"empty old", empty, pair.newData},
                 {"empty new", pair.oldData, empty},
                 {"both empty", empty, empty}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes plain, sealed, back;
        zelta(c.oldData.data(), c.oldData.size(), c.newData.data(), c.newData.size(), plain);
        zelta(c.oldData.data(), c.oldData.size(), c.newData.data(), c.newData.size(), sealed, checksummed());
        // The record is only added behind the body: asking for a checksum must not change one byte
        // of the diff itself, or a reader without records would see another diff.
        ASSERT_EQ(sealed.size(), plain.size() + kRecordSize);
        EXPECT_TRUE(Bytes(sealed.begin(), sealed.begin() + plain.size()) == plain);
        EXPECT_TRUE(Bytes(sealed.begin() + plain.size(), sealed.end()) == recordOf(c.oldData, c.newData));
        zmend(c.oldData.data(), c.oldData.size(), sealed.data(), sealed.size(), back);
        EXPECT_TRUE(back == c.newData);
    }
}

TEST(ChecksumRecordDrivers, MemoryPatchRefusals) {
    TPair pair;
    Bytes sealed;
    zelta(pair.oldData.data(), pair.oldData.size(), pair.newData.data(), pair.newData.size(), sealed, checksummed());
    const size_t recordAt = sealed.size() - kRecordSize;
    Bytes wrongOld = pair.oldData;
    // The size stays the same, so a comparison of sizes cannot tell; only the checksum of the old
    // data can.
    wrongOld[wrongOld.size() / 2] ^= 0x20;

    // Here the record is sound and both the old data and the body are right, so the refusal can
    // come only once the new data has been made and summed. The same flip without resealing, in
    // damaged, is caught by the record's own check instead.
    Bytes newFlipped = sealed;
    newFlipped[recordAt + kNewChecksumAt] ^= 1;
    reseal(newFlipped);
    Bytes damaged = sealed;
    damaged[recordAt + kNewChecksumAt] ^= 1;
    // A broken body behind wrong old data: the old data is refused before
    // the patch could meet the break.
    Bytes bodyBroken = sealed;
    // This is the last byte of the body, the one just ahead of the record.
    bodyBroken[recordAt - 1] ^= 0xFF;
    Bytes otherVersion = sealed;
    // No resealing is needed: the version is judged before the record's own check, since another
    // version might place its fields differently.
    otherVersion[recordAt + kVersionAt] = 2;
    // The members are references, so the named vectors are not copied. The temporary of the cut
    // record lives as long as the array, because brace initialisation of an aggregate extends it;
    // a constructor taking references would not.
    struct {
        const char* name;
        const Bytes& oldData;
        const Bytes& diff;
        const char* message;
    } cases[] = {
        {"same-size wrong old data", wrongOld, sealed, "Old data checksum mismatch!"},
        {"wrong old data and a broken body", wrongOld, bodyBroken, "Old data checksum mismatch!"},
        {"new checksum flipped, record resealed", pair.oldData, newFlipped, "New data checksum mismatch!"},
        {"new checksum flipped", pair.oldData, damaged, "Checksum record damaged!"},
        {"record cut", pair.oldData, Bytes(sealed.begin(), sealed.end() - 1), "Checksum record damaged!"},
        {"another record version", pair.oldData, otherVersion, "Unsupported checksum record!"},
    };
    for (const auto& c : cases) {
        Bytes out;
        EXPECT_EQ(messageOf([&] { zmend(c.oldData.data(), c.oldData.size(), c.diff.data(), c.diff.size(), out); }),
                  c.message)
            << c.name;
    }
}

// A reader that knows nothing of records reads the body alone: the diff
// without its record, or with other bytes in its place, patches the same.
TEST(ChecksumRecordDrivers, StrippedOrForeignTrailerPatchesTheSame) {
    TPair pair;
    Bytes sealed;
    zelta(pair.oldData.data(), pair.oldData.size(), pair.newData.data(), pair.newData.size(), sealed, checksummed());
    const Bytes stripped(sealed.begin(), sealed.end() - kRecordSize);
    Bytes foreign = stripped;
    for (unsigned char b : std::string("-----BEGIN SIGNATURE-----")) foreign.push_back(b);
    Bytes behind = sealed;  // the record, then someone else's bytes
    // The record now ends 40 bytes before the end of the diff. It still has to be found, so a
    // reader must look for it where the body ends and not count back from the end of the diff.
    behind.insert(behind.end(), 40, 0xEE);
    for (const Bytes* diff : std::initializer_list<const Bytes*>{&stripped, &foreign, &behind}) {
        Bytes out;
        zmend(pair.oldData.data(), pair.oldData.size(), diff->data(), diff->size(), out);
        EXPECT_TRUE(out == pair.newData);
    }
    // Without a record wrong old data of the right size goes unnoticed, as before.
    Bytes wrongOld = pair.oldData, out;
    // The edit keeps the size, and without a record nothing else is compared, so the patch reports
    // no error and simply makes other bytes than newData.
    wrongOld[100] ^= 1;
    zmend(wrongOld.data(), wrongOld.size(), stripped.data(), stripped.size(), out);
    EXPECT_FALSE(out == pair.newData);
}

// The verification of a diff includes its record: a resealed record with a
// wrong new checksum, or naming other old data, fails the proof.
TEST(ChecksumRecordDrivers, VerificationChecksTheRecord) {
    TPair pair;
    Bytes sealed;
    zelta(pair.oldData.data(), pair.oldData.size(), pair.newData.data(), pair.newData.size(), sealed, checksummed());
    const auto check = [&](const Bytes& diff) {
        return check_single_compressed_diff(pair.newData.data(), pair.newData.data() + pair.newData.size(),
                                            pair.oldData.data(), pair.oldData.data() + pair.oldData.size(),
                                            diff.data(), diff.data() + diff.size(), &lzma2DecompressPlugin);
    };
    EXPECT_TRUE(check(sealed));
    for (size_t at : {kOldChecksumAt, kNewChecksumAt}) {
        Bytes wrong = sealed;
        // Each wrong checksum is tried twice. Before resealing, the record's own check already
        // fails; after it the record is sound, and only comparing it with the actual data can show
        // the error.
        wrong[wrong.size() - kRecordSize + at] ^= 4;
        EXPECT_FALSE(check(wrong));
        reseal(wrong);
        EXPECT_FALSE(check(wrong));
    }
}

TEST(ChecksumRecordDrivers, FileDiffsAndPatch) {
    ztest::TempDir dir;
    TPair pair;
    ztest::writeFile(dir.file("old"), pair.oldData);
    ztest::writeFile(dir.file("new"), pair.newData);
    const std::string oldPath = dir.file("old"), newPath = dir.file("new");
    using Driver = void (*)(const char*, const char*, const char*, const TDiffOptions&);
    // Both drivers write a diff that zmend_single_stream can patch with, so one loop holds them to
    // the same checks; name appears only in failure traces.
    const struct {
        const char* name;
        Driver driver;
    } drivers[] = {{"diffSingleStream", zelta_single_stream}, {"diffWindow", zelta_window}};
    Bytes wrongOld = pair.oldData;
    wrongOld[7] ^= 1;
    ztest::writeFile(dir.file("wrong old"), wrongOld);
    for (const auto& d : drivers) {
        SCOPED_TRACE(d.name);
        // Empty braces give the default options, so this diff carries no record and serves as the
        // body to compare the sealed one with.
        d.driver(oldPath.c_str(), newPath.c_str(), dir.file("plain").c_str(), {});
        d.driver(oldPath.c_str(), newPath.c_str(), dir.file("sealed").c_str(), checksummed());
        const Bytes plain = ztest::readFile(dir.file("plain")), sealed = ztest::readFile(dir.file("sealed"));
        ASSERT_EQ(sealed.size(), plain.size() + kRecordSize);
        EXPECT_TRUE(Bytes(sealed.begin(), sealed.begin() + plain.size()) == plain);
        EXPECT_TRUE(Bytes(sealed.begin() + plain.size(), sealed.end()) == recordOf(pair.oldData, pair.newData));

        zmend_single_stream(oldPath.c_str(), dir.file("sealed").c_str(), dir.file("out").c_str());
        EXPECT_TRUE(ztest::readFile(dir.file("out")) == pair.newData);
        // The old file is checked before the new file is created.
        EXPECT_EQ(messageOf([&] {
                      zmend_single_stream(dir.file("wrong old").c_str(), dir.file("sealed").c_str(),
                                          dir.file("not made").c_str());
                  }),
                  "Old data checksum mismatch!");
        // A null result from opening for reading shows that the refusal came before the output
        // file was created, so a patch with the wrong old file leaves nothing behind.
        EXPECT_EQ(fopen(dir.file("not made").c_str(), "rb"), nullptr);
        // Resealed, so that the record is accepted and the old data passes: the mismatch can be
        // known only once the new data has been made, unlike the refusal above.
        Bytes flipped = sealed;
        flipped[flipped.size() - kRecordSize + kNewChecksumAt] ^= 1;
        reseal(flipped);
        ztest::writeFile(dir.file("flipped"), flipped);
        EXPECT_EQ(messageOf([&] {
                      zmend_single_stream(oldPath.c_str(), dir.file("flipped").c_str(), dir.file("out").c_str());
                  }),
                  "New data checksum mismatch!");
    }
    // This driver cannot add a record, and it has to say so when one is asked for instead of
    // quietly writing a diff without it.
    EXPECT_EQ(messageOf([&] { zelta_stream(oldPath.c_str(), newPath.c_str(), dir.file("c").c_str(), checksummed()); }),
              kChecksumRefusedByDiffStream);
}

// What the command's info reads from each format's header, and from a
// single diff's record.
TEST(DescribeDiffFile, EveryFormat) {
    ztest::TempDir dir;
    TPair pair;
    ztest::writeFile(dir.file("old"), pair.oldData);
    ztest::writeFile(dir.file("new"), pair.newData);
    Bytes sealed;
    zelta(pair.oldData.data(), pair.oldData.size(), pair.newData.data(), pair.newData.size(), sealed, checksummed());
    ztest::writeFile(dir.file("single"), sealed);
    zelta_stream(dir.file("old").c_str(), dir.file("new").c_str(), dir.file("compressed").c_str());
    Bytes window;
    {
        zelta_private::TVectorAsStreamOutput out(window);
        const zmend_TStreamInput n = ztest::inputOf(pair.newData), o = ztest::inputOf(pair.oldData);
        TLzma2CompressPlugin lzma2 = ztest::lzma2Compressor(1);
        create_window_diff(&n, &o, &out, &lzma2.base, &crc32ChecksumPlugin, ztest::windowDiffOptions(8192));
    }
    ztest::writeFile(dir.file("window"), window);

    const TDiffDescription single = describe_diff_file(dir.file("single").c_str());
    EXPECT_STREQ(single.format, "single");
    EXPECT_EQ(single.diffSize, sealed.size());
    EXPECT_EQ(single.oldSize, pair.oldData.size());
    EXPECT_EQ(single.newSize, pair.newData.size());
    EXPECT_STREQ(single.checksum, "ok");
    EXPECT_EQ(single.checksumType, "xxh3-128");
    // The old checksum is compared with a record made afresh from the data, the new one with the
    // bytes in the file itself, at the record's start plus 51.
    EXPECT_EQ(single.oldChecksum, hex(recordOf(pair.oldData, pair.newData).data() + kOldChecksumAt, 16));
    EXPECT_EQ(single.newChecksum, hex(sealed.data() + sealed.size() - kRecordSize + kNewChecksumAt, 16));
    EXPECT_EQ(single.trailingBytes, 0u);
    EXPECT_GT(single.coverCount, 0u);

    const TDiffDescription compressed = describe_diff_file(dir.file("compressed").c_str());
    EXPECT_STREQ(compressed.format, "compressed");
    EXPECT_EQ(compressed.newSize, pair.newData.size());
    EXPECT_STREQ(compressed.checksum, "none");

    const TDiffDescription w = describe_diff_file(dir.file("window").c_str());
    EXPECT_STREQ(w.format, "window");
    EXPECT_EQ(w.oldSize, pair.oldData.size());
    EXPECT_GT(w.windowCount, 0u);
    EXPECT_STREQ(w.checksum, "ok");
    EXPECT_EQ(w.checksumType, "crc32");
    // A CRC-32 is 4 bytes, shown as 8 hex digits.
    EXPECT_EQ(w.newChecksum.size(), 8u);

    // Other bytes after a body are counted; a damaged record is said to be one.
    Bytes trailer(sealed.begin(), sealed.end() - kRecordSize);
    // Nine letters that do not begin like the magic take the record's place, so the description
    // has to say "none" and give the 9 bytes as a count, and not call them a damaged record.
    trailer.insert(trailer.end(), 9, 'x');
    ztest::writeFile(dir.file("trailer"), trailer);
    const TDiffDescription t = describe_diff_file(dir.file("trailer").c_str());
    EXPECT_STREQ(t.checksum, "none");
    EXPECT_EQ(t.trailingBytes, 9u);
    // The last byte belongs to the record's own check. The magic is still there, so this is a
    // record that fails its check and not a foreign trailer.
    sealed.back() ^= 1;
    ztest::writeFile(dir.file("damaged"), sealed);
    EXPECT_STREQ(describe_diff_file(dir.file("damaged").c_str()).checksum, "damaged");
    EXPECT_EQ(messageOf([&] { describe_diff_file(dir.file("old").c_str()); }), "Unknown diff format.");
}
