// Output files written beside their path and renamed over it on commit:
// what reaches the path, when, with which mode, and what is left behind.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/file_for_patch.h"
#include "core/replace_file.h"
#include "support/support.h"

using ztest::Bytes;

namespace {

struct ReplaceFileTest : testing::Test {
    ztest::TempDir dir;
    // Runs after each test while the directory still exists, and fails the test if a descriptor to
    // a file in it was left open.
    void TearDown() override { EXPECT_EQ(ztest::openFilesUnder({dir.path}), ztest::kNothingOpen); }

    // Opens path, writes data through a stream over the file, and commits
    // (or discards); false when a step fails.
    bool write(const std::string& path, const Bytes& data, bool commit = true) {
        zmend_TReplaceFile file{};
        if (!zmend_TReplaceFile_open(&file, path.c_str())) return false;
        zmend_TFileStreamOutput out{};
        // The stream works on a duplicate, so it can be closed before the commit while `file`
        // keeps its own descriptor.
        const int fd = zmend_TReplaceFile_duplicate(&file);
        bool ok = zmend_TFileStreamOutput_openDescriptor(&out, fd, zmend_kMaxStreamPos) &&
                  out.base.write(&out.base, 0, data.data(), data.data() + data.size());
        // The close stands first in the expression so that it runs even when an earlier step
        // failed. A failed close also prevents the commit.
        ok = zmend_TFileStreamOutput_close(&out) && ok;
        if (ok && commit) ok = zmend_TReplaceFile_commit(&file);
        // Reached after a commit as well, where it must leave the committed file in place.
        zmend_TReplaceFile_discard(&file);
        return ok;
    }
    // Keeps the permission, set-id and sticky bits and drops the file type. A path that cannot be
    // read gives 0.
    unsigned modeOf(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0;
    }
};

}  // namespace

TEST_F(ReplaceFileTest, TheFileReachesItsPathOnlyOnCommit) {
    // The mask can be read only by setting it, so it is set to 0 and put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    ASSERT_TRUE(write(dir.file("new"), Bytes{1, 2, 3}));
    EXPECT_EQ(ztest::readFile(dir.file("new")), Bytes({1, 2, 3}));
    // A mask of 022, for instance, gives 0644.
    EXPECT_EQ(modeOf(dir.file("new")), 0666u & ~mask);  // what a plain create gives

    ztest::writeFile(dir.file("old"), Bytes{9});
    // A plain create cannot give 0751, since 0666 has no execute bits, so finding this mode later
    // shows that it was carried over.
    ASSERT_EQ(chmod(dir.file("old").c_str(), 0751), 0);
    ASSERT_TRUE(write(dir.file("old"), Bytes{4, 5}, false));
    EXPECT_EQ(ztest::readFile(dir.file("old")), Bytes({9}));  // discarded: left as it was
    ASSERT_TRUE(write(dir.file("old"), Bytes{4, 5}));
    EXPECT_EQ(ztest::readFile(dir.file("old")), Bytes({4, 5}));
    EXPECT_EQ(modeOf(dir.file("old")), 0751u);  // the replaced file's permission bits
    // Exactly the two names: neither the commits nor the discard left a temporary file.
    EXPECT_EQ(ztest::dirEntries(dir.path), (std::vector<std::string>{"new", "old"}));
}

TEST_F(ReplaceFileTest, UntilCommitTheTemporaryFileIsItsOwnBesideThePath) {
    // Two replacements of one path are open at once and must not share a temporary file.
    zmend_TReplaceFile a{}, b{};
    ASSERT_TRUE(zmend_TReplaceFile_open(&a, dir.file("out").c_str()));
    ASSERT_TRUE(zmend_TReplaceFile_open(&b, dir.file("out").c_str()));
    // Unnamed where the file system allows it: nothing in the directory at all.
    EXPECT_EQ(a.isUnnamed, b.isUnnamed);
    // Which branch runs depends on the file system of the temporary directory.
    if (a.isUnnamed) {
        EXPECT_EQ(a.tempPath, nullptr);
        EXPECT_EQ(ztest::dirEntries(dir.path), std::vector<std::string>{});
    } else {
        ASSERT_NE(a.tempPath, nullptr);
        EXPECT_STRNE(a.tempPath, b.tempPath);
        // Either file may be listed first; both must have this form.
        const std::string name = ztest::dirEntries(dir.path)[0];
        EXPECT_EQ(name.compare(0, 5, ".out."), 0) << name;
        // 5 characters of prefix, 16 of a unique part and 4 of suffix make 25. The length is
        // checked, not the digits.
        EXPECT_EQ(name.size(), std::string(".out.0123456789abcdef.tmp").size()) << name;
    }
    zmend_TReplaceFile_discard(&a);
    zmend_TReplaceFile_discard(&b);
    zmend_TReplaceFile_discard(&b);  // twice is harmless
    EXPECT_EQ(ztest::dirEntries(dir.path), std::vector<std::string>{});
}

TEST_F(ReplaceFileTest, LinksAreFollowedToTheFileTheyName) {
    ztest::writeFile(dir.file("target"), Bytes{1});
    // The link's text is relative and is resolved from the link's own directory, not from the
    // working directory.
    ASSERT_EQ(symlink("target", dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink("nothing yet", dir.file("dangling").c_str()), 0);
    ASSERT_TRUE(write(dir.file("link"), Bytes{2}));
    ASSERT_TRUE(write(dir.file("dangling"), Bytes{3}));
    struct stat st;
    // lstat looks at the link itself, which a rename over the link's path would have turned into a
    // regular file.
    ASSERT_EQ(lstat(dir.file("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ztest::readFile(dir.file("target")), Bytes({2}));
    EXPECT_EQ(ztest::readFile(dir.file("nothing yet")), Bytes({3}));
}

TEST_F(ReplaceFileTest, WhatCannotBeReplacedIsWrittenInPlaceOrRefused) {
    ASSERT_EQ(mkdir(dir.file("a directory").c_str(), 0700), 0);
    ztest::writeFile(dir.file("read only"), Bytes{7});
    ASSERT_EQ(chmod(dir.file("read only").c_str(), 0444), 0);
    struct Case {
        const char* name;
        std::string path;
        // 0 marks a case that is skipped, as access() grants root the write to a read-only file.
        int lastErrno;
        // A rename needs write permission on the directory and not on the file, so a read-only
        // file would be replaced without this explicit access() check.
        const char* lastSyscall;
    } cases[] = {
        {"a directory", dir.file("a directory"), EISDIR, "open"},
        {"in a missing directory", dir.file("no/such/dir"), ENOENT, "open"},
        {"a read-only file", dir.file("read only"), geteuid() == 0 ? 0 : EACCES, "access"},
    };
    for (const Case& c : cases) {
        if (c.lastErrno == 0) continue;  // permissions do not bind root
        zmend_TReplaceFile file{};
        EXPECT_FALSE(zmend_TReplaceFile_open(&file, c.path.c_str())) << c.name;
        EXPECT_EQ(file.lastErrno, c.lastErrno) << c.name;
        EXPECT_STREQ(file.lastSyscall, c.lastSyscall) << c.name;
        zmend_TReplaceFile_discard(&file);
    }
    EXPECT_EQ(ztest::readFile(dir.file("read only")), Bytes({7}));
    // A device is no file to replace: it is written as it is.
    zmend_TReplaceFile null{};
    // Renaming over this path would put a regular file where the device was.
    ASSERT_TRUE(zmend_TReplaceFile_open(&null, "/dev/null"));
    EXPECT_EQ(null.tempPath, nullptr);
    EXPECT_TRUE(zmend_TReplaceFile_commit(&null));
    zmend_TReplaceFile_discard(&null);
    EXPECT_EQ(ztest::dirEntries(dir.path), (std::vector<std::string>{"a directory", "read only"}));
}
