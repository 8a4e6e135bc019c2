// Rolling forms of both hashes agree with hashing the moved window directly.
#include <gtest/gtest.h>

#include <set>

#include "diff/fast_hash.h"
#include "support/support.h"

TEST(FastHash, EmptyInputKeepsTheStartValue) {
    const unsigned char b = 0;
    EXPECT_EQ(fast_adler64_append(1, &b, 0), 1u);
    EXPECT_EQ(fast_adler32_append(1, &b, 0), 1u);
}

TEST(FastHash, TableIsDistinctAndStartsWithTheFixedValues) {
    const uint32_t first[8] = {0xB5E6A199, 0xE9834671, 0x8C715A7F, 0x0914FC22,
                               0x62ABB5AF, 0x9D31FB39, 0x69F00344, 0xA3D3C035};
    std::set<uint32_t> seen;
    for (int i = 0; i < 256; ++i) seen.insert(_private_fast_adler64_table[i]);
    EXPECT_EQ(seen.size(), 256u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(_private_fast_adler64_table[i], first[i]);
    // 16-bit words: low then high half of each 32-bit entry.
    EXPECT_EQ(_private_fast_adler32_table[0], 0xA199);
    EXPECT_EQ(_private_fast_adler32_table[1], 0xB5E6);
    EXPECT_EQ(_private_fast_adler32_table[2], 0x4671);
    // The 32-bit hash of byte b uses word b, not the low half of entry b.
    const unsigned char one = 1;
    EXPECT_EQ(fast_adler32_append(1, &one, 1), (uint32_t)(((1 + 0xB5E6) & 0xFFFF) << 16 | ((1 + 0xB5E6) & 0xFFFF)));
}

TEST(FastHash, RollingMatchesDirectHashing) {
    // Random data plus bytes whose table values make the sums wrap.
    ztest::Bytes data = ztest::randomBytes(4096, 3);
    for (int i = 0; i < 512; ++i) data.push_back((unsigned char)(i % 3 == 0 ? 0 : 1));
    for (size_t n : {1u, 5u, 16u, 64u, 1024u}) {
        uint64_t h64 = fast_adler64_append(1, data.data(), n);
        uint32_t h32 = fast_adler32_append(1, data.data(), n);
        for (size_t p = 0; p + n < data.size(); ++p) {
            h64 = zelta_private::fast_adler64_roll(h64, n, data[p], data[p + n]);
            h32 = zelta_private::fast_adler32_roll(h32, (uint32_t)n, data[p], data[p + n]);
            ASSERT_EQ(h64, fast_adler64_append(1, data.data() + p + 1, n)) << "n=" << n << " p=" << p;
            ASSERT_EQ(h32, fast_adler32_append(1, data.data() + p + 1, n)) << "n=" << n << " p=" << p;
        }
    }
}
