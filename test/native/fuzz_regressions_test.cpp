// Inputs that fuzzing found to break a promise of the patchers, each cut
// down to a small fixture.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "patch/patch.h"
#include "crc32/checksum_plugin_demo.h"
#include "support/single_diff_builder.h"
#include "support/support.h"

using namespace ztest;

namespace {

void putCrc(Bytes& out, const Bytes& data, size_t n) {
    const uLong crc = n ? crc32_z(crc32(0, nullptr, 0), data.data(), n) : crc32(0, nullptr, 0);
    for (int i = 0; i < 4; ++i) out.push_back((unsigned char)(crc >> (8 * i)));
}

// Checks only the new data against its stored checksum.
struct NewCheckListener : wpatch_TListener {
    NewCheckListener() : wpatch_TListener{this, onDiffInfo, nullptr} {}
    Bytes cache;
    static zmend_BOOL onDiffInfo(wpatch_TListener* listener, const zmend_windowDiffInfo* info,
                                 zmend_TDecompress**, zmend_TChecksum** out_checksum, zmend_BOOL* inout_isCheckNew,
                                 zmend_BOOL* out_isCheckOld, zmend_BOOL* out_isCheckDiff, unsigned char** out_begin,
                                 unsigned char** out_end) {
        NewCheckListener* self = (NewCheckListener*)listener->import;
        self->cache.resize(info->windowOldBufSize + info->stepMemSize + 16384);
        *out_checksum = &crc32ChecksumPlugin;
        *inout_isCheckNew = 1;
        *out_isCheckOld = 0;
        *out_isCheckDiff = 0;
        *out_begin = self->cache.data();
        *out_end = self->cache.data() + self->cache.size();
        return 1;
    }
};

}  // namespace

// A window diff whose patch stops early used to count as applied when the
// stored new data checksum was that of the bytes written so far (for
// nothing written: CRC-32 0). Only the checksum of all the new data counts.
TEST(FuzzRegressions, WindowDiffCutShortIsNotMadeGoodByTheChecksumOfItsPrefix) {
    const Bytes oldData = randomBytes(64, 1);
    const Bytes newData = oldData;
    // Two windows, each its old half copied; the descriptions come first.
    Bytes body;
    putUInt(body, 32);
    putTaggedUInt(body, 0, 0);
    putUInt(body, 32);
    putTaggedUInt(body, 0, 0);
    uint64_t stepMem = 0;
    std::vector<size_t> windowEnds;
    for (int w = 0; w < 2; ++w) {
        const Bytes half(oldData.begin() + 32 * w, oldData.begin() + 32 * (w + 1));
        const SingleDiff s = planSingleDiff(half, half, {{{0, 0, 32}}});
        putUInt(body, s.header.coverCount);
        body.insert(body.end(), s.body.begin(), s.body.end());
        stepMem = std::max<uint64_t>(stepMem, s.header.stepMemSize);
        windowEnds.push_back(body.size());
    }
    struct Case {
        const char* name;
        size_t bodySize;
        size_t checksummedNewBytes;
        int status;
    };
    const Case cases[] = {
        {"no body: its header cannot hold two windows", 0, 0, zmend_kWindowPatchHeadError},
        {"first window only, checksum of its bytes", windowEnds[0], 32, zmend_kWindowPatchNewChecksumError},
        {"whole body, checksum of all new data", windowEnds[1], 64, zmend_kWindowPatchOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // magic, two bytes for the head length, the checksum type
        const std::string head("ZELTAW26\0\0&crc32", 16);
        Bytes diff(head.begin(), head.end());
        diff.push_back(0);
        putUInt(diff, 0);  // compressedSize
        for (uint64_t v : {(uint64_t)c.bodySize, (uint64_t)newData.size(), (uint64_t)oldData.size(), (uint64_t)2,
                           (uint64_t)2, (uint64_t)64, stepMem, (uint64_t)1, (uint64_t)32, (uint64_t)4, (uint64_t)0})
            putUInt(diff, v);
        putCrc(diff, oldData, 0);
        putCrc(diff, newData, c.checksummedNewBytes);
        putCrc(diff, diff, 0);
        const size_t headLength = diff.size() - 10;
        diff[8] = (unsigned char)headLength;
        diff.insert(diff.end(), body.begin(), body.begin() + c.bodySize);

        Bytes out(newData.size());
        zmend_TStreamOutput outStream = outputOf(out);
        const zmend_TStreamInput oldStream = inputOf(oldData), diffStream = inputOf(diff);
        NewCheckListener listener;
        EXPECT_EQ(patch_window_diff(&listener, &outStream, &oldStream, &diffStream, 0), c.status);
        if (c.status == zmend_kWindowPatchOk) {
            EXPECT_EQ(out, newData);
        }
    }
}
