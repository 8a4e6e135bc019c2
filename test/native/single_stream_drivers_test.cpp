// The single-stream file drivers and the file set of the diff drivers:
// results, messages, and no descriptor left open on any path.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "binding/diff_file_set.h"
#include "binding/drivers.h"
#include "support/single_diff_builder.h"
#include "support/support.h"

using namespace ztest;

namespace {

const char* const kMissing = "/nonexistent-zeltamend-dir/file";

template <class F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::string patchMessage(const std::string& oldPath, const std::string& diffPath, const std::string& newPath) {
    return messageOf([&] { zmend_single_stream(oldPath.c_str(), diffPath.c_str(), newPath.c_str()); });
}

}  // namespace

TEST(DiffFileSet, OpensInOrderAndClosesWhatIsOpen) {
    TempDir dir;
    writeFile(dir.file("old"), textBytes(1000, 1));
    writeFile(dir.file("new"), textBytes(1200, 2));
    const int fds = openFdCount();
    struct Case {
        const char* name;
        std::string oldPath, newPath;
        std::string message;
        bool oldOpen, newOpen;
    } cases[] = {
        {"both exist", dir.file("old"), dir.file("new"), "", true, true},
        {"old missing", kMissing, dir.file("new"), "open old file failed.", false, false},
        {"new missing", dir.file("old"), kMissing, "open new file failed.", true, false},
    };
    for (const Case& c : cases) {
        {
            TDiffFileSet set;
            EXPECT_EQ(messageOf([&] { set.openOldAndNew(c.oldPath.c_str(), c.newPath.c_str()); }), c.message)
                << c.name;
            EXPECT_EQ(set.isOldOpen, c.oldOpen) << c.name;
            EXPECT_EQ(set.isNewOpen, c.newOpen) << c.name;
        }
        EXPECT_EQ(openFdCount(), fds) << c.name;
    }

    TDiffFileSet set;
    set.openOldAndNew(dir.file("old").c_str(), dir.file("new").c_str());
    set.openOutDiff(dir.file("diff").c_str());
    EXPECT_TRUE(set.outDiff.isRandomOut);
    EXPECT_EQ(openFdCount(), fds + 3);
    set.closeOutDiff();
    set.openDiffCheck(dir.file("diff").c_str());
    set.closeAll();
    EXPECT_FALSE(set.isOldOpen || set.isNewOpen || set.isOutOpen || set.isCheckOpen);
    EXPECT_EQ(openFdCount(), fds);
    set.closeAll();  // nothing left: a second call does nothing

    TDiffFileSet bad;
    EXPECT_EQ(messageOf([&] { bad.openOutDiff(kMissing); }), "open diff file for write failed.");
    EXPECT_EQ(messageOf([&] { bad.openDiffCheck(kMissing); }), "open diff file for read failed.");
    EXPECT_FALSE(bad.isOutOpen || bad.isCheckOpen);
}

TEST(DiffFileSet, DestructorClosesEveryOpenStream) {
    TempDir dir;
    writeFile(dir.file("old"), randomBytes(100, 1));
    writeFile(dir.file("new"), randomBytes(100, 2));
    writeFile(dir.file("check"), randomBytes(100, 3));
    const int fds = openFdCount();
    {
        TDiffFileSet set;
        set.openOldAndNew(dir.file("old").c_str(), dir.file("new").c_str());
        set.openOutDiff(dir.file("diff").c_str());
        set.openDiffCheck(dir.file("check").c_str());  // a second name: only here are all four open at once
        EXPECT_EQ(openFdCount(), fds + 4);
    }
    EXPECT_EQ(openFdCount(), fds);
}

// A diff file applied to an old file, raw and compressed, through the patch
// driver; the work buffer is small, so old data is read by position.
TEST(PatchSingleStream, AppliesDiffFiles) {
    TempDir dir;
    const CoveredPair p = makeCoveredPair(7, 300000, 400, 3000);
    const SingleDiff raw = planSingleDiff(p.oldData, p.newData, splitSteps(p.covers, 16));
    SingleDiff packed = raw;  // compressed below
    compressBody(packed);
    const SingleDiff empty = planSingleDiff(p.oldData, Bytes(), {});
    writeFile(dir.file("old"), p.oldData);
    const int fds = openFdCount();
    for (const SingleDiff* d : {&raw, (const SingleDiff*)&packed, &empty}) {
        writeFile(dir.file("diff"), d->bytes());
        writeFile(dir.file("new"), randomBytes(10, 1));  // an existing output is truncated
        zmend_single_stream(dir.file("old").c_str(), dir.file("diff").c_str(), dir.file("new").c_str());
        EXPECT_EQ(readFile(dir.file("new")), d == &empty ? Bytes() : p.newData);
        EXPECT_EQ(openFdCount(), fds);
    }
}

TEST(PatchSingleStream, FailuresCloseEveryFile) {
    TempDir dir;
    const CoveredPair p = makeCoveredPair(8, 20000, 40, 400);
    const SingleDiff d = planSingleDiff(p.oldData, p.newData, splitSteps(p.covers, 8));
    const Bytes diff = d.bytes();
    Bytes longerOld = p.oldData;
    longerOld.push_back(1);
    SingleDiff corrupt = d;  // claims a cover more than its body holds
    ++corrupt.header.coverCount;
    SingleDiff hugeStep = d;  // a work buffer the driver refuses before allocating
    hugeStep.header.stepMemSize = ~(uint64_t)0 - 16383;
    hugeStep.header.newDataSize = hugeStep.header.uncompressedSize = ~(uint64_t)0;
    SingleDiff unallocatable = hugeStep;  // the listener's allocation throws from inside the patcher
    unallocatable.header.stepMemSize = (uint64_t)1 << 62;
    // Raw output goes straight to the device once past the library's
    // buffer; a small one only reaches it when the file is closed.
    const CoveredPair q = makeCoveredPair(9, 300, 3, 30);
    const SingleDiff small = planSingleDiff(q.oldData, q.newData, splitSteps(q.covers, 2));
    ASSERT_LT(small.header.newDataSize, 4096u);

    writeFile(dir.file("old"), p.oldData);
    writeFile(dir.file("longer"), longerOld);
    writeFile(dir.file("diff"), diff);
    writeFile(dir.file("corrupt"), corrupt.bytes());
    writeFile(dir.file("truncated"), Bytes(diff.begin(), diff.end() - 1));
    writeFile(dir.file("header only"), Bytes(diff.begin(), diff.begin() + 9));
    writeFile(dir.file("huge step"), hugeStep.bytes());
    writeFile(dir.file("unallocatable"), unallocatable.bytes());
    writeFile(dir.file("small old"), q.oldData);
    writeFile(dir.file("small"), small.bytes());
    struct Case {
        const char* name;
        std::string oldPath, diffPath, newPath;
        std::string message;
    } cases[] = {
        {"old missing", kMissing, dir.file("diff"), dir.file("out"), "open old file failed."},
        {"diff missing", dir.file("old"), kMissing, dir.file("out"), "open diff file failed."},
        {"new in a missing directory", dir.file("old"), dir.file("diff"), kMissing, "open new file for write failed."},
        {"old of the wrong length", dir.file("longer"), dir.file("diff"), dir.file("out"),
         "patch_single_stream() failed!"},
        {"corrupt diff", dir.file("old"), dir.file("corrupt"), dir.file("out"), "patch_single_stream() failed!"},
        {"truncated diff", dir.file("old"), dir.file("truncated"), dir.file("out"), "patch_single_stream() failed!"},
        {"not a diff", dir.file("old"), dir.file("header only"), dir.file("out"), "patch_single_stream() failed!"},
        {"refused work buffer", dir.file("old"), dir.file("huge step"), dir.file("out"),
         "patch_single_stream() failed!"},
#ifndef __SANITIZE_ADDRESS__  // the sanitizer aborts on such a request instead of failing it
        {"work buffer too large to allocate", dir.file("old"), dir.file("unallocatable"), dir.file("out"),
         std::bad_alloc().what()},
#endif
        {"full device while patching", dir.file("old"), dir.file("diff"), "/dev/full", "patch_single_stream() failed!"},
        {"full device on close", dir.file("small old"), dir.file("small"), "/dev/full", "close new file failed."},
    };
    const int fds = openFdCount();
    for (const Case& c : cases) {
        EXPECT_EQ(patchMessage(c.oldPath, c.diffPath, c.newPath), c.message) << c.name;
        EXPECT_EQ(openFdCount(), fds) << c.name;
    }
    EXPECT_EQ(patchMessage(dir.file("old"), dir.file("diff"), dir.file("out")), "");
    EXPECT_EQ(readFile(dir.file("out")), p.newData);
    EXPECT_EQ(messageOf([] { zmend_single_stream(nullptr, "a", "b"); }), "Invalid file path.");
}
