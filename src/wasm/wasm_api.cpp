// The WebAssembly engine's entry points: the drivers behind plain values.
//
// Each call returns success or failure; after a failure zm_error_*() say
// what failed, as the drivers said it (the message, the code's name or, for
// a failed system call, the error number's, the call and the path), or
// zm_error_stopped() that the work was stopped. Results of diff() wait in
// one buffer until zm_result_free(). lib/wasm/ is the other side.
#include <emscripten.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "decode/checksum_xxh3.h"
#include "diff/suffix_string.h"
#include "drivers/diff_info.h"
#include "drivers/driver_error.h"
#include "drivers/drivers.h"
#include "drivers/patch_pipe.h"
#include "drivers/progress_hook.h"
#include "drivers/sink_output.h"
#include "encode/encoders.h"
#include "patch/patch.h"

// The host's side (lib/wasm/engine.js, web/engine.js): how far the work is,
// answered with whether to stop; the diff of a patch stream and its new data.
EM_JS(int, zm_host_progress, (int stage, double done, double total), {
    return Module.zmProgress(stage, done, total) ? 1 : 0;
});
// A host that answers a read later (a promise) has the engine wait for the
// answer, in a build that can (Asyncify): the read is made again as the
// stack rewinds, and then takes the answer instead of asking anew.
EM_JS(int, zm_host_read, (unsigned char* out, int size), {
    if (typeof Asyncify === 'object' && Asyncify.state === Asyncify.State.Rewinding) {
        return Asyncify.handleSleep(function() {});
    }
    var got = Module.zmRead(out, size);
    if (typeof got === 'number') return got;
    return Asyncify.handleSleep(function(wakeUp) { got.then(wakeUp); });
});
EM_JS(int, zm_host_write, (const unsigned char* data, int size), { return Module.zmWrite(data, size) ? 1 : 0; });

namespace {

struct TLastError {
    std::string message;
    std::string code;
    std::string syscall;
    std::string path;
    std::string damaged;
    bool stopped = false;
};
TLastError g_error;
std::vector<unsigned char> g_result;

void recordFailure() {
    g_error = TLastError();
    try {
        throw;
    } catch (const TWorkStopped& e) {
        g_error.message = e.what();
        g_error.stopped = true;
        return;
    } catch (...) {
    }
    // current_driver_error() needs the exception in flight.
    try {
        throw;
    } catch (...) {
        const DriverError e = current_driver_error();
        g_error.message = e.what();
        g_error.code = e.code == ErrorCode::kSystem ? errno_name(e.errnum) : error_code_name(e.code);
        if (e.syscall) {
            g_error.syscall = e.syscall;
            g_error.path = e.path;
        }
        if (e.damaged) g_error.damaged = e.damaged;
    }
}

// A driver run as the addon's jobs run it: a stop told apart from a failure,
// the stage in progress completed.
template <class F>
int run(TProgressHook* progress, F&& f) {
    try {
        stoppable(progress, f);
        if (progress) progress->finish();
        return 1;
    } catch (...) {
        recordFailure();
        return 0;
    }
}

// Tells the host how far the work is, at most every 50 ms, and stops it
// when the host says so (an aborted signal).
struct THostSink : TProgressSink {
    TProgressHook* hook = nullptr;
    void onProgress(int stage, uint64_t done, uint64_t total) override {
        if (zm_host_progress(stage, (double)done, (double)total)) hook->stop();
    }
};

// A hook for the call when the host asked for one (onProgress or signal).
struct THostHook {
    explicit THostHook(int hooked) : hook(&sink), isHooked(hooked != 0) { sink.hook = &hook; }
    TProgressHook* get() { return isHooked ? &hook : nullptr; }
    THostSink sink;
    TProgressHook hook;
    bool isHooked;
};

uint64_t sizeFromDouble(double x) {
    return x >= 18446744073709551616.0 ? ~(uint64_t)0 : (uint64_t)x;
}

// The diff of a patch stream as the host hands it over.
struct THostSource : TDiffSource {
    size_t read(unsigned char* out, size_t size) override {
        if (cancelled) return 0;
        const int n = zm_host_read(out, (int)size);
        if (n < 0) {
            cancelled = true;
            return 0;
        }
        return (size_t)n;
    }
    bool isCancelled() override { return cancelled; }
    bool cancelled = false;
};

struct THostNewData : TNewDataSink {
    explicit THostNewData(THostSource& source) : source(source) {}
    bool write(const unsigned char* data, size_t size) override {
        if (zm_host_write(data, (int)size)) return true;
        source.cancelled = true;
        return false;
    }
    THostSource& source;
};

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE const char* zm_error_message() { return g_error.message.c_str(); }
EMSCRIPTEN_KEEPALIVE const char* zm_error_code() { return g_error.code.c_str(); }
EMSCRIPTEN_KEEPALIVE const char* zm_error_syscall() { return g_error.syscall.c_str(); }
EMSCRIPTEN_KEEPALIVE const char* zm_error_damaged() { return g_error.damaged.c_str(); }
EMSCRIPTEN_KEEPALIVE const char* zm_error_path() { return g_error.path.c_str(); }
EMSCRIPTEN_KEEPALIVE int zm_error_stopped() { return g_error.stopped ? 1 : 0; }

// Checksum128: XXH3-128 as the checksum record has it, as the addon's.
EMSCRIPTEN_KEEPALIVE zmend_TChecksumHandle zm_checksum_open() {
    return xxh3_128ChecksumPlugin.open(&xxh3_128ChecksumPlugin);
}
EMSCRIPTEN_KEEPALIVE void zm_checksum_append(zmend_TChecksumHandle h, const unsigned char* data, unsigned size) {
    xxh3_128ChecksumPlugin.append(h, data, data + size);
}
EMSCRIPTEN_KEEPALIVE void zm_checksum_digest(zmend_TChecksumHandle h, unsigned char* out) {
    xxh3_128ChecksumPlugin.end(h, out, out + 16);
    xxh3_128ChecksumPlugin.begin(h);
}
EMSCRIPTEN_KEEPALIVE void zm_checksum_close(zmend_TChecksumHandle h) {
    xxh3_128ChecksumPlugin.close(&xxh3_128ChecksumPlugin, h);
}

EMSCRIPTEN_KEEPALIVE const unsigned char* zm_result_data() { return g_result.data(); }
EMSCRIPTEN_KEEPALIVE unsigned zm_result_size() { return (unsigned)g_result.size(); }
EMSCRIPTEN_KEEPALIVE void zm_result_free() { std::vector<unsigned char>().swap(g_result); }

}  // extern "C"

namespace {

// patch()'s limits: maxLength (the largest result the host takes), maxMemory
// (negative: none) and requireChecksum, as the addon's options.
TPatchOptions patchLimits(double maxLength, double maxMemory, int requireChecksum, TProgressHook* progress) {
    TPatchOptions o;
    if (maxLength >= 0) o.maxNewDataSize = sizeFromDouble(maxLength);
    if (maxMemory >= 0) o.maxMemory = sizeFromDouble(maxMemory);
    o.requireChecksum = requireChecksum != 0;
    o.progress = progress;
    return o;
}

}  // namespace

extern "C" {

// patch(): the new data size the diff declares, its header checked against
// the limits, then the patch into memory of that size. -1 on failure.
EMSCRIPTEN_KEEPALIVE double zm_patch_size(unsigned oldSize, const unsigned char* diff, unsigned diffSize,
                                          double maxLength, double maxMemory, int requireChecksum) {
    uint64_t size = 0;
    const TPatchOptions limits = patchLimits(maxLength, maxMemory, requireChecksum, nullptr);
    if (!run(nullptr, [&] { size = zmend_new_data_size(oldSize, diff, diffSize, limits); })) return -1;
    return (double)size;
}

EMSCRIPTEN_KEEPALIVE int zm_patch_into(const unsigned char* old, unsigned oldSize, const unsigned char* diff,
                                       unsigned diffSize, unsigned char* out, unsigned newSize, int hooked) {
    THostHook hook(hooked);
    return run(hook.get(), [&] { zmend_into(old, oldSize, diff, diffSize, out, newSize, hook.get()); });
}

// The patch-stream driver: the diff from zm_host_read, the new data to
// zm_host_write; old is a path when oldPath is not null.
EMSCRIPTEN_KEEPALIVE int zm_patch_pipe(const char* oldPath, const unsigned char* old, unsigned oldSize, int hooked,
                                       double maxMemory, int requireChecksum) {
    THostHook hook(hooked);
    const TPatchOptions limits = patchLimits(-1, maxMemory, requireChecksum, nullptr);
    THostSource source;
    THostNewData sink(source);
    return run(hook.get(), [&] {
        if (oldPath)
            zmend_pipe(oldPath, source, sink, hook.get(), limits);
        else
            zmend_pipe(old, oldSize, source, sink, hook.get(), limits);
    });
}

}  // extern "C"

#ifndef ZELTAMEND_WASM_PATCH_ONLY

namespace {

// A JSON object, key by key.
struct TJson {
    std::string text = "{";
    TJson& raw(const char* key, const std::string& value) {
        if (text.size() > 1) text += ',';
        text += '"';
        text += key;
        text += "\":";
        text += value;
        return *this;
    }
    TJson& str(const char* key, const std::string& value) {
        std::string q = "\"";
        for (const char c : value) {
            if (c == '"' || c == '\\') {
                q += '\\';
                q += c;
            } else if ((unsigned char)c < 0x20) {
                char esc[8];
                snprintf(esc, sizeof(esc), "\\u%04x", (unsigned)(unsigned char)c);
                q += esc;
            } else {
                q += c;
            }
        }
        return raw(key, q + '"');
    }
    TJson& size(const char* key, uint64_t value) { return str(key, std::to_string(value)); }
    TJson& number(const char* key, double value) { return raw(key, std::to_string((uint64_t)value)); }
    std::string end() const { return text + '}'; }
};

// The description's fields as JSON objects, sizes as strings.
struct TJsonFields : TDescriptionFields {
    TJsonFields() : objects(1) {}
    void text(const char* key, const std::string& value) override { objects.back().str(key, value); }
    void size(const char* key, uint64_t value) override { objects.back().size(key, value); }
    void beginObject(const char* key) override {
        keys.push_back(key);
        objects.emplace_back();
    }
    void endObject() override {
        const std::string o = objects.back().end();
        objects.pop_back();
        objects.back().raw(keys.back(), o);
        keys.pop_back();
    }
    std::vector<TJson> objects;
    std::vector<const char*> keys;
};

// dictionary: 1 on, 2 on with sampleChanges; transforms: the diff's
// transform options, 1 archive, 2 executable.
TDiffOptions diffOptions(int threads, double windowSize, int checksum, int dictionary, int transforms,
                         TProgressHook* progress) {
    TDiffOptions o;
    o.archive = (transforms & 1) != 0;
    o.executable = (transforms & 2) != 0;
    o.compressionThreads = (uint64_t)threads;
    o.searchThreads = 1;  // this engine's threads are one
    o.windowSize = sizeFromDouble(windowSize);
    o.checksum = checksum != 0;
    o.dictionary = dictionary != 0;
    o.sampleChanges = dictionary == 2;
    o.progress = progress;
    return o;
}

}  // namespace

extern "C" {

// What JavaScript takes from the engine instead of copies of its own, as
// the addon's constants: codes, magics, memory, messages (JSON).
EMSCRIPTEN_KEEPALIVE const char* zm_constants() {
    static std::string json;
    TJson codes;
    for (int c = (int)ErrorCode::kInvalidDiff; c <= (int)ErrorCode::kInternal; ++c)
        codes.str(error_code_name((ErrorCode)c), error_code_name((ErrorCode)c));
    TJson magics;
    magics.str("single", zmend_kSingleCompressedDiffMagic).str("compressed", zmend_kCompressedDiffMagic);
    magics.str("window", zmend_kWindowDiffMagic);
    using zelta_private::TSuffixString;
    TJson memory;
    memory.number("encoderThread", (double)default_encoder().memory(0, 0, 1));
    memory.number("suffixArrayEntry", (double)sizeof(TSuffixString::TInt32));
    memory.number("suffixArrayWideEntry", (double)sizeof(TSuffixString::TInt64));
    memory.number("suffixArrayWideFrom", (double)TSuffixString::kMaxSA32Size + 1);
    TJson messages;
    messages.str("checksumRefusedByDiffStream", kChecksumRefusedByDiffStream);
    TJson o;
    o.raw("codes", codes.end()).raw("magics", magics.end()).raw("memory", memory.end());
    o.raw("messages", messages.end());
    json = o.end();
    return json.c_str();
}

// The command's: a diff written to standard output keeps it free of the
// encoder's NOTICE line.
EMSCRIPTEN_KEEPALIVE void zm_notices_to_stderr(int toStderr) {
    encoder_notices_to_stderr(toStderr != 0);
}

EMSCRIPTEN_KEEPALIVE int zm_diff(const unsigned char* old, unsigned oldSize, const unsigned char* nw,
                                 unsigned newSize, int threads, int checksum, int dictionary, int transforms,
                                 int hooked) {
    THostHook hook(hooked);
    zm_result_free();
    return run(hook.get(), [&] {
        zelta(old, oldSize, nw, newSize, g_result, diffOptions(threads, 0, checksum, dictionary, transforms, hook.get()));
    });
}

#ifndef ZELTAMEND_WASM_NO_FILES
// The host's temporary directory, for spools: the engine's environment is
// its own, without the host's TMPDIR.
EMSCRIPTEN_KEEPALIVE void zm_set_temp_dir(const char* dir) { setenv("TMPDIR", dir, 1); }

// What the command's info says of a diff file, as JSON (sizes as strings,
// exact beyond 2^53), or null on failure.
EMSCRIPTEN_KEEPALIVE const char* zm_diff_info(const char* path) {
    static std::string json;
    TDiffDescription d;
    if (!run(nullptr, [&] { d = describe_diff_file(path); })) return nullptr;
    TJsonFields fields;
    list_diff_description(d, fields);
    json = fields.objects.front().end();
    return json.c_str();
}

// The five file functions, by their place in lib/wasm/engine.js's list.
EMSCRIPTEN_KEEPALIVE int zm_file(int which, const char* a, const char* b, const char* c, int threads,
                                 double windowSize, int checksum, int transforms, double maxMemory,
                                 int requireChecksum, int hooked) {
    THostHook hook(hooked);
    return run(hook.get(), [&] {
        const TDiffOptions d = diffOptions(threads, windowSize, checksum, 0, transforms, hook.get());
        const TPatchOptions p = patchLimits(-1, maxMemory, requireChecksum, hook.get());
        switch (which) {
            case 0: zelta_stream(a, b, c, d); break;
            case 1: zmend_stream(a, b, c, p); break;
            case 2: zelta_single_stream(a, b, c, d); break;
            case 3: zelta_window(a, b, c, d); break;
            case 4: zmend_single_stream(a, b, c, p); break;
            default: throw DriverError(ErrorCode::kInternal, "no such file function");
        }
    });
}
#endif

}  // extern "C"

#endif
