// Diff verification: a diff passes exactly when patching reproduces the new
// data, and each kind of failure names its condition on standard error.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "diff/diff.h"
#include "diff/diff_check.h"
#include "support/single_diff_builder.h"
#include "support/support.h"

using ztest::Bytes;

namespace {

// Printed by the check itself once the patch call returns false, so it comes after any line the
// comparing output has already printed. It repeats the checked expression letter for letter, so
// renaming an argument of that call breaks these tests.
const char* const kPatchFailed = "check patch_single_stream(&listener,&out_newData,oldData,diff,0,0,threadNum) error!\n";

struct Checked {
    bool ok;
    std::string printed;
};

// The three forms of the check must agree, in result and in what they print.
Checked check(const Bytes& newData, const Bytes& oldData, const Bytes& diff, zmend_TDecompress* plugin,
              const zmend_TStreamInput* newStream = nullptr) {
    zmend_TStreamInput n = ztest::inputOf(newData), o = ztest::inputOf(oldData), d = ztest::inputOf(diff);
    // After this line newStream equals &n exactly when the caller gave no stream of its own, and
    // the choice of form below relies on that address.
    if (!newStream) newStream = &n;
    Checked r[3];
    // Form 0 passes three streams, form 1 passes memory ranges, and form 2 passes only the old
    // data as memory. With a caller's stream, form 1 takes the last call too, because plain memory
    // could not show that stream's behaviour.
    for (int form = 0; form < 3; ++form) {
        testing::internal::CaptureStderr();
        if (form == 0)
            r[form].ok = check_single_compressed_diff(newStream, &o, &d, plugin, 1);
        else if (form == 1 && newStream == &n)
            r[form].ok = check_single_compressed_diff(newData.data(), newData.data() + newData.size(),
                                                      oldData.data(), oldData.data() + oldData.size(), diff.data(),
                                                      diff.data() + diff.size(), plugin, 1);
        else
            r[form].ok = check_single_compressed_diff(newStream, oldData.data(), oldData.data() + oldData.size(), &d,
                                                      plugin, 1);
        // Ends this form's capture before the next one starts, which keeps the three texts apart.
        r[form].printed = testing::internal::GetCapturedStderr();
    }
    // A disagreement is reported but does not stop the run; the caller still gets the result of
    // form 0.
    for (int form = 1; form < 3; ++form) {
        EXPECT_EQ(r[form].ok, r[0].ok) << "form " << form;
        EXPECT_EQ(r[form].printed, r[0].printed) << "form " << form;
    }
    return r[0];
}

// Builds the diff from the pair's own covers. Compression works on the plan in place, so it has to
// come before bytes() puts the diff together.
Bytes diffOf(const ztest::CoveredPair& p, bool compressed) {
    ztest::SingleDiff d = ztest::planSingleDiff(p.oldData, p.newData, ztest::splitSteps(p.covers, 7));
    if (compressed) ztest::compressBody(d);
    return d.bytes();
}

}  // namespace

TEST(DiffCheck, GoodDiffsPassSilently) {
    const ztest::CoveredPair pair = ztest::makeCoveredPair(3, 3000000, 200, 30000, 500);
    // With no new bytes and no covers, the check has to succeed without comparing anything.
    const ztest::CoveredPair empty{ztest::randomBytes(100, 1), {}, {}};
    struct TCase {
        const char* name;
        const ztest::CoveredPair* pair;
        bool compressed;
        zmend_TDecompress* plugin;
    };
    const TCase cases[] = {
        {"raw body, no compressor named, no decompressor given", &pair, false, nullptr},
        {"compressed body", &pair, true, ztest::testLzma2Decompressor()},
        {"empty new data", &empty, false, nullptr},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        const Checked r = check(tc.pair->newData, tc.pair->oldData, diffOf(*tc.pair, tc.compressed), tc.plugin);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.printed, "");
    }
}

TEST(DiffCheck, BadDiffsFailWithTheirCondition) {
    // Not const, because the tail is appended below. No cover includes those ten bytes, so the
    // diff has to carry them itself.
    ztest::CoveredPair pair = ztest::makeCoveredPair(4, 200000, 60, 3000);
    const Bytes tail = ztest::textBytes(10, 1);  // so that the diff ends with new bytes
    pair.newData.insert(pair.newData.end(), tail.begin(), tail.end());
    const Bytes diff = diffOf(pair, false);
    const Bytes compressed = diffOf(pair, true);
    // The size stays the same and one bit flips, so only the byte comparison can notice it.
    Bytes changedNew = pair.newData;
    changedNew[changedNew.size() / 2] ^= 1;
    // Every byte the diff produces matches and the patch succeeds, but the output ends one byte
    // short. That is why this case expects the isWriteFinish line without kPatchFailed.
    Bytes longerNew = pair.newData;
    longerNew.push_back('x');
    // The expected text is kPatchFailed alone: the patch gives up before the comparing output has
    // a write to refuse.
    Bytes shorterNew(pair.newData.begin(), pair.newData.end() - 1);
    Bytes badBody = diff;
    badBody[badBody.size() - 5] ^= 0x40;  // a new byte of the last gap
    Bytes truncated(diff.begin(), diff.end() - 1);
    Bytes shorterOld(pair.oldData.begin(), pair.oldData.end() - 1);
    // The data members are references, so the byte arrays above must outlive the table.
    struct TCase {
        const char* name;
        const Bytes& newData;
        const Bytes& oldData;
        const Bytes& diff;
        zmend_TDecompress* plugin;
        std::string printed;
    };
    const TCase cases[] = {
        {"a new byte differs", changedNew, pair.oldData, diff, nullptr,
         std::string("check 0==memcmp(data,self->buf,readLen) error!\n") + kPatchFailed},
        {"the diff stops before the new data ends", longerNew, pair.oldData, diff, nullptr,
         "check out_newData.isWriteFinish() error!\n"},
        {"the diff makes more than the new data", shorterNew, pair.oldData, diff, nullptr, kPatchFailed},
        {"a byte of the body changed", pair.newData, pair.oldData, badBody, nullptr,
         std::string("check 0==memcmp(data,self->buf,readLen) error!\n") + kPatchFailed},
        {"the body is cut short", pair.newData, pair.oldData, truncated, nullptr, kPatchFailed},
        {"old data of another size", pair.newData, shorterOld, diff, nullptr, kPatchFailed},
        {"a compressed body and no decompressor", pair.newData, pair.oldData, compressed, nullptr, kPatchFailed},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        const Checked r = check(tc.newData, tc.oldData, tc.diff, tc.plugin);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.printed, tc.printed);
    }

    SCOPED_TRACE("the new data cannot be read");
    // Keeps the true size and replaces only the read, so the failure first shows when the output
    // fetches new data to compare.
    zmend_TStreamInput failing = ztest::inputOf(pair.newData);
    failing.read = [](const zmend_TStreamInput*, zmend_StreamPos_t, unsigned char*, unsigned char*) {
        // The cast gives the lambda the return type that the function pointer needs.
        return (zmend_BOOL)0;
    };
    const Checked r = check(pair.newData, pair.oldData, diff, nullptr, &failing);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.printed,
              std::string("check self->newData->read(self->newData,readPos,self->buf,self->buf+readLen) error!\n") +
                  kPatchFailed);
}

// The comparing output on its own: what a patcher writes and reads back.
TEST(DiffCheck, ComparingOutput) {
    const Bytes expected = ztest::randomBytes(3000, 9);
    zmend_TStreamInput in = ztest::inputOf(expected);
    unsigned char buf[1000];  // smaller than one write: compared piece by piece
    zelta_private::_TCheckOutNewDataStream out(&in, buf, sizeof(buf));
    const unsigned char* e = expected.data();
    unsigned char back[3000];
    // Folds result and text into one string: "ok" is a silent success, "ok" plus text a success
    // that printed, and text alone a failure. A silent failure gives an empty string, which no
    // expectation here accepts.
    auto printed = [](auto&& run) {
        testing::internal::CaptureStderr();
        const bool ok = run();
        std::string text = testing::internal::GetCapturedStderr();
        return ok ? std::string("ok") + text : text;
    };
    // With the 1000-byte buffer this is compared as 1000, 1000 and 500 bytes.
    EXPECT_EQ(printed([&] { return out.write(&out, 0, e, e + 2500); }), "ok");
    EXPECT_EQ(out.writedLen, 2500u);
    EXPECT_FALSE(out.isWriteFinish());
    // Writes must continue exactly at writedLen. Starting at 2400 is refused although the bytes
    // themselves are right.
    EXPECT_EQ(printed([&] { return out.write(&out, 2400, e + 2400, e + 2600); }),
              "check self->writedLen==writeToPos error!\n");
    // Reads bytes 100 to 2499, ending exactly at writedLen; the length may exceed the buffer given
    // to the constructor.
    EXPECT_EQ(printed([&] { return out.read_writed(&out, 100, back, back + 2400); }), "ok");
    EXPECT_EQ(0, memcmp(back, e + 100, 2400));
    // One past the written end. This condition is tested first, so the subtraction in the next one
    // cannot go below zero.
    EXPECT_EQ(printed([&] { return out.read_writed(&out, 2501, back, back + 1); }),
              "check readFromPos<=self->writedLen error!\n");
    // Only 500 bytes are written from 2000 on, so asking for 501 fails.
    EXPECT_EQ(printed([&] { return out.read_writed(&out, 2000, back, back + 501); }),
              "check (zmend_size_t)(out_data_end-out_data)<=(zmend_StreamPos_t)(self->writedLen-readFromPos) "
              "error!\n");
    // The 500 missing bytes plus one extra would end at 3001, beyond the stream size of 3000.
    Bytes more(e + 2500, e + 3000);
    more.push_back(0);
    EXPECT_EQ(printed([&] { return out.write(&out, 2500, more.data(), more.data() + more.size()); }),
              "check self->writedLen<=self->streamSize error!\n");
    EXPECT_EQ(out.writedLen, 2500u) << "nothing of a refused write counts";
    // Works only because the refused write left writedLen at 2500, so the same position can be
    // tried again.
    EXPECT_EQ(printed([&] { return out.write(&out, 2500, e + 2500, e + 3000); }), "ok");
    EXPECT_TRUE(out.isWriteFinish());
}

TEST(DiffCheck, StreamDataIsEqual) {
    const Bytes a = ztest::randomBytes(1200000, 5);
    Bytes lateDiff = a;
    // Index 1100000 falls in the third piece only while a piece holds 366,667 to 550,000 bytes.
    lateDiff[1100000] ^= 1;  // in the third piece
    // Equal up to its last byte, so only the sizes tell the two apart.
    const Bytes shorter(a.begin(), a.end() - 1);
    struct TCase {
        const char* name;
        const Bytes& b;
        bool failRead;
        bool equal;
    };
    const TCase cases[] = {
        {"same bytes", a, false, true},
        {"one byte differs late", lateDiff, false, false},
        {"sizes differ", shorter, false, false},
        {"a read fails", a, true, false},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        zmend_TStreamInput x = ztest::inputOf(a), y = ztest::inputOf(tc.b);
        // A lambda that becomes a plain function pointer cannot capture, so it reaches the data
        // through a static. The assignment is separate because a static's initializer would run
        // for the first case only.
        static const Bytes* served;
        served = &tc.b;
        // The contents are equal here, so a result of true would mean that the failed read was
        // ignored.
        if (tc.failRead)  // serves the first piece only
            y.read = [](const zmend_TStreamInput*, zmend_StreamPos_t pos, unsigned char* out, unsigned char* end) {
                if (pos != 0) return (zmend_BOOL)0;
                // Copying from the start of the data is right because only position 0 gets this
                // far.
                memcpy(out, served->data(), end - out);
                return (zmend_BOOL)1;
            };
        EXPECT_EQ(zelta_streamDataIsEqual(&x, &y), tc.equal);
    }
    // Two streams of size zero count as equal.
    const Bytes none;
    zmend_TStreamInput e1 = ztest::inputOf(none), e2 = ztest::inputOf(none);
    EXPECT_TRUE(zelta_streamDataIsEqual(&e1, &e2));
}
