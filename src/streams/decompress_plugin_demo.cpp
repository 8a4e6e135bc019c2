// decompress_plugin_demo.cpp: the LZMA2 decompressor plug-in over liblzma's
// raw LZMA2 decoder.
#include "streams/decompress_plugin_demo.h"

#include <errno.h>
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define _kDecodeBufSize ((size_t)32768)
// The largest property byte: a dictionary of 4 GiB - 1.
#define _kMaxPropByte 40

extern "C" {

typedef struct TLzma2DecodeHandle {
    lzma_allocator allocator;  // opaque is the handle: allocation failures land in errorCode
    const zmend_TStreamInput* codeStream;
    zmend_StreamPos_t codePos;
    zmend_StreamPos_t codeEndPos;
    lzma_stream decoder;
    zmend_BOOL isEnded;  // the end marker was decoded
    size_t bufPos;       // unread bytes are buf[bufPos..]; _kDecodeBufSize means empty
    int errorCode;
    unsigned char buf[_kDecodeBufSize];
} TLzma2DecodeHandle;

static void _printSystemError(void) {
    int err = errno;
    fprintf(stderr, "call import system api error! errno: %d, errmsg: %s.\n", err, strerror(err));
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
    return compressType != NULL && strcmp(compressType, "lzma2") == 0;
}

static zmend_TDecompressHandle _lzma2_open(zmend_TDecompress* decompressPlugin, zmend_StreamPos_t dataSize,
                                           const zmend_TStreamInput* codeStream, zmend_StreamPos_t code_begin,
                                           zmend_StreamPos_t code_end) {
    if (code_begin >= code_end) {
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
    lzma_stream init = LZMA_STREAM_INIT;
    self->decoder = init;
    self->decoder.allocator = &self->allocator;
    self->isEnded = 0;
    self->bufPos = _kDecodeBufSize;
    self->errorCode = zmend_kDecompressOk;

    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, NULL}, {LZMA_VLI_UNKNOWN, NULL}};
    zmend_BOOL isOpen = 0;
    if (propByte <= _kMaxPropByte &&
        lzma_properties_decode(&filters[0], &self->allocator, &propByte, 1) == LZMA_OK) {
        // A section never refers further back than the bytes it produces, so
        // a dictionary larger than its output is never used: capping it keeps
        // a tiny section from reserving the 4 GiB its property byte may name.
        lzma_options_lzma* options = (lzma_options_lzma*)filters[0].options;
        const zmend_StreamPos_t usable = (dataSize < LZMA_DICT_SIZE_MIN) ? LZMA_DICT_SIZE_MIN : dataSize;
        if (options->dict_size > usable) options->dict_size = (uint32_t)usable;
        // The decoder allocates the dictionary and keeps its settings: the
        // options record is not needed afterwards.
        isOpen = lzma_raw_decoder(&self->decoder, filters) == LZMA_OK;
        _lzma2_free(self, filters[0].options);
    }
    if (!isOpen) {
        lzma_end(&self->decoder);
        if (self->errorCode != zmend_kDecompressOk) _setPluginError(decompressPlugin, self->errorCode);
        free(self);
        _setPluginError(decompressPlugin, zmend_kDecompressOpenError);
        return NULL;
    }
    return self;
}

static zmend_BOOL _lzma2_close(zmend_TDecompress* decompressPlugin, zmend_TDecompressHandle decompressHandle) {
    TLzma2DecodeHandle* self = (TLzma2DecodeHandle*)decompressHandle;
    if (self == NULL) return 1;
    lzma_end(&self->decoder);
    if (self->errorCode != zmend_kDecompressOk) _setPluginError(decompressPlugin, self->errorCode);
    free(self);
    return 1;
}

// Decodes straight into the caller's output; compressed bytes come through
// buf, refilled from its end so that the unread bytes are always its tail.
static zmend_BOOL _lzma2_decompress_part(zmend_TDecompressHandle decompressHandle, unsigned char* out_part_data,
                                         unsigned char* out_part_data_end) {
    TLzma2DecodeHandle* self = (TLzma2DecodeHandle*)decompressHandle;
    zmend_assert(out_part_data <= out_part_data_end);
    while (out_part_data < out_part_data_end) {
        if (self->isEnded) {  // the section ended before the output did
            _setHandleError(self, zmend_kDecompressDecodeError);
            return 0;
        }
        if (self->bufPos == _kDecodeBufSize && self->codePos != self->codeEndPos) {
            zmend_StreamPos_t rest = self->codeEndPos - self->codePos;
            size_t n = rest < _kDecodeBufSize ? (size_t)rest : _kDecodeBufSize;
            if (!self->codeStream->read(self->codeStream, self->codePos, self->buf + _kDecodeBufSize - n,
                                        self->buf + _kDecodeBufSize))
                return 0;
            self->bufPos = _kDecodeBufSize - n;
            self->codePos += n;
        }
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
    return 1;
}

zmend_TDecompress lzma2DecompressPlugin = {
    _lzma2_canOpen, _lzma2_open, _lzma2_close, _lzma2_decompress_part, NULL, zmend_kDecompressOk,
};

}  // extern "C"
