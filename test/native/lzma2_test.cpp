// The LZMA2 compressor and decompressor plug-ins: section layout checked
// against xz's raw LZMA2 coder, stream access order, failures and error codes.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <string.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "encode/compress_plugin_demo.h"
#include "decode/decompress_plugin_demo.h"
#include "diff/vector_stream.h"
#include "support/support.h"

using ztest::Bytes;

namespace {

// Copies the shared plug-in table by value, so the settings changed here stay in the returned
// object and the defaults that TableEntries checks are left alone. dictSize is a request: for a
// shorter input the section may name a smaller dictionary.
TLzma2CompressPlugin compressor(int level, uint32_t dictSize, int threads) {
    TLzma2CompressPlugin p = lzma2CompressPlugin;
    p.compressLevel = level;
    p.dictionarySize = dictSize;
    p.threadNumber = threads;
    return p;
}

// The size that compress returns must match the bytes that reached the stream. A failed run
// returns 0, which still matches when nothing was written, so callers check the section itself as
// well.
Bytes compress(const TLzma2CompressPlugin& p, const Bytes& data) {
    Bytes code;
    zelta_private::TVectorAsStreamOutput out(code);
    zmend_TStreamInput in = ztest::inputOf(data);
    zmend_StreamPos_t size = p.base.compress(&p.base, &out, &in);
    EXPECT_EQ(size, code.size());
    return code;
}

// The dictionary size a property byte names.
uint64_t dictOfProp(unsigned char prop) {
    // The formula below would give 2 << 31, that is 4 GiB, for 40. The format caps this one value
    // at 4 GiB - 1 so that it fits in 32 bits.
    if (prop == 40) return 0xFFFFFFFFu;
    // The low bit picks 2 or 3 as the leading digits and the remaining bits give the shift: 0
    // gives 2 << 11 = 4096, 1 gives 3 << 11 = 6144, 13 gives 3 << 17 = 393216. The cast comes
    // before the shift because 3 << 30, for byte 39, does not fit in a signed int.
    return (uint64_t)(2 | (prop & 1)) << (prop / 2 + 11);
}

// The smallest property byte whose dictionary holds dict: 65536 gives 8 and 1572864 gives 17, both
// exact, while 5000 is rounded up to 6144 and gives 1. dict must not exceed 4 GiB - 1, or the
// result passes 40, the last byte the decoder accepts.
unsigned char propOfDict(uint64_t dict) {
    unsigned char p = 0;
    while (dictOfProp(p) < dict) ++p;
    return p;
}

// Runs xz over a file and returns what it writes; fails the test when xz does.
Bytes runXz(const std::string& args, const Bytes& input) {
    ztest::TempDir dir;
    ztest::writeFile(dir.file("in"), input);
    // A raw stream has no header, so xz learns the filter and its dictionary from args alone. They
    // have to agree with the property byte that is kept outside the raw data.
    std::string cmd = "xz --format=raw " + args + " -c '" + dir.file("in") + "' > '" + dir.file("out") + "'";
    int rc = system(cmd.c_str());
    EXPECT_EQ(rc, 0) << cmd;
    // EXPECT_EQ does not stop the test, so a failed run hands back empty bytes instead of reading
    // an output file that may not be there.
    return rc == 0 ? ztest::readFile(dir.file("out")) : Bytes();
}

// A decoder plug-in of the test's own, so that errors never leak between tests.
struct TDecoder {
    zmend_TDecompress plugin = lzma2DecompressPlugin;
    // The copied table carries along whatever error code the shared plug-in holds at that moment,
    // and the first error recorded is the one kept, so it has to start from 0.
    TDecoder() { plugin.errorCode = 0; }

    // Decodes dataSize bytes of [begin, end) of code in pieces of varying size
    // (empty ones included); false when a piece fails.
    bool decode(const Bytes& code, size_t dataSize, Bytes& out, size_t begin = 0, size_t end = SIZE_MAX) {
        // begin and end are positions in the stream, and SIZE_MAX stands for the end of code.
        zmend_TStreamInput in = ztest::inputOf(code);
        zmend_TDecompressHandle h = plugin.open(&plugin, dataSize, &in, begin, end == SIZE_MAX ? code.size() : end);
        if (!h) return false;
        out.assign(dataSize, 0);
        // Seeding from the size makes the same cut into pieces on each run, so a failure can be
        // repeated.
        ztest::Rng rng(dataSize);
        bool ok = true;
        // With dataSize 0 the loop body does not run, and an empty section is judged by open
        // alone.
        for (size_t pos = 0; ok && pos < dataSize;) {
            // A draw of 0 makes an empty piece, which must succeed without moving the output. The
            // minimum trims the last piece so that pos stops exactly at dataSize.
            size_t n = std::min<size_t>(rng.below(3) == 0 ? 0 : rng.below(70000), dataSize - pos);
            ok = plugin.decompress_part(h, out.data() + pos, out.data() + pos + n);
            pos += n;
        }
        // Closing has to succeed after a failed piece too, so this check does not depend on ok.
        EXPECT_TRUE(plugin.close(&plugin, h));
        return ok;
    }
};

struct TSectionCase {
    const char* name;
    Bytes data;
    int level;
    uint32_t dictSize;
    int threads;
    uint64_t expectDict;  // the dictionary the property byte must name
};

}  // namespace

TEST(Lzma2Compressor, TableEntries) {
    const zelta_TCompress& c = lzma2CompressPlugin.base;
    EXPECT_STREQ(c.typeName(), "lzma2");
    EXPECT_EQ(c.displayTypeName, nullptr);
    EXPECT_EQ(c.maxCompressedSize(0), 256u);
    EXPECT_EQ(c.maxCompressedSize(1000), 1381u);
    EXPECT_EQ(lzma2CompressPlugin.compressLevel, 7);
    EXPECT_EQ(lzma2CompressPlugin.dictionarySize, 8u << 20);
    EXPECT_EQ(lzma2CompressPlugin.threadNumber, 1);
    // Pairs of the thread count asked for and the one granted. Anything above two is cut to two,
    // and the granted number must be both returned and stored in the plug-in.
    const int counts[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {64, 2}};
    for (const auto& tc : counts) {
        // setThreadNumber writes into the object it is given, so each pair works on a copy and not
        // on the shared table.
        TLzma2CompressPlugin p = lzma2CompressPlugin;
        EXPECT_EQ(p.base.setThreadNumber(&p.base, tc[0]), tc[1]);
        EXPECT_EQ(p.threadNumber, tc[1]);
    }
}

// Every section is a property byte and a raw chunk stream that xz decodes
// with the dictionary of that byte, and so does our decoder.
TEST(Lzma2Compressor, SectionsDecodeWithXz) {
    const uint32_t k8M = 8u << 20, k64K = 64u << 10;
    // With one thread the byte names the smallest size that holds the input or the requested
    // dictionary, whichever is less: 4097 bytes need 6144, 100000 need 131072, and a request of
    // 5000 gives 6144. The block counts in the names fit blocks of twice the dictionary: 1 MiB at
    // 64 KiB makes 8 blocks of 128 KiB, and at 4 KiB it makes 128.
    std::vector<TSectionCase> cases = {
        {"empty", {}, 9, k8M, 1, 4096},
        {"empty, two threads", {}, 9, k8M, 2, 4096},
        {"one byte", {'a'}, 9, k8M, 1, 4096},
        {"at 4 KiB", ztest::textBytes(4096, 1), 9, k8M, 1, 4096},
        {"just above 4 KiB", ztest::textBytes(4097, 1), 9, k8M, 1, 6144},
        {"text", ztest::textBytes(300000, 2), 9, k8M, 1, 393216},
        {"random", ztest::randomBytes(100000, 3), 9, k8M, 1, 131072},
        {"dictionary kept below the input", ztest::textBytes(200000, 4), 6, 5000, 1, 6144},
        {"text, two threads, too small to split", ztest::textBytes(100000, 5), 9, k64K, 2, k64K},
        {"text, two threads, two blocks", ztest::textBytes(200000, 6), 9, k64K, 2, k64K},
        {"text, two threads, eight blocks", ztest::textBytes(1 << 20, 7), 9, k64K, 2, k64K},
        {"random, two threads, four blocks", ztest::randomBytes(500000, 8), 9, k64K, 2, k64K},
        {"level 0, two threads, 128 blocks", ztest::textBytes(1 << 20, 9), 0, 4096, 2, 4096},
    };
    for (const TSectionCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        Bytes code = compress(compressor(tc.level, tc.dictSize, tc.threads), tc.data);
        ASSERT_GE(code.size(), 2u);
        EXPECT_EQ(dictOfProp(code[0]), tc.expectDict);
        EXPECT_EQ(code.back(), 0x00);  // the end marker
        EXPECT_LE(code.size(), lzma2CompressPlugin.base.maxCompressedSize(tc.data.size()));
        // The property byte is not part of the raw chunk stream, so it is cut off here and passed
        // to xz as the dict option.
        Bytes raw(code.begin() + 1, code.end());
        EXPECT_EQ(runXz("--lzma2=dict=" + std::to_string(dictOfProp(code[0])) + " -d", raw), tc.data);
        Bytes back;
        EXPECT_TRUE(TDecoder().decode(code, tc.data.size(), back));
        EXPECT_EQ(back, tc.data);
    }
}

TEST(Lzma2Compressor, TwoThreadsOnASmallInputWriteTheOneThreadSection) {
    // 120000 bytes stay below 128 KiB, twice the dictionary, so there is nothing to split and the
    // second thread must not change a single byte of the section.
    Bytes data = ztest::textBytes(120000, 11);
    EXPECT_EQ(compress(compressor(9, 64u << 10, 2), data), compress(compressor(9, 64u << 10, 1), data));
}

// The input is read in order, one request at a time and by the calling thread
// only; the output is written in order from 0, never empty.
TEST(Lzma2Compressor, ReadsAndWritesInOrder) {
    // Shared by both callbacks through streamContext. readEnd and writeEnd are the positions where
    // the next request has to start, and inOrder stays false once a request has broken a rule.
    struct TLog {
        const Bytes* data;
        std::thread::id caller;
        zmend_StreamPos_t readEnd = 0, writeEnd = 0;
        bool inOrder = true;
        Bytes code;
    };
    for (int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        // 1 MiB with the 64 KiB dictionary set below is the eight-block case of the test above, so
        // the run with two threads really has blocks to hand out and to put back in order.
        Bytes data = ztest::textBytes(1 << 20, 12);
        TLog log;
        log.data = &data;
        log.caller = std::this_thread::get_id();
        zmend_TStreamInput in{};
        in.streamContext = &log;
        in.streamSize = data.size();
        in.read = [](const zmend_TStreamInput* s, zmend_StreamPos_t pos, unsigned char* out, unsigned char* end) {
            TLog& l = *(TLog*)s->streamContext;
            // A gap, a repeat, an empty range or a call from an encoder thread each clear the
            // flag. It is recorded rather than asserted here, and the test checks it once after
            // compress returns.
            if (pos != l.readEnd || end <= out || std::this_thread::get_id() != l.caller) l.inOrder = false;
            l.readEnd = pos + (end - out);
            memcpy(out, l.data->data() + pos, end - out);
            return (zmend_BOOL)1;
        };
        zmend_TStreamOutput out{};
        out.streamContext = &log;
        // The length of the section is not known beforehand, so the stream is declared as large as
        // a stream may be.
        out.streamSize = zmend_kMaxStreamPos;
        out.write = [](const zmend_TStreamOutput* s, zmend_StreamPos_t pos, const unsigned char* d,
                       const unsigned char* end) {
            TLog& l = *(TLog*)s->streamContext;
            if (pos != l.writeEnd || end <= d || std::this_thread::get_id() != l.caller) l.inOrder = false;
            l.writeEnd = pos + (end - d);
            l.code.insert(l.code.end(), d, end);
            return (zmend_BOOL)1;
        };
        TLzma2CompressPlugin p = compressor(9, 64u << 10, threads);
        zmend_StreamPos_t size = p.base.compress(&p.base, &out, &in);
        EXPECT_EQ(size, log.code.size());
        EXPECT_TRUE(log.inOrder);
        EXPECT_EQ(log.readEnd, data.size());
        Bytes back;
        EXPECT_TRUE(TDecoder().decode(log.code, data.size(), back));
        EXPECT_EQ(back, data);
    }
}

// A refused write cancels quietly; any other failure prints the NOTICE line.
TEST(Lzma2Compressor, Failures) {
    // One context drives both callbacks, so a case can let reads succeed while a chosen write is
    // refused, or the other way round.
    struct TFailing {
        const Bytes* data;
        int writesLeft;  // writes accepted before one is refused; -1: all
        bool failRead;
    };
    struct TCase {
        const char* name;
        int threads;
        size_t dataSize;
        uint64_t streamSize;  // 0: dataSize
        uint32_t dictSize;
        int writesLeft;
        bool failRead;
        const char* notice;  // null: nothing printed
    };
    // writesLeft 3 accepts three writes and refuses the fourth, which puts the refusal in the
    // middle of a section. The cases that print a NOTICE accept all writes, so the failure they
    // name is the only one that can occur.
    const TCase cases[] = {
        {"first write refused", 1, 1000, 0, 8u << 20, 0, false, nullptr},
        {"first write refused, two threads", 2, 1 << 20, 0, 64u << 10, 0, false, nullptr},
        {"later write refused", 1, 1 << 20, 0, 64u << 10, 3, false, nullptr},
        {"later write refused, two threads", 2, 1 << 20, 0, 64u << 10, 3, false, nullptr},
        {"read fails", 1, 1000, 0, 8u << 20, -1, true, "in_data->read()"},
        {"read fails, two threads", 2, 1 << 20, 0, 64u << 10, -1, true, "in_data->read()"},
        // A 4 GiB input keeps a 2 GiB dictionary, more than an encoder accepts;
        // it fails before anything is read.
        {"dictionary too large", 1, 0, 4ull << 30, 2u << 30, -1, true, "Lzma2Enc_SetProps()"},
        {"dictionary too large, two threads", 2, 0, 4ull << 30, 2u << 30, -1, true, "Lzma2Enc_SetProps()"},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        Bytes data = ztest::textBytes(tc.dataSize, 13);
        TFailing f{&data, tc.writesLeft, tc.failRead};
        zmend_TStreamInput in{};
        in.streamContext = &f;
        // A case may claim a stream far longer than its data. That works only while the run ends
        // before a read, as the copy below would go past the end of the data.
        in.streamSize = tc.streamSize ? tc.streamSize : data.size();
        in.read = [](const zmend_TStreamInput* s, zmend_StreamPos_t pos, unsigned char* out, unsigned char* end) {
            TFailing& fl = *(TFailing*)s->streamContext;
            if (fl.failRead) return (zmend_BOOL)0;
            memcpy(out, fl.data->data() + pos, end - out);
            return (zmend_BOOL)1;
        };
        zmend_TStreamOutput out{};
        out.streamContext = &f;
        out.streamSize = zmend_kMaxStreamPos;
        out.write = [](const zmend_TStreamOutput* s, zmend_StreamPos_t, const unsigned char*, const unsigned char*) {
            TFailing& fl = *(TFailing*)s->streamContext;
            // The counter is tested before it is lowered, so it rests at 0 and later writes are
            // refused too, while -1 is neither 0 nor positive and accepts without end.
            if (fl.writesLeft == 0) return (zmend_BOOL)0;
            if (fl.writesLeft > 0) --fl.writesLeft;
            return (zmend_BOOL)1;
        };
        TLzma2CompressPlugin p = compressor(9, tc.dictSize, tc.threads);
        testing::internal::CaptureStdout();
        zmend_StreamPos_t size = p.base.compress(&p.base, &out, &in);
        std::string printed = testing::internal::GetCapturedStdout();
        // Both kinds of failure return 0, even when some writes were accepted before. A caller
        // cannot tell them apart by the size, only by what was printed.
        EXPECT_EQ(size, 0u);
        if (tc.notice)
            EXPECT_EQ(printed, std::string("  (NOTICE: _lzma2_compress() is canceled, ") + tc.notice + " ERROR!)\n");
        else
            EXPECT_EQ(printed, "");
    }
}

// A process whose standard output carries data has the NOTICE line on
// standard error instead.
TEST(Lzma2Compressor, NoticeOnStandardErrorWhenAsked) {
    Bytes data = ztest::textBytes(1000, 13);
    zmend_TStreamInput in{};
    in.streamSize = data.size();
    // The read fails at once, so it needs no context and no data, and streamContext stays null.
    in.read = [](const zmend_TStreamInput*, zmend_StreamPos_t, unsigned char*, unsigned char*) {
        return (zmend_BOOL)0;
    };
    zmend_TStreamOutput out{};
    out.streamSize = zmend_kMaxStreamPos;
    out.write = [](const zmend_TStreamOutput*, zmend_StreamPos_t, const unsigned char*, const unsigned char*) {
        return (zmend_BOOL)1;
    };
    TLzma2CompressPlugin p = compressor(9, 8u << 20, 1);
    zmend_lzma2NoticesToStderr(1);
    // Both outputs are captured to show that the line moves to standard error and is not merely
    // printed there as well.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(p.base.compress(&p.base, &out, &in), 0u);
    const std::string printedOut = testing::internal::GetCapturedStdout();
    const std::string printedErr = testing::internal::GetCapturedStderr();
    // The switch takes no plug-in argument, so it outlives p. It is put back before the checks
    // because the Failures test expects its NOTICE on standard output.
    zmend_lzma2NoticesToStderr(0);
    EXPECT_EQ(printedOut, "");
    EXPECT_EQ(printedErr, "  (NOTICE: _lzma2_compress() is canceled, in_data->read() ERROR!)\n");
}

// A stream that throws (the diff writers' streams do on broken invariants)
// must not end the process while encoder threads run: the exception comes
// out of compress, unchanged and without a NOTICE.
TEST(Lzma2Compressor, StreamExceptionsPassThrough) {
    // The counters work as in the Failures test, but running out throws from inside the callback
    // instead of returning 0.
    struct TThrowing {
        const Bytes* data;
        int readsLeft;   // reads served before one throws; -1: never
        int writesLeft;  // the same for writes
    };
    struct TCase {
        const char* name;
        int threads;
        int readsLeft;
        int writesLeft;
        const char* text;
    };
    // With readsLeft 1 the first read is served and the second throws, so with two threads there
    // is input in hand that an encoder may already be working on. With 0 the throw comes before
    // any input has arrived.
    const TCase cases[] = {
        {"first read throws", 1, 0, -1, "read thrown"},
        {"later read throws", 1, 2, -1, "read thrown"},
        {"read throws while blocks encode, two threads", 2, 1, -1, "read thrown"},
        {"read throws at once, two threads", 2, 0, -1, "read thrown"},
        {"write throws", 1, -1, 1, "write thrown"},
        {"write throws, two threads", 2, -1, 1, "write thrown"},
    };
    Bytes data = ztest::textBytes(1 << 20, 17);
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        TThrowing t{&data, tc.readsLeft, tc.writesLeft};
        zmend_TStreamInput in{};
        in.streamContext = &t;
        in.streamSize = data.size();
        in.read = [](const zmend_TStreamInput* s, zmend_StreamPos_t pos, unsigned char* out, unsigned char* end) {
            TThrowing& th = *(TThrowing*)s->streamContext;
            if (th.readsLeft == 0) throw std::runtime_error("read thrown");
            if (th.readsLeft > 0) --th.readsLeft;
            memcpy(out, th.data->data() + pos, end - out);
            return (zmend_BOOL)1;
        };
        zmend_TStreamOutput out{};
        out.streamContext = &t;
        out.streamSize = zmend_kMaxStreamPos;
        out.write = [](const zmend_TStreamOutput* s, zmend_StreamPos_t, const unsigned char*, const unsigned char*) {
            TThrowing& th = *(TThrowing*)s->streamContext;
            if (th.writesLeft == 0) throw std::runtime_error("write thrown");
            if (th.writesLeft > 0) --th.writesLeft;
            return (zmend_BOOL)1;
        };
        // The small dictionary makes the 1 MiB input take more than one read and one write, which
        // the cases that throw on a later call depend on.
        TLzma2CompressPlugin p = compressor(9, 64u << 10, tc.threads);
        testing::internal::CaptureStdout();
        std::string caught;
        // Only the type that the callbacks throw is caught. If nothing is thrown, caught stays
        // empty and differs from the expected text, so a swallowed exception fails the test as
        // well.
        try {
            p.base.compress(&p.base, &out, &in);
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(caught, tc.text);
    }
}

TEST(Lzma2Decompressor, CanOpenIsExact) {
    const std::pair<const char*, bool> cases[] = {
        {"lzma2", true}, {"LZMA2", false}, {"", false}, {"lzma", false}, {"lzma2 ", false}, {"zstd", false}};
    for (const auto& tc : cases) EXPECT_EQ(!!lzma2DecompressPlugin.canOpen(tc.first), tc.second) << tc.first;
    // This entry is null for LZMA2, so code that handles plug-ins in general has to test it before
    // calling it.
    EXPECT_EQ(lzma2DecompressPlugin.resetCode, nullptr);
}

// Sections made by xz's raw LZMA2 encoder with other settings, behind a
// property byte of their dictionary.
TEST(Lzma2Decompressor, DecodesXzSections) {
    // dict repeats the size given in options and must be one that a property byte names exactly:
    // 65536 is byte 8 and 1572864 is byte 17.
    struct TCase {
        const char* options;
        uint64_t dict;
        Bytes data;
    };
    const TCase cases[] = {
        {"preset=6,dict=65536", 65536, ztest::textBytes(400000, 21)},
        {"preset=1,dict=4096,lc=0,lp=2,pb=0", 4096, ztest::mutate(ztest::textBytes(200000, 22), 23)},
        {"preset=9e,dict=1572864", 1572864, ztest::randomBytes(150000, 24)},
        {"dict=4096", 4096, {}},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.options);
        Bytes raw = runXz(std::string("--lzma2=") + tc.options, tc.data);
        // Even an empty input gives at least the end marker, so no bytes at all means that xz
        // failed and there is nothing to decode.
        ASSERT_FALSE(raw.empty());
        Bytes code = raw;
        code.insert(code.begin(), propOfDict(tc.dict));
        Bytes back;
        EXPECT_TRUE(TDecoder().decode(code, tc.data.size(), back));
        EXPECT_EQ(back, tc.data);
    }
}

// Compressed bytes are read forward in pieces of at most 32 KiB, never
// beyond the section, and an empty output range reads nothing.
TEST(Lzma2Decompressor, ReadsTheSectionForwardInBufferSizedPieces) {
    // Random bytes hardly shrink, so the section stays near 200000 bytes and takes several reads
    // of 32 KiB.
    Bytes data = ztest::randomBytes(200000, 31);
    Bytes section = compress(compressor(9, 8u << 20, 1), data);
    // 7 bytes before the section and 5 after it that must not be read
    Bytes code(7 + section.size() + 5, 0xEE);
    std::copy(section.begin(), section.end(), code.begin() + 7);
    struct TLog {
        const Bytes* code;
        zmend_StreamPos_t readEnd;
        size_t reads = 0, largest = 0;
        bool forward = true;
    } log{&code, 7};
    zmend_TStreamInput in{};
    in.streamContext = &log;
    in.streamSize = code.size();
    in.read = [](const zmend_TStreamInput* s, zmend_StreamPos_t pos, unsigned char* out, unsigned char* end) {
        TLog& l = *(TLog*)s->streamContext;
        // readEnd starts at 7, the first byte of the section, so a read of the bytes before it
        // breaks the order just as a jump or a repeat does.
        if (pos != l.readEnd) l.forward = false;
        l.readEnd = pos + (end - out);
        l.largest = std::max(l.largest, (size_t)(end - out));
        ++l.reads;
        memcpy(out, l.code->data() + pos, end - out);
        return (zmend_BOOL)1;
    };
    TDecoder d;
    zmend_TDecompressHandle h = d.plugin.open(&d.plugin, data.size(), &in, 7, 7 + section.size());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(log.reads, 1u);  // the property byte
    unsigned char none = 0;
    // Equal begin and end ask for nothing. The unchanged read count shows that no input is fetched
    // ahead of a real request.
    EXPECT_TRUE(d.plugin.decompress_part(h, &none, &none));
    EXPECT_EQ(log.reads, 1u);
    Bytes back(data.size());
    EXPECT_TRUE(d.plugin.decompress_part(h, back.data(), back.data() + back.size()));
    EXPECT_TRUE(d.plugin.close(&d.plugin, h));
    EXPECT_EQ(back, data);
    EXPECT_TRUE(log.forward);
    // The reads stop exactly at the end of the section: the end marker has been read and none of
    // the 5 bytes after it.
    EXPECT_EQ(log.readEnd, 7 + section.size());
    // Equality is checked, not just an upper bound, so at least one read must have filled the
    // whole 32 KiB.
    EXPECT_EQ(log.largest, 32768u);
    EXPECT_EQ(d.plugin.errorCode, 0);
}

TEST(Lzma2Decompressor, FailuresAndErrorCodes) {
    Bytes data = ztest::textBytes(300000, 41);
    Bytes good = compress(compressor(9, 8u << 20, 1), data);
    struct TCase {
        const char* name;
        Bytes code;
        size_t dataSize;
        bool opens;
        int errorCode;
    };
    Bytes truncated(good.begin(), good.begin() + good.size() / 2);
    Bytes badProp = good;
    // 40 is the largest property byte with a meaning, so 41 is the nearest one that open has to
    // refuse.
    badProp[0] = 41;
    Bytes badControl = {good[0], 0xFF, 0x00};
    Bytes garbage = good;
    // The length stays the same, so only the contents can give the damage away. The section has to
    // be at least 140 bytes long for these indexes.
    for (size_t i = 100; i < 140; ++i) garbage[i] ^= 0x5A;
    Bytes noEndMarker(good.begin(), good.end() - 1);
    Bytes byteAfterEnd = good;
    byteAfterEnd.push_back(0);
    const Bytes emptySection = compress(compressor(9, 8u << 20, 1), Bytes());
    Bytes emptyAndMore = emptySection;
    emptyAndMore.push_back(0);
    // Code 2 is a refusal by open and code 3 a decoding error. The empty section with an extra
    // byte reports 3 although open refuses it, because with no output to ask for, its end is
    // checked there. One byte less than the real size fails too: the output is full, but the
    // section has not ended.
    const TCase cases[] = {
        {"truncated", truncated, data.size(), true, 3},
        {"ends before the output does", good, data.size() + 1, true, 3},
        {"decodes to more than its size", good, data.size() - 1, true, 3},
        {"no end marker", noEndMarker, data.size(), true, 3},
        {"a byte after the end marker", byteAfterEnd, data.size(), true, 3},
        {"more than its bytes can decode to", good, good.size() * 8192 + 1, false, 2},
        {"empty, a byte after the end marker", emptyAndMore, 0, false, 3},
        {"property byte above 40", badProp, data.size(), false, 2},
        {"bad control byte", badControl, 10, true, 3},
        {"corrupted chunk", garbage, data.size(), true, 3},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        TDecoder d;
        zmend_TStreamInput in = ztest::inputOf(tc.code);
        zmend_TDecompressHandle h = d.plugin.open(&d.plugin, tc.dataSize, &in, 0, tc.code.size());
        EXPECT_EQ(h != nullptr, tc.opens);
        if (h) {
            Bytes out(tc.dataSize);
            EXPECT_FALSE(d.plugin.decompress_part(h, out.data(), out.data() + out.size()));
            EXPECT_TRUE(d.plugin.close(&d.plugin, h));
        }
        // Read after close, so an error that closing might add or overwrite would show up here.
        EXPECT_EQ(d.plugin.errorCode, tc.errorCode);
    }
}

// A section gives exactly its size: the last byte comes with the check of its
// end, and no byte follows.
TEST(Lzma2Decompressor, GivesExactlyItsSize) {
    const Bytes data = ztest::textBytes(100000, 42);
    const Bytes code = compress(compressor(9, 8u << 20, 1), data);
    const Bytes empty = compress(compressor(9, 8u << 20, 1), Bytes());
    for (const Bytes* section : {&code, &empty}) {
        // The loop goes over pointers so that the section can be recognised by its address; the
        // empty one has size 0.
        const size_t size = (section == &code) ? data.size() : 0;
        TDecoder d;
        zmend_TStreamInput in = ztest::inputOf(*section);
        zmend_TDecompressHandle h = d.plugin.open(&d.plugin, size, &in, 0, section->size());
        ASSERT_NE(h, nullptr);
        // One byte more than the section gives, so the request beyond the end points at real
        // memory and the empty section has a valid buffer too.
        Bytes out(size + 1);
        EXPECT_TRUE(d.plugin.decompress_part(h, out.data(), out.data() + size));
        // Asking past the end is an error of the data, code 3, and not a short read.
        EXPECT_FALSE(d.plugin.decompress_part(h, out.data() + size, out.data() + size + 1));
        d.plugin.close(&d.plugin, h);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + size), Bytes(data.begin(), data.begin() + size));
        EXPECT_EQ(d.plugin.errorCode, 3);
    }
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature. The second question
// sits in an #if of its own because a compiler without __has_feature could not parse the call on
// the #elif line.
#define ZTEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZTEST_UNDER_ASAN 1
#endif
#endif

#ifndef ZTEST_UNDER_ASAN
// Decodes code under a 512 MiB address-space limit; exits 0 when it gives data.
// (The sanitizers reserve more address space than that, hence the guard.)
[[noreturn]] void decodeUnderMemoryLimit(const Bytes& code, const Bytes& data) {
    // A decoder that allocated the 4 GiB dictionary named by the property byte would fail under
    // this limit, whereas one sized by the 100000 bytes of output fits easily.
    const struct rlimit limit = {512u << 20, 512u << 20};
    setrlimit(RLIMIT_AS, &limit);
    TDecoder d;
    Bytes out;
    exit(d.decode(code, data.size(), out) && out == data ? 0 : 1);
}

TEST(Lzma2Decompressor, DictionaryIsCappedAtTheSectionsOutput) {
    Bytes data = ztest::textBytes(100000, 43);
    Bytes code = compress(compressor(9, 8u << 20, 1), data);
    code[0] = 40;  // claims a dictionary of 4 GiB - 1
    // EXPECT_EXIT runs the call in a child process, so neither the lowered limit nor the exit
    // reaches the other tests.
    EXPECT_EXIT(decodeUnderMemoryLimit(code, data), testing::ExitedWithCode(0), "");
}
#endif

TEST(Lzma2Decompressor, EmptyRangeNullHandleAndFirstErrorKept) {
    TDecoder d;
    // The range [1, 1) of this one-byte stream is empty and lacks even a property byte, so open
    // refuses it with code 2.
    Bytes code = {0};
    zmend_TStreamInput in = ztest::inputOf(code);
    EXPECT_EQ(d.plugin.open(&d.plugin, 0, &in, 1, 1), nullptr);
    EXPECT_EQ(d.plugin.errorCode, 2);
    EXPECT_TRUE(d.plugin.close(&d.plugin, nullptr));
    // A later decode error does not replace the open error.
    Bytes bad = {0, 0xFF};
    // The same decoder is used again on purpose, so its code 2 is still set when this section
    // opens and then fails to decode. On a fresh decoder that failure would leave 3.
    zmend_TStreamInput badIn = ztest::inputOf(bad);
    zmend_TDecompressHandle h = d.plugin.open(&d.plugin, 4, &badIn, 0, bad.size());
    ASSERT_NE(h, nullptr);
    unsigned char out[4];
    EXPECT_FALSE(d.plugin.decompress_part(h, out, out + 4));
    d.plugin.close(&d.plugin, h);
    EXPECT_EQ(d.plugin.errorCode, 2);
}

// A failing read of the compressed bytes fails without an error code.
TEST(Lzma2Decompressor, ReadFailureLeavesNoCode) {
    Bytes data = ztest::textBytes(50000, 51);
    Bytes code = compress(compressor(9, 8u << 20, 1), data);
    for (bool failFirst : {true, false}) {
        SCOPED_TRACE(failFirst);
        struct TCtx {
            const Bytes* code;
            bool failFirst;
        } ctx{&code, failFirst};
        zmend_TStreamInput in{};
        in.streamContext = &ctx;
        in.streamSize = code.size();
        in.read = [](const zmend_TStreamInput* s, zmend_StreamPos_t pos, unsigned char* out, unsigned char* end) {
            TCtx& c = *(TCtx*)s->streamContext;
            // The decoder reads the property byte at 0 on its own, so with failFirst false open
            // succeeds and the first read of chunk bytes is the one that fails.
            if (pos != 0 || c.failFirst) return (zmend_BOOL)0;  // the property byte, or nothing
            memcpy(out, c.code->data() + pos, end - out);
            return (zmend_BOOL)1;
        };
        TDecoder d;
        zmend_TDecompressHandle h = d.plugin.open(&d.plugin, data.size(), &in, 0, code.size());
        EXPECT_EQ(h == nullptr, failFirst);
        if (h) {
            Bytes out(data.size());
            EXPECT_FALSE(d.plugin.decompress_part(h, out.data(), out.data() + out.size()));
            d.plugin.close(&d.plugin, h);
        }
        // Code 0 together with a failed call tells the caller that the stream failed and the data
        // was not found to be bad.
        EXPECT_EQ(d.plugin.errorCode, 0);
    }
}

// Jobs on several threads share one plug-in object: good sections decode
// while bad ones fail next to them, and the first error stays one of theirs.
TEST(Lzma2Decompressor, SharedByConcurrentJobs) {
    Bytes data = ztest::textBytes(200000, 61);
    Bytes good = compress(compressor(9, 8u << 20, 1), data);
    // The first third is intact, so a bad job opens and decodes for a while next to the good ones
    // before its input runs out.
    Bytes bad(good.begin(), good.begin() + good.size() / 3);
    TDecoder shared;
    // int rather than bool: the elements of a vector<bool> share bytes, so jobs writing their own
    // results would race. -1 marks a job that has stored nothing.
    std::vector<int> results(8, -1);
    std::vector<std::thread> jobs;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop goes on changing it. The rest is taken by reference and
        // outlives the jobs, which are joined below.
        jobs.emplace_back([&, t] {
            zmend_TDecompress* p = &shared.plugin;
            const Bytes& code = t % 2 ? bad : good;
            zmend_TStreamInput in = ztest::inputOf(code);
            Bytes out(data.size());
            zmend_TDecompressHandle h = p->open(p, data.size(), &in, 0, code.size());
            bool ok = h && p->decompress_part(h, out.data(), out.data() + out.size()) && out == data;
            // h may be null here, which close accepts, as the test of the null handle shows.
            p->close(p, h);
            results[t] = ok;
        });
    }
    // The results and the shared error code are read only after the joins, when no job can still
    // be writing them.
    for (auto& j : jobs) j.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(results[t], t % 2 ? 0 : 1) << t;
    EXPECT_EQ(shared.plugin.errorCode, 3);
}
