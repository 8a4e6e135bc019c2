// The native backend of lib/surface.js (lib/backend.js describes it): the
// arguments arrive checked, the options as a plain object holding the keys
// a caller gave, and a callback or undefined for the synchronous form. The
// synchronous forms read onProgress and signal but do not use them:
// JavaScript called back in the middle of the work could detach the very
// buffers the driver reads.
#include <napi.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "diff/suffix_string.h"
#include "drivers/diff_info.h"
#include "drivers/driver_error.h"
#include "drivers/drivers.h"
#include "drivers/output_file.h"
#include "encode/encoders.h"
#include "node/node_checksum.h"
#include "node/node_jobs.h"
#include "node/node_patch_stream.h"
#include "patch/patch.h"

namespace zeltamendNode {

// 2^64 as a double: a windowSize this large means all bits set.
static const double kTwoPow64 = 18446744073709551616.0;

static uint64_t integerOf(const Napi::Value& value) {
    const double x = value.As<Napi::Number>().DoubleValue();
    return (x >= kTwoPow64) ? ~(uint64_t)0 : (uint64_t)x;
}

static TCallControl callControl(const Napi::Object& options) {
    TCallControl control;
    Napi::Value onProgress = options.Get("onProgress");
    if (onProgress.IsFunction()) control.onProgress = onProgress.As<Napi::Function>();
    Napi::Value signal = options.Get("signal");
    if (signal.IsObject()) control.signal = signal.As<Napi::Object>();
    return control;
}

// patch(): maxNewDataSize is the caller's largest Buffer (options.maxLength).
static TPatchOptions patchOptions(const Napi::Object& o) {
    TPatchOptions opts;
    if (o.Has("maxLength")) opts.maxNewDataSize = integerOf(o.Get("maxLength"));
    if (o.Has("maxMemory")) opts.maxMemory = integerOf(o.Get("maxMemory"));
    if (o.Has("requireChecksum")) opts.requireChecksum = o.Get("requireChecksum").As<Napi::Boolean>().Value();
    return opts;
}

static TDiffOptions diffOptions(const Napi::Object& o) {
    TDiffOptions opts;
    if (o.Has("compressionThreads")) opts.compressionThreads = integerOf(o.Get("compressionThreads"));
    if (o.Has("searchThreads")) opts.searchThreads = integerOf(o.Get("searchThreads"));
    if (o.Has("windowSize")) opts.windowSize = integerOf(o.Get("windowSize"));
    if (o.Has("checksum")) opts.checksum = o.Get("checksum").As<Napi::Boolean>().Value();
    if (o.Has("dictionary")) opts.dictionary = o.Get("dictionary").As<Napi::Boolean>().Value();
    if (o.Has("sampleChanges")) opts.sampleChanges = o.Get("sampleChanges").As<Napi::Boolean>().Value();
    if (o.Has("archive")) opts.archive = o.Get("archive").As<Napi::Boolean>().Value();
    if (o.Has("executable")) opts.executable = o.Get("executable").As<Napi::Boolean>().Value();
    return opts;
}

// The trailing (options, callback) of every backend function.
struct TCall {
    Napi::Object options;
    Napi::Function cb;  // empty: the synchronous form
    TCallControl control;
};

static TCall callOf(const Napi::CallbackInfo& info, size_t p) {
    TCall call;
    call.options = info[p].As<Napi::Object>();
    if (info[p + 1].IsFunction()) call.cb = info[p + 1].As<Napi::Function>();
    call.control = callControl(call.options);
    return call;
}

static std::string pathOf(const Napi::Value& value) {
    return value.As<Napi::String>().Utf8Value();
}

// The bytes of a Buffer or TypedArray, as they lie in memory now.
static ByteView viewOf(const Napi::Value& value) {
    ByteView view;
    if (!bytesFromValue(value, view)) throw Napi::TypeError::New(value.Env(), "expected a Buffer or TypedArray");
    return view;
}

// Once queued, a job deletes itself after its callback; until then it is ours.
// A signal aborted already gets its AbortError on the next tick, as fs calls
// do, and no job at all.
template <class Job, class... Args>
static Napi::Value queueJob(const Napi::Function& cb, const TCallControl& control, Args&&... args) {
    Napi::Env env = cb.Env();
    if (!control.signal.IsEmpty() && control.signal.Get("aborted").ToBoolean()) {
        Napi::Object process = env.Global().Get("process").As<Napi::Object>();
        process.Get("nextTick").As<Napi::Function>().Call(process, {cb, abortError(env, control.signal).Value()});
        return env.Undefined();
    }
    std::unique_ptr<Job> job(new Job(cb, control, std::forward<Args>(args)...));
    job->Queue();
    job.release();
    return env.Undefined();
}

// diff(old, new, options, cb)
static Napi::Value diff(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const TCall call = callOf(info, 2);
    const TDiffOptions opts = diffOptions(call.options);
    const ByteView oldView = viewOf(info[0]), newView = viewOf(info[1]);
    if (!call.cb.IsEmpty())
        return queueJob<DiffWorker>(call.cb, call.control, oldView, newView, info[0], info[1], opts);
    std::vector<unsigned char> out;
    zelta(oldView.data, oldView.size, newView.data, newView.size, out, opts);
    return bufferFromVector(env, std::move(out));
}

// patch(old, diff, options, cb): options.maxLength is the largest Buffer the
// caller's host can make; results beyond it could never be handed back, so
// they are refused before anything is allocated.
static Napi::Value patch(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const TCall call = callOf(info, 2);
    const TPatchOptions opts = patchOptions(call.options);
    const ByteView oldView = viewOf(info[0]), diffView = viewOf(info[1]);
    if (!call.cb.IsEmpty())
        return queueJob<PatchWorker>(call.cb, call.control, oldView, diffView, info[0], info[1], opts);
    // Straight into the Buffer the call returns: the header tells its size.
    const uint64_t newSize = zmend_new_data_size(oldView.size, diffView.data, diffView.size, opts);
    Napi::Buffer<unsigned char> out = resultBuffer(env, newSize);
    zmend_into(oldView.data, oldView.size, diffView.data, diffView.size, out.Data(), newSize);
    return out;
}

// diffStream, diffSingleStream and diffWindow: (oldPath, newPath, outDiffPath, options, cb).
static Napi::Value fileDiff(const Napi::CallbackInfo& info, FileDiffJob::Driver driver) {
    Napi::Env env = info.Env();
    std::string oldPath = pathOf(info[0]), newPath = pathOf(info[1]), outDiffPath = pathOf(info[2]);
    const TCall call = callOf(info, 3);
    const TDiffOptions opts = diffOptions(call.options);
    if (!call.cb.IsEmpty())
        return queueJob<FileDiffJob>(call.cb, call.control, driver, std::move(oldPath), std::move(newPath),
                                     std::move(outDiffPath), opts);
    driver(oldPath.c_str(), newPath.c_str(), outDiffPath.c_str(), opts);
    return Napi::String::New(env, outDiffPath);
}

// patchStream and patchSingleStream: (oldPath, diffPath, outNewPath, options, cb).
static Napi::Value filePatch(const Napi::CallbackInfo& info, FilePatchJob::Driver driver) {
    Napi::Env env = info.Env();
    std::string oldPath = pathOf(info[0]), diffPath = pathOf(info[1]), outNewPath = pathOf(info[2]);
    const TCall call = callOf(info, 3);
    const TPatchOptions opts = patchOptions(call.options);
    if (!call.cb.IsEmpty())
        return queueJob<FilePatchJob>(call.cb, call.control, driver, std::move(oldPath), std::move(diffPath),
                                      std::move(outNewPath), opts);
    driver(oldPath.c_str(), diffPath.c_str(), outNewPath.c_str(), opts);
    return Napi::String::New(env, outNewPath);
}

static Napi::Value diffStream(const Napi::CallbackInfo& info) {
    return fileDiff(info, zelta_stream);
}

static Napi::Value diffSingleStream(const Napi::CallbackInfo& info) {
    return fileDiff(info, zelta_single_stream);
}

static Napi::Value patchStream(const Napi::CallbackInfo& info) {
    return filePatch(info, zmend_stream);
}

static Napi::Value patchSingleStream(const Napi::CallbackInfo& info) {
    return filePatch(info, zmend_single_stream);
}

static Napi::Value diffWindow(const Napi::CallbackInfo& info) {
    return fileDiff(info, zelta_window);
}

// A size as a Number where it is exact, else as a BigInt.
static Napi::Value sizeValue(Napi::Env env, uint64_t size) {
    if (size <= 9007199254740991ull) return Napi::Number::New(env, (double)size);
    return Napi::BigInt::New(env, size);
}

// The description's fields as JavaScript objects.
struct TObjectFields : TDescriptionFields {
    explicit TObjectFields(Napi::Env env) : env(env) { objects.push_back(Napi::Object::New(env)); }
    void text(const char* key, const std::string& value) override { objects.back().Set(key, value); }
    void size(const char* key, uint64_t value) override { objects.back().Set(key, sizeValue(env, value)); }
    void beginObject(const char* key) override {
        Napi::Object o = Napi::Object::New(env);
        objects.back().Set(key, o);
        objects.push_back(o);
    }
    void endObject() override { objects.pop_back(); }
    Napi::Env env;
    std::vector<Napi::Object> objects;
};

// The command's info: what the diff file is, synchronously.
static Napi::Value diffInfo(const Napi::CallbackInfo& info) {
    const std::string path = pathOf(info[0]);
    const TDiffDescription d = describe_diff_file(path.c_str());
    TObjectFields fields(info.Env());
    list_diff_description(d, fields);
    return fields.objects.front();
}

// What JavaScript takes from the engine instead of copies of its own.
static Napi::Object constants(Napi::Env env) {
    Napi::Object codes = Napi::Object::New(env);
    for (int c = (int)ErrorCode::kInvalidDiff; c <= (int)ErrorCode::kInternal; ++c)
        codes.Set(error_code_name((ErrorCode)c), error_code_name((ErrorCode)c));
    Napi::Object magics = Napi::Object::New(env);
    magics.Set("single", zmend_kSingleCompressedDiffMagic);
    magics.Set("compressed", zmend_kCompressedDiffMagic);
    magics.Set("window", zmend_kWindowDiffMagic);
    Napi::Object memory = Napi::Object::New(env);
    memory.Set("encoderThread", (double)default_encoder().memory(0, 0, 1));
    using zelta_private::TSuffixString;
    memory.Set("suffixArrayEntry", (double)sizeof(TSuffixString::TInt32));
    memory.Set("suffixArrayWideEntry", (double)sizeof(TSuffixString::TInt64));
    memory.Set("suffixArrayWideFrom", (double)TSuffixString::kMaxSA32Size + 1);
    Napi::Object messages = Napi::Object::New(env);
    messages.Set("checksumRefusedByDiffStream", kChecksumRefusedByDiffStream);
    Napi::Object out = Napi::Object::New(env);
    out.Set("codes", codes);
    out.Set("magics", magics);
    out.Set("patchStreamEvents", patchStreamEvents(env));
    out.Set("memory", memory);
    out.Set("messages", messages);
    return out;
}

// The command's: a diff written to standard output keeps it free of the
// encoder's NOTICE line.
static Napi::Value noticesToStderr(const Napi::CallbackInfo& info) {
    encoder_notices_to_stderr(info.Length() > 0 && info[0].ToBoolean().Value());
    return info.Env().Undefined();
}

// The command's: bytes to a file, written as the file functions write theirs.
static Napi::Value writeFile(const Napi::CallbackInfo& info) {
    const std::string path = pathOf(info[0]);
    const Napi::Buffer<unsigned char> data = info[1].As<Napi::Buffer<unsigned char>>();
    write_output_file(path.c_str(), data.Data(), data.Length());
    return info.Env().Undefined();
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    initResultBuffers(env);
    exports.Set("diff", Napi::Function::New(env, guardedFunction<diff>));
    exports.Set("patch", Napi::Function::New(env, guardedFunction<patch>));
    exports.Set("diffStream", Napi::Function::New(env, guardedFunction<diffStream>));
    exports.Set("patchStream", Napi::Function::New(env, guardedFunction<patchStream>));
    exports.Set("diffSingleStream", Napi::Function::New(env, guardedFunction<diffSingleStream>));
    exports.Set("diffWindow", Napi::Function::New(env, guardedFunction<diffWindow>));
    exports.Set("patchSingleStream", Napi::Function::New(env, guardedFunction<patchSingleStream>));
    InitPatchStream(env, exports);
    exports.Set("diffInfo", Napi::Function::New(env, guardedFunction<diffInfo>));
    exports.Set("constants", constants(env));
    exports.Set("noticesToStderr", Napi::Function::New(env, guardedFunction<noticesToStderr>));
    exports.Set("writeFile", Napi::Function::New(env, guardedFunction<writeFile>));
    InitChecksum(env, exports);
    return exports;
}

}  // namespace zeltamendNode

static Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
    return zeltamendNode::guarded(env, [&] { return zeltamendNode::Init(env, exports); });
}

NODE_API_MODULE(zeltamend, InitModule)
