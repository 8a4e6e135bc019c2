// Progress and stop: the hook's reports (stages that only advance, done that
// never goes back and ends at total, at most one report per interval), and
// each loop that takes it (the streams, the cover search, the compressor's
// input, the verification) telling it how far it is and stopping cleanly.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "drivers/diff_compress_plugin.h"
#include "drivers/progress_hook.h"
#include "diff/cover_search.h"
#include "diff/diff.h"
#include "diff/progress_input.h"
#include "decode/decompress_plugin_demo.h"
#include "diff/vector_stream.h"
#include "support/support.h"

using namespace ztest;

namespace {

struct TReport {
    int stage;
    uint64_t done, total;
};

struct TRecorder : TProgressSink {
    void onProgress(int stage, uint64_t done, uint64_t total) override { reports.push_back({stage, done, total}); }
    std::vector<TReport> reports;
};

// A hook that says stop from its n-th report on, and counts them.
struct TStopAfter : zmend_TProgress {
    explicit TStopAfter(int n) : left(n) { report = reportOf; }
    static zmend_BOOL reportOf(zmend_TProgress* p, int stage, zmend_StreamPos_t done, zmend_StreamPos_t total) {
        TStopAfter* self = (TStopAfter*)p;
        self->stages.push_back(stage);
        EXPECT_LE(done, total);
        return --self->left > 0;
    }
    int left;
    std::vector<int> stages;
};

// Each report's stage is not below the one before, done does not go back
// within a stage, and the stage ends with done == total.
void expectOrdered(const std::vector<TReport>& reports) {
    for (size_t i = 0; i < reports.size(); i++) {
        EXPECT_LE(reports[i].done, reports[i].total);
        if (i == 0) continue;
        ASSERT_GE(reports[i].stage, reports[i - 1].stage);
        if (reports[i].stage == reports[i - 1].stage) {
            EXPECT_GE(reports[i].done, reports[i - 1].done);
        } else {
            EXPECT_EQ(reports[i - 1].done, reports[i - 1].total) << "stage " << reports[i - 1].stage;
        }
    }
    if (!reports.empty()) {
        EXPECT_EQ(reports.back().done, reports.back().total);
    }
}

}  // namespace

TEST(ProgressHook, StagesAdvanceDoneEndsAtTotalAndReportsAreSpaced) {
    TRecorder sink;
    TProgressHook hook(&sink);
    for (uint64_t done = 0; done <= 1000; done += 10) hook.report(&hook, zmend_kStageMatching, done, 1000);
    hook.report(&hook, zmend_kStageMatching, 500, 1000);        // back: ignored
    hook.report(&hook, zmend_kStageCompressing, 10, 400);       // ends matching, shows at once
    hook.report(&hook, zmend_kStageMatching, 999, 1000);        // an earlier stage: ignored
    hook.report(&hook, zmend_kStageCompressing, 30, 400);       // within the interval: not told
    hook.finish();
    ASSERT_EQ(sink.reports.size(), 4u);
    EXPECT_EQ(sink.reports[0].done, 0u);
    EXPECT_EQ(sink.reports[1].done, 1000u);
    EXPECT_EQ(sink.reports[2].done, 10u);
    EXPECT_EQ(sink.reports[3].done, 400u);
    expectOrdered(sink.reports);

    std::this_thread::sleep_for(TProgressHook::kMinInterval);
    TRecorder later;
    TProgressHook spaced(&later);
    spaced.report(&spaced, zmend_kStagePatching, 1, 10);
    std::this_thread::sleep_for(TProgressHook::kMinInterval);
    spaced.report(&spaced, zmend_kStagePatching, 2, 10);
    EXPECT_EQ(later.reports.size(), 2u);

    EXPECT_TRUE(hook.report(&hook, zmend_kStageVerifying, 1, 2));
    hook.stop();
    EXPECT_FALSE(hook.report(&hook, zmend_kStageVerifying, 2, 2));
    EXPECT_THROW(throw_if_stopped(&hook), TWorkStopped);
}

TEST(ProgressStreams, ReportEachTransferAndStopWithoutIt) {
    // The diff side's input throws once stopped, having read nothing.
    const Bytes data = randomBytes(10000, 1);
    zmend_TStreamInput in = inputOf(data);
    TStopAfter hook(3);
    zelta_private::TReportingInput reported(&in, &hook, zmend_kStageMatching);
    const zmend_TStreamInput* s = reported.stream();
    Bytes got(4000);
    EXPECT_TRUE(s->read(s, 0, got.data(), got.data() + 4000));
    EXPECT_TRUE(s->read(s, 4000, got.data(), got.data() + 4000));
    got.assign(4000, 0);
    EXPECT_EQ(messageOf([&] { s->read(s, 8000, got.data(), got.data() + 2000); }), zmend_kWorkStopped);
    EXPECT_EQ(got, Bytes(4000, 0));
    zelta_private::TReportingInput unreported(&in, nullptr, zmend_kStageMatching);
    EXPECT_EQ(unreported.stream(), &in);

    // The patch side's output fails a write once stopped, writing nothing.
    Bytes written(100);
    zmend_TStreamOutput out = outputOf(written);
    TStopAfter outHook(2);
    zmend_TProgressOutput reportedOut;
    zmend_TProgressOutput_init(&reportedOut, &out, &outHook, zmend_kStagePatching, 100);
    EXPECT_TRUE(reportedOut.base.write(&reportedOut.base, 0, data.data(), data.data() + 50));
    EXPECT_FALSE(reportedOut.base.write(&reportedOut.base, 50, data.data(), data.data() + 50));
    EXPECT_EQ(Bytes(written.begin() + 50, written.end()), Bytes(50, 0));
}

TEST(ProgressDiff, TheSearchCompressorAndCheckReportAndStop) {
    const Bytes oldData = textBytes(3000000, 2);
    const Bytes newData = mutate(oldData, 3, 200);
    TLzma2CompressPlugin plain = lzma2Compressor(1);
    Bytes expected;
    create_single_compressed_diff(newData.data(), newData.data() + newData.size(), oldData.data(),
                                  oldData.data() + oldData.size(), expected, &plain.base);

    // Every stage reported in order, and the same diff.
    TRecorder sink;
    TProgressHook hook(&sink);
    TCompressor compressor = diff_compress_plugin(1, &hook);
    TSingleDiffOptions options;
    options.compressPlugin = compressor.get();
    options.progress = &hook;
    Bytes diff;
    create_single_compressed_diff(newData.data(), newData.data() + newData.size(), oldData.data(),
                                  oldData.data() + oldData.size(), diff, options);
    EXPECT_EQ(diff, expected);
    zmend_TStreamInput n = inputOf(newData), o = inputOf(oldData), d = inputOf(diff);
    TCheckOptions checkOptions;
    checkOptions.progress = &hook;
    EXPECT_TRUE(check_single_compressed_diff(&n, &o, &d, &lzma2DecompressPlugin, checkOptions));
    hook.finish();
    expectOrdered(sink.reports);
    std::vector<int> stages;
    for (const TReport& r : sink.reports)
        if (stages.empty() || stages.back() != r.stage) stages.push_back(r.stage);
    EXPECT_EQ(stages, (std::vector<int>{zmend_kStageMatching, zmend_kStageCompressing, zmend_kStageVerifying}));

    // A stop in each stage: the search and the compressor throw, nothing is
    // stored raw instead (no NOTICE line); the check fails without a line.
    TStopAfter inSearch(2);
    options.progress = &inSearch;
    options.compressPlugin = &plain.base;
    EXPECT_EQ(messageOf([&] {
                  create_single_compressed_diff(newData.data(), newData.data() + newData.size(), oldData.data(),
                                                oldData.data() + oldData.size(), diff, options);
              }),
              zmend_kWorkStopped);

    TStopAfter inCompressor(1);
    TCompressor stopping = diff_compress_plugin(1, &inCompressor);
    options.progress = nullptr;
    options.compressPlugin = stopping.get();
    testing::internal::CaptureStdout();
    EXPECT_EQ(messageOf([&] {
                  create_single_compressed_diff(newData.data(), newData.data() + newData.size(), oldData.data(),
                                                oldData.data() + oldData.size(), diff, options);
              }),
              zmend_kWorkStopped);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    TStopAfter inCheck(2);
    checkOptions.progress = &inCheck;
    zmend_TStreamInput good = inputOf(expected);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(check_single_compressed_diff(&n, &o, &good, &lzma2DecompressPlugin, checkOptions));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(inCheck.stages, (std::vector<int>{zmend_kStageVerifying, zmend_kStageVerifying}));
}

TEST(ProgressDiff, TwoEncoderThreadsStopBetweenTheirSteps) {
    // Blocks of two 256 KiB dictionaries: a dozen blocks, two encoded at once.
    const Bytes data = textBytes(6 << 20, 5);
    zmend_TStreamInput in = inputOf(data);
    for (int reports : {1, 3}) {
        Bytes code;
        zelta_private::TVectorAsStreamOutput out(code);
        TStopAfter hook(reports);
        TLzma2CompressPlugin plugin = lzma2Compressor(2, 256u << 10);
        plugin.progress = &hook;
        testing::internal::CaptureStdout();
        EXPECT_EQ(messageOf([&] { plugin.base.compress(&plugin.base, &out, &in); }), zmend_kWorkStopped);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(hook.stages, std::vector<int>(reports, zmend_kStageCompressing));
    }
}
