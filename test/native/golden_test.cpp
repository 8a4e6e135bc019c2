// The golden corpus (test/golden/manifest.txt, read by test/golden.test.js
// too): stored diffs of every format and option make the new data whose
// hash the table gives, damaged ones fail with their codes, through the
// drivers of patch() and patchStream().
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/driver_error.h"
#include "drivers/drivers.h"
#include "support/support.h"

namespace {

const std::string kGolden = ZELTAMEND_GOLDEN_DIR;

struct Entry {
    std::string kind, file, old, form, expected, option;
};

std::vector<Entry> manifest() {
    std::ifstream in(kGolden + "/manifest.txt");
    std::vector<Entry> entries;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        Entry e;
        words >> e.kind >> e.file >> e.old >> e.form >> e.expected >> e.option;
        entries.push_back(e);
    }
    return entries;
}

std::string fnv1a64(const std::vector<unsigned char>& data) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char b : data) h = (h ^ b) * 0x100000001b3ull;
    char hex[17];
    snprintf(hex, sizeof(hex), "%016llx", (unsigned long long)h);
    return hex;
}

// The new data's hash, or the code of the failure.
std::string outcome(const Entry& e, const ztest::TempDir& dir) {
    TPatchOptions options;
    if (e.option == "requireChecksum") options.requireChecksum = true;
    if (e.option.compare(0, 10, "maxMemory=") == 0) options.maxMemory = std::stoull(e.option.substr(10));
    try {
        std::vector<unsigned char> out;
        if (e.form == "single") {
            const std::vector<unsigned char> old = ztest::readFile(kGolden + "/" + e.old);
            const std::vector<unsigned char> diff = ztest::readFile(kGolden + "/" + e.file);
            zmend(old.data(), old.size(), diff.data(), diff.size(), out, options);
        } else {
            zmend_stream((kGolden + "/" + e.old).c_str(), (kGolden + "/" + e.file).c_str(), dir.file("out").c_str(),
                         options);
            out = ztest::readFile(dir.file("out"));
        }
        return fnv1a64(out);
    } catch (const DriverError& err) {
        return error_code_name(err.code);
    }
}

}  // namespace

TEST(Golden, StoredDiffsMakeTheirNewDataAndBadOnesTheirCodes) {
    ztest::TempDir dir;
    const std::vector<Entry> entries = manifest();
    ASSERT_FALSE(entries.empty()) << "no " << kGolden << "/manifest.txt";
    for (const Entry& e : entries) EXPECT_EQ(outcome(e, dir), e.expected) << e.kind << " " << e.file << " on " << e.old;
}
