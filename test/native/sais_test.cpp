// The stoppable suffix sorter against libdivsufsort on data of many shapes,
// and its stop.
#include <divsufsort.h>
#include <divsufsort64.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "diff/sais.h"
#include "support/support.h"

using zelta_private::sais_sort;
using zelta_private::TSortStop;
using Bytes = ztest::Bytes;

TEST(SaisSort, MatchesDivsufsortOnManyShapes) {
    const size_t sizes[] = {1, 2, 3, 5, 17, 100, 1000, 65537, 300001};
    for (const char* kind : ztest::kShapes) {
        for (size_t n : sizes) {
            const Bytes d = ztest::shaped(kind, n, n * 31 + 7);
            std::vector<int32_t> want(n), got(n, -7);
            ASSERT_EQ(divsufsort(d.data(), want.data(), (saidx_t)n), 0);
            sais_sort(d.data(), got.data(), (int32_t)n, TSortStop());
            ASSERT_EQ(got, want) << kind << ", " << n << " bytes";
            std::vector<int64_t> want64(n), got64(n);
            ASSERT_EQ(divsufsort64(d.data(), want64.data(), (saidx64_t)n), 0);
            sais_sort(d.data(), got64.data(), (int64_t)n, TSortStop());
            ASSERT_EQ(got64, want64) << kind << ", " << n << " bytes, 64-bit";
        }
    }
}

TEST(SaisSort, EmptyDataSortsToNothing) {
    int32_t sa = -7;
    sais_sort(nullptr, &sa, 0, TSortStop());
    EXPECT_EQ(sa, -7);
}

// Stopped at the k-th question, for k over every stage of the sort: each
// question must be a place where the sort can end.
TEST(SaisSort, StopsWhereverItIsAsked) {
    const size_t n = 3 << 20;
    const Bytes d = ztest::shaped("repeated blocks", n, 5);
    struct Counter {
        int asked = 0;
        int stopAt = -1;
    } counter;
    TSortStop stop;
    stop.context = &counter;
    stop.isStopped = [](void* c) {
        Counter* self = static_cast<Counter*>(c);
        return ++self->asked == self->stopAt;
    };
    std::vector<int32_t> sa(n);
    sais_sort(d.data(), sa.data(), (int32_t)n, stop);
    const int total = counter.asked;
    ASSERT_GT(total, 20);  // asked all along, not only at the start
    for (int k : {1, total / 3, total / 2, total - 1, total}) {
        counter.asked = 0;
        counter.stopAt = k;
        try {
            sais_sort(d.data(), sa.data(), (int32_t)n, stop);
            ADD_FAILURE() << "not stopped at question " << k;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "The work was stopped.");
            EXPECT_EQ(counter.asked, k);
        }
    }
}
