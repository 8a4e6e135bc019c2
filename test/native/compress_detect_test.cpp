// Run-length cost and the adaptive literal model behind the cover pricing.
#include <gtest/gtest.h>

#include "diff/compress_detect.h"
#include "support/support.h"

using zelta_private::getRegionRleCost;
using zelta_private::TCompressDetect;
using Bytes = ztest::Bytes;

namespace {

struct RleCase {
    const char* name;
    Bytes data;
    Bytes sub;  // empty: no reference
    size_t code;
    Bytes literals;
};

Bytes alternating(size_t n, unsigned char a, unsigned char b) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (i & 1) ? b : a;
    return v;
}

}  // namespace

TEST(RegionRleCost, CountsCodeBytesAndLiterals) {
    const RleCase cases[] = {
        {"empty", {}, {}, 0, {}},
        {"all zeros", Bytes(100, 0), {}, 0, {}},
        {"leading zeros are free", {0, 0, 0, 5}, {}, 1, {5}},
        {"one repeated value", Bytes(9, 7), {}, 2, {7}},
        {"single value", {7}, {}, 1, {7}},
        {"alternating values", {1, 2, 1, 2}, {}, 4, {1, 2, 1, 2}},
        {"255 is as cheap as 0", Bytes(9, 255), {}, 1, {}},
        {"zero run after a value", {5, 0, 0, 0, 6, 6}, {}, 4, {5, 6}},
        {"equal to the reference", {10, 20, 30}, {10, 20, 30}, 0, {}},
        {"constant difference", {10, 11, 12}, {9, 10, 11}, 2, {1}},
        {"difference of -1", {0, 0, 5}, {1, 1, 6}, 1, {}},
        {"reference with leading equal bytes", {3, 3, 9, 9}, {3, 3, 1, 2}, 2, {8, 7}},
    };
    for (const RleCase& c : cases) {
        const unsigned char* sub = c.sub.empty() ? nullptr : c.sub.data();
        unsigned char out[256];
        size_t count = c.data.size();
        EXPECT_EQ(getRegionRleCost(c.data.data(), c.data.size(), sub, out, &count), c.code) << c.name;
        EXPECT_EQ(Bytes(out, out + count), c.literals) << c.name;
        EXPECT_EQ(getRegionRleCost(c.data.data(), c.data.size(), sub), c.code) << c.name;
        size_t noOut = c.data.size();
        getRegionRleCost(c.data.data(), c.data.size(), sub, nullptr, &noOut);
        EXPECT_EQ(noOut, 0u) << c.name;
    }
}

TEST(CompressDetect, FreshModelCostsTheRunLengthCode) {
    TCompressDetect d;
    const Bytes text = ztest::textBytes(3000, 5);
    // A fresh model prices every literal at one byte, chunk by chunk.
    size_t expected = 0;
    for (size_t at = 0; at < text.size(); at += 1024)
        expected += getRegionRleCost(text.data() + at, std::min<size_t>(1024, text.size() - at));
    EXPECT_EQ(d.cost(text.data(), text.size()), expected);
    // Runs crossing a 1024-byte chunk border count once per chunk.
    const Bytes run(2048, 7);
    EXPECT_EQ(getRegionRleCost(run.data(), run.size()), 2u);
    EXPECT_EQ(d.cost(run.data(), run.size()), 4u);
    EXPECT_EQ(d.cost(text.data(), 0), 0u);
    EXPECT_EQ(d.cost(text.data(), text.size(), text.data()), 0u);
}

TEST(CompressDetect, LearnedPairsGetCheaper) {
    TCompressDetect d;
    const Bytes ab = {1, 2};
    d.add_chars(ab.data(), ab.size());
    EXPECT_EQ(d.charCount(1), 1u);
    EXPECT_EQ(d.charCount(2), 1u);
    EXPECT_EQ(d.pairCount(1, 2), 1u);
    EXPECT_EQ(d.sum(), 1u);  // the first literal is not put in the ring
    // From context 2: (2,1) unseen costs 12/12; then (1,2) seen once costs 1/12.
    EXPECT_EQ(d.cost(ab.data(), ab.size()), 1u);
    const Bytes ba = {2, 1};
    EXPECT_EQ(d.cost(ba.data(), ba.size()), 2u);
    // cost() leaves the model alone; clear() forgets it.
    EXPECT_EQ(d.sum(), 1u);
    d.clear();
    EXPECT_EQ(d.charCount(1), 0u);
    EXPECT_EQ(d.cost(ab.data(), ab.size()), 2u);

    // Text seen before is estimated well below its literal count.
    TCompressDetect t;
    const Bytes text = ztest::textBytes(200000, 9);
    t.add_chars(text.data(), text.size());
    const Bytes more = ztest::textBytes(20000, 10);
    EXPECT_LT(t.cost(more.data(), more.size()) * 2, TCompressDetect().cost(more.data(), more.size()));
}

TEST(CompressDetect, RingKeepsTheLast512KiBOfLiterals) {
    TCompressDetect d;
    // Every value of an alternating region is a literal.
    const Bytes lits = alternating(TCompressDetect::kRingSize + 1001, 1, 2);
    for (size_t at = 0; at < lits.size(); at += 100000)
        d.add_chars(lits.data() + at, std::min<size_t>(100000, lits.size() - at));
    EXPECT_EQ(d.sum(), TCompressDetect::kRingSize);
    // The first literal never enters the ring and is never evicted.
    EXPECT_EQ((uint64_t)d.charCount(1) + d.charCount(2), TCompressDetect::kRingSize + 1);
    // Evicted pairs are taken out again; only the pair that joined the first
    // literal to the ring stays counted.
    EXPECT_EQ((uint64_t)d.pairCount(1, 2) + d.pairCount(2, 1), TCompressDetect::kRingSize + 1);

    // A region longer than the storage replaces the model by its tail.
    const Bytes other = {3, 4, 3, 4};
    d.add_chars(other.data(), other.size());
    const Bytes big = alternating(TCompressDetect::kStorageSize + 1, 5, 6);
    d.add_chars(big.data(), big.size());
    EXPECT_EQ(d.charCount(3), 0u);
    EXPECT_EQ(d.charCount(1), 0u);
    EXPECT_EQ(d.sum(), TCompressDetect::kRingSize - 1);
    EXPECT_EQ((uint64_t)d.charCount(5) + d.charCount(6), TCompressDetect::kRingSize);
    // One byte shorter streams through the model instead.
    TCompressDetect s;
    s.add_chars(other.data(), other.size());
    const Bytes justFits = alternating(TCompressDetect::kStorageSize, 5, 6);
    s.add_chars(justFits.data(), justFits.size());
    EXPECT_EQ(s.sum(), TCompressDetect::kRingSize);
    EXPECT_EQ(s.charCount(3), 1u);  // the model's first literal survives
}
