// The five file drivers when their files misbehave: an output that is one of
// the inputs, inputs that shrink or vanish after they were opened, a full
// device, unreadable paths and directories. Each ends with its message,
// leaves no descriptor open and never reports a wrong result as success.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "drivers/drivers.h"
#include "support/driver_failure.h"
#include "support/support.h"

using namespace ztest;

// The drivers open their inputs with fopen64 (64-bit positions), and their
// streams over the file an output becomes with fdopen. Defined here, both
// pass every call on and, when armed, act on the files right after a given
// one was opened: a deterministic moment between a driver's opening of an
// input and its first read of it.
namespace {

struct OpenHook {
    std::string path;  // the open to wait for: a path, or the output that becomes it
    int nth = 0;       // which open of that path, from 1
    std::function<void()> action;
    int seen = 0;
};
OpenHook* armedHook = nullptr;

// The file an output at out is written to before it becomes out: ".out.<random>.tmp" beside it,
// or a file of its directory that has no name yet ("/dir/#123 (deleted)" to /proc).
bool isTempOf(const std::string& path, const std::string& out) {
    const size_t slash = out.find_last_of('/');
    const std::string prefix = out.substr(0, slash + 1) + "." + out.substr(slash + 1) + ".";
    const std::string unnamed = out.substr(0, slash + 1) + "#";
    const std::string deleted = " (deleted)";
    if (path.compare(0, unnamed.size(), unnamed) == 0 && path.size() > unnamed.size() + deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        return true;
    return path.compare(0, prefix.size(), prefix) == 0 && path.size() > prefix.size() + 4 &&
           path.compare(path.size() - 4, 4, ".tmp") == 0;
}

void opened(const std::string& path) {
    if (armedHook && ((armedHook->path == path) || isTempOf(path, armedHook->path)) &&
        (++armedHook->seen == armedHook->nth)) {
        OpenHook* hook = armedHook;
        armedHook = nullptr;
        hook->action();
    }
}

}  // namespace

extern "C" FILE* fopen64(const char* __restrict path, const char* __restrict mode) {
    using Fopen = FILE* (*)(const char*, const char*);
    static const Fopen next = (Fopen)dlsym(RTLD_NEXT, "fopen64");
    FILE* f = next(path, mode);
    if (f) opened(path);
    return f;
}

extern "C" FILE* fdopen(int fd, const char* mode) {
    using Fdopen = FILE* (*)(int, const char*);
    static const Fdopen next = (Fdopen)dlsym(RTLD_NEXT, "fdopen");
    FILE* f = next(fd, mode);
    char target[4096];
    const ssize_t n = f ? readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1) : -1;
    if (n > 0) opened(std::string(target, (size_t)n));
    return f;
}

namespace {

// Arms the hook for the duration of one call.
struct ArmedHook {
    ArmedHook(const std::string& path, int nth, std::function<void()> action) {
        // As the links of /proc/self/fd name it.
        char* real = realpath(path.substr(0, path.find_last_of('/')).c_str(), nullptr);
        hook.path = std::string(real ? real : "") + path.substr(path.find_last_of('/'));
        free(real);
        hook.nth = nth;
        hook.action = std::move(action);
        armedHook = &hook;
    }
    ~ArmedHook() {
        armedHook = nullptr;
    }
    bool fired() const {
        return hook.seen >= hook.nth;
    }
    OpenHook hook;
};

using Run = void (*)(const char* a, const char* b, const char* out);

struct Driver {
    const char* name;
    Run run;
    const char* second;   // the second input: "new" for a diff, else the name of its diff file
    const char* failure;  // the message of its verification, or of its patcher
    const char* secondOpenFailure;
    const char* outOpenFailure;
    const char* fullDevice;  // what writing to a full device ends with
};

const Driver kDrivers[] = {
    {"diffSingleStream", [](const char* a, const char* b, const char* o) { zelta_single_stream(a, b, o); }, "new",
     "check_single_compressed_diff() failed, diff code error!", "open new file failed.",
     "open diff file for write failed.", "TDiffStream::pushBack() write stream error!"},
    {"diffStream", [](const char* a, const char* b, const char* o) { zelta_stream(a, b, o); }, "new",
     "check_compressed_diff() failed, diff code error!", "open new file failed.", "open diff file for write failed.",
     "TDiffStream::pushBack() write stream error!"},
    {"diffWindow", [](const char* a, const char* b, const char* o) { zelta_window(a, b, o); }, "new",
     "check_single_compressed_diff() failed, diff code error!", "open new file failed.",
     "open diff file for write failed.", "TDiffStream::pushBack() write stream error!"},
    {"patchSingleStream", [](const char* a, const char* b, const char* o) { zmend_single_stream(a, b, o); },
     "single diff", "patch_single_stream() failed!", "open diff file failed.",
     "open new file for write failed.", "patch_single_stream() failed!"},
    {"patchStream", [](const char* a, const char* b, const char* o) { zmend_stream(a, b, o); }, "compressed diff", "patch_decompress() failed!", "open diff file failed.",
     "open new file for write failed.", "patch_decompress() failed!"},
};

// How a call of d fails; empty when it succeeds.
Failure callFailure(const Driver& d, const std::string& a, const std::string& b, const std::string& out) {
    return failureOf([&] { d.run(a.c_str(), b.c_str(), out.c_str()); });
}

bool isDiff(const Driver& d) {
    return std::string(d.second) == "new";
}

// Old and new files with copies, edits and fresh text between them, and the
// diff of each format, made by the drivers themselves.
class DriverFaults : public ::testing::Test {
protected:
    void SetUp() override {
        // Fresh random bytes in the new data make diffs far longer than the
        // library's read buffer, which may take in a small file whole at open.
        oldData = textBytes(300000, 1);
        newData = mutate(oldData, 2, 40);
        const Bytes fresh = randomBytes(30000, 3);
        newData.insert(newData.begin() + 100000, fresh.begin(), fresh.end());
        writeFile(dir.file("old"), oldData);
        writeFile(dir.file("new"), newData);
        zelta_single_stream(dir.file("old").c_str(), dir.file("new").c_str(), dir.file("single diff").c_str());
        zelta_stream(dir.file("old").c_str(), dir.file("new").c_str(), dir.file("compressed diff").c_str());
    }
    // What a successful call of d wrote to out must do: patch old into new,
    // or be new.
    void expectCorrect(const Driver& d, const std::string& out) {
        if (!isDiff(d)) {
            EXPECT_EQ(readFile(out), newData) << d.name;
            return;
        }
        const std::string patched = dir.file("patched");
        if (std::string(d.name) == "diffStream")
            zmend_stream(dir.file("old").c_str(), out.c_str(), patched.c_str());
        else
            zmend_single_stream(dir.file("old").c_str(), out.c_str(), patched.c_str());
        EXPECT_EQ(readFile(patched), newData) << d.name;
    }
    TempDir dir;
    Bytes oldData, newData;
};

TEST_F(DriverFaults, AnOutputThatIsAnInputIsRefusedBeforeItIsTouched) {
    // The other spellings of a path: the path itself, with ./ in it, a hard
    // link and a symbolic link to it.
    const std::function<std::string(const std::string&)> spellings[] = {
        [&](const std::string& name) { return dir.file(name); },
        [&](const std::string& name) { return dir.path + "/./" + name; },
        [&](const std::string& name) {
            const std::string linkPath = dir.file("hard link");
            unlink(linkPath.c_str());
            EXPECT_EQ(link(dir.file(name).c_str(), linkPath.c_str()), 0);
            return linkPath;
        },
        [&](const std::string& name) {
            const std::string linkPath = dir.file("symbolic link");
            unlink(linkPath.c_str());
            EXPECT_EQ(symlink(dir.file(name).c_str(), linkPath.c_str()), 0);
            return linkPath;
        },
    };
    const char* const spellingNames[] = {"the same path", "a ./ spelling", "a hard link", "a symbolic link"};
    for (const Driver& d : kDrivers) {
        for (const char* input : {"old", d.second}) {
            const Bytes before = readFile(dir.file(input));
            for (size_t i = 0; i < 4; ++i) {
                SCOPED_TRACE(std::string(d.name) + ", output is the " + input + " file as " + spellingNames[i]);
                const std::string out = spellings[i](input);
                EXPECT_EQ(callFailure(d, dir.file("old"), dir.file(d.second), out),
                          coded("Output file is also an input file.", ErrorCode::kOutputIsInput));
                EXPECT_EQ(readFile(dir.file(input)), before);
                EXPECT_EQ(openFilesUnder({dir.path, "/dev/full"}), kNothingOpen);
            }
        }
        // The same content in another file is no reason to refuse.
        writeFile(dir.file("copy"), oldData);
        EXPECT_EQ(callFailure(d, dir.file("old"), dir.file(d.second), dir.file("copy")), Failure{}) << d.name;
        expectCorrect(d, dir.file("copy"));
    }
}

// A file changed underneath a driver that holds it open: truncated or
// unlinked when the driver opens its next file, so after the driver took its
// length and before it read a byte; or, for a diff driver, when it opens the
// finished diff for verification. A file that shrank is named in the error
// (ZELTAMEND_INPUT_CHANGED), and a file already at the output is left as it
// was; one that was unlinked is still read whole.
TEST_F(DriverFaults, InputsThatShrinkOrVanishAfterOpening) {
    enum Action { kHalve, kEmpty, kUnlink };
    struct Case {
        std::string file;  // the file changed
        std::string when;  // whose opening changes it
        int nth;           // which opening of that file
        Action action;
        std::string message;  // "": success, with a correct result
    };
    // What the block digests of the old file and the cached reads of the
    // new file say when the file ends early.
    const std::string oldRead = "_getBlocksHash_thread() streamData->read error!";
    const std::string newRead = "TStreamCache::_resetPos_continue() stream->read() error!";
    for (const Driver& d : kDrivers) {
        const std::string second = d.second;
        const std::string out = "out";
        // The next file a driver opens after each input: for a diff driver
        // the new file, then the diff; for a patch driver the diff, then the
        // new file.
        const bool diff = isDiff(d);
        std::vector<Case> cases = {
            {"old", second, 1, kHalve, diff ? oldRead : d.failure},
            {"old", second, 1, kEmpty, diff ? oldRead : d.failure},
            {second, out, 1, kHalve, diff ? newRead : d.failure},
            {"old", second, 1, kUnlink, ""},
            {second, out, 1, kUnlink, ""},
        };
        // The diff drivers read their output back for verification.
        if (diff) {
            cases.push_back({"old", out, 2, kHalve, d.failure});
            cases.push_back({"new", out, 2, kHalve, d.failure});
        }
        for (const Case& c : cases) {
            const char* actionName[] = {"halved", "emptied", "unlinked"};
            SCOPED_TRACE(std::string(d.name) + ": " + c.file + " " + actionName[c.action] + " at opening " +
                         std::to_string(c.nth) + " of " + c.when);
            writeFile(dir.file("old"), oldData);
            writeFile(dir.file("new"), newData);
            const Bytes secondData = readFile(dir.file(second));
            const std::string changed = dir.file(c.file);
            const size_t size = readFile(changed).size();
            const Bytes kept = {'k', 'e', 'p', 't'};
            writeFile(dir.file(out), kept);
            Failure failure;
            {
                ArmedHook hook(dir.file(c.when), c.nth, [&] {
                    if (c.action == kUnlink)
                        EXPECT_EQ(unlink(changed.c_str()), 0);
                    else
                        EXPECT_EQ(truncate(changed.c_str(), c.action == kHalve ? size / 2 : 0), 0);
                });
                failure = callFailure(d, dir.file("old"), dir.file(second), dir.file(out));
                EXPECT_TRUE(hook.fired());
            }
            EXPECT_EQ(failure, c.message.empty() ? Failure{} : inputChanged(c.message, changed));
            EXPECT_EQ(openFilesUnder({dir.path, "/dev/full"}), kNothingOpen);
            if (!c.message.empty()) {
                EXPECT_EQ(readFile(dir.file(out)), kept);
            }
            for (const std::string& name : dirEntries(dir.path)) EXPECT_NE(name[0], '.') << name << " left behind";
            // An unlinked file is still read whole through the open handle.
            writeFile(dir.file("old"), oldData);
            writeFile(dir.file(second), secondData);
            if (c.message.empty()) expectCorrect(d, dir.file(out));
        }
    }
}

// One table of cases, each with how it fails, run by every driver.
struct PathCase {
    const char* name;
    std::string oldPath, secondPath, outPath;
    Failure failure;
};

void expectFailures(const Driver& d, const std::vector<PathCase>& cases, const std::string& dirPath) {
    for (const PathCase& c : cases) {
        EXPECT_EQ(callFailure(d, c.oldPath, c.secondPath, c.outPath), c.failure) << d.name << ": " << c.name;
        EXPECT_EQ(openFilesUnder({dirPath, "/dev/full"}), kNothingOpen) << d.name << ": " << c.name;
    }
}

TEST_F(DriverFaults, DirectoriesAndAFullDevice) {
    ASSERT_EQ(mkdir(dir.file("a directory").c_str(), 0700), 0);
    const bool haveFull = access("/dev/full", W_OK) == 0;
    if (!haveFull) std::printf("no /dev/full here: its cases are left out\n");
    for (const Driver& d : kDrivers) {
        // An input is read, an output opened for writing: EISDIR from read or open.
        const std::string aDir = dir.file("a directory");
        std::vector<PathCase> cases = {
            {"old is a directory", aDir, dir.file(d.second), dir.file("out"),
             systemFailure("open old file failed.", EISDIR, "read", aDir)},
            {"second input is a directory", dir.file("old"), aDir, dir.file("out"),
             systemFailure(d.secondOpenFailure, EISDIR, "read", aDir)},
            {"output is a directory", dir.file("old"), dir.file(d.second), aDir,
             systemFailure(d.outOpenFailure, EISDIR, "open", aDir)},
        };
        if (haveFull)
            cases.push_back({"output on a full device", dir.file("old"), dir.file(d.second), "/dev/full",
                             systemFailure(d.fullDevice, ENOSPC, "write", "/dev/full")});
        expectFailures(d, cases, dir.path);
    }
}

TEST_F(DriverFaults, UnreadableAndUnwritablePaths) {
    if (geteuid() == 0) GTEST_SKIP() << "running as root, whom file permissions do not bind";
    writeFile(dir.file("no access"), oldData);
    ASSERT_EQ(chmod(dir.file("no access").c_str(), 0), 0);
    writeFile(dir.file("read only"), {});
    ASSERT_EQ(chmod(dir.file("read only").c_str(), 0444), 0);
    ASSERT_EQ(mkdir(dir.file("no search").c_str(), 0600), 0);
    for (const Driver& d : kDrivers) {
        const std::string noAccess = dir.file("no access"), readOnly = dir.file("read only"),
                          unsearchable = dir.file("no search") + "/out";
        expectFailures(d,
                       {
                           {"old without read permission", noAccess, dir.file(d.second), dir.file("out"),
                            systemFailure("open old file failed.", EACCES, "open", noAccess)},
                           {"second input without read permission", dir.file("old"), noAccess, dir.file("out"),
                            systemFailure(d.secondOpenFailure, EACCES, "open", noAccess)},
                           {"output without write permission", dir.file("old"), dir.file(d.second), readOnly,
                            systemFailure(d.outOpenFailure, EACCES, "access", readOnly)},
                           {"output in a directory without search permission", dir.file("old"), dir.file(d.second),
                            unsearchable, systemFailure(d.outOpenFailure, EACCES, "open", unsearchable)},
                       },
                       dir.path);
    }
    EXPECT_EQ(readFile(dir.file("read only")).size(), 0u);
    chmod(dir.file("no search").c_str(), 0700);  // so that the directory can be removed
}

}  // namespace
