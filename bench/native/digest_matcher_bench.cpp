// Block-digest cover search over two files read through the file streams.
// Usage: digest_matcher_bench OLD NEW [blockSize=64] [repeats=1]
// Prints, per run, the time to build the digests and to search, the covers
// and the bytes they cover, and what was read from each file.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "diff/digest_matcher.h"
#include "core/file_for_patch.h"

namespace {

// A file stream with a count of what is read through it.
struct TCountedFile {
    zmend_TFileStreamInput file{};
    zmend_TStreamInput base{};
    unsigned long long reads = 0, bytes = 0, largest = 0;

    explicit TCountedFile(const char* path) {
        if (!zmend_TFileStreamInput_open(&file, path)) {
            fprintf(stderr, "cannot open %s\n", path);
            exit(2);
        }
        base.streamContext = this;
        base.streamSize = file.base.streamSize;
        base.read = readCounted;
    }
    ~TCountedFile() { zmend_TFileStreamInput_close(&file); }

    static zmend_BOOL readCounted(const zmend_TStreamInput* s, zmend_StreamPos_t pos, unsigned char* out,
                                  unsigned char* out_end) {
        TCountedFile* self = (TCountedFile*)s->streamContext;
        const unsigned long long len = (unsigned long long)(out_end - out);
        self->reads++;
        self->bytes += len;
        self->largest = std::max(self->largest, len);
        return self->file.base.read(&self->file.base, pos, out, out_end);
    }
};

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s OLD NEW [blockSize=64] [repeats=1]\n", argv[0]);
        return 2;
    }
    const size_t blockSize = argc > 3 ? (size_t)atol(argv[3]) : 64;
    const int repeats = argc > 4 ? atoi(argv[4]) : 1;
    for (int r = 0; r < repeats; ++r) {
        TCountedFile oldFile(argv[1]), newFile(argv[2]);
        const double t0 = now();
        zelta_private::TDigestMatcher matcher(&oldFile.base, &newFile.base, blockSize, zelta_TMTSets_s());
        const double t1 = now();
        std::vector<zmend_TCover> covers;
        matcher.search_cover(&covers);
        const double t2 = now();
        unsigned long long covered = 0;
        for (const zmend_TCover& c : covers) covered += c.length;
        printf("digests %.3f s  search %.3f s  total %.3f s  covers %zu  covered %llu of %llu (%.2f%%)\n", t1 - t0,
               t2 - t1, t2 - t0, covers.size(), covered, (unsigned long long)newFile.base.streamSize,
               100.0 * (double)covered / (double)newFile.base.streamSize);
        printf("  old: %llu reads, %llu bytes, largest %llu;  new: %llu reads, %llu bytes, largest %llu\n",
               oldFile.reads, oldFile.bytes, oldFile.largest, newFile.reads, newFile.bytes, newFile.largest);
    }
    return 0;
}
