// compress_plugin_demo.cpp: the LZMA2 compressor plug-ins over liblzma's raw
// LZMA2 encoder.
#include "encode/compress_plugin_demo.h"

#include <lzma.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "decode/lzma2_limits.h"

namespace {

// One request to in_data, and so what one step of the encoder takes in
// before a progress hook is asked again (about 40 ms at level 9).
const size_t kReadSize = 64 * 1024;
const size_t kWriteSize = 64 * 1024;  // one write to out_code (single thread)
const int kDefaultLevel = 5;          // for levels below 0

std::atomic<int> noticesToStderr{0};

// The error texts of the NOTICE line.
const char* const kErrCreate = "LzmaEnc_Create()";
const char* const kErrProps = "Lzma2Enc_SetProps()";
const char* const kErrWrite = "out_code->write()";
const char* const kErrRead = "in_data->read()";
const char* const kErrEncode = "Lzma2Enc_Encode2()";
// Not a failure: the progress hook said stop.
const char* const kErrStopped = "stopped";

// The plug-in's progress hook, asked between steps by the reading thread;
// the block encoders only look at stopped.
struct TStop {
    zmend_TProgress* progress;
    zmend_StreamPos_t total;
    std::atomic<bool> stopped{false};

    // False once the hook has said stop.
    bool goOn(zmend_StreamPos_t done) {
        if (!progress) return true;
        if (!stopped && !progress->report(progress, zmend_kStageCompressing, done, total)) stopped = true;
        return !stopped;
    }
};

// Writes the section strictly in order from position 0. A refused write is a
// cancellation: the real output failed, so no NOTICE is printed. An exception
// of the output is kept and thrown again by compress once the encoder
// threads are joined.
struct TCodeWriter {
    const zmend_TStreamOutput* out;
    zmend_StreamPos_t pos;
    bool canceled;
    std::exception_ptr thrown;

    bool write(const uint8_t* data, size_t n) {
        if (n == 0) return true;
        bool isWritten;
        try {
            isWritten = out->write(out, pos, data, data + n);
        } catch (...) {
            thrown = std::current_exception();
            isWritten = false;
        }
        if (!isWritten) {
            canceled = true;
            return false;
        }
        pos += n;
        return true;
    }
};

// Reads in_data strictly in order, one request at a time. An exception of
// the input is kept like one of the output.
struct TDataReader {
    const zmend_TStreamInput* in;
    zmend_StreamPos_t pos;
    std::exception_ptr thrown;

    zmend_StreamPos_t remaining() const { return in->streamSize - pos; }
    // Reads the next n bytes (n <= remaining()).
    bool read(uint8_t* data, size_t n) {
        if (n == 0) return true;
        try {
            if (!in->read(in, pos, data, data + n)) return false;
        } catch (...) {
            thrown = std::current_exception();
            return false;
        }
        pos += n;
        return true;
    }
};

// The dictionary for an input of dataSize bytes: the smallest 2*2^i or 3*2^i
// (i >= 11) not below the input, but never above the configured size. A
// dictionary larger than the input only costs the decoder memory.
uint32_t _dictSizeFor(uint32_t dictionarySize, zmend_StreamPos_t dataSize) {
    if (dictionarySize < LZMA_DICT_SIZE_MIN) dictionarySize = LZMA_DICT_SIZE_MIN;
    for (int i = 11; i <= 30; ++i) {
        uint64_t d2 = (uint64_t)2 << i, d3 = (uint64_t)3 << i;
        if (d2 >= dictionarySize) break;
        if (dataSize <= d2) return (uint32_t)d2;
        if (d3 >= dictionarySize) break;
        if (dataSize <= d3) return (uint32_t)d3;
    }
    return dictionarySize;
}

// liblzma's preset for the level, with the dictionary set. False: bad level.
bool _lzmaOptions(const TLzma2CompressPlugin* plugin, uint32_t dictSize, lzma_options_lzma* opt) {
    int level = plugin->compressLevel;
    if (level < 0) level = kDefaultLevel;
    if (level > 9) level = 9;
    if (lzma_lzma_preset(opt, (uint32_t)level)) return false;
    opt->dict_size = dictSize;
    return true;
}

const char* _initEncoder(lzma_stream* strm, lzma_options_lzma* opt) {
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret ret = lzma_raw_encoder(strm, filters);
    if (ret == LZMA_OK) return nullptr;
    return ret == LZMA_OPTIONS_ERROR ? kErrProps : kErrCreate;
}

// One encoder (already set up), input read as the encoder consumes it,
// output written as it is produced.
const char* _compressSingle(lzma_stream& strm, TDataReader& reader, TCodeWriter& writer, TStop& stop) {
    std::unique_ptr<uint8_t[]> inBuf(new (std::nothrow) uint8_t[kReadSize]);
    std::unique_ptr<uint8_t[]> outBuf(new (std::nothrow) uint8_t[kWriteSize]);
    const char* err = nullptr;
    if (!inBuf || !outBuf) err = kErrEncode;
    bool inputEnded = false;
    strm.next_out = outBuf.get();
    strm.avail_out = kWriteSize;
    while (!err) {
        if (strm.avail_in == 0 && !inputEnded) {
            if (!stop.goOn(reader.pos)) {
                err = kErrStopped;
                break;
            }
            zmend_StreamPos_t rest = reader.remaining();
            size_t n = rest < kReadSize ? (size_t)rest : kReadSize;
            if (n == 0) {
                inputEnded = true;
            } else if (!reader.read(inBuf.get(), n)) {
                err = kErrRead;
                break;
            } else {
                strm.next_in = inBuf.get();
                strm.avail_in = n;
            }
        }
        lzma_ret ret = lzma_code(&strm, inputEnded ? LZMA_FINISH : LZMA_RUN);
        if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
            err = kErrEncode;
            break;
        }
        if (strm.avail_out == 0 || ret == LZMA_STREAM_END) {
            if (!writer.write(outBuf.get(), kWriteSize - strm.avail_out)) {
                err = kErrWrite;
                break;
            }
            strm.next_out = outBuf.get();
            strm.avail_out = kWriteSize;
        }
        if (ret == LZMA_STREAM_END) break;
    }
    return err;
}

// Two threads: the input is cut into blocks, each block is encoded by an
// encoder of its own (so it starts with a dictionary reset), and the chunk
// streams are joined with every end marker but the last dropped. The calling
// thread does all reading and writing, in order; at most two blocks are
// being encoded at a time, and a slow block holds back the output of at most
// kBlocksAhead - 1 blocks after it.
const size_t kBlocksAhead = 4;

struct TBlockJob {
    std::vector<uint8_t> data;
    std::vector<uint8_t> code;
    const char* error = nullptr;
    bool done = false;
    std::thread thread;
};

void _encodeBlock(lzma_options_lzma opt, TBlockJob* job, const std::atomic<bool>* stopped, std::mutex* lock,
                  std::condition_variable* doneCond, int* running) {
    const char* err = nullptr;
    lzma_stream strm = LZMA_STREAM_INIT;
    try {
        err = _initEncoder(&strm, &opt);
        if (!err) {
            job->code.resize(job->data.size() / 4 + 4096);
            const uint8_t* in = job->data.data();
            size_t left = job->data.size();
            size_t used = 0;
            for (;;) {
                if (*stopped) {
                    err = kErrStopped;
                    break;
                }
                // A step at a time, so that a stop is seen soon.
                if (strm.avail_in == 0 && left > 0) {
                    const size_t n = left < kReadSize ? left : kReadSize;
                    strm.next_in = in;
                    strm.avail_in = n;
                    in += n;
                    left -= n;
                }
                strm.next_out = job->code.data() + used;
                strm.avail_out = job->code.size() - used;
                lzma_ret ret = lzma_code(&strm, left == 0 ? LZMA_FINISH : LZMA_RUN);
                used = job->code.size() - strm.avail_out;
                if (ret == LZMA_STREAM_END) break;
                if (ret != LZMA_OK) {
                    err = kErrEncode;
                    break;
                }
                if (strm.avail_out == 0) job->code.resize(job->code.size() + job->code.size() / 2);
            }
            job->code.resize(used);
            // A fresh encoder always ends its chunk stream with the one-byte end marker.
            if (!err && (used == 0 || job->code[used - 1] != 0x00)) err = kErrEncode;
        }
    } catch (const std::bad_alloc&) {
        err = kErrEncode;
    }
    lzma_end(&strm);
    std::vector<uint8_t>().swap(job->data);
    std::lock_guard<std::mutex> guard(*lock);
    job->error = err;
    job->done = true;
    --*running;
    doneCond->notify_all();
}

// An even number of equal blocks, each at least one dictionary long (a
// shorter block loses too much to its dictionary reset) and at most two.
// Parts of one file compress at quite different speeds, so two big halves
// often leave one thread idle for long; blocks of a few dictionaries let the
// free thread take the next one, and keep the buffered input small.
size_t _blockCount(zmend_StreamPos_t dataSize, uint32_t dictSize) {
    zmend_StreamPos_t maxBlock = (zmend_StreamPos_t)dictSize * 2;
    if (dataSize < (zmend_StreamPos_t)dictSize * 2) return 1;
    zmend_StreamPos_t pairs = (dataSize + 2 * maxBlock - 1) / (2 * maxBlock);
    return (size_t)(pairs * 2);
}

const char* _compressTwoThreads(lzma_options_lzma* opt, size_t blockCount, TDataReader& reader,
                                TCodeWriter& writer, TStop& stop) {
    const zmend_StreamPos_t total = reader.remaining();
    std::vector<std::unique_ptr<TBlockJob>> jobs;
    std::mutex lock;
    std::condition_variable doneCond;
    int running = 0;
    const char* err = nullptr;
    try {
        jobs.resize(blockCount);
        size_t nextRead = 0, nextWrite = 0;
        std::unique_lock<std::mutex> guard(lock);
        while (!err && nextWrite < blockCount) {
            while (!err && running < 2 && nextRead < blockCount && nextRead < nextWrite + kBlocksAhead) {
                guard.unlock();
                zmend_StreamPos_t begin = total * nextRead / blockCount;
                zmend_StreamPos_t end = total * (nextRead + 1) / blockCount;
                std::unique_ptr<TBlockJob> job(new TBlockJob());
                job->data.resize((size_t)(end - begin));
                bool isRead = reader.read(job->data.data(), job->data.size());
                guard.lock();
                if (!isRead) {
                    err = kErrRead;
                    break;
                }
                TBlockJob* j = job.get();
                jobs[nextRead] = std::move(job);
                ++running;
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
                // No threads in this build: the blocks are encoded in turn,
                // to the same bytes.
                guard.unlock();
                _encodeBlock(*opt, j, &stop.stopped, &lock, &doneCond, &running);
                guard.lock();
#else
                try {
                    j->thread = std::thread(_encodeBlock, *opt, j, &stop.stopped, &lock, &doneCond, &running);
                } catch (...) {
                    --running;
                    err = kErrCreate;
                    break;
                }
#endif
                ++nextRead;
            }
            if (err) break;
            TBlockJob* head = jobs[nextWrite].get();
            if (!head->done) {
                // Woken now and then to ask the hook, whose stop the encoders see.
                doneCond.wait_for(guard, std::chrono::milliseconds(20));
                guard.unlock();
                const bool goOn = stop.goOn(reader.pos);
                guard.lock();
                if (!goOn) err = kErrStopped;
                continue;
            }
            guard.unlock();
            if (head->thread.joinable()) head->thread.join();
            if (head->error) {
                err = head->error;
            } else {
                size_t n = head->code.size() - (nextWrite + 1 < blockCount ? 1 : 0);
                if (!writer.write(head->code.data(), n)) err = kErrWrite;
            }
            jobs[nextWrite].reset();
            ++nextWrite;
            guard.lock();
        }
    } catch (...) {
        err = kErrEncode;
    }
    for (auto& job : jobs)
        if (job && job->thread.joinable()) job->thread.join();
    return err;
}

const char* _compress(const TLzma2CompressPlugin* plugin, TDataReader& reader, TCodeWriter& writer, TStop& stop) {
    const zmend_StreamPos_t dataSize = reader.remaining();
    lzma_options_lzma opt;
    uint32_t dictSize = _dictSizeFor(plugin->dictionarySize, dataSize);
    if (!_lzmaOptions(plugin, dictSize, &opt)) return kErrProps;
    lzma_filter filter = {LZMA_FILTER_LZMA2, &opt};
    uint8_t propByte = 0;
    if (lzma_properties_encode(&filter, &propByte) != LZMA_OK) return kErrProps;
    size_t blockCount = plugin->threadNumber >= 2 ? _blockCount(dataSize, dictSize) : 1;

    if (blockCount > 1) {
        // The block encoders start later; refuse bad settings before writing.
        lzma_filter filters[2] = {filter, {LZMA_VLI_UNKNOWN, nullptr}};
        if (lzma_raw_encoder_memusage(filters) == UINT64_MAX) return kErrProps;
        if (!writer.write(&propByte, 1)) return kErrWrite;
        return _compressTwoThreads(&opt, blockCount, reader, writer, stop);
    }
    lzma_stream strm = LZMA_STREAM_INIT;
    const char* err = _initEncoder(&strm, &opt);
    if (!err) err = writer.write(&propByte, 1) ? _compressSingle(strm, reader, writer, stop) : kErrWrite;
    lzma_end(&strm);
    return err;
}

// The dictionary encoder: level 9's settings with a hash-chain match finder
// and no position bits. A binary tree would find somewhat better matches but
// indexes every byte of the dictionary data at the full search cost, seconds
// for data of some megabytes; hash chains index it at about 10 ns a byte and
// spend the search on the input alone. Diff bodies (packed integers,
// difference bytes, new text) have no 4-byte structure: without position
// bits they came out 0.3 to 2% smaller on the benchmark pairs. The depth
// was chosen on them too (bench/native/dictionary_bench.cpp).
const uint32_t kDictNiceLength = 128;
const uint32_t kDictMinDepth = 16;
const uint32_t kDictMaxDepth = 400;
const uint64_t kDictDepthPerRatio = 4;  // depth per (dictionary data / input)
const uint64_t kDictMaxSize = (UINT64_C(1) << 30) + (UINT64_C(1) << 29);  // the encoder's largest

uint32_t _dictSearchDepth(const TLzma2DictCompressPlugin* plugin, zmend_StreamPos_t dataSize) {
    if (plugin->searchDepth != 0) return plugin->searchDepth;
    const uint64_t ratio = plugin->dictSize / (dataSize ? dataSize : 1);
    if (ratio >= kDictMaxDepth / kDictDepthPerRatio) return kDictMaxDepth;
    const uint64_t depth = ratio * kDictDepthPerRatio;
    return depth < kDictMinDepth ? kDictMinDepth : (uint32_t)depth;
}

const char* _compressDict(const TLzma2DictCompressPlugin* plugin, TDataReader& reader, TCodeWriter& writer,
                          TStop& stop) {
    const zmend_StreamPos_t dataSize = reader.remaining();
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, 9)) return kErrProps;
    const uint64_t own = dataSize < zmend_kLzma2MaxDictSize ? dataSize : zmend_kLzma2MaxDictSize;
    uint64_t dictSize = (uint64_t)plugin->dictSize + own;
    if (dictSize > kDictMaxSize) dictSize = kDictMaxSize;
    if (dictSize < zmend_kLzma2MinDictSize) dictSize = zmend_kLzma2MinDictSize;
    opt.dict_size = (uint32_t)dictSize;
    opt.mf = plugin->binaryTree ? LZMA_MF_BT4 : LZMA_MF_HC4;
    opt.pb = 0;
    opt.nice_len = plugin->niceLength ? plugin->niceLength : kDictNiceLength;
    opt.depth = _dictSearchDepth(plugin, dataSize);
    if (plugin->dictSize != 0) {
        const size_t used = plugin->dictSize < dictSize ? plugin->dictSize : (size_t)dictSize;
        opt.preset_dict = plugin->dictData + (plugin->dictSize - used);
        opt.preset_dict_size = (uint32_t)used;
    }
    lzma_filter filter = {LZMA_FILTER_LZMA2, &opt};
    uint8_t propByte = 0;
    if (lzma_properties_encode(&filter, &propByte) != LZMA_OK) return kErrProps;
    lzma_stream strm = LZMA_STREAM_INIT;
    const char* err = _initEncoder(&strm, &opt);
    if (!err) err = writer.write(&propByte, 1) ? _compressSingle(strm, reader, writer, stop) : kErrWrite;
    lzma_end(&strm);
    return err;
}

// Runs one plug-in's compression with the streams' exceptions kept for the
// caller and the NOTICE line for failures other than a refused write.
template <class TPlugin>
zmend_StreamPos_t _compressWith(const char* (*compress)(const TPlugin*, TDataReader&, TCodeWriter&, TStop&),
                                const TPlugin* plugin, const zmend_TStreamOutput* out_code,
                                const zmend_TStreamInput* in_data) {
    TCodeWriter writer = {out_code, 0, false, nullptr};
    TDataReader reader = {in_data, 0, nullptr};
    TStop stop;
    stop.progress = plugin->progress;
    stop.total = in_data->streamSize;
    const char* err;
    try {
        err = compress(plugin, reader, writer, stop);
    } catch (...) {
        err = kErrEncode;
    }
    // The streams' own errors belong to the caller, thrown on its thread
    // after every encoder thread has ended; so is a stop, which must not
    // leave the caller to store the data raw instead.
    if (reader.thrown) std::rethrow_exception(reader.thrown);
    if (writer.thrown) std::rethrow_exception(writer.thrown);
    if (err == kErrStopped) throw std::runtime_error(zmend_kWorkStopped);
    if (!err && writer.pos != 0) return writer.pos;
    if (!writer.canceled) {
        fprintf(noticesToStderr.load() ? stderr : stdout, "  (NOTICE: _lzma2_compress() is canceled, %s ERROR!)\n",
                err ? err : kErrEncode);
    }
    return 0;
}

}  // namespace

extern "C" {

static const char* _lzma2_typeName(void) {
    return zmend_kLzma2CompressType;
}

static zmend_StreamPos_t _default_maxCompressedSize(zmend_StreamPos_t dataSize) {
    zmend_StreamPos_t result = dataSize + dataSize / 8 + 256;
    zmend_assert(result > dataSize);
    return result;
}

static int _lzma2_setThreadNumber(zelta_TCompress* compressPlugin, int threadNum) {
    TLzma2CompressPlugin* plugin = (TLzma2CompressPlugin*)compressPlugin;
    plugin->threadNumber = threadNum < 2 ? threadNum : 2;
    return plugin->threadNumber;
}

static zmend_StreamPos_t _lzma2_compress(const zelta_TCompress* compressPlugin, const zmend_TStreamOutput* out_code,
                                         const zmend_TStreamInput* in_data) {
    return _compressWith(_compress, (const TLzma2CompressPlugin*)compressPlugin, out_code, in_data);
}

static const char* _lzma2dict_typeName(void) {
    return zmend_kLzma2DictCompressType;
}

static int _lzma2dict_setThreadNumber(zelta_TCompress*, int) {
    return 1;
}

static zmend_StreamPos_t _lzma2dict_compress(const zelta_TCompress* compressPlugin,
                                             const zmend_TStreamOutput* out_code, const zmend_TStreamInput* in_data) {
    return _compressWith(_compressDict, (const TLzma2DictCompressPlugin*)compressPlugin, out_code, in_data);
}

const TLzma2CompressPlugin lzma2CompressPlugin = {
    {_lzma2_typeName, _default_maxCompressedSize, _lzma2_setThreadNumber, _lzma2_compress, nullptr},
    7,
    zmend_kLzma2MaxDictSize,
    1,
    nullptr,
};

void lzma2DictCompressPlugin_init(TLzma2DictCompressPlugin* self, const unsigned char* dictData, size_t dictSize) {
    const zelta_TCompress base = {_lzma2dict_typeName, _default_maxCompressedSize, _lzma2dict_setThreadNumber,
                                  _lzma2dict_compress, nullptr};
    self->base = base;
    self->dictData = dictData;
    self->dictSize = dictSize;
    self->searchDepth = 0;
    self->binaryTree = 0;
    self->niceLength = 0;
    self->progress = 0;
}

}  // extern "C"

void zmend_lzma2NoticesToStderr(int toStderr) { noticesToStderr.store(toStderr); }

namespace {

const int kDiffLevel = 9;
const int kMaxThreads = 2;

uint64_t _encoderMemory(const lzma_options_lzma& opt) {
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, const_cast<lzma_options_lzma*>(&opt)},
                                    {LZMA_VLI_UNKNOWN, nullptr}};
    return lzma_raw_encoder_memusage(filters);
}

uint64_t _lzma2_memory(uint64_t, uint64_t, int threads) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, kDiffLevel);
    opt.dict_size = zmend_kLzma2MaxDictSize;
    const uint64_t kMiB = (uint64_t)1 << 20;
    return (uint64_t)threads * ((_encoderMemory(opt) + kMiB - 1) / kMiB * kMiB);
}

template <class Plugin>
void _release(zelta_TCompress* compressor) {
    delete (Plugin*)compressor;
}

TCompressor _lzma2_make(const TEncoderSettings& settings) {
    TLzma2CompressPlugin* plugin = new TLzma2CompressPlugin(lzma2CompressPlugin);
    plugin->compressLevel = kDiffLevel;
    plugin->dictionarySize = zmend_kLzma2MaxDictSize;
    plugin->threadNumber = settings.threads;
    plugin->progress = settings.progress;
    return TCompressor(&plugin->base, TCompressorRelease{_release<TLzma2CompressPlugin>});
}

uint64_t _lzma2dict_memory(uint64_t oldSize, uint64_t newSize, int) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, kDiffLevel);
    const uint64_t own = newSize < zmend_kLzma2MaxDictSize ? newSize : zmend_kLzma2MaxDictSize;
    const uint64_t dictSize = (oldSize > kDictMaxSize - own) ? kDictMaxSize : oldSize + own;
    opt.dict_size = dictSize < zmend_kLzma2MinDictSize ? zmend_kLzma2MinDictSize : (uint32_t)dictSize;
    opt.mf = LZMA_MF_BT4;
    return _encoderMemory(opt);
}

// A diff's own compressor takes a binary tree, whose better matches made
// diffs 1 to 10% smaller than hash chains on every pair of the benchmark:
// depths beyond 64 and shorter nice lengths gained under 0.1% on its text
// pairs; 273 (the longest) gained up to 4% on JSON. Trials search hash
// chains 100 deep, which ranked the cover scores as the tree does there (the
// derived depth, 16 for old data as large as a sample's diff, did not).
const uint32_t kDictTreeDepth = 64;
const uint32_t kDictTreeNiceLength = 273;
const uint32_t kDictTrialDepth = 100;

TCompressor _lzma2dict_make(const TEncoderSettings& settings) {
    TLzma2DictCompressPlugin* plugin = new TLzma2DictCompressPlugin;
    lzma2DictCompressPlugin_init(plugin, settings.oldData, settings.oldSize);
    plugin->progress = settings.progress;
    if (settings.trial) {
        plugin->searchDepth = kDictTrialDepth;
    } else {
        plugin->binaryTree = 1;
        plugin->searchDepth = kDictTreeDepth;
        plugin->niceLength = kDictTreeNiceLength;
    }
    return TCompressor(&plugin->base, TCompressorRelease{_release<TLzma2DictCompressPlugin>});
}

}  // namespace

const TEncoder lzma2Encoder = {zmend_kLzma2CompressType, false, kMaxThreads, _lzma2_memory, _lzma2_make,
                               zmend_lzma2NoticesToStderr};
const TEncoder lzma2DictEncoder = {zmend_kLzma2DictCompressType, true, 1, _lzma2dict_memory, _lzma2dict_make,
                                   zmend_lzma2NoticesToStderr};
