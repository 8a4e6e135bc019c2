/* decompress_plugin_demo.h: the LZMA2 decompressor plug-ins.
 *
 * Opens sections written by the LZMA2 compressor plug-in: a property byte,
 * then a raw LZMA2 chunk stream. Its memory per open section is the
 * dictionary the property byte names, but never more than the section's
 * output (the dataSize given to open, at least 4 KiB) nor more than 8 MiB
 * (lzma2_limits.h), plus a 32 KiB input buffer.
 *
 * dataSize is the exact decompressed size, and the section is held to it:
 * open refuses a dataSize that the section's bytes cannot decode to
 * (zmend_lzma2MaxDecodedSize); asking for more than dataSize bytes fails;
 * the call that hands out the last of them fails unless the stream ends
 * there with its end marker and the section ends right behind that.
 *
 * The dictionary variant ("lzma2dict") decodes sections whose dictionary
 * started with the old data: open reads the old data into the decoder's
 * dictionary (32 KiB at a time, as LZMA2 uncompressed chunks whose output is
 * dropped) before the section's first byte. Its dictionary is that of a
 * plain section plus the old data's size (zmend_lzma2DictDecodeDictSize),
 * so a patch holds the old data once more, in the decoder.
 */
#ifndef ZELTAMEND_DECOMPRESS_PLUGIN_DEMO_H
#define ZELTAMEND_DECOMPRESS_PLUGIN_DEMO_H

#include "decode/decoders.h"

#ifdef __cplusplus
extern "C" {
#endif

/* canOpen accepts exactly "lzma2". Several patches may use this one object at
 * the same time; only errorCode changes, and it keeps the first error seen
 * (stored atomically). open records its failures at once; an error met while
 * decoding is kept in the handle and reaches errorCode when it is closed.
 * A failed read of the code stream is not an error of the plug-in: open
 * returns null, or decompress_part false, and errorCode is left as it was.
 * After decompress_part returns false the handle can only be closed.
 * Property bytes above 40 are refused as open errors. */
extern zmend_TDecompress lzma2DecompressPlugin;

/* The registry's entries (decoders.h): "lzma2", and "lzma2dict", whose
 * open reads the patch's old data (the zmend_TDecompressor's dictData) into
 * the dictionary first. */
extern const zmend_TDecoder lzma2Decoder;
extern const zmend_TDecoder lzma2DictDecoder;

#ifdef __cplusplus
}
#endif

#endif
