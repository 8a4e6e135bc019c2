// The memory patch driver behind patch(): results and messages.
#include <gtest/gtest.h>

#include <new>
#include <set>
#include <stdexcept>
#include <string>

#include "drivers/drivers.h"
#include "support/single_diff_builder.h"
#include "support/support.h"

using namespace ztest;

namespace {

// Turns the outcome of one patch into a string: the what() text of whatever exception zmend
// throws, or "" when it returns. The tables below therefore use "" for success. The default limit
// is the largest uint64_t, which no new size in a header can exceed.
std::string messageOf(const Bytes& old, const Bytes& diff, uint64_t maxNewDataSize = ~(uint64_t)0) {
    std::vector<unsigned char> out;
    try {
        zmend(old.data(), old.size(), diff.data(), diff.size(), out, {maxNewDataSize});
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Zmend, AppliesRawAndCompressedDiffs) {
    const CoveredPair p = makeCoveredPair(1, 50000, 200, 1000);
    SingleDiff d = planSingleDiff(p.oldData, p.newData, splitSteps(p.covers, 16));
    SingleDiff z = d;
    compressBody(z);
    // A smaller body shows that compression took effect, so the loop below really runs one raw and
    // one compressed body.
    ASSERT_LT(z.body.size(), d.body.size());
    for (const SingleDiff* diff : {(const SingleDiff*)&d, (const SingleDiff*)&z}) {
        const Bytes bytes = diff->bytes();
        std::vector<unsigned char> out;
        zmend(p.oldData.data(), p.oldData.size(), bytes.data(), bytes.size(), out);
        EXPECT_EQ(out, p.newData);
    }
    const Bytes empty = planSingleDiff(p.oldData, Bytes(), {}).bytes();
    // The vector starts with three bytes in it, so finding it empty afterwards shows that zmend
    // dropped the old contents.
    std::vector<unsigned char> out(3, 1);
    zmend(p.oldData.data(), p.oldData.size(), empty.data(), empty.size(), out);
    EXPECT_TRUE(out.empty());
}

TEST(Zmend, Messages) {
    const CoveredPair p = makeCoveredPair(2, 3000, 20, 100);
    const SingleDiff d = planSingleDiff(p.oldData, p.newData, splitSteps(p.covers, 5));
    Bytes longerOld = p.oldData;
    longerOld.push_back(0);
    SingleDiff corrupt = d;
    // The body loses its last byte and the header's size goes down with it. The two still agree,
    // so the header passes and the error has to come from the patching itself.
    corrupt.body.pop_back();
    --corrupt.header.uncompressedSize;
    // Sizes no body can make are refused before anything is allocated;
    // with covers enough to make them, the allocation is tried and fails.
    SingleDiff impossible = d, huge = d, beyondVector = d;
    impossible.header.newDataSize = (uint64_t)1 << 62;
    huge.header.newDataSize = (uint64_t)1 << 62;
    // Raising the cover count along with the size gets this header past the check that refuses
    // `impossible`, which keeps its few covers.
    huge.header.coverCount = (uint64_t)1 << 62;
    // One more than 2^63 is beyond the max_size() of a byte vector. The standard library reports
    // that as a length_error, yet the table expects the bad_alloc text.
    beyondVector.header.newDataSize = ((uint64_t)1 << 63) + 1;
    beyondVector.header.coverCount = (uint64_t)1 << 62;
    struct Case {
        const char* name;
        // The old data is held by reference, to vectors that outlive the table; the diff is held
        // by value because its bytes are built inside the row.
        const Bytes& old;
        Bytes diff;
        // The limit is inclusive: a new size equal to it patches, and a limit one byte smaller
        // refuses the same diff.
        uint64_t maxNew;
        std::string message;
    } cases[] = {
        {"valid", p.oldData, d.bytes(), ~(uint64_t)0, ""},
        {"4 bytes", p.oldData, {'Z', 'E', 'L', 'T'}, ~(uint64_t)0,
         "getSingleCompressedDiffInfo_mem() failed, invalid diff data!"},
        {"old one byte longer", longerOld, d.bytes(), ~(uint64_t)0, "Old data size mismatch!"},
        {"new data beyond the largest Buffer", p.oldData, d.bytes(), p.newData.size() - 1,
         "New data size exceeds the largest Buffer!"},
        {"new data exactly the largest Buffer", p.oldData, d.bytes(), p.newData.size(), ""},
        {"corrupt body", p.oldData, corrupt.bytes(), ~(uint64_t)0, "patch_single_stream_mem() failed!"},
        {"new data more than the covers and the body make", p.oldData, impossible.bytes(), ~(uint64_t)0,
         "getSingleCompressedDiffInfo_mem() failed, invalid diff data!"},
        {"new data larger than a vector can be", p.oldData, beyondVector.bytes(), ~(uint64_t)0,
         std::bad_alloc().what()},
#ifndef __SANITIZE_ADDRESS__  // the sanitizer aborts on such a request instead of failing it
        {"new data too large to allocate", p.oldData, huge.bytes(), ~(uint64_t)0, std::bad_alloc().what()},
#endif
    };
    for (const Case& c : cases) EXPECT_EQ(messageOf(c.old, c.diff, c.maxNew), c.message) << c.name;
}

// Whatever bytes come as a diff, patch ends in one of its messages.
TEST(Zmend, MutatedDiffsEndInAMessage) {
    std::vector<Bytes> diffs;
    const CoveredPair p = makeCoveredPair(3, 8000, 40, 300);
    SingleDiff d = planSingleDiff(p.oldData, p.newData, splitSteps(p.covers, 7));
    diffs.push_back(d.bytes());
    compressBody(d);
    diffs.push_back(d.bytes());
    // The empty string belongs here because a changed byte may be harmless or get the value it
    // already had. The bad_alloc text is left out, so a mutated size that reaches a failing
    // allocation fails the test.
    const std::set<std::string> messages = {"",
                                            "getSingleCompressedDiffInfo_mem() failed, invalid diff data!",
                                            "Old data size mismatch!",
                                            "New data size exceeds the largest Buffer!",
                                            "patch_single_stream_mem() failed!"};
    Rng rng(7);
    for (int iter = 0; iter < 3000; ++iter) {
        // Even rounds take the raw diff, odd ones the compressed diff. The copy keeps mutations
        // from piling up over the rounds.
        Bytes diff = diffs[iter % 2];
        // Overwrites one to three bytes, as below(3) gives 0 to 2.
        for (int n = 1 + rng.below(3); n > 0; --n) diff[rng.below((uint32_t)diff.size())] = (unsigned char)rng.next();
        // About one diff in four is also cut, to a length from 0 to one byte less than it had.
        if (rng.below(4) == 0) diff.resize(rng.below((uint32_t)diff.size()));
        // With 64 MiB as the limit, a mutated header that claims a huge new size is refused
        // instead of allocated.
        const std::string m = messageOf(p.oldData, diff, 64u << 20);
        ASSERT_TRUE(messages.count(m)) << m;
    }
    // No limit is passed here: 4 to 503 random bytes have to fail at the header, before a size in
    // them could matter.
    for (int iter = 0; iter < 200; ++iter) {
        const Bytes garbage = randomBytes(4 + rng.below(500), rng.next());
        EXPECT_EQ(messageOf(p.oldData, garbage), "getSingleCompressedDiffInfo_mem() failed, invalid diff data!");
    }
}
