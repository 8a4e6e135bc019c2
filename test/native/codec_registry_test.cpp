// The codec registries: each compressor has the decompressor of its name,
// which decodes what it writes, takes the old data exactly when it does, and
// bounds the body as the header readers will.
#include <gtest/gtest.h>

#include "decode/decoders.h"
#include "diff/vector_stream.h"
#include "encode/encoders.h"
#include "support/support.h"

using ztest::Bytes;

TEST(CodecRegistry, EachCompressorHasTheDecompressorOfItsName) {
    // The new data is derived from the old, so a compressor that takes old data has something to
    // find in it.
    const Bytes old = ztest::textBytes(200000, 1);
    const Bytes data = ztest::mutate(old, 2);
    const zmend_TStreamInput oldIn = ztest::inputOf(old);
    size_t count = 0;
    for (const TEncoder* encoder : encoders()) {
        SCOPED_TRACE(encoder->compressType);
        ++count;
        const zmend_TDecoder* decoder = zmend_findDecoder(encoder->compressType);
        ASSERT_NE(decoder, nullptr);
        // The !! reduces the decoder's member to 0 or 1, so the two sides are compared by truth
        // alone.
        EXPECT_EQ(!!decoder->isOldDataDictionary, encoder->takesOldData);
        TEncoderSettings settings;
        // The old data is set for every encoder, including those whose takesOldData is false. The
        // settings hold only a pointer, so old has to outlive the compressor.
        settings.oldData = old.data();
        settings.oldSize = old.size();
        TCompressor compressor = encoder->make(settings);
        EXPECT_STREQ(compressor->typeName(), encoder->compressType);
        Bytes code;
        zelta_private::TVectorAsStreamOutput out(code);
        const zmend_TStreamInput in = ztest::inputOf(data);
        const zmend_StreamPos_t codeSize = compressor->compress(compressor.get(), &out, &in);
        // The returned size and the bytes that reached the output must agree, because the returned
        // size is what a caller would record.
        ASSERT_EQ(codeSize, code.size());
        ASSERT_FALSE(code.empty());
        // The bound is worked out from the compressed size alone. If it fell below the real
        // decoded size, a valid body would look impossible.
        EXPECT_LE(data.size(), decoder->maxDecodedSize(code.size()));

        zmend_TDecompressor d;
        ASSERT_TRUE(zmend_decompressorFor(&d, encoder->compressType, &oldIn));
        const zmend_TStreamInput codeIn = ztest::inputOf(code);
        // The decoder is told the decoded size up front and gets the compressed bytes as the range
        // from 0 to code.size().
        zmend_TDecompressHandle h = d.base.open(&d.base, data.size(), &codeIn, 0, code.size());
        ASSERT_NE(h, nullptr);
        Bytes decoded(data.size());
        EXPECT_TRUE(d.base.decompress_part(h, decoded.data(), decoded.data() + decoded.size()));
        d.base.close(&d.base, h);
        EXPECT_EQ(decoded, data);
        // Read after close, so an error recorded while closing counts as well.
        EXPECT_EQ(d.base.errorCode, zmend_kDecompressOk);
    }
    // Keeps the loop above from passing on an empty registry.
    EXPECT_GE(count, 2u);
    EXPECT_FALSE(default_encoder().takesOldData);
    ASSERT_NE(old_data_encoder(), nullptr);
    EXPECT_TRUE(old_data_encoder()->takesOldData);
    // The capital letters in "LZMA2" matter: the lookup must not ignore case.
    for (const char* unknown : {"", "zstd", "LZMA2"}) {
        EXPECT_EQ(find_encoder(unknown), nullptr) << unknown;
        EXPECT_EQ(zmend_findDecoder(unknown), nullptr) << unknown;
    }
}

// A process whose standard output carries data moves every compressor's
// notice line to standard error through the registry alone.
TEST(CodecRegistry, NoticesGoWhereTheRegistrySends) {
    const Bytes data = ztest::textBytes(1000, 13);
    zmend_TStreamInput unreadable{};
    unreadable.streamSize = data.size();
    // Every read fails, which drives each compressor into its error path, where it prints its
    // notice.
    unreadable.read = [](const zmend_TStreamInput*, zmend_StreamPos_t, unsigned char*, unsigned char*) {
        return (zmend_BOOL)0;
    };
    // Going from true back to false shows that the setting can be undone within one process.
    for (const bool toStderr : {true, false}) {
        for (const TEncoder* encoder : encoders()) {
            SCOPED_TRACE(std::string(encoder->compressType) + (toStderr ? " to stderr" : " to stdout"));
            TEncoderSettings settings;
            settings.oldData = data.data();
            settings.oldSize = data.size();
            TCompressor compressor = encoder->make(settings);
            Bytes code;
            zelta_private::TVectorAsStreamOutput out(code);
            // Set after make(), so the choice has to reach a compressor that already exists.
            encoder_notices_to_stderr(toStderr);
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            // A compressor reports failure as a size of 0, not by throwing.
            EXPECT_EQ(compressor->compress(compressor.get(), &out, &unreadable), 0u);
            const std::string printedOut = testing::internal::GetCapturedStdout();
            const std::string printedErr = testing::internal::GetCapturedStderr();
            // Both streams are captured, so a notice that is missing, printed on the wrong one or
            // printed on both fails here.
            EXPECT_NE(toStderr ? printedErr : printedOut, "");
            EXPECT_EQ(toStderr ? printedOut : printedErr, "");
        }
    }
    // The setting is shared by the whole process, so it is left at standard output for the tests
    // that run later.
    encoder_notices_to_stderr(false);
}
