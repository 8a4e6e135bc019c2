// Address tables coded by rows: the coded view read at any place equals the
// coding of the whole file, the decoder turns the coded bytes back in
// pieces of any size, and tables that do not fit are refused.
#include "exe/address_tables.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/support.h"

namespace {


// A file with two tables of rising 32-bit addresses (carries across bytes
// included) between random bytes.
std::vector<unsigned char> fileWithTables(std::vector<zmend_TAddressTable>& tables) {
    std::mt19937 rng(7);
    std::vector<unsigned char> d(20000);
    for (auto& b : d) b = (unsigned char)rng();
    tables = {{1002, 12 * 400, 12}, {9000, 8 * 700, 8}};
    for (const auto& t : tables) {
        uint32_t a = 0x1000FF00;
        for (uint64_t at = t.fileOffset; at < t.fileOffset + t.size; at += 4) {
            a += rng() % 300;
            for (int i = 0; i < 4; i++) d[at + i] = (unsigned char)(a >> (8 * i));
        }
    }
    return d;
}

}  // namespace

TEST(AddressTables, ViewAndDecoderInvertTheCoding) {
    std::vector<zmend_TAddressTable> tables;
    const std::vector<unsigned char> file = fileWithTables(tables);
    std::vector<unsigned char> coded(file);
    zmend_tables_encode(tables.data(), tables.size(), 0, coded.data(), coded.size(), file.data());
    // rows of steps below 300: the coded words' high bytes are zero
    EXPECT_EQ(coded[1002 + 12 * 5 + 3], 0);
    EXPECT_NE(coded, file);

    zmend_TStreamInput fileStream;
    mem_as_hStreamInput(&fileStream, file.data(), file.data() + file.size());
    zmend_TTableView view;
    ASSERT_TRUE(zmend_tableView_open(&view, &fileStream, tables.data(), tables.size()));
    std::mt19937 rng(3);
    for (int i = 0; i < 2000; i++) {
        size_t pos = rng() % file.size(), n = 1 + rng() % std::min<size_t>(9000, file.size() - pos);
        std::vector<unsigned char> got(n);
        ASSERT_TRUE(view.stream.read(&view.stream, pos, got.data(), got.data() + n));
        ASSERT_TRUE(std::equal(got.begin(), got.end(), coded.begin() + pos)) << pos << " " << n;
        // the in-place coding of a piece agrees too
        std::vector<unsigned char> piece(file.begin() + pos, file.begin() + pos + n);
        zmend_tables_encode(tables.data(), tables.size(), pos, piece.data(), n, file.data());
        ASSERT_TRUE(std::equal(piece.begin(), piece.end(), coded.begin() + pos)) << pos << " " << n;
    }
    for (size_t piece : {1, 3, 4, 13, 4096, 5000, 100000}) {
        ztest::AppendSink sink;
        zmend_TTableDecode decode;
        zmend_tableDecode_init(&decode, &sink.stream, tables.data(), tables.size(), file.size());
        for (size_t pos = 0; pos < coded.size(); pos += piece)
            ASSERT_TRUE(decode.stream.write(&decode.stream, pos, coded.data() + pos,
                                            coded.data() + std::min(coded.size(), pos + piece)));
        EXPECT_EQ(sink.data, file) << piece;
        // out of order
        EXPECT_FALSE(decode.stream.write(&decode.stream, 0, coded.data(), coded.data() + 1));
    }
}

TEST(AddressTables, RefusesTablesThatDoNotFit) {
    std::vector<zmend_TAddressTable> tooMany;
    for (uint64_t i = 0; i <= zmend_kTableMaxCount; i++) tooMany.push_back({i * 8, 8, 4});
    const struct {
        const char* name;
        std::vector<zmend_TAddressTable> tables;
    } cases[] = {
        {"a stride of 0", {{0, 12, 0}}},
        {"a stride not of words", {{0, 12, 6}}},
        {"a stride too large", {{0, 136, 68}}},
        {"a part of a row", {{0, 20, 12}}},
        {"no row", {{0, 0, 12}}},
        {"past the end", {{990, 12, 12}}},
        {"at a huge offset", {{~0ull - 4, 12, 12}}},
        {"overlapping", {{0, 24, 12}, {12, 24, 12}}},
        {"not sorted", {{100, 24, 12}, {0, 24, 12}}},
        {"too many", tooMany},
    };
    std::vector<unsigned char> file(1000);
    zmend_TStreamInput fileStream;
    mem_as_hStreamInput(&fileStream, file.data(), file.data() + file.size());
    for (const auto& c : cases) {
        EXPECT_FALSE(zmend_tables_areValid(c.tables.data(), c.tables.size(), file.size())) << c.name;
        zmend_TTableView view;
        EXPECT_FALSE(zmend_tableView_open(&view, &fileStream, c.tables.data(), c.tables.size())) << c.name;
    }
    std::vector<zmend_TAddressTable> fine = {{0, 24, 12}, {24, 976, 8}};
    EXPECT_TRUE(zmend_tables_areValid(fine.data(), fine.size(), file.size()));
}
