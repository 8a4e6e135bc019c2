// Memory, vector and clip streams; packed unsigned integers.
#include <gtest/gtest.h>

#include "core/streams.h"
#include "diff/vector_stream.h"
#include "support/support.h"

using ztest::Bytes;

// Checks the streams and the packed integer codes through their public calls. Stream calls go
// through function pointers that take the stream itself, a position and a begin and end pointer,
// so the length is the distance between the two. The stream tests write or read at chosen
// positions, then compare the backing vector, which also shows what a refused call left alone. The
// packed integer tests encode into a buffer, decode up to the advanced cursor, and expect the
// value and the end to agree.
TEST(MemoryStream, ReadBoundsIncludeEmptyReadAtEnd) {
    Bytes data = {1, 2, 3, 4};
    zmend_TStreamInput in = ztest::inputOf(data);
    unsigned char out[4];
    EXPECT_TRUE(in.read(&in, 4, out, out));       // zero bytes at streamSize
    EXPECT_FALSE(in.read(&in, 5, out, out));      // zero bytes past it
    EXPECT_TRUE(in.read(&in, 1, out, out + 3));
    EXPECT_EQ(Bytes(out, out + 3), Bytes({2, 3, 4}));
    EXPECT_FALSE(in.read(&in, 2, out, out + 3));  // ends beyond the size
    // Position plus length wraps to 0 here, so a bounds check on the plain sum would let this read
    // through.
    EXPECT_FALSE(in.read(&in, ~(zmend_StreamPos_t)0, out, out + 1));
}

TEST(MemoryStream, OutputWritesAnywhereInsideAndReadsBack) {
    Bytes mem(8, 0);
    zmend_TStreamOutput out = ztest::outputOf(mem);
    const unsigned char a[] = {9, 8};
    EXPECT_TRUE(out.write(&out, 6, a, a + 2));
    EXPECT_TRUE(out.write(&out, 0, a, a + 1));
    EXPECT_FALSE(out.write(&out, 7, a, a + 2));
    unsigned char back[2];
    EXPECT_TRUE(out.read_writed(&out, 6, back, back + 2));
    EXPECT_EQ(back[0], 9);
    // The last byte is still 8: the refused write at 7 would have put 9 there had it stored the
    // part that fits.
    EXPECT_EQ(mem, Bytes({9, 0, 0, 0, 0, 0, 9, 8}));
}

TEST(VectorStream, AppendsOverwritesAndRefusesHoles) {
    Bytes v;
    zelta_private::TVectorAsStreamOutput out(v);
    const unsigned char a[] = {1, 2, 3, 4};
    // The stream has no fixed end because the vector grows, so its size is the largest position.
    EXPECT_EQ(out.streamSize, ~(zmend_StreamPos_t)0);
    EXPECT_TRUE(out.write(&out, 0, a, a + 3));         // at the end
    EXPECT_TRUE(out.write(&out, 1, a + 3, a + 4));     // inside
    // The vector is {1, 4, 3} here; the write replaces the 3 and appends three bytes, giving six.
    EXPECT_TRUE(out.write(&out, 2, a, a + 4));         // inside and beyond
    // The size is 6, so a write at 6 would append, while one at 7 would leave byte 6 undefined.
    EXPECT_FALSE(out.write(&out, 7, a, a + 1));        // a hole
    EXPECT_EQ(v, Bytes({1, 4, 1, 2, 3, 4}));
    unsigned char back[6];
    EXPECT_TRUE(out.read_writed(&out, 0, back, back + 6));
    EXPECT_FALSE(out.read_writed(&out, 1, back, back + 6));
    EXPECT_EQ(Bytes(back, back + 6), v);
}

TEST(ClipStream, ExposesASubRange) {
    Bytes data = {0, 1, 2, 3, 4, 5, 6, 7};
    zmend_TStreamInput in = ztest::inputOf(data);
    TStreamInputClip clip;
    TStreamInputClip_init(&clip, &in, 2, 6);
    EXPECT_EQ(clip.base.streamSize, 4u);
    unsigned char out[4];
    EXPECT_TRUE(clip.base.read(&clip.base, 0, out, out + 4));
    EXPECT_EQ(Bytes(out, out + 4), Bytes({2, 3, 4, 5}));
    // The source has a byte at 6, but 1 + 4 passes the clip's size of 4.
    EXPECT_FALSE(clip.base.read(&clip.base, 1, out, out + 4));

    Bytes mem(8, 0);
    zmend_TStreamOutput o = ztest::outputOf(mem);
    TStreamOutputClip oc;
    TStreamOutputClip_init(&oc, &o, 4, 8);
    // Position 1 in the clip is 5 in the underlying stream, so the three bytes end exactly at 8.
    EXPECT_TRUE(oc.base.write(&oc.base, 1, out, out + 3));
    EXPECT_FALSE(oc.base.write(&oc.base, 2, out, out + 3));
    EXPECT_EQ(mem, Bytes({0, 0, 0, 0, 0, 2, 3, 4}));
    unsigned char back[3];
    EXPECT_TRUE(oc.base.read_writed(&oc.base, 1, back, back + 3));
    EXPECT_EQ(Bytes(back, back + 3), Bytes({2, 3, 4}));
}

TEST(PackedUInt, Sizes) {
    struct Case {
        zmend_StreamPos_t v;
        int tagBits;
        unsigned size;
    } cases[] = {{0, 0, 1},   {127, 0, 1}, {128, 0, 2},  {~0ull, 0, 10}, {~0ull, 7, 11},
                 {63, 1, 1},  {64, 1, 2},  {0, 7, 1},    {1, 7, 2},      {(1ull << 56) - 1, 0, 8}};
    // Each byte carries 7 value bits, and the first loses tagBits of them. The largest value
    // therefore takes 10 bytes untagged, but 11 with 7 tag bits, which leave the first byte no
    // value bits.
    for (const Case& c : cases) EXPECT_EQ(zmend_packUIntWithTag_size(c.v, c.tagBits), c.size) << c.v;
}

TEST(PackedUInt, KnownCodes) {
    struct Case {
        zmend_StreamPos_t v;
        unsigned tag;
        int tagBits;
        Bytes code;
    } cases[] = {
        {300, 1, 1, {0xC2, 0x2C}},
        {0, 3, 2, {0xC0}},
        {255, 0, 0, {0x81, 0x7F}},
        {127, 0, 0, {0x7F}},
        {300, 0, 0, {0x82, 0x2C}},
    };
    for (const Case& c : cases) {
        unsigned char buf[zmend_kMaxPackedUIntBytes];
        unsigned char* p = buf;
        ASSERT_TRUE(zmend_packUIntWithTag(&p, buf + sizeof(buf), c.v, c.tag, c.tagBits));
        // For 300 with tag 1 in one bit, 300 = 2 * 128 + 44: the first byte is 0x80 (tag) + 0x40
        // (more follows) + 2 = 0xC2, the second 44 = 0x2C.
        EXPECT_EQ(Bytes(buf, p), c.code) << c.v;
        const unsigned char* q = buf;
        zmend_StreamPos_t back = 0;
        ASSERT_TRUE(zmend_unpackUIntWithTag(&q, p, &back, c.tagBits));
        EXPECT_EQ(back, c.v);
        EXPECT_EQ(q, p);
    }
}

TEST(PackedUInt, RoundTripAtEveryWidthAndTag) {
    ztest::Rng r(7);
    for (int tagBits = 0; tagBits <= 7; ++tagBits) {
        for (int i = 0; i < 2000; ++i) {
            // The random shift spreads values over short and long codes; unshifted draws would
            // nearly all be large.
            const zmend_StreamPos_t v = r.next() >> r.below(64);
            const unsigned tag = tagBits ? (unsigned)(r.next() & ((1u << tagBits) - 1)) : 0;
            unsigned char buf[zmend_kMaxPackedUIntBytes];
            unsigned char* p = buf;
            ASSERT_TRUE(zmend_packUIntWithTag(&p, buf + sizeof(buf), v, tag, tagBits));
            ASSERT_EQ((unsigned)(p - buf), zmend_packUIntWithTag_size(v, tagBits));
            if (tagBits) {
                // The tag fills the top bits of the first byte, so it can be read before the value
                // is decoded.
                ASSERT_EQ((unsigned)(buf[0] >> (8 - tagBits)), tag);
            }
            const unsigned char* q = buf;
            zmend_StreamPos_t back = 0;
            ASSERT_TRUE(zmend_unpackUIntWithTag(&q, p, &back, tagBits));
            ASSERT_EQ(back, v);
        }
    }
}

TEST(PackedUInt, PackRefusesShortBufferAndWritesNothing) {
    unsigned char buf[2] = {0xAA, 0xAA};
    unsigned char* p = buf;
    // 1 << 14 needs 15 bits, hence three 7-bit groups, one more than the buffer holds.
    EXPECT_FALSE(zmend_packUIntWithTag(&p, buf + 2, 1u << 14, 0, 0));
    EXPECT_EQ(p, buf);
    EXPECT_EQ(buf[0], 0xAA);
}

TEST(PackedUInt, UnpackFailuresLeaveCursorAndResult) {
    // Ten groups of 7 one bits make 70 bits, more than the 64 of the result.
    const Bytes overflow = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
    // Both bytes have the continuation bit set, so the code lacks its last byte.
    const Bytes cutOff = {0x81, 0x82};
    const Bytes empty;
    for (const Bytes* b : {&overflow, &cutOff, &empty}) {
        const unsigned char* q = b->data();
        zmend_StreamPos_t result = 42;
        EXPECT_FALSE(zmend_unpackUIntWithTag(&q, b->data() + b->size(), &result, 0));
        EXPECT_EQ(q, b->data());
        EXPECT_EQ(result, 42u);
    }
    // Leading 0x80 bytes add nothing: ten of them, then 5.
    Bytes padded(10, 0x80);
    padded.push_back(5);
    const unsigned char* q = padded.data();
    zmend_StreamPos_t v = 0;
    EXPECT_TRUE(zmend_unpackUIntWithTag(&q, padded.data() + padded.size(), &v, 0));
    // The code is 11 bytes long, more than any untagged value needs, so overflow has to be judged
    // by value bits and not by length.
    EXPECT_EQ(v, 5u);
}
