// The compressed diff file drivers: results, messages, no file left
// before the diff was accepted, and no descriptor left open on any path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "drivers/drivers.h"
#include "support/compressed_diff_builder.h"
#include "support/single_diff_builder.h"
#include "support/support.h"

using namespace ztest;

namespace {

// F_OK asks only whether the path exists, not whether it can be read or written, so it serves for
// device nodes such as /dev/full as well as for output files.
bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// The old and new data together with a diff planned from them. Tests that need a damaged diff copy
// it and alter the copy, so the pair and the good diff stay in agreement.
struct PatchCase {
    CoveredPair pair;
    CompressedDiff diff;
};

PatchCase patchCase(uint64_t seed, size_t oldSize = 200000) {
    PatchCase c{makeCoveredPair(seed, oldSize, 200, 3000, 400), {}};
    c.diff = planCompressedDiff(c.pair.oldData, c.pair.newData, c.pair.covers);
    // This step is what gives the diff a compressor name: the refusal test plans a diff without it
    // and gets "Unsupported diff compress type."
    for (ZSection s : {kZCovers, kZCtrl, kZCode, kZNewData}) compressSection(c.diff, s);
    return c;
}

}  // namespace

TEST(PatchStreamDriver, AppliesACompressedDiffFile) {
    TempDir dir;
    const PatchCase c = patchCase(1);
    writeFile(dir.file("old"), c.pair.oldData);
    writeFile(dir.file("diff"), c.diff.bytes());
    zmend_stream(dir.file("old").c_str(), dir.file("diff").c_str(), dir.file("new").c_str());
    EXPECT_EQ(readFile(dir.file("new")), c.pair.newData);
    EXPECT_EQ(openFilesUnder({dir.path, "/dev/full"}), kNothingOpen);
}

// Every case damages or swaps one thing only, so the message shows which check refused it: the
// format, the compressor name, the old size, or the patching itself.
TEST(PatchStreamDriver, RefusesBadInputWithItsMessage) {
    TempDir dir;
    const PatchCase c = patchCase(2);
    const Bytes good = c.diff.bytes();
    Bytes truncated = good;
    // One byte less leaves the header readable, so the failure has to come from patching and not
    // from getCompressedDiffInfo().
    truncated.pop_back();
    CompressedDiff corrupt = c.diff;
    // Bytes 2, 9, 16 and so on are changed. XOR with a nonzero value alters each of them, while
    // the section keeps its length and the header still matches it.
    for (size_t i = 2; i < corrupt.stored[kZNewData].size(); i += 7) corrupt.stored[kZNewData][i] ^= 0x3C;
    CompressedDiff plain = planCompressedDiff(c.pair.oldData, c.pair.newData, c.pair.covers);
    CompressedDiff otherType = c.diff;
    // Only the name changes. The sections stay as they were compressed, so the refusal has to rest
    // on the name.
    otherType.compressType = "zstd";
    CompressedDiff shortNew = c.diff;  // the new data runs past what the header declares
    shortNew.newDataSize -= 1;
    const Bytes single = planSingleDiff(c.pair.oldData, c.pair.newData, {c.pair.covers}).bytes();
    Bytes longerOld = c.pair.oldData;
    // A single extra byte is enough, since the old size must match exactly.
    longerOld.push_back(0);
    writeFile(dir.file("old"), c.pair.oldData);
    writeFile(dir.file("longer old"), longerOld);

    struct Case {
        const char* name;
        Bytes diff;
        std::string oldPath;
        std::string message;
    } cases[] = {
        {"old file of the wrong length", good, dir.file("longer old"), "Old data size mismatch!"},
        {"a diff naming no compressor", plain.bytes(), dir.file("old"), "Unsupported diff compress type."},
        {"a diff naming another compressor", otherType.bytes(), dir.file("old"), "Unsupported diff compress type."},
        {"a single compressed diff", single, dir.file("old"), "getCompressedDiffInfo() failed, invalid diff data!"},
        {"an empty diff", Bytes(), dir.file("old"), "getCompressedDiffInfo() failed, invalid diff data!"},
        {"a truncated diff", truncated, dir.file("old"), "patch_decompress() failed!"},
        {"a corrupt section", corrupt.bytes(), dir.file("old"), "patch_decompress() failed!"},
        {"more new data than declared", shortNew.bytes(), dir.file("old"), "patch_decompress() failed!"},
        {"a missing old file", good, kMissing, "open old file failed."},
    };
    for (const Case& k : cases) {
        writeFile(dir.file("diff"), k.diff);
        const std::string newPath = dir.file("new");
        // A file left behind by an earlier case would otherwise make the exists() check below
        // blame this one.
        unlink(newPath.c_str());
        EXPECT_EQ(messageOf([&] { zmend_stream(k.oldPath.c_str(), dir.file("diff").c_str(), newPath.c_str()); }),
                  k.message)
            << k.name;
        EXPECT_FALSE(exists(newPath)) << k.name;  // a failed patch leaves no new file
        EXPECT_EQ(openFilesUnder({dir.path, "/dev/full"}), kNothingOpen) << k.name;
    }

    EXPECT_EQ(messageOf([&] { zmend_stream(dir.file("old").c_str(), kMissing, dir.file("new").c_str()); }),
              "open diff file failed.");
    // Writes the good diff again so that this check does not depend on which case came last in the
    // table.
    writeFile(dir.file("diff"), good);
    EXPECT_EQ(messageOf([&] { zmend_stream(dir.file("old").c_str(), dir.file("diff").c_str(), kMissing); }),
              "open new file for write failed.");
    EXPECT_EQ(messageOf([&] { zmend_stream(nullptr, dir.file("diff").c_str(), dir.file("new").c_str()); }),
              "Invalid file path.");
    EXPECT_EQ(openFilesUnder({dir.path, "/dev/full"}), kNothingOpen);
}

// Writes to /dev/full fail with "no space left". Where that surfaces depends on buffering: a small
// output may fail only when it is flushed at the close, a larger one during patching. Hence the
// two sizes and the two accepted messages.
TEST(PatchStreamDriver, AFullDiskFailsThePatchOrTheClose) {
    if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    for (size_t oldSize : {3000, 300000}) {
        const PatchCase c = patchCase(3, oldSize);
        writeFile(dir.file("old"), c.pair.oldData);
        writeFile(dir.file("diff"), c.diff.bytes());
        const std::string m =
            messageOf([&] { zmend_stream(dir.file("old").c_str(), dir.file("diff").c_str(), "/dev/full"); });
        EXPECT_TRUE(m == "patch_decompress() failed!" || m == "close new file failed.") << m;
        EXPECT_EQ(openFilesUnder({dir.path, "/dev/full"}), kNothingOpen);
    }
}

TEST(DiffStreamDriver, WritesACheckedDiffThatPatchStreamApplies) {
    TempDir dir;
    const Bytes text = textBytes(1500000, 10);
    struct Case {
        const char* name;
        Bytes oldData, newData;
    } cases[] = {
        {"edited text", text, mutate(text, 11, 200)},
        {"a file against itself", text, text},
        {"random data", randomBytes(300000, 12), randomBytes(200000, 13)},
        {"empty files", {}, {}},
        {"empty old file", {}, textBytes(10000, 14)},
    };
    // The four file names are reused in every round, so the drivers must replace old contents
    // completely. The empty files come right after random data, where "patched" held 200000 bytes,
    // and a leftover tail would show up there.
    for (const Case& c : cases) {
        for (uint64_t threads : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + (threads == 1 ? ", one thread" : ", two threads"));
            writeFile(dir.file("old"), c.oldData);
            writeFile(dir.file("new"), c.newData);
            zelta_stream(dir.file("old").c_str(), dir.file("new").c_str(), dir.file("diff").c_str(), {threads});
            EXPECT_EQ(openFilesUnder({dir.path, "/dev/full"}), kNothingOpen);
            const Bytes diff = readFile(dir.file("diff"));
            // The length 14 is given explicitly so that the terminating zero is compared too: 13
            // visible characters plus the zero. Even a diff of two empty files must be at least
            // this long for the range to be valid.
            EXPECT_EQ(std::string(diff.begin(), diff.begin() + 14), std::string("ZELTA13&lzma2\0", 14));
            zmend_stream(dir.file("old").c_str(), dir.file("diff").c_str(), dir.file("patched").c_str());
            EXPECT_TRUE(readFile(dir.file("patched")) == c.newData);
            EXPECT_EQ(openFilesUnder({dir.path, "/dev/full"}), kNothingOpen);
        }
    }
}

TEST(DiffStreamDriver, RefusesBadArgumentsAndPathsWithItsMessage) {
    TempDir dir;
    writeFile(dir.file("old"), textBytes(5000, 15));
    writeFile(dir.file("new"), textBytes(6000, 16));
    // The table below stores plain pointers, because one case needs a null path. These named
    // strings own the characters and must outlive the table.
    const std::string oldPath = dir.file("old"), newPath = dir.file("new"), diffPath = dir.file("diff");
    struct Case {
        const char* name;
        const char *oldPath, *newPath, *diffPath;
        uint64_t threads;
        std::string message;
    } cases[] = {
        {"no thread", oldPath.c_str(), newPath.c_str(), diffPath.c_str(), 0, "compressionThreads must be 1 or 2."},
        {"three threads", oldPath.c_str(), newPath.c_str(), diffPath.c_str(), 3, "compressionThreads must be 1 or 2."},
        {"null path", nullptr, newPath.c_str(), diffPath.c_str(), 1, "Invalid file path."},
        {"missing old file", kMissing, newPath.c_str(), diffPath.c_str(), 1, "open old file failed."},
        {"missing new file", oldPath.c_str(), kMissing, diffPath.c_str(), 1, "open new file failed."},
        {"diff in a missing directory", oldPath.c_str(), newPath.c_str(), kMissing, 1,
         "open diff file for write failed."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messageOf([&] { zelta_stream(c.oldPath, c.newPath, c.diffPath, {c.threads}); }), c.message) << c.name;
        // With a missing new file the old one does exist, so a descriptor already opened for it
        // has to be closed before the error gets out.
        EXPECT_EQ(openFilesUnder({dir.path, "/dev/full"}), kNothingOpen) << c.name;
    }
    // Checked once after the loop: no refused call, whether for its thread count or for an input
    // path, may have created the diff file.
    EXPECT_FALSE(exists(diffPath));
}
