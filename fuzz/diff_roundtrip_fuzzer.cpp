// The diff side, round trip: the input is split into old and new data, each
// writer makes its diff (diff() in memory with and without the checksum
// record and the dictionary, the three file writers), each diff is applied
// by its patcher and must give the new data back. A writer's failure is a
// finding too: every pair of inputs has a diff.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "drivers/drivers.h"
#include "fuzz_support.h"

namespace {

typedef std::vector<unsigned char> Bytes;

const std::string& dir() {
    static const std::string d = [] {
        const char* base = getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/zeltamend-roundtrip-XXXXXX";
        std::vector<char> name(t.begin(), t.end());
        name.push_back(0);
        if (!mkdtemp(name.data())) abort();
        return std::string(name.data());
    }();
    return d;
}

std::string file(const char* name) { return dir() + "/" + name; }

void writeFile(const std::string& path, const unsigned char* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(size == 0 || fwrite(data, 1, size, f) == size);
    FUZZ_CHECK(fclose(f) == 0);
}

Bytes readFile(const std::string& path) {
    Bytes out;
    FILE* f = fopen(path.c_str(), "rb");
    FUZZ_CHECK(f != nullptr);
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

void expectPatch(const Bytes& oldData, const Bytes& newData, const Bytes& diff) {
    Bytes out;
    zmend(oldData.data(), oldData.size(), diff.data(), diff.size(), out);
    FUZZ_CHECK(out == newData);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Byte 0: which options; bytes 1-2: where old data ends, as a fraction of the rest.
    if (size < 3 || size > (256u << 10)) return 0;
    const unsigned flags = data[0];
    const size_t rest = size - 3;
    const size_t split = (size_t)(((uint64_t)(data[1] | (data[2] << 8)) * rest) >> 16);
    const Bytes oldData(data + 3, data + 3 + split), newData(data + 3 + split, data + size);
    try {
        TDiffOptions options;
        options.checksum = flags & 1;
        options.dictionary = flags & 2;
        Bytes diff;
        zelta(oldData.data(), oldData.size(), newData.data(), newData.size(), diff, options);
        expectPatch(oldData, newData, diff);

        writeFile(file("old"), oldData.data(), oldData.size());
        writeFile(file("new"), newData.data(), newData.size());
        TDiffOptions fileOptions;
        fileOptions.checksum = flags & 1;
        zelta_single_stream(file("old").c_str(), file("new").c_str(), file("single").c_str(), fileOptions);
        zmend_single_stream(file("old").c_str(), file("single").c_str(), file("out").c_str());
        FUZZ_CHECK(readFile(file("out")) == newData);
        expectPatch(oldData, newData, readFile(file("single")));

        fileOptions.windowSize = (flags & 4) ? 64 + (flags >> 3) * 61 : 0;
        zelta_window(file("old").c_str(), file("new").c_str(), file("window").c_str(), fileOptions);
        zmend_single_stream(file("old").c_str(), file("window").c_str(), file("out").c_str());
        FUZZ_CHECK(readFile(file("out")) == newData);

        zelta_stream(file("old").c_str(), file("new").c_str(), file("compressed").c_str());
        zmend_stream(file("old").c_str(), file("compressed").c_str(), file("out").c_str());
        FUZZ_CHECK(readFile(file("out")) == newData);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        FUZZ_CHECK(!"a writer or its patcher failed on a pair of inputs");
    }
    return 0;
}
