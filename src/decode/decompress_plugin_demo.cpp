// decompress_plugin_demo.cpp: the LZMA2 decompressor plug-ins over liblzma's
// raw LZMA2 decoder.
#include "decode/decompress_plugin_demo.h"

#include "core/file_system.h"

#include <errno.h>
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "decode/lzma2_limits.h"

#define _kDecodeBufSize ((size_t)32768)
// The largest property byte: a dictionary of 4 GiB - 1.
#define _kMaxPropByte 40

extern "C" {

typedef struct TLzma2DecodeHandle {
    lzma_allocator allocator;  // opaque is the handle: allocation failures land in errorCode
    const zmend_TStreamInput* codeStream;
    zmend_StreamPos_t codePos;
    zmend_StreamPos_t codeEndPos;
    zmend_StreamPos_t outLeft;  // declared bytes not yet asked for
    lzma_stream decoder;
    zmend_BOOL isEnded;  // the end marker was decoded
    size_t bufPos;       // unread bytes are buf[bufPos..]; _kDecodeBufSize means empty
    int errorCode;
    unsigned char buf[_kDecodeBufSize];
} TLzma2DecodeHandle;

static void _printSystemError(void) {
    int err = errno;
    fprintf(stderr, "call import system api error! errno: %d, errmsg: %s.\n", zmend_fs_errorNumber(err),
            strerror(err));
}

// Concurrent patches share the one plug-in object, so its first error is set
// by a compare-and-swap from 0: whichever job fails first wins and nobody
// overwrites it.
static void _setPluginError(zmend_TDecompress* plugin, int code) {
    int expected = zmend_kDecompressOk;
    __atomic_compare_exchange_n(&plugin->errorCode, &expected, code, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

static void _setHandleError(TLzma2DecodeHandle* self, int code) {
    if (self->errorCode == zmend_kDecompressOk) self->errorCode = code;
}

static void* _lzma2_alloc(void* opaque, size_t nmemb, size_t size) {
    TLzma2DecodeHandle* self = (TLzma2DecodeHandle*)opaque;
    void* result;
    if (size != 0 && nmemb > SIZE_MAX / size) {
        errno = ENOMEM;
        result = NULL;
    } else {
        result = malloc(nmemb * size);
    }
    if (result == NULL) {
        _printSystemError();
        self->errorCode = zmend_kDecompressMemError;
    }
    return result;
}

static void _lzma2_free(void* opaque, void* ptr) {
    (void)opaque;
    free(ptr);
}

static zmend_BOOL _lzma2_canOpen(const char* compressType) {
    return compressType != NULL && strcmp(compressType, zmend_kLzma2CompressType) == 0;
}

// Refills the empty buf from its end with the next compressed bytes; a
// failed read is the stream's failure, not the plug-in's.
static zmend_BOOL _lzma2_refill(TLzma2DecodeHandle* self) {
    const zmend_StreamPos_t rest = self->codeEndPos - self->codePos;
    const size_t n = rest < _kDecodeBufSize ? (size_t)rest : _kDecodeBufSize;
    if (!self->codeStream->read(self->codeStream, self->codePos, self->buf + _kDecodeBufSize - n,
                                self->buf + _kDecodeBufSize))
        return 0;
    self->bufPos = _kDecodeBufSize - n;
    self->codePos += n;
    return 1;
}

// After the last declared byte: the decoder must reach the end marker with
// no output left to give, and the section must end right behind it.
static zmend_BOOL _lzma2_finish(TLzma2DecodeHandle* self) {
    unsigned char noRoom;
    while (!self->isEnded) {
        if (self->bufPos == _kDecodeBufSize && self->codePos != self->codeEndPos && !_lzma2_refill(self)) return 0;
        lzma_stream* strm = &self->decoder;
        strm->next_in = self->buf + self->bufPos;
        strm->avail_in = _kDecodeBufSize - self->bufPos;
        strm->next_out = &noRoom;
        strm->avail_out = 0;
        const lzma_ret ret = lzma_code(strm, LZMA_RUN);
        const size_t consumed = (size_t)(strm->next_in - (self->buf + self->bufPos));
        self->bufPos += consumed;
        if (ret == LZMA_STREAM_END) {
            self->isEnded = 1;
        } else if (ret != LZMA_OK || consumed == 0) {  // more output, or no end marker
            _setHandleError(self, zmend_kDecompressDecodeError);
            return 0;
        }
    }
    if (self->bufPos != _kDecodeBufSize || self->codePos != self->codeEndPos) {
        _setHandleError(self, zmend_kDecompressDecodeError);
        return 0;
    }
    return 1;
}

static void _lzma2_freeHandle(zmend_TDecompress* decompressPlugin, TLzma2DecodeHandle* self) {
    lzma_end(&self->decoder);
    if (self->errorCode != zmend_kDecompressOk) _setPluginError(decompressPlugin, self->errorCode);
    free(self);
}

static zmend_BOOL _lzma2dict_canOpen(const char* compressType) {
    return compressType != NULL && strcmp(compressType, zmend_kLzma2DictCompressType) == 0;
}

// Puts the last dictSize bytes of dictData into the decoder's dictionary as
// LZMA2 uncompressed chunks, which is what the encoder's preset dictionary
// amounts to: the section's first chunk then continues that dictionary. The
// decoder's output for them is dropped. False on a failed read
// (*isReadError) or a decoder error.
static zmend_BOOL _lzma2_loadDictionary(TLzma2DecodeHandle* self, const zmend_TStreamInput* dictData,
                                        uint32_t dictSize, zmend_BOOL* isReadError) {
    const size_t kChunk = _kDecodeBufSize - 3;  // behind the 3-byte chunk header
    unsigned char sink[8192];
    zmend_StreamPos_t pos = (dictData->streamSize > dictSize) ? dictData->streamSize - dictSize : 0;
    unsigned char control = 0x01;  // the first chunk resets the dictionary
    lzma_stream* strm = &self->decoder;
    while (pos < dictData->streamSize) {
        const zmend_StreamPos_t rest = dictData->streamSize - pos;
        const size_t n = (rest < kChunk) ? (size_t)rest : kChunk;
        self->buf[0] = control;
        self->buf[1] = (unsigned char)((n - 1) >> 8);
        self->buf[2] = (unsigned char)(n - 1);
        if (!dictData->read(dictData, pos, self->buf + 3, self->buf + 3 + n)) {
            *isReadError = 1;
            return 0;
        }
        strm->next_in = self->buf;
        strm->avail_in = n + 3;
        while (strm->avail_in > 0) {
            strm->next_out = sink;
            strm->avail_out = sizeof(sink);
            if (lzma_code(strm, LZMA_RUN) != LZMA_OK) return 0;
        }
        pos += n;
        control = 0x02;
    }
    return 1;
}

// dictData: the old data of a dictionary section, null for a plain one.
static zmend_TDecompressHandle _open(zmend_TDecompress* decompressPlugin, zmend_StreamPos_t dataSize,
                                     const zmend_TStreamInput* codeStream, zmend_StreamPos_t code_begin,
                                     zmend_StreamPos_t code_end, const zmend_TStreamInput* dictData) {
    if ((code_begin >= code_end) || (dataSize > zmend_lzma2MaxDecodedSize(code_end - code_begin))) {
        _setPluginError(decompressPlugin, zmend_kDecompressOpenError);
        return NULL;
    }
    unsigned char propByte;
    if (!codeStream->read(codeStream, code_begin, &propByte, &propByte + 1)) return NULL;
    TLzma2DecodeHandle* self = (TLzma2DecodeHandle*)malloc(sizeof(TLzma2DecodeHandle));
    if (self == NULL) {
        _printSystemError();
        _setPluginError(decompressPlugin, zmend_kDecompressMemError);
        return NULL;
    }
    self->allocator.alloc = _lzma2_alloc;
    self->allocator.free = _lzma2_free;
    self->allocator.opaque = self;
    self->codeStream = codeStream;
    self->codePos = code_begin + 1;
    self->codeEndPos = code_end;
    self->outLeft = dataSize;
    lzma_stream init = LZMA_STREAM_INIT;
    self->decoder = init;
    self->decoder.allocator = &self->allocator;
    self->isEnded = 0;
    self->bufPos = _kDecodeBufSize;
    self->errorCode = zmend_kDecompressOk;

    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, NULL}, {LZMA_VLI_UNKNOWN, NULL}};
    zmend_BOOL isOpen = 0;
    zmend_BOOL isReadError = 0;
    if (propByte <= _kMaxPropByte &&
        lzma_properties_decode(&filters[0], &self->allocator, &propByte, 1) == LZMA_OK) {
        lzma_options_lzma* options = (lzma_options_lzma*)filters[0].options;
        options->dict_size = dictData ? zmend_lzma2DictDecodeDictSize(options->dict_size, dataSize, dictData->streamSize)
                                      : zmend_lzma2DecodeDictSize(options->dict_size, dataSize);
        const uint32_t dictSize = options->dict_size;
        // The decoder allocates the dictionary and keeps its settings: the
        // options record is not needed afterwards.
        isOpen = lzma_raw_decoder(&self->decoder, filters) == LZMA_OK;
        _lzma2_free(self, filters[0].options);
        if (isOpen && dictData) isOpen = _lzma2_loadDictionary(self, dictData, dictSize, &isReadError);
    }
    if (!isOpen) {
        _lzma2_freeHandle(decompressPlugin, self);
        if (!isReadError) _setPluginError(decompressPlugin, zmend_kDecompressOpenError);
        return NULL;
    }
    // Nothing to decode: the section must be just its end marker.
    if ((dataSize == 0) && !_lzma2_finish(self)) {
        _lzma2_freeHandle(decompressPlugin, self);
        return NULL;
    }
    return self;
}

static zmend_TDecompressHandle _lzma2_open(zmend_TDecompress* decompressPlugin, zmend_StreamPos_t dataSize,
                                           const zmend_TStreamInput* codeStream, zmend_StreamPos_t code_begin,
                                           zmend_StreamPos_t code_end) {
    return _open(decompressPlugin, dataSize, codeStream, code_begin, code_end, NULL);
}

static zmend_TDecompressHandle _lzma2dict_open(zmend_TDecompress* decompressPlugin, zmend_StreamPos_t dataSize,
                                               const zmend_TStreamInput* codeStream, zmend_StreamPos_t code_begin,
                                               zmend_StreamPos_t code_end) {
    const zmend_TDecompressor* self = (const zmend_TDecompressor*)decompressPlugin;
    return _open(decompressPlugin, dataSize, codeStream, code_begin, code_end, self->dictData);
}

static zmend_BOOL _lzma2_close(zmend_TDecompress* decompressPlugin, zmend_TDecompressHandle decompressHandle) {
    TLzma2DecodeHandle* self = (TLzma2DecodeHandle*)decompressHandle;
    if (self != NULL) _lzma2_freeHandle(decompressPlugin, self);
    return 1;
}

// Decodes straight into the caller's output; the last declared byte also
// checks the section's end.
static zmend_BOOL _lzma2_decompress_part(zmend_TDecompressHandle decompressHandle, unsigned char* out_part_data,
                                         unsigned char* out_part_data_end) {
    TLzma2DecodeHandle* self = (TLzma2DecodeHandle*)decompressHandle;
    zmend_assert(out_part_data <= out_part_data_end);
    if (out_part_data == out_part_data_end) return 1;
    if ((zmend_StreamPos_t)(out_part_data_end - out_part_data) > self->outLeft) {
        _setHandleError(self, zmend_kDecompressDecodeError);
        return 0;
    }
    self->outLeft -= (zmend_StreamPos_t)(out_part_data_end - out_part_data);
    while (out_part_data < out_part_data_end) {
        if (self->isEnded) {  // the section ended before the output did
            _setHandleError(self, zmend_kDecompressDecodeError);
            return 0;
        }
        if (self->bufPos == _kDecodeBufSize && self->codePos != self->codeEndPos && !_lzma2_refill(self)) return 0;
        lzma_stream* strm = &self->decoder;
        strm->next_in = self->buf + self->bufPos;
        strm->avail_in = _kDecodeBufSize - self->bufPos;
        strm->next_out = out_part_data;
        strm->avail_out = (size_t)(out_part_data_end - out_part_data);
        lzma_ret ret = lzma_code(strm, LZMA_RUN);
        size_t consumed = (size_t)(strm->next_in - (self->buf + self->bufPos));
        size_t produced = (size_t)(strm->next_out - out_part_data);
        self->bufPos += consumed;
        out_part_data += produced;
        if (ret == LZMA_STREAM_END) {
            self->isEnded = 1;
        } else if (ret != LZMA_OK || (consumed == 0 && produced == 0)) {
            _setHandleError(self, zmend_kDecompressDecodeError);
            return 0;
        }
    }
    return (self->outLeft != 0) || _lzma2_finish(self);
}

zmend_TDecompress lzma2DecompressPlugin = {
    _lzma2_canOpen, _lzma2_open, _lzma2_close, _lzma2_decompress_part, NULL, zmend_kDecompressOk,
};

// What a decoder with a dictionary of dictSize bytes holds: liblzma's
// figure and the handle with its input buffer.
static zmend_StreamPos_t _openMemory(zmend_StreamPos_t dictSize) {
    lzma_options_lzma options;
    memset(&options, 0, sizeof(options));
    options.dict_size = (dictSize > UINT32_MAX) ? UINT32_MAX : (uint32_t)dictSize;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, NULL}};
    return lzma_raw_decoder_memusage(filters) + sizeof(TLzma2DecodeHandle);
}

// The property byte may name any dictionary; what open gives it is bounded
// by the section's size and, with old data, by the old data's size on top.
static zmend_StreamPos_t _lzma2_openMemory(zmend_StreamPos_t dataSize, zmend_StreamPos_t oldDataSize) {
    (void)oldDataSize;
    return _openMemory(zmend_lzma2DecodeDictSize(zmend_kLzma2MaxDictSize, dataSize));
}

static zmend_StreamPos_t _lzma2dict_openMemory(zmend_StreamPos_t dataSize, zmend_StreamPos_t oldDataSize) {
    const zmend_StreamPos_t own = zmend_lzma2DecodeDictSize(zmend_kLzma2MaxDictSize, dataSize);
    return _openMemory((oldDataSize > UINT32_MAX - own) ? UINT32_MAX : own + oldDataSize);
}

static zmend_StreamPos_t _lzma2_maxDecodedSize(zmend_StreamPos_t codeSize) {
    return zmend_lzma2MaxDecodedSize(codeSize);
}

// Not lzma2DecompressPlugin itself, whose errorCode other patches may be setting.
static const zmend_TDecompress _lzma2Table = {
    _lzma2_canOpen, _lzma2_open, _lzma2_close, _lzma2_decompress_part, NULL, zmend_kDecompressOk,
};
static const zmend_TDecompress _lzma2dictTable = {
    _lzma2dict_canOpen, _lzma2dict_open, _lzma2_close, _lzma2_decompress_part, NULL, zmend_kDecompressOk,
};

const zmend_TDecoder lzma2Decoder = {
    zmend_kLzma2CompressType, &_lzma2Table, 0, _lzma2_maxDecodedSize, _lzma2_openMemory,
};
const zmend_TDecoder lzma2DictDecoder = {
    zmend_kLzma2DictCompressType, &_lzma2dictTable, 1, _lzma2_maxDecodedSize, _lzma2dict_openMemory,
};

}  // extern "C"
