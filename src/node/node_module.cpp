// The JavaScript surface: argument and option checks, then either the driver
// on this thread or a job on the worker pool. The synchronous forms read
// onProgress and signal but do not use them: JavaScript called back in the
// middle of the work could detach the very buffers the driver reads.
//
// Every argument and option is read before any pointer into JavaScript
// memory is taken: an options getter may detach or resize a buffer, and the
// view is then taken of what is left (empty data once detached).
#include <napi.h>

#include <math.h>
#include <string.h>

#include <exception>
#include <initializer_list>
#include <memory>
#include <string>

#include "drivers/diff_info.h"
#include "drivers/driver_error.h"
#include "drivers/drivers.h"
#include "node/node_jobs.h"
#include "node/node_patch_stream.h"

namespace zeltamendNode {

static const char* const kBadBytesDiff = "Invalid arguments: expected Buffer or TypedArray.";
static const char* const kBadBytesPatch = "Invalid arguments: expected Buffer or TypedArray (old, diff).";
static const char* const kBadDiffPaths = "Invalid arguments: expected (oldPath, newPath, outDiffPath).";
static const char* const kBadPatchPaths = "Invalid arguments: expected (oldPath, diffPath, outNewPath).";
static const char* const kBadWindowArgs =
    "Invalid arguments: expected (oldPath, newPath, outDiffPath[, windowSize][, cb]).";
static const char* const kBadOptions = "Invalid diff options: expected an object.";
static const char* const kBadThreads = "Invalid compressionThreads: expected 1 or 2.";
static const char* const kWindowOnlyInDiffWindow = "windowSize is only supported by diffWindow().";
static const char* const kBadWindowSize = "Invalid windowSize: expected a non-negative integer.";
static const char* const kBadChecksum = "Invalid checksum: expected a boolean.";
static const char* const kBadDictionary = "Invalid dictionary: expected a boolean.";
static const char* const kDictionaryOnlyInDiff = "dictionary is only supported by diff().";
static const char* const kBadInfoPath = "Invalid arguments: expected (diffPath).";
static const char* const kBadPatchOptions = "Invalid patch options: expected an object.";
static const char* const kBadOnProgress = "Invalid onProgress: expected a function.";
static const char* const kBadSignal = "Invalid signal: expected an AbortSignal.";

// Which diff function reads the options: windowSize is diffWindow's alone,
// diffStream's format has no room for a checksum record, and only diff()
// holds the old data for a dictionary.
enum class DiffFunction { Memory, SingleStream, Stream, Window };

// 2^64 as a double: the upper bound of windowSize once converted.
static const double kTwoPow64 = 18446744073709551616.0;

// The largest Buffer the host can make; results beyond it could never be
// handed back, so patch() refuses them before allocating.
static uint64_t g_maxBufferLength = 4294967296ull;

// An integer option: ERR_INVALID_ARG_TYPE for a value that is not a number,
// ERR_OUT_OF_RANGE for one that is not an integer in [min, max].
static uint64_t readIntegerOption(Napi::Env env, const Napi::Value& value, uint64_t min, uint64_t max,
                                  const char* message) {
    if (value.Type() != napi_number) throwArgument(env, ErrorCode::kInvalidArgType, message);
    const double x = value.As<Napi::Number>().DoubleValue();
    if (!isfinite(x) || !(x >= (double)min && x <= (double)max) || (floor(x) != x))
        throwArgument(env, ErrorCode::kOutOfRange, message);
    return (x >= kTwoPow64) ? ~(uint64_t)0 : (uint64_t)x;
}

// onProgress and signal, read by every function that takes options (and used
// by the callback forms only); undefined stands for none.
static void parseCallControl(Napi::Env env, const Napi::Object& obj, TCallControl& control) {
    Napi::Value onProgress = obj.Get("onProgress");
    if (!onProgress.IsUndefined()) {
        if (!onProgress.IsFunction()) throwArgument(env, ErrorCode::kInvalidArgType, kBadOnProgress);
        control.onProgress = onProgress.As<Napi::Function>();
    }
    Napi::Value signal = obj.Get("signal");
    if (!signal.IsUndefined()) {
        Napi::Value abortSignal = env.Global().Get("AbortSignal");
        if (!signal.IsObject() || !abortSignal.IsFunction() ||
            !signal.As<Napi::Object>().InstanceOf(abortSignal.As<Napi::Function>()))
            throwArgument(env, ErrorCode::kInvalidArgType, kBadSignal);
        control.signal = signal.As<Napi::Object>();
    }
}

static void parseDiffOptions(Napi::Env env, const Napi::Value& value, DiffFunction function, TDiffOptions& opts,
                             TCallControl& control) {
    if (value.Type() != napi_object) throwArgument(env, ErrorCode::kInvalidArgType, kBadOptions);
    Napi::Object obj = value.As<Napi::Object>();
    parseCallControl(env, obj, control);
    if (obj.Has("compressionThreads"))
        opts.compressionThreads = readIntegerOption(env, obj.Get("compressionThreads"), 1, 2, kBadThreads);
    if (obj.Has("windowSize")) {
        if (function != DiffFunction::Window) throwArgument(env, ErrorCode::kInvalidArgValue, kWindowOnlyInDiffWindow);
        opts.windowSize = readIntegerOption(env, obj.Get("windowSize"), 0, ~(uint64_t)0, kBadWindowSize);
    }
    if (obj.Has("checksum")) {
        Napi::Value checksum = obj.Get("checksum");
        if (!checksum.IsBoolean()) throwArgument(env, ErrorCode::kInvalidArgType, kBadChecksum);
        opts.checksum = checksum.As<Napi::Boolean>().Value();
        if (opts.checksum && function == DiffFunction::Stream)
            throwArgument(env, ErrorCode::kInvalidArgValue, kChecksumRefusedByDiffStream);
    }
    if (obj.Has("dictionary")) {
        Napi::Value dictionary = obj.Get("dictionary");
        if (!dictionary.IsBoolean()) throwArgument(env, ErrorCode::kInvalidArgType, kBadDictionary);
        opts.dictionary = dictionary.As<Napi::Boolean>().Value();
        if (opts.dictionary && function != DiffFunction::Memory)
            throwArgument(env, ErrorCode::kInvalidArgValue, kDictionaryOnlyInDiff);
    }
}

static bool isFunctionAt(const Napi::CallbackInfo& info, size_t i) {
    return info.Length() > i && info[i].IsFunction();
}

// The optional tail of a diff call from position p: a callback, or an
// options object that a callback may follow. Empty when no callback is given.
static Napi::Function optionsAndCallback(Napi::Env env, const Napi::CallbackInfo& info, size_t p,
                                         DiffFunction function, TDiffOptions& opts, TCallControl& control) {
    if (info.Length() <= p) return Napi::Function();
    if (info[p].IsFunction()) return info[p].As<Napi::Function>();
    parseDiffOptions(env, info[p], function, opts, control);
    return isFunctionAt(info, p + 1) ? info[p + 1].As<Napi::Function>() : Napi::Function();
}

// The same for a patch call: its options (an object, or undefined for none)
// hold onProgress and signal only.
static Napi::Function patchOptionsAndCallback(Napi::Env env, const Napi::CallbackInfo& info, size_t p,
                                              TCallControl& control) {
    if (info.Length() <= p) return Napi::Function();
    if (info[p].IsFunction()) return info[p].As<Napi::Function>();
    if (info[p].Type() == napi_object)
        parseCallControl(env, info[p].As<Napi::Object>(), control);
    else if (!info[p].IsUndefined())
        throwArgument(env, ErrorCode::kInvalidArgType, kBadPatchOptions);
    return isFunctionAt(info, p + 1) ? info[p + 1].As<Napi::Function>() : Napi::Function();
}

// A path, or message thrown as a TypeError. A path with a NUL byte is
// refused (ERR_INVALID_ARG_VALUE, as fs does): the system would stop reading
// it there and open another file than the one named.
static std::string pathArgument(Napi::Env env, const Napi::Value& value, const char* message) {
    if (!value.IsString()) throwArgument(env, ErrorCode::kInvalidArgType, message);
    std::string path = value.As<Napi::String>().Utf8Value();
    if (path.find('\0') != std::string::npos) throwArgument(env, ErrorCode::kInvalidArgValue, message);
    return path;
}

static void threePaths(const Napi::CallbackInfo& info, const char* message, std::string& a, std::string& b,
                       std::string& c) {
    if (info.Length() < 3 || !info[0].IsString() || !info[1].IsString() || !info[2].IsString())
        throwArgument(info.Env(), ErrorCode::kInvalidArgType, message);
    a = pathArgument(info.Env(), info[0], message);
    b = pathArgument(info.Env(), info[1], message);
    c = pathArgument(info.Env(), info[2], message);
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

// A driver's failure becomes an Error with its text and code.
template <class F>
static void runDriver(Napi::Env env, F&& f) {
    try {
        f();
    } catch (const Napi::Error&) {
        throw;
    } catch (...) {
        throw errorFromDriver(env, current_driver_error());
    }
}

// The two byte arguments of diff() and patch(), or message thrown as a TypeError.
static void twoByteArguments(const Napi::CallbackInfo& info, const char* message) {
    if (info.Length() < 2 || !isBytes(info.Env(), info[0]) || !isBytes(info.Env(), info[1]))
        throwArgument(info.Env(), ErrorCode::kInvalidArgType, message);
}

static Napi::Value diff(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    twoByteArguments(info, kBadBytesDiff);
    TDiffOptions opts;
    TCallControl control;
    Napi::Function cb = optionsAndCallback(env, info, 2, DiffFunction::Memory, opts, control);
    const ByteView oldView = bytesOf(env, info[0]), newView = bytesOf(env, info[1]);
    if (!cb.IsEmpty())
        return queueJob<DiffWorker>(cb, control, oldView, newView, info[0], info[1], opts);
    std::vector<unsigned char> out;
    runDriver(env, [&] { zelta(oldView.data, oldView.size, newView.data, newView.size, out, opts); });
    return bufferFromVector(env, std::move(out));
}

static Napi::Value patch(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    twoByteArguments(info, kBadBytesPatch);
    TCallControl control;
    Napi::Function cb = patchOptionsAndCallback(env, info, 2, control);
    const ByteView oldView = bytesOf(env, info[0]), diffView = bytesOf(env, info[1]);
    if (diffView.size <= 3)
        throwArgument<Napi::Error>(env, ErrorCode::kInvalidDiff, "Invalid diff data: too short.");
    if (!cb.IsEmpty())
        return queueJob<PatchWorker>(cb, control, oldView, diffView, info[0], info[1], g_maxBufferLength);
    // Straight into the Buffer the call returns: the header tells its size.
    uint64_t newSize = 0;
    runDriver(env, [&] {
        newSize = zmend_new_data_size(oldView.size, diffView.data, diffView.size, g_maxBufferLength);
    });
    Napi::Buffer<unsigned char> out = resultBuffer(env, newSize);
    runDriver(env, [&] { zmend_into(oldView.data, oldView.size, diffView.data, diffView.size, out.Data(), newSize); });
    return out;
}

// diffStream, diffSingleStream and diffWindow share their argument handling;
// diffWindow alone may have a windowSize in the fourth place.
static Napi::Value fileDiff(const Napi::CallbackInfo& info, FileDiffJob::Driver driver, DiffFunction function) {
    Napi::Env env = info.Env();
    const bool isWindow = function == DiffFunction::Window;
    std::string oldPath, newPath, outDiffPath;
    threePaths(info, isWindow ? kBadWindowArgs : kBadDiffPaths, oldPath, newPath, outDiffPath);
    TDiffOptions opts;
    TCallControl control;
    size_t p = 3;
    if (isWindow && info.Length() > 3 && info[3].Type() == napi_number) {
        opts.windowSize = readIntegerOption(env, info[3], 0, ~(uint64_t)0, kBadWindowSize);
        p = 4;
    }
    Napi::Function cb = optionsAndCallback(env, info, p, function, opts, control);
    if (!cb.IsEmpty())
        return queueJob<FileDiffJob>(cb, control, driver, std::move(oldPath), std::move(newPath),
                                     std::move(outDiffPath), opts);
    runDriver(env, [&] { driver(oldPath.c_str(), newPath.c_str(), outDiffPath.c_str(), opts); });
    return Napi::String::New(env, outDiffPath);
}

static Napi::Value filePatch(const Napi::CallbackInfo& info, FilePatchJob::Driver driver) {
    Napi::Env env = info.Env();
    std::string oldPath, diffPath, outNewPath;
    threePaths(info, kBadPatchPaths, oldPath, diffPath, outNewPath);
    TCallControl control;
    Napi::Function cb = patchOptionsAndCallback(env, info, 3, control);
    if (!cb.IsEmpty())
        return queueJob<FilePatchJob>(cb, control, driver, std::move(oldPath), std::move(diffPath),
                                      std::move(outNewPath));
    runDriver(env, [&] { driver(oldPath.c_str(), diffPath.c_str(), outNewPath.c_str(), {}); });
    return Napi::String::New(env, outNewPath);
}

static Napi::Value diffStream(const Napi::CallbackInfo& info) {
    return fileDiff(info, zelta_stream, DiffFunction::Stream);
}

static Napi::Value diffSingleStream(const Napi::CallbackInfo& info) {
    return fileDiff(info, zelta_single_stream, DiffFunction::SingleStream);
}

static Napi::Value patchStream(const Napi::CallbackInfo& info) {
    return filePatch(info, zmend_stream);
}

static Napi::Value patchSingleStream(const Napi::CallbackInfo& info) {
    return filePatch(info, zmend_single_stream);
}

static Napi::Value diffWindow(const Napi::CallbackInfo& info) {
    return fileDiff(info, zelta_window, DiffFunction::Window);
}

// A size as a Number where it is exact, else as a BigInt.
static Napi::Value sizeValue(Napi::Env env, uint64_t size) {
    if (size <= 9007199254740991ull) return Napi::Number::New(env, (double)size);
    return Napi::BigInt::New(env, size);
}

// The command's info: what the diff file is, synchronously.
static Napi::Value diffInfo(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const std::string path = pathArgument(env, info.Length() < 1 ? env.Undefined() : info[0], kBadInfoPath);
    TDiffDescription d;
    runDriver(env, [&] { d = describe_diff_file(path.c_str()); });
    Napi::Object out = Napi::Object::New(env);
    out.Set("format", d.format);
    out.Set("magic", d.magic);
    out.Set("diffSize", sizeValue(env, d.diffSize));
    out.Set("oldSize", sizeValue(env, d.oldSize));
    out.Set("newSize", sizeValue(env, d.newSize));
    out.Set("compressor", d.compressor);
    out.Set("coverCount", sizeValue(env, d.coverCount));
    if (strcmp(d.format, "compressed") != 0) {
        out.Set("stepMemSize", sizeValue(env, d.stepMemSize));
        out.Set("bodySize", sizeValue(env, d.bodySize));
        out.Set("storedBodySize", sizeValue(env, d.storedBodySize));
    }
    if (strcmp(d.format, "window") == 0) out.Set("windowCount", sizeValue(env, d.windowCount));
    if (strcmp(d.format, "single") == 0) out.Set("trailingBytes", sizeValue(env, d.trailingBytes));
    Napi::Object checksum = Napi::Object::New(env);
    checksum.Set("status", d.checksum);
    if (!d.checksumType.empty()) {
        checksum.Set("algorithm", d.checksumType);
        checksum.Set("old", d.oldChecksum);
        checksum.Set("new", d.newChecksum);
    }
    out.Set("checksum", checksum);
    return out;
}

// The host's Buffer limit: buffer.constants.MAX_LENGTH where the host lets a
// script reach it, else the limit every 64-bit host has had for years.
static void readMaxBufferLength(Napi::Env env) {
    try {
        Napi::Value v = env.RunScript(
            "(typeof process==='object'&&process!==null&&typeof process.getBuiltinModule==='function')"
            "?process.getBuiltinModule('buffer').constants.MAX_LENGTH:4294967296");
        if (v.IsNumber()) {
            const double x = v.As<Napi::Number>().DoubleValue();
            if (x >= 1 && x < kTwoPow64) g_maxBufferLength = (uint64_t)x;
        }
    } catch (const Napi::Error&) {
        // keep the default
    }
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    readMaxBufferLength(env);
    exports.Set("diff", Napi::Function::New(env, diff));
    exports.Set("patch", Napi::Function::New(env, patch));
    exports.Set("diffStream", Napi::Function::New(env, diffStream));
    exports.Set("patchStream", Napi::Function::New(env, patchStream));
    exports.Set("diffSingleStream", Napi::Function::New(env, diffSingleStream));
    exports.Set("diffWindow", Napi::Function::New(env, diffWindow));
    exports.Set("patchSingleStream", Napi::Function::New(env, patchSingleStream));
    InitPatchStream(env, exports);
    exports.Set("diffInfo", Napi::Function::New(env, diffInfo));
    return exports;
}

}  // namespace zeltamendNode

static Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
    return zeltamendNode::Init(env, exports);
}

NODE_API_MODULE(zeltamend, InitModule)
