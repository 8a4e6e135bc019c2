// Block-digest cover search over two files read through positional reads.
// Usage: digest_matcher_bench OLD NEW [blockSize=64] [repeats=1]
// Prints, per run, the time to build the digests and to search, the covers
// and the bytes they cover, and what was read from each file.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "diff/digest_matcher.h"

namespace {

struct TPreadInput {
    zmend_TStreamInput base{};
    int fd = -1;
    unsigned long long reads = 0, bytes = 0, largest = 0;

    explicit TPreadInput(const char* path) {
        fd = open(path, O_RDONLY);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            perror(path);
            exit(2);
        }
        base.streamContext = this;
        base.streamSize = (zmend_StreamPos_t)st.st_size;
        base.read = readAt;
    }
    ~TPreadInput() { close(fd); }

    static zmend_BOOL readAt(const zmend_TStreamInput* s, zmend_StreamPos_t pos, unsigned char* out,
                             unsigned char* out_end) {
        TPreadInput* self = (TPreadInput*)s->streamContext;
        if (pos > s->streamSize || (zmend_StreamPos_t)(out_end - out) > s->streamSize - pos) return 0;
        const size_t len = (size_t)(out_end - out);
        self->reads++;
        self->bytes += len;
        self->largest = std::max<unsigned long long>(self->largest, len);
        size_t done = 0;
        while (done < len) {
            const ssize_t n = pread(self->fd, out + done, len - done, (off_t)(pos + done));
            if (n <= 0) return 0;
            done += (size_t)n;
        }
        return 1;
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
        TPreadInput oldFile(argv[1]), newFile(argv[2]);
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
