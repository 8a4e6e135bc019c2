// Compresses a file (or a slice of it) with the LZMA2 plug-in as the drivers
// do (level 9, 8 MiB dictionary) with one or two threads, and prints the
// section size and the time spent compressing. With --check the section is
// decoded again and compared with the input.
//
//   lzma2_threads_bench FILE THREADS [--slice OFFSET LENGTH] [--check]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "encode/compress_plugin_demo.h"
#include "decode/decompress_plugin_demo.h"
#include "diff/vector_stream.h"

// Loads the chosen bytes into memory, makes one timed compression into a growing vector and, on
// request, decodes that vector against the bytes loaded. readFile cuts the slice to the file, the
// plug-in then reads it through a memory stream and appends its output to the vector, and
// decodesTo runs last, outside the measured time. Bad arguments exit with 2; a failed read,
// compression or comparison exits with 1.
static bool readFile(const char* path, uint64_t offset, uint64_t length, std::vector<unsigned char>& data) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    if (fseeko(f, 0, SEEK_END) != 0) return false;
    uint64_t size = (uint64_t)ftello(f);
    // The offset is cut first, so that the subtraction below cannot wrap. In a 100-byte file,
    // offset 90 with length 50 leaves 10 bytes, and offset 200 leaves none. The all-ones default
    // length becomes the rest of the file.
    if (offset > size) offset = size;
    if (length > size - offset) length = size - offset;
    data.resize((size_t)length);
    bool ok = fseeko(f, (off_t)offset, SEEK_SET) == 0 && fread(data.data(), 1, data.size(), f) == data.size();
    fclose(f);
    return ok;
}

static bool decodesTo(const std::vector<unsigned char>& code, const std::vector<unsigned char>& data) {
    zmend_TDecompress plugin = lzma2DecompressPlugin;
    zmend_TStreamInput in{};
    mem_as_hStreamInput(&in, code.data(), code.data() + code.size());
    zmend_TDecompressHandle h = plugin.open(&plugin, data.size(), &in, 0, code.size());
    if (!h) return false;
    std::vector<unsigned char> out(1 << 20);
    bool ok = true;
    for (size_t pos = 0; ok && pos < data.size();) {
        // The last piece is cut to what remains: 2.5 MiB is decoded as 1, 1 and 0.5 MiB. A
        // mismatch clears ok, which ends the loop but still reaches close.
        size_t n = std::min(out.size(), data.size() - pos);
        ok = plugin.decompress_part(h, out.data(), out.data() + n) && memcmp(out.data(), data.data() + pos, n) == 0;
        pos += n;
    }
    plugin.close(&plugin, h);
    return ok;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s FILE THREADS [--slice OFFSET LENGTH] [--check]\n", argv[0]);
        return 2;
    }
    uint64_t offset = 0, length = ~(uint64_t)0;
    bool check = false;
    for (int i = 3; i < argc; ++i) {
        // Without both numbers after it, --slice falls through to the unknown-argument error. Base
        // 0 below also accepts hexadecimal, as in 0x1000.
        if (strcmp(argv[i], "--slice") == 0 && i + 2 < argc) {
            offset = strtoull(argv[i + 1], nullptr, 0);
            length = strtoull(argv[i + 2], nullptr, 0);
            i += 2;
        } else if (strcmp(argv[i], "--check") == 0) {
            check = true;
        } else {
            fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    std::vector<unsigned char> data;
    if (!readFile(argv[1], offset, length, data)) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    TLzma2CompressPlugin plugin = lzma2CompressPlugin;
    plugin.compressLevel = 9;
    plugin.dictionarySize = 8u << 20;
    plugin.threadNumber = atoi(argv[2]);

    std::vector<unsigned char> code;
    // Reserved before the clock starts, so the vector reallocates during the timing only if the
    // section outgrows half the input.
    code.reserve(data.size() / 2);
    zelta_private::TVectorAsStreamOutput out(code);
    zmend_TStreamInput in{};
    mem_as_hStreamInput(&in, data.data(), data.data() + data.size());
    auto t0 = std::chrono::steady_clock::now();
    zmend_StreamPos_t size = plugin.base.compress(&plugin.base, &out, &in);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The returned size must also match what reached the vector; zero counts as failure.
    if (size == 0 || size != code.size()) {
        fprintf(stderr, "compress failed\n");
        return 1;
    }
    printf("threads %d  input %zu  section %llu  compress %.2f s", plugin.threadNumber, data.size(),
           (unsigned long long)size, seconds);
    // The line printed above is still open, so the verdict joins it and both paths end it
    // themselves.
    if (check) {
        bool ok = decodesTo(code, data);
        printf("  decodes %s", ok ? "ok" : "WRONG");
        if (!ok) {
            printf("\n");
            return 1;
        }
    }
    printf("\n");
    return 0;
}
