// The single-stream file drivers and the file set of the diff drivers:
// results, messages, and no descriptor left open on any path.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "drivers/diff_file_set.h"
#include "drivers/drivers.h"
#include "support/single_diff_builder.h"
#include "support/support.h"

using namespace ztest;

namespace {

// Runs the diff driver and hands back what messageOf caught: the text of the exception, or an
// empty string when the driver succeeded. Tables of cases can then compare success and failure the
// same way. The braces around threads build the driver's last argument.
std::string diffMessage(const std::string& oldPath, const std::string& newPath, const std::string& diffPath,
                        uint64_t threads = 1) {
    return messageOf([&] { zelta_single_stream(oldPath.c_str(), newPath.c_str(), diffPath.c_str(), {threads}); });
}

// Rewrites the diff file at diffPath through a stream open on it, as the
// drivers do before they close the diff they wrote.
std::string rewriteMessage(const std::string& diffPath) {
    zmend_TFileStreamOutput out{};
    // Failures of the helper itself come back as their own texts, so a test that expects a driver
    // message or an empty string cannot mistake them for either.
    if (!zmend_TFileStreamOutput_reopen(&out, diffPath.c_str(), zmend_kMaxStreamPos)) return "reopen failed";
    // The message is kept in a local rather than returned at once, because the stream has to be
    // closed whether or not the rewrite threw; the callers check for open descriptors next.
    const std::string message = messageOf([&] { rewrite_single_diff_header(&out, diffPath.c_str()); });
    if (!zmend_TFileStreamOutput_close(&out)) return "close failed";
    return message;
}

// The argument order follows the patch driver: old, diff, new. diffMessage takes old, new, diff,
// and since all are strings the compiler will not notice a swap.
std::string patchMessage(const std::string& oldPath, const std::string& diffPath, const std::string& newPath) {
    return messageOf([&] { zmend_single_stream(oldPath.c_str(), diffPath.c_str(), newPath.c_str()); });
}

}  // namespace

// Walks the file set through partial opens, then through a whole write, check and close cycle, and
// last through failed opens of the diff itself. The flags tell which streams the set still has to
// close.
TEST(DiffFileSet, OpensInOrderAndClosesWhatIsOpen) {
    TempDir dir;
    writeFile(dir.file("old"), textBytes(1000, 1));
    writeFile(dir.file("new"), textBytes(1200, 2));
    struct Case {
        const char* name;
        std::string oldPath, newPath;
        std::string message;
        // The flags expected after the call, failed or not. The old file is opened first, so when
        // it is missing both stay false, and when the new one is missing the old one remains open
        // for the destructor to close.
        bool oldOpen, newOpen;
    } cases[] = {
        {"both exist", dir.file("old"), dir.file("new"), "", true, true},
        {"old missing", kMissing, dir.file("new"), "open old file failed.", false, false},
        {"new missing", dir.file("old"), kMissing, "open new file failed.", true, false},
    };
    for (const Case& c : cases) {
        {
            // The inner scope ends the set's life before the descriptors are counted, so the check
            // after it covers what the destructor closes, including an old file left open by a
            // failed call.
            TDiffFileSet set;
            EXPECT_EQ(messageOf([&] { set.openOldAndNew(c.oldPath.c_str(), c.newPath.c_str()); }), c.message)
                << c.name;
            EXPECT_EQ(set.isOldOpen, c.oldOpen) << c.name;
            EXPECT_EQ(set.isNewOpen, c.newOpen) << c.name;
        }
        EXPECT_EQ(openFilesUnder({dir.path, "/dev/full"}), kNothingOpen) << c.name;
    }

    {
        TDiffFileSet set;
        set.openOldAndNew(dir.file("old").c_str(), dir.file("new").c_str());
        set.openOutDiff(dir.file("diff").c_str());
        EXPECT_TRUE(set.outDiff.isRandomOut);
        // The inputs, the file being written and the stream over it; the diff
        // reaches its path only when everything is closed.
        EXPECT_EQ(openFilesUnder({dir.path}).size(), 4u);
        const unsigned char diff[] = {'d', 'i', 'f', 'f'};
        // Writes at stream position 0; the data is given as a begin and an end pointer, so diff +
        // 4 is one past the last byte.
        ASSERT_TRUE(set.outDiff.base.write(&set.outDiff.base, 0, diff, diff + 4));
        // The output is closed before it is opened for checking, so that the size read back is
        // that of the finished file.
        set.closeOutDiff();
        set.openDiffCheck();
        // The check stream sees all 4 bytes although, as the next line shows, nothing exists at
        // the diff path yet: it reads the file that was written, not the path.
        EXPECT_EQ(set.diffCheck.base.streamSize, 4u);
        // A result other than 0 from access means the path does not exist. The content appears
        // there after closeAll.
        EXPECT_NE(access(dir.file("diff").c_str(), F_OK), 0);
        set.closeAll();
        EXPECT_FALSE(set.isOldOpen || set.isNewOpen || set.isOutOpen || set.isCheckOpen);
        EXPECT_EQ(openFilesUnder({dir.path, "/dev/full"}), kNothingOpen);
        EXPECT_EQ(readFile(dir.file("diff")), Bytes({'d', 'i', 'f', 'f'}));
        set.closeAll();  // nothing left: a second call does nothing
    }

    // Used for failures alone. The second call shows that opening for the check also fails when no
    // output was opened before it, with its own message, and neither flag is left set.
    TDiffFileSet bad;
    EXPECT_EQ(messageOf([&] { bad.openOutDiff(kMissing); }), "open diff file for write failed.");
    EXPECT_EQ(messageOf([&] { bad.openDiffCheck(); }), "open diff file for read failed.");
    EXPECT_FALSE(bad.isOutOpen || bad.isCheckOpen);
}

// Leaves the scope without calling closeAll, so the destructor does all the closing. Unlike
// closeAll after a finished write, this must not replace what is already at the diff path.
TEST(DiffFileSet, DestructorClosesEveryOpenStream) {
    TempDir dir;
    writeFile(dir.file("old"), randomBytes(100, 1));
    writeFile(dir.file("new"), randomBytes(100, 2));
    // The earlier content of the diff path; its seed differs from the inputs', so the comparison
    // at the end can tell that these very bytes survived.
    writeFile(dir.file("diff"), randomBytes(100, 3));
    {
        TDiffFileSet set;
        set.openOldAndNew(dir.file("old").c_str(), dir.file("new").c_str());
        set.openOutDiff(dir.file("diff").c_str());
        set.openDiffCheck();  // only here are all four streams open at once
        // Five descriptors for four streams: one for each input, two for the output (the file and
        // the stream over it) and one for the check.
        EXPECT_EQ(openFilesUnder({dir.path}).size(), 5u);
    }
    EXPECT_EQ(openFilesUnder({dir.path, "/dev/full"}), kNothingOpen);
    // Nothing written reached the path, and nothing is left beside it.
    EXPECT_EQ(readFile(dir.file("diff")), randomBytes(100, 3));
    // Listing the whole directory catches a leftover under any name, which reading the diff path
    // alone would miss.
    EXPECT_EQ(dirEntries(dir.path), (std::vector<std::string>{"diff", "new", "old"}));
}

// A diff file applied to an old file, raw and compressed, through the patch
// driver; the work buffer is small, so old data is read by position.
TEST(PatchSingleStream, AppliesDiffFiles) {
    TempDir dir;
    const CoveredPair p = makeCoveredPair(7, 300000, 400, 3000);
    const SingleDiff raw = planSingleDiff(p.oldData, p.newData, splitSteps(p.covers, 16));
    SingleDiff packed = raw;  // compressed below
    compressBody(packed);
    // A diff whose new data is empty: the patch has nothing to write, yet must still leave an
    // output of length zero.
    const SingleDiff empty = planSingleDiff(p.oldData, Bytes(), {});
    writeFile(dir.file("old"), p.oldData);
    // The cast gives the list a single element type: packed is not const, so its address would
    // otherwise have a different type from the other two and the list could not be deduced.
    for (const SingleDiff* d : {&raw, (const SingleDiff*)&packed, &empty}) {
        writeFile(dir.file("diff"), d->bytes());
        // Ten stale bytes wait at the output path before each patch. With the empty diff nothing
        // overwrites them, so they would show if the file were not truncated.
        writeFile(dir.file("new"), randomBytes(10, 1));  // an existing output is truncated
        zmend_single_stream(dir.file("old").c_str(), dir.file("diff").c_str(), dir.file("new").c_str());
        EXPECT_EQ(readFile(dir.file("new")), d == &empty ? Bytes() : p.newData);
        EXPECT_EQ(openFilesUnder({dir.path, "/dev/full"}), kNothingOpen);
    }
}

// Each case fails at a different point, from opening the files to writing the output, and after
// each one no descriptor may remain. The damaged diffs are copies of one good diff with a few
// header fields changed or bytes cut, so the cause of each failure is known.
TEST(PatchSingleStream, FailuresCloseEveryFile) {
    TempDir dir;
    const CoveredPair p = makeCoveredPair(8, 20000, 40, 400);
    const SingleDiff d = planSingleDiff(p.oldData, p.newData, splitSteps(p.covers, 8));
    const Bytes diff = d.bytes();
    // One byte more than the old data the diff was planned for; the content before it is
    // unchanged, so the length alone is wrong.
    Bytes longerOld = p.oldData;
    longerOld.push_back(1);
    SingleDiff corrupt = d;  // claims a cover more than its body holds
    ++corrupt.header.coverCount;
    SingleDiff hugeStep = d;  // a work buffer the driver refuses before allocating
    // This is 2^64 - 16384, so adding 16384 or more to it wraps round to a small number. A size
    // computed without regard to overflow would look harmless.
    hugeStep.header.stepMemSize = ~(uint64_t)0 - 16383;
    // Both sizes are raised to 2^64 - 1 so that the step size does not exceed them.
    hugeStep.header.newDataSize = hugeStep.header.uncompressedSize = ~(uint64_t)0;
    // Steps of 1 TiB that no body of these diffs could hold: refused before allocating.
    SingleDiff teraStep = d;
    // The cast comes before the shift because shifting a plain int by 40 bits is undefined.
    teraStep.header.stepMemSize = (uint64_t)1 << 40;
    // 2 TiB, twice the step, so the step stays within the sizes the header claims and the refusal
    // has to come from comparing them with the body.
    teraStep.header.newDataSize = teraStep.header.coverCount = teraStep.header.uncompressedSize = (uint64_t)1 << 41;
    SingleDiff teraStepLzma2 = teraStep;
    teraStepLzma2.header.compressType = "lzma2";
    // The compressed size is the true length of the body in the file, so this field agrees with
    // the data and what is impossible is the size it claims to decode to.
    teraStepLzma2.header.compressedSize = d.body.size();
    // Copied from the LZMA2 variant so that it keeps the matching compressedSize; the name of the
    // compressor is the one difference.
    SingleDiff teraStepOther = teraStepLzma2;
    teraStepOther.header.compressType = "zstd";
    // Nothing is buffered: a small output fails on the device as a large one does.
    const CoveredPair q = makeCoveredPair(9, 300, 3, 30);
    const SingleDiff small = planSingleDiff(q.oldData, q.newData, splitSteps(q.covers, 2));
    // Guards the meaning of the small output case: if the generated data grew to 4096 bytes or
    // more, the test stops here instead of quietly checking something else.
    ASSERT_LT(small.header.newDataSize, 4096u);

    writeFile(dir.file("old"), p.oldData);
    writeFile(dir.file("longer"), longerOld);
    writeFile(dir.file("diff"), diff);
    writeFile(dir.file("corrupt"), corrupt.bytes());
    writeFile(dir.file("truncated"), Bytes(diff.begin(), diff.end() - 1));
    // Nine bytes end before offset 10, where the compressor name starts, as compressTypeOf below
    // reads it.
    writeFile(dir.file("header only"), Bytes(diff.begin(), diff.begin() + 9));
    writeFile(dir.file("huge step"), hugeStep.bytes());
    writeFile(dir.file("tera step"), teraStep.bytes());
    writeFile(dir.file("tera step lzma2"), teraStepLzma2.bytes());
    writeFile(dir.file("tera step other"), teraStepOther.bytes());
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
        {"a step larger than a plain body the diff holds", dir.file("old"), dir.file("tera step"), dir.file("out"),
         "patch_single_stream() failed!"},
        {"a step larger than an LZMA2 body can decode to", dir.file("old"), dir.file("tera step lzma2"),
         dir.file("out"), "patch_single_stream() failed!"},
        {"a body of a compressor the driver lacks", dir.file("old"), dir.file("tera step other"), dir.file("out"),
         "patch_single_stream() failed!"},
        {"full device while patching", dir.file("old"), dir.file("diff"), "/dev/full", "patch_single_stream() failed!"},
        {"full device, a small output", dir.file("small old"), dir.file("small"), "/dev/full",
         "patch_single_stream() failed!"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(patchMessage(c.oldPath, c.diffPath, c.newPath), c.message) << c.name;
        EXPECT_EQ(openFilesUnder({dir.path, "/dev/full"}), kNothingOpen) << c.name;
    }
    // The same old file and diff succeed once the failures are over, into the path that failed
    // cases had as their output. So the inputs were good, and nothing left behind by a failure
    // gets in the way.
    EXPECT_EQ(patchMessage(dir.file("old"), dir.file("diff"), dir.file("out")), "");
    EXPECT_EQ(readFile(dir.file("out")), p.newData);
    // The null is reported as an invalid path before any opening is tried: the other names do not
    // lead to an open error.
    EXPECT_EQ(messageOf([] { zmend_single_stream(nullptr, "a", "b"); }), "Invalid file path.");
}

// A raw body whose header still names a compressor, as the writer leaves it
// when compression does not pay: the rewrite cuts the name out, in place,
// across more than one copy block; any other diff is left as it is.
TEST(RewriteSingleDiffHeader, CutsTheNameOfARawBody) {
    TempDir dir;
    const CoveredPair p = makeCoveredPair(11, 100000, 100, 2000, 8000);
    SingleDiff named = planSingleDiff(p.oldData, p.newData, splitSteps(p.covers, 10));
    // Copied before the name is set, so named and plain differ in nothing but compressType, and
    // plain is exactly what the rewrite has to produce.
    SingleDiff plain = named;
    named.header.compressType = "lzma2";
    // Cutting the 5 characters of lzma2 moves everything behind them towards the front. More than
    // 196608 bytes make that move run over several blocks, where a mistake at a block border would
    // show.
    ASSERT_GT(named.bytes().size(), 3u * 65536);
    SingleDiff packed = plain;
    compressBody(packed);
    // With both sides empty there is hardly any data behind the name, so the 18 characters cut out
    // are a large part of the file.
    const SingleDiff emptyNamed = [&] {
        SingleDiff d = planSingleDiff(Bytes(), Bytes(), {});
        d.header.compressType = "a-much-longer-name";
        return d;
    }();
    SingleDiff emptyPlain = emptyNamed;
    emptyPlain.header.compressType = "";
    struct Case {
        const char* name;
        Bytes before, after;
    } cases[] = {
        {"raw body, named", named.bytes(), plain.bytes()},
        {"raw body, no name", plain.bytes(), plain.bytes()},
        {"compressed body", packed.bytes(), packed.bytes()},
        {"empty diff, long name", emptyNamed.bytes(), emptyPlain.bytes()},
    };
    for (const Case& c : cases) {
        writeFile(dir.file("diff"), c.before);
        EXPECT_EQ(rewriteMessage(dir.file("diff")), "") << c.name;
        // Compares the whole file, so besides the moved bytes this checks that the file was
        // shortened: a tail left over from the longer version would fail.
        EXPECT_EQ(readFile(dir.file("diff")), c.after) << c.name;
        EXPECT_EQ(openFilesUnder({dir.path, "/dev/full"}), kNothingOpen) << c.name;
    }
}

TEST(RewriteSingleDiffHeader, Failures) {
    TempDir dir;
    const Bytes diff = planSingleDiff(Bytes(), textBytes(100, 1), {}).bytes();
    // Too short to reach the name at offset 10, which is reported as a layout error, unlike the
    // two other inputs, which the header parser rejects.
    writeFile(dir.file("nine"), Bytes(diff.begin(), diff.begin() + 9));
    writeFile(dir.file("garbage"), randomBytes(100, 2));
    // Twelve bytes get past the layout check: they hold the empty name's terminator at offset 10
    // and one byte more, but the rest of the header is missing.
    writeFile(dir.file("header cut"), Bytes(diff.begin(), diff.begin() + 12));
    struct Case {
        const char* name;
        std::string path;
        std::string message;
    } cases[] = {
        {"9 bytes", dir.file("nine"), "single diff header layout error."},
        {"not a diff", dir.file("garbage"), "getSingleCompressedDiffInfo() failed, invalid diff data!"},
        {"header cut short", dir.file("header cut"), "getSingleCompressedDiffInfo() failed, invalid diff data!"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rewriteMessage(c.path), c.message) << c.name;
        EXPECT_EQ(openFilesUnder({dir.path, "/dev/full"}), kNothingOpen) << c.name;
    }
    EXPECT_EQ(readFile(dir.file("nine")).size(), 9u);  // left as it was
}

namespace {

// Diffs old against new through the files, applies the result both with the
// patch driver and with the test side's own patcher and decoder, and hands
// back the diff.
Bytes roundTrip(const TempDir& dir, const Bytes& oldData, const Bytes& newData, uint64_t threads = 1) {
    writeFile(dir.file("old"), oldData);
    writeFile(dir.file("new"), newData);
    zelta_single_stream(dir.file("old").c_str(), dir.file("new").c_str(), dir.file("diff").c_str(), {threads});
    zmend_single_stream(dir.file("old").c_str(), dir.file("diff").c_str(), dir.file("out").c_str());
    // EXPECT rather than ASSERT, here and below, because a fatal assertion needs a function
    // returning void. After a mismatch the function goes on and still returns the diff.
    EXPECT_EQ(readFile(dir.file("out")), newData);
    const Bytes diff = readFile(dir.file("diff"));
    Bytes out;
    // The second patcher shares no driver with the first, so an error that the diff and patch
    // drivers make alike does not cancel out unseen.
    EXPECT_TRUE(applySingleDiff(diff, oldData, out));
    EXPECT_EQ(out, newData);
    return diff;
}

// Text with fresh text written into it in a few places: the new stretches
// compress.
Bytes withInserts(const Bytes& text, uint64_t seed) {
    Bytes b = text;
    Rng r(seed);
    for (int i = 0; i < 5; ++i) {
        const Bytes fresh = textBytes(2000 + r.below(20000), r.next());
        // The position is drawn from the current size, so later inserts may land inside earlier
        // ones. The text must not be empty, since a position is drawn below its size.
        b.insert(b.begin() + r.below((uint32_t)b.size()), fresh.begin(), fresh.end());
    }
    return b;
}

// Reads the name that starts at offset 10 and ends at the first zero byte. For lzma2 the zero is
// at offset 15 and the result is characters 10 to 14; a zero right at offset 10 gives an empty
// name. The diff must have at least 10 bytes.
std::string compressTypeOf(const Bytes& diff) {
    const size_t end = std::find(diff.begin() + 10, diff.end(), 0) - diff.begin();
    return std::string(diff.begin() + 10, diff.begin() + end);
}

}  // namespace

TEST(DiffSingleStream, RoundTrips) {
    TempDir dir;
    const Bytes text = textBytes(600000, 1);
    const Bytes edited = mutate(withInserts(text, 4), 5, 60);
    const Bytes random = randomBytes(300000, 2);
    const Bytes randomEdited = mutate(random, 3, 40);
    struct Case {
        const char* name;
        Bytes oldData, newData;
        uint64_t threads;
        // The name expected in the diff's header: lzma2 where the new stretches are text that
        // compresses, empty where the body is random, tiny or missing and is stored raw.
        const char* compressType;
    } cases[] = {
        {"edited text", text, edited, 1, "lzma2"},
        {"edited text, two encoder threads", text, edited, 2, "lzma2"},
        {"random against random", randomBytes(100000, 5), randomBytes(120000, 6), 1, ""},
        {"edited random", random, randomEdited, 1, ""},
        {"identical", text, text, 1, ""},  // a few bytes of body: compression cannot pay
        {"both empty", {}, {}, 1, ""},
        {"old empty", {}, text, 1, "lzma2"},
        {"new empty", text, {}, 1, ""},
        {"one byte each", {1}, {2}, 1, ""},
    };
    for (const Case& c : cases) {
        // The checks inside roundTrip know nothing of the case, so the trace adds its name to
        // their failures.
        SCOPED_TRACE(c.name);
        const Bytes diff = roundTrip(dir, c.oldData, c.newData, c.threads);
        EXPECT_EQ(compressTypeOf(diff), c.compressType);
        EXPECT_EQ(openFilesUnder({dir.path, "/dev/full"}), kNothingOpen);
    }
}

// Old and new are one path, so the driver holds two input streams on the same file at once.
TEST(DiffSingleStream, FileAgainstItself) {
    TempDir dir;
    const Bytes data = mutate(textBytes(200000, 7), 8);
    writeFile(dir.file("same"), data);
    zelta_single_stream(dir.file("same").c_str(), dir.file("same").c_str(), dir.file("diff").c_str());
    zmend_single_stream(dir.file("same").c_str(), dir.file("diff").c_str(), dir.file("out").c_str());
    EXPECT_EQ(readFile(dir.file("out")), data);
    // The file has about 200000 bytes, so a diff below 200 shows that the data was matched and not
    // stored.
    EXPECT_LT(readFile(dir.file("diff")).size(), 200u);  // one cover over everything
}

// The cases also pin the order of checks: with both the old file and the diff directory missing,
// the message is about the old file. /dev/full can be opened but refuses writes, so that case
// fails later, when the first data is written.
TEST(DiffSingleStream, FailuresCloseEveryFile) {
    TempDir dir;
    writeFile(dir.file("old"), textBytes(50000, 9));
    // Generates the same text as the old file from the same seed and then edits it, so the valid
    // inputs are related and yield an ordinary diff.
    writeFile(dir.file("new"), mutate(textBytes(50000, 9), 10));
    const std::string old = dir.file("old"), neu = dir.file("new"), diff = dir.file("diff");
    struct Case {
        const char* name;
        std::string oldPath, newPath, diffPath;
        uint64_t threads;
        std::string message;
    } cases[] = {
        {"old missing", kMissing, neu, diff, 1, "open old file failed."},
        {"new missing", old, kMissing, diff, 1, "open new file failed."},
        {"inputs are opened first", kMissing, neu, kMissing, 1, "open old file failed."},
        {"diff in a missing directory", old, neu, kMissing, 1, "open diff file for write failed."},
        {"diff on a full device", old, neu, "/dev/full", 1, "TDiffStream::pushBack() write stream error!"},
        {"no threads", old, neu, diff, 0, "compressionThreads must be 1 or 2."},
        {"three threads", old, neu, diff, 3, "compressionThreads must be 1 or 2."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(diffMessage(c.oldPath, c.newPath, c.diffPath, c.threads), c.message) << c.name;
        EXPECT_EQ(openFilesUnder({dir.path, "/dev/full"}), kNothingOpen) << c.name;
    }
    // A null in the middle argument is reported before the old file is opened, or the message
    // would be about opening that file.
    EXPECT_EQ(messageOf([] { zelta_single_stream("a", nullptr, "c"); }), "Invalid file path.");
}
