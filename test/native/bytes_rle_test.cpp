// Byte RLE and zero-run coders: exact codes of small inputs, decoding back,
// the split of very long runs, and exact size predictions.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>

#include "diff/bytes_rle.h"
#include "support/support.h"

using namespace zelta_private;
using ztest::Bytes;

namespace {

// Reads two digits at a time without looking for the end between them, so a string must hold whole
// pairs; spaces may stand between pairs only. An empty string gives no bytes.
Bytes hex(const char* s) {
    Bytes b;
    for (const char* p = s; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        b.push_back((unsigned char)strtoul(std::string(p, 2).c_str(), nullptr, 16));
        p += 2;
    }
    return b;
}

// A stream of n bytes of one value, made up on demand.
struct FillStream : zmend_TStreamInput {
    // streamContext points at the object itself, so it must stay where it was built while it is
    // read. No bytes are stored, which is what makes streams of 2^31 bytes affordable in the tests
    // below.
    FillStream(zmend_StreamPos_t n, unsigned char v) : value(v) {
        streamContext = this;
        streamSize = n;
        read = _read;
        reserved = nullptr;
    }
    unsigned char value;
    static zmend_BOOL _read(const zmend_TStreamInput* s, zmend_StreamPos_t pos, unsigned char* out,
                            unsigned char* out_end) {
        if (pos + (zmend_StreamPos_t)(out_end - out) > s->streamSize) return 0;
        memset(out, ((FillStream*)s->streamContext)->value, (size_t)(out_end - out));
        return 1;
    }
};

// Fails without touching the buffer. The tests pair it with a size of 10, so a coder has bytes to
// ask for and meets the failure.
zmend_BOOL failingRead(const zmend_TStreamInput*, zmend_StreamPos_t, unsigned char*, unsigned char*) { return 0; }

// Reference decoder of the two-buffer byte RLE.
Bytes decodeByteRLE(const Bytes& ctrl, const Bytes& code) {
    Bytes out;
    const unsigned char* c = ctrl.data();
    const unsigned char* c_end = c + ctrl.size();
    size_t codePos = 0;
    while (c < c_end) {
        // The type is the top two bits of the item's first byte and has to be taken before the
        // unpacking, which drops the tag and moves c on.
        const int type = *c >> 6;
        zmend_StreamPos_t v = 0;
        if (!zmend_unpackUIntWithTag(&c, c_end, &v, 2)) throw std::runtime_error("bad ctrl");
        // Lengths are stored less one, as an item is never empty: 0x82 is type 2 with value 2, a
        // run of three bytes.
        const size_t n = (size_t)v + 1;
        switch (type) {
            case kRleZero: out.insert(out.end(), n, 0); break;
            case kRleFF: out.insert(out.end(), n, 255); break;
            // A run of another byte takes a single byte from code, whatever its length; at()
            // throws if code has run out.
            case kRleSame: out.insert(out.end(), n, code.at(codePos++)); break;
            default:
                if (codePos + n > code.size()) throw std::runtime_error("bad code");
                out.insert(out.end(), code.begin() + codePos, code.begin() + codePos + n);
                codePos += n;
        }
    }
    // Bytes that no control item accounts for would otherwise go unnoticed, since the output could
    // still be right.
    if (codePos != code.size()) throw std::runtime_error("code left over");
    return out;
}

// Reference decoder of the zero-run code.
Bytes decodeRLE0(const Bytes& code) {
    Bytes out;
    const unsigned char* p = code.data();
    const unsigned char* end = p + code.size();
    // Counts alternate between zeros and literals and begin with zeros, so input that starts with
    // a literal opens with a count of 0. The code 02 01 05 01 gives two zeros, the literal byte 05
    // and one more zero.
    bool zeros = true;
    while (p < end) {
        zmend_StreamPos_t n = 0;
        if (!zmend_unpackUInt(&p, end, &n)) throw std::runtime_error("bad count");
        if (zeros) {
            out.insert(out.end(), (size_t)n, 0);
        } else {
            // The count is compared with what remains before the pointer moves, so a damaged
            // length throws and does not read past the code.
            if ((zmend_StreamPos_t)(end - p) < n) throw std::runtime_error("bad literal");
            out.insert(out.end(), p, p + n);
            p += n;
        }
        zeros = !zeros;
    }
    return out;
}

// Runs of every kind and length around the thresholds, literals between them.
Bytes structuredBytes(size_t n, uint64_t seed) {
    ztest::Rng r(seed);
    Bytes b;
    // 0x00 and 0xFF have item types of their own in the byte coder; 0x41 stands for a run of any
    // other byte, which needs its value in code.
    const unsigned char kinds[] = {0x00, 0xFF, 0x41};
    while (b.size() < n) {
        switch (r.below(4)) {
            case 0: b.insert(b.end(), 1 + r.below(40), kinds[r.below(3)]); break;
            case 1: b.insert(b.end(), 1 + r.below(30000), 0); break;
            default: {
                const Bytes lit = ztest::randomBytes(1 + r.below(60), r.next());
                b.insert(b.end(), lit.begin(), lit.end());
            }
        }
    }
    // The last stretch usually goes past n and is cut here, so the end may fall inside a run or a
    // literal.
    b.resize(n);
    return b;
}

struct ByteRLEResult {
    Bytes ctrl, code;
};
// Runs the memory form with two buffers that start empty, so the result holds nothing but the
// items of this input.
ByteRLEResult byteRLE(const Bytes& in, int rle_parameter) {
    ByteRLEResult r;
    bytesRLE_save(r.ctrl, r.code, in.data(), in.data() + in.size(), rle_parameter);
    return r;
}

}  // namespace

// The first case reads as follows: 02 is three zeros, 80 a run of one byte taken from code (41),
// 82 a run of three (42), and C1 a literal of two (43 FF). The final FF stays in the literal
// because a lone one does not pass the threshold, whereas an input that is only FF becomes the
// item 40.
TEST(BytesRLE, SmallInputsGiveTheirExactItems) {
    struct Case {
        const char* in;
        int rle_parameter;
        const char* ctrl;
        const char* code;
    } cases[] = {
        {"00 00 00 41 42 42 42 43 FF", 1, "02 80 82 C1", "41 42 43 FF"},
        {"41 00 00", 1, "80 01", "41"},
        {"41 42", 1, "C1", "41 42"},
        {"41 00 42", 1, "C2", "41 00 42"},  // a lone 0x00 stays in the literal
        {"", 1, "", ""},
        {"00", 1, "00", ""},
        {"FF", 1, "40", ""},
        {"FF FF", 1, "41", ""},
        {"41 41", 1, "C1", "41 41"},
        {"41 41 41", 1, "82", "41"},
        {"41 FF 41 41 41", 1, "C1 82", "41 FF 41"},
        {"FF 41 41 41", 1, "40 82", "41"},  // a one-byte literal becomes a one-byte run
        {"42 41 41 41 43 44", 1, "80 82 C1", "42 41 43 44"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const ByteRLEResult r = byteRLE(hex(c.in), c.rle_parameter);
        EXPECT_EQ(r.ctrl, hex(c.ctrl));
        EXPECT_EQ(r.code, hex(c.code));
    }
}

// A run of 0x00 or 0xFF becomes an item when it is longer than rle_parameter. Any other byte needs
// one more, as its run also takes a byte in code: at 32, zeros turn at 33 and 0x41 turns at 34.
// The cases sit on both sides of each limit.
TEST(BytesRLE, RleParameterMovesTheRunThreshold) {
    struct Case {
        unsigned char byte;
        size_t n;
        int rle_parameter;
        bool isRun;
    } cases[] = {
        {0x00, 32, 32, false}, {0x00, 33, 32, true}, {0xFF, 32, 32, false}, {0xFF, 33, 32, true},
        {0x41, 33, 32, false}, {0x41, 34, 32, true}, {0x00, 2, 1, true},    {0x41, 2, 1, false},
        {0x41, 3, 1, true},    {0x00, 3, 3, false},  {0x00, 4, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.byte) + " x " + std::to_string(c.n) + " p " + std::to_string(c.rle_parameter));
        const ByteRLEResult r = byteRLE(Bytes(c.n, c.byte), c.rle_parameter);
        // An assertion and not an expectation, because the next line reads the first control byte.
        ASSERT_FALSE(r.ctrl.empty());
        const int type = r.ctrl[0] >> 6;
        if (c.isRun) {
            EXPECT_EQ(type, c.byte == 0 ? kRleZero : (c.byte == 0xFF ? kRleFF : kRleSame));
            EXPECT_EQ(r.code.size(), c.byte == 0x41 ? 1u : 0u);
        } else {
            EXPECT_EQ(type, kRleLiteral);
            EXPECT_EQ(r.code, Bytes(c.n, c.byte));
        }
        EXPECT_EQ(decodeByteRLE(r.ctrl, r.code), Bytes(c.n, c.byte));
    }
}

TEST(BytesRLEDeathTest, RleParameterOutsideItsRangeIsFatal) {
    const Bytes in = {1, 2, 3};
    // Both ends of the range must be accepted; if either aborted, the whole test process would
    // stop here.
    for (int p : {kRle_bestSize, kRle_bestUnRleSpeed}) byteRLE(in, p);
    // The pattern is matched against what the child process prints to standard error. It is the
    // text of the asserted expression, so rewording that expression, even its spacing, breaks the
    // match.
    EXPECT_DEATH(byteRLE(in, 0), "rle_parameter>=kRle_bestSize");
    EXPECT_DEATH(byteRLE(in, 33), "rle_parameter<=kRle_bestUnRleSpeed");
}

TEST(BytesRLE, AllFormsAgreeAndDecodeBack) {
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        // Three seeds give input full of runs; the fourth gives plain random bytes, where literals
        // prevail.
        const Bytes in = seed == 4 ? ztest::randomBytes(50000, seed) : structuredBytes(200000, seed);
        for (int p : {1, 3, 32}) {
            SCOPED_TRACE(std::to_string(seed) + " p " + std::to_string(p));
            const ByteRLEResult mem = byteRLE(in, p);
            EXPECT_EQ(decodeByteRLE(mem.ctrl, mem.code), in);
            // the stream form reads in pieces; runs continue across them
            ByteRLEResult st;
            zmend_TStreamInput s = ztest::inputOf(in);
            // Must give the same items as the memory form, not merely ones that decode to the same
            // bytes.
            bytesRLE_save(st.ctrl, st.code, &s, p);
            EXPECT_EQ(st.ctrl, mem.ctrl);
            EXPECT_EQ(st.code, mem.code);
            // one buffer: packed ctrl size, ctrl, code, appended after what is there
            Bytes one = {0xEE}, oneSt = {0xEE};
            bytesRLE_save(one, in.data(), in.data() + in.size(), p);
            // The same stream is read a second time without a reset: every read names its
            // position, so the record holds no progress.
            bytesRLE_save(oneSt, &s, p);
            Bytes expect = {0xEE};
            unsigned char buf[zmend_kMaxPackedUIntBytes];
            unsigned char* e = buf;
            // The control size is packed without a tag, and a reader needs it to find where
            // control ends and code begins.
            ASSERT_TRUE(zmend_packUInt(&e, buf + sizeof(buf), mem.ctrl.size()));
            expect.insert(expect.end(), buf, e);
            expect.insert(expect.end(), mem.ctrl.begin(), mem.ctrl.end());
            expect.insert(expect.end(), mem.code.begin(), mem.code.end());
            EXPECT_EQ(one, expect);
            EXPECT_EQ(oneSt, expect);
        }
    }
    // a zero run across the 16 KiB read pieces is still one item
    Bytes in(40000, 0);
    in[0] = 0x41;
    ByteRLEResult st;
    zmend_TStreamInput s = ztest::inputOf(in);
    bytesRLE_save(st.ctrl, st.code, &s, 1);
    // 80 is a run of one byte. 39999 zeros are stored as 39998 = 2 * 16384 + 56 * 128 + 62: the
    // first byte holds type 0, the continuation bit 0x20 and the 2, giving 22, then come 56 | 0x80
    // = B8 and 62 = 3E.
    EXPECT_EQ(st.ctrl, hex("80 22 B8 3E"));  // one 41, then 39999 zeros
    EXPECT_EQ(st.code, hex("41"));
}

TEST(BytesRLE, ReadFailureThrows) {
    zmend_TStreamInput bad{nullptr, 10, failingRead, nullptr};
    Bytes ctrl, code;
    try {
        bytesRLE_save(ctrl, code, &bad, 1);
        // Reached only if the coder swallowed the failed read and returned normally.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bytesRLE_save() src->read()");
    }
}

// Runs above 0x7FFFFFFF are split; run on generated streams of 2^31 bytes.
TEST(BytesRLE, RunsAboveTheItemLimitAreSplit) {
    // An item's stored value is its length less one, so the longest is 0x7FFFFFFE: 27 FF FF FF 7E
    // for zeros, A7 in front for another byte. In the second case two bytes remain. They are coded
    // as a run (81), although two 0x41 alone would be a literal at this parameter, and each part
    // of the split run takes its own 41 in code.
    struct Case {
        unsigned char byte;
        zmend_StreamPos_t n;
        const char* ctrl;
        const char* code;
    } cases[] = {
        {0x00, 0x80000000ull, "27 FF FF FF 7E 00", ""},  // 0x7FFFFFFF zeros, then one
        {0x41, 0x80000001ull, "A7 FF FF FF 7E 81", "41 41"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ctrl);
        FillStream s(c.n, c.byte);
        Bytes ctrl, code;
        bytesRLE_save(ctrl, code, &s, 1);
        EXPECT_EQ(ctrl, hex(c.ctrl));
        EXPECT_EQ(code, hex(c.code));
    }
}

TEST(SingleStreamRLE0, ExamplesGiveTheirExactCode) {
    // Every step makes both calls, so empty data and a zero length of 0 are exercised as well.
    // Neither may end a pending literal or run, which is why 01 and 02 in the last case form one
    // literal of two.
    struct Step {
        Bytes data;              // appended as bytes
        zmend_StreamPos_t zeros; // then appendByZeroLen
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* code;
    } cases[] = {
        {"one literal byte", {{{5}, 0}}, "00 01 05"},
        {"zeros, literal, zeros", {{{0, 0, 5, 0}, 0}}, "02 01 05 01"},
        {"zeros by length", {{{}, 300}}, "82 2C"},
        {"nothing", {}, "00"},
        {"literal then zero", {{{5, 0}, 0}}, "00 01 05 01"},
        {"literal over two appends", {{{5}, 0}, {{6, 7}, 0}}, "00 03 05 06 07"},
        {"zeros over appends and lengths", {{{0, 0}, 3}, {{0}, 0}, {{9}, 0}}, "06 01 09"},
        {"literal ended by zero length", {{{1, 2}, 4}, {{3}, 0}}, "00 02 01 02 04 01 03"},
        {"zero length 0 changes nothing", {{{1}, 0}, {{}, 0}, {{2}, 0}}, "00 02 01 02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSingleStreamRLE0 rle;
        for (const Step& s : c.steps) {
            rle.append(s.data.data(), s.data.data() + s.data.size());
            rle.appendByZeroLen(s.zeros);
        }
        // The last run or literal is still held back at this point and gets its count only now.
        // With nothing appended, finishing still writes a zero count, hence 00 for the empty case.
        rle.finishAppend();
        EXPECT_EQ(rle.fixed_code, hex(c.code));
        EXPECT_TRUE(rle.uncompressData.empty());
        EXPECT_EQ(rle.len0, 0u);
    }
}

// The coder holds back one kind at a time: literal bytes in uncompressData or a zero count in
// len0. It can write a count only when the other kind arrives, because until then the item may
// still grow.
TEST(SingleStreamRLE0, PendingItemsAreEmittedWhenTheOtherKindArrives) {
    TSingleStreamRLE0 rle;
    const Bytes lit = {7, 8};
    rle.append(lit.data(), lit.data() + 2);
    EXPECT_EQ(rle.fixed_code, hex("00"));  // the zeros before it (none)
    EXPECT_EQ(rle.uncompressData, lit);
    rle.appendByZeroLen(5);
    EXPECT_EQ(rle.fixed_code, hex("00 02 07 08"));
    EXPECT_TRUE(rle.uncompressData.empty());
    EXPECT_EQ(rle.len0, 5u);
    // A length of 0 must leave the five pending zeros as they are; they are written as 05 when the
    // next literal byte comes.
    rle.appendByZeroLen(0);
    EXPECT_EQ(rle.len0, 5u);
    rle.append(lit.data(), lit.data() + 1);
    EXPECT_EQ(rle.fixed_code, hex("00 02 07 08 05"));
    EXPECT_EQ(rle.len0, 0u);
}

// A prediction is the size the code would have if the argument were appended and the coder then
// finished. The one exception is a coder with nothing in it and nothing to add, which predicts 0
// although finishing it writes one byte.
TEST(SingleStreamRLE0, SizePredictionsOnEdgeStates) {
    TSingleStreamRLE0 rle;
    EXPECT_EQ(rle.maxCodeSize(nullptr, nullptr), 0u);  // nothing at all
    EXPECT_EQ(rle.maxCodeSizeByZeroLen(0), 0u);
    EXPECT_EQ(rle.maxCodeSizeByZeroLen(1), 1u);
    rle.appendByZeroLen(300);
    // Counts the pending 300 zeros, whose packed count takes two bytes, before anything has been
    // written.
    EXPECT_EQ(rle.maxCodeSizeByZeroLen(0), 2u);
    EXPECT_EQ(rle.maxCodeSize(nullptr, nullptr), 2u);
    rle.finishAppend();
    EXPECT_EQ(rle.maxCodeSize(nullptr, nullptr), 2u);  // finished: the code as it is
    EXPECT_EQ(rle.maxCodeSizeByZeroLen(0), 2u);
    const Bytes unchanged = rle.fixed_code;
    EXPECT_EQ(unchanged, hex("82 2C"));
}

// Counts are stored as they are here, not less one, so the largest is 87 FF FF FF 7F. As zeros and
// literals must alternate, a split puts an empty literal (00) between the parts: 0x100000003 is
// twice 0x7FFFFFFF with 5 left over.
TEST(SingleStreamRLE0, CountsAboveTheItemLimitAreSplit) {
    struct Case {
        zmend_StreamPos_t zeros;
        const char* code;
    } cases[] = {
        {0x7FFFFFFFull, "87 FF FF FF 7F"},
        {0x80000000ull, "87 FF FF FF 7F 00 01"},
        {0x100000003ull, "87 FF FF FF 7F 00 87 FF FF FF 7F 00 05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        TSingleStreamRLE0 rle;
        EXPECT_EQ(rle.maxCodeSizeByZeroLen(c.zeros), hex(c.code).size());
        rle.appendByZeroLen(c.zeros);
        rle.finishAppend();
        EXPECT_EQ(rle.fixed_code, hex(c.code));
    }
    // a zero stream of 2^31 bytes goes through the same split
    FillStream zeros(0x80000000ull, 0);
    TSingleStreamRLE0 rle;
    // Five bytes for the full count, one for the empty literal and one for the remaining zero.
    EXPECT_EQ(rle.maxCodeSize(&zeros), 7u);
    rle.append(&zeros);
    rle.finishAppend();
    EXPECT_EQ(rle.fixed_code, hex("87 FF FF FF 7F 00 01"));
    // A literal of more than 0x7FFFFFFF bytes is only sized here (coding it
    // would hold it twice in memory): 00, then 0x7FFFFFFF with its bytes, an
    // empty zero run, and the last byte.
    FillStream ones(0x80000000ull, 1);
    EXPECT_EQ(TSingleStreamRLE0().maxCodeSize(&ones), 1u + 5u + 0x7FFFFFFFull + 1u + 1u + 1u);
}

TEST(SingleStreamRLE0, PredictionsEqualTheCodeOnRandomAndStructuredInput) {
    ztest::Rng r(11);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        TSingleStreamRLE0 rle;
        Bytes all;
        const int steps = 1 + (int)r.below(8);
        for (int i = 0; i < steps; ++i) {
            const zmend_StreamPos_t before = rle.fixed_code.size();
            if (r.below(3) == 0) {
                const zmend_StreamPos_t n = r.below(3) ? r.below(100) : r.below(100000);
                // Finishing ends the pending item, so it is done on a copy; the real coder goes on
                // with its item open, and later steps can extend it.
                TSingleStreamRLE0 probe = rle;
                probe.appendByZeroLen(n);
                probe.finishAppend();
                EXPECT_EQ(rle.maxCodeSizeByZeroLen(n), probe.fixed_code.size());
                rle.appendByZeroLen(n);
                all.insert(all.end(), (size_t)n, 0);
            } else {
                const size_t n = r.below(4) ? r.below(300) : r.below(60000);
                const Bytes d = r.below(2) ? structuredBytes(n, r.next()) : ztest::randomBytes(n, r.next());
                TSingleStreamRLE0 probe = rle;
                probe.append(d.data(), d.data() + d.size());
                probe.finishAppend();
                zmend_TStreamInput s = ztest::inputOf(d);
                // Taken before the append below, so it has to account for both what is pending and
                // the new data.
                const zmend_StreamPos_t predicted = rle.maxCodeSize(d.data(), d.data() + d.size());
                EXPECT_EQ(rle.maxCodeSize(&s), predicted);
                // Here the probe has written its single 00 while the prediction is 0, so the two
                // are not compared.
                if (d.empty() && rle.fixed_code.empty() && rle.uncompressData.empty() && rle.len0 == 0) {
                    EXPECT_EQ(predicted, 0u);
                } else {
                    EXPECT_EQ(predicted, probe.fixed_code.size());
                }
                // the stream form codes the same
                TSingleStreamRLE0 viaStream = rle;
                viaStream.append(&s);
                rle.append(d.data(), d.data() + d.size());
                // Pending state is compared along with the code, since a difference there would
                // show only in a later step.
                EXPECT_EQ(viaStream.fixed_code, rle.fixed_code);
                EXPECT_EQ(viaStream.uncompressData, rle.uncompressData);
                EXPECT_EQ(viaStream.len0, rle.len0);
                all.insert(all.end(), d.begin(), d.end());
            }
            EXPECT_GE(rle.fixed_code.size(), before);  // code only grows
        }
        rle.finishAppend();
        // Sizes and forms could agree on a wrong code; decoding it proves that the bytes of all
        // steps come back in order.
        EXPECT_EQ(decodeRLE0(rle.fixed_code), all);
    }
}

TEST(SingleStreamRLE0, ReadFailuresThrow) {
    zmend_TStreamInput bad{nullptr, 10, failingRead, nullptr};
    TSingleStreamRLE0 rle;
    struct Case {
        // The calls capture the one coder by reference and run in table order, so the size query
        // follows an append that has already failed.
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { rle.append(&bad); }, "TSingleStreamRLE0::append() appendData->read()"},
        {[&] { rle.maxCodeSize(&bad); }, "TSingleStreamRLE0::maxCodeSize() appendData->read()"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no exception: " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}
