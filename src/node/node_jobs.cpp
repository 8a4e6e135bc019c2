/*
 * Runs the engine's diff and patch calls as asynchronous jobs and turns their outcome into
 * JavaScript values. A job is built on the JavaScript thread, where it collects its inputs,
 * progress hook and abort listener; Execute then calls the driver on a worker thread, and OnOK or
 * OnError comes back to the JavaScript thread to call the callback. The two threads share a
 * mutex-guarded queue of progress events and the hook through which an abort signal stops the
 * work. JavaScript values are only touched on the JavaScript thread, so errors and results cross
 * over in native form first.
 */
#include "node/node_jobs.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <exception>
#include <map>
#include <memory>
#include <new>
#include <string>

namespace zeltamendNode {

static size_t typedArrayElementSize(napi_typedarray_type type) {
    switch (type) {
        case napi_int8_array:
        case napi_uint8_array:
        case napi_uint8_clamped_array: return 1;
        case napi_int16_array:
        case napi_uint16_array: return 2;
        case napi_int32_array:
        case napi_uint32_array:
        case napi_float32_array: return 4;
        case napi_float64_array:
        case napi_bigint64_array:
        case napi_biguint64_array: return 8;
        default: return 0;
    }
}

// Gives false for a value that is no typed array, but raises an error for a typed array whose
// memory is not an ArrayBuffer, such as one over a SharedArrayBuffer.
bool isBytes(Napi::Env env, const Napi::Value& value) {
    // A Buffer is a Uint8Array, so the typed-array test takes it too. The
    // host's buffer test also accepts a DataView, which is refused.
    if (value.IsEmpty() || !value.IsTypedArray()) return false;
    napi_value arrayBuffer;
    napi_status status = napi_get_typedarray_info(env, value, nullptr, nullptr, nullptr, &arrayBuffer, nullptr);
    NAPI_THROW_IF_FAILED(env, status, false);
    bool isArrayBuffer = false;
    status = napi_is_arraybuffer(env, arrayBuffer, &isArrayBuffer);
    NAPI_THROW_IF_FAILED(env, status, false);
    if (!isArrayBuffer) throwArgument<Napi::Error>(env, ErrorCode::kInvalidArgType, "Invalid argument");
    return true;
}

// The value must already have passed isBytes. The view only borrows the memory, so whoever keeps
// it must also keep the JavaScript value alive, as BufferJob does with its references.
ByteView bytesOf(Napi::Env env, const Napi::Value& value) {
    napi_typedarray_type type;
    size_t length = 0;
    void* data = nullptr;
    napi_status status = napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr);
    NAPI_THROW_IF_FAILED(env, status, ByteView());
    ByteView view;
    // Node-API gives the length in elements, not bytes: a Float64Array of length 3 makes a view of
    // 24 bytes.
    view.size = (uint64_t)length * typedArrayElementSize(type);
    view.data = view.size ? (const unsigned char*)data : nullptr;
    return view;
}

// On false, out is left as it was.
bool bytesFromValue(const Napi::Value& value, ByteView& out) {
    if (!isBytes(value.Env(), value)) return false;
    out = bytesOf(value.Env(), value);
    return true;
}

Napi::Buffer<unsigned char> bufferFromVector(Napi::Env env, std::vector<unsigned char>&& data) {
    std::vector<unsigned char> owned(std::move(data));  // freed on return, whatever happens
    Napi::Buffer<unsigned char> buffer = resultBuffer(env, owned.size());
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (!owned.empty()) memcpy(buffer.Data(), owned.data(), owned.size());
    return buffer;
}

// Keeps the host's Buffer.allocUnsafeSlow in the environment's instance data for tryResultBuffer.
// That allocator neither zeroes the memory nor takes it from the shared pool, so a large result is
// not written twice. Where the script finds no such function, the instance data stays unset and
// tryResultBuffer falls back to Napi::Buffer.
void initResultBuffers(Napi::Env env) {
    Napi::Value allocate = env.RunScript(
        "(typeof process==='object'&&process!==null&&typeof process.getBuiltinModule==='function')"
        "?process.getBuiltinModule('buffer').Buffer.allocUnsafeSlow"
        ":(typeof Buffer==='function'?Buffer.allocUnsafeSlow:undefined)");
    if (allocate.IsFunction())
        env.SetInstanceData<Napi::FunctionReference>(new Napi::FunctionReference(
            Napi::Persistent(allocate.As<Napi::Function>())));
}

// Reports a buffer that cannot be made by returning false instead of throwing, so each caller
// decides what follows: resultBuffer throws at once, while PatchWorker keeps the refusal for
// later.
bool tryResultBuffer(Napi::Env env, uint64_t size, Napi::Buffer<unsigned char>& out) {
    // Beyond 2^53 a Number no longer says the size exactly.
    if (size > (uint64_t)SIZE_MAX || size > 9007199254740991ull) return false;
    try {
        Napi::FunctionReference* allocate = env.GetInstanceData<Napi::FunctionReference>();
        if (!allocate) {
            out = Napi::Buffer<unsigned char>::New(env, (size_t)size);
            return true;
        }
        Napi::Value buffer = allocate->Call({Napi::Number::New(env, (double)size)});
        if (!buffer.IsBuffer()) return false;
        out = buffer.As<Napi::Buffer<unsigned char>>();
        return out.Length() == size;
    } catch (const Napi::Error&) {
        return false;  // the host's RangeError, now cleared
    }
}

// A throw from the called function is handed to the host as an uncaught exception and goes no
// further, so the caller carries on: one throwing progress callback does not keep the remaining
// events from being delivered.
void callReportingThrow(Napi::Env env, const Napi::Function& f, std::initializer_list<napi_value> args) {
    try {
        f.Call(env.Undefined(), args);
    } catch (const Napi::Error& e) {
        napi_fatal_exception(env, e.Value());
    }
}

Napi::Buffer<unsigned char> resultBuffer(Napi::Env env, uint64_t size) {
    Napi::Buffer<unsigned char> out;
    if (!tryResultBuffer(env, size, out))
        throw errorFromDriver(env, DriverError(ErrorCode::kOutOfMemory, kOutOfMemoryMessage));
    return out;
}

// libuv's name of one of its error numbers, as fs gives it in `code`. Weak:
// a host without libuv (Deno) has none, and then the drivers' names and the
// C library's numbers serve, negated as libuv's are on POSIX systems.
#ifdef _WIN32
extern "C" char* uv_err_name_r(int err, char* buf, size_t buflen);
static bool hostHasLibuv() { return true; }
#else
extern "C" char* uv_err_name_r(int err, char* buf, size_t buflen) __attribute__((weak));
// A weak symbol that was not found has a null address, so this has to be asked before
// uv_err_name_r is called.
static bool hostHasLibuv() { return uv_err_name_r != nullptr; }
#endif

namespace {

// The engine's error numbers are its C library's, which libuv numbers the
// same way (negative) on POSIX systems but not on Windows (ENOENT is 2 there,
// libuv's -4058). libuv names its errors after them, so the number fs would
// give is found by the name (errno_name, drivers/driver_error.h): libuv's
// numbers by name are found once (they lie between -4096 and -1 on every
// system libuv runs on).
int uvErrorNamed(const char* name) {
    static const std::map<std::string, int> numbers = [] {
        std::map<std::string, int> found;
        char buf[64];
        // emplace keeps the first entry for a name, so if two codes shared one, the code nearer
        // zero would win.
        for (int code = -1; code >= -4200; --code) found.emplace(uv_err_name_r(code, buf, sizeof(buf)), code);
        return found;
    }();
    const auto it = numbers.find(name);
    // Zero can mean "not found" because the scan starts at -1 and never stores it.
    return it == numbers.end() ? 0 : it->second;
}

// libuv's number of a C library error number (for one it does not know,
// the negated number, right on POSIX systems).
int uvErrorOf(int errnum) {
    // On Windows, error 2 becomes the name ENOENT and then -4058; a name missing from the map
    // gives 0 and leads to the negated number.
    const int code = uvErrorNamed(errno_name(errnum));
    return code ? code : -errnum;
}

}  // namespace

// Builds JavaScript values, so it must run on the JavaScript thread. System errors get code and
// errno in the manner of fs; other errors get only the engine's own code name.
Napi::Error errorFromDriver(Napi::Env env, const DriverError& e) {
    Napi::Error error = Napi::Error::New(env, e.what());
    Napi::Object o = error.Value();
    if (e.code == ErrorCode::kSystem) {
        if (hostHasLibuv()) {
            const int uvError = uvErrorOf(e.errnum);
            char name[64];
            o.Set("code", Napi::String::New(env, uv_err_name_r(uvError, name, sizeof(name))));
            o.Set("errno", Napi::Number::New(env, uvError));
        } else {
            o.Set("code", Napi::String::New(env, errno_name(e.errnum)));
            o.Set("errno", Napi::Number::New(env, -e.errnum));
        }
    } else {
        o.Set("code", Napi::String::New(env, error_code_name(e.code)));
    }
    // The path is reported only along with a system call; without one, neither property is set.
    if (e.syscall) {
        o.Set("syscall", Napi::String::New(env, e.syscall));
        o.Set("path", Napi::String::New(env, e.path));
    }
    if (e.damaged) o.Set("damaged", Napi::String::New(env, e.damaged));
    return error;
}

Napi::Error abortError(Napi::Env env, const Napi::Object& signal) {
    Napi::Error error = Napi::Error::New(env, TWorkStopped().what());
    Napi::Object o = error.Value();
    o.Set("name", Napi::String::New(env, "AbortError"));
    o.Set("code", Napi::String::New(env, "ABORT_ERR"));
    // The reason given to abort() travels as the cause; an empty signal object simply leaves it
    // out.
    if (!signal.IsEmpty()) o.Set("cause", signal.Get("reason"));
    return error;
}

namespace {

// Indexed by the stage number of a progress event, so the order matters: stage 2 reads
// "verifying". Stages must lie between 0 and 3.
const char* const kPhaseNames[] = {"matching", "compressing", "verifying", "patching"};

}  // namespace

Napi::Object progressReport(Napi::Env env, int stage, uint64_t done, uint64_t total) {
    Napi::Object report = Napi::Object::New(env);
    report.Set("phase", kPhaseNames[stage]);
    report.Set("done", Napi::Number::New(env, (double)done));
    report.Set("total", Napi::Number::New(env, (double)total));
    return report;
}

// Sets up only what the call asked for. With neither a progress callback nor a signal, no hook is
// made; with a signal alone, the hook has no sink and serves just to stop the work.
JobBase::JobBase(const Napi::Function& cb, const TCallControl& control) : Napi::AsyncWorker(cb, "generic") {
    if (control.onProgress.IsEmpty() && control.signal.IsEmpty()) return;
    TProgressSink* sink = nullptr;
    if (!control.onProgress.IsEmpty()) {
        // The 0 leaves the call queue unbounded and the 1 counts the single thread that uses it.
        // The job itself is the context that callProgress gets back.
        m_progressCalls = TProgressCalls::New(Env(), control.onProgress, "zeltamend.onProgress", 0, 1, this);
        m_onProgress = Napi::Persistent(control.onProgress);
        sink = this;
    }
    m_hook = std::make_shared<TProgressHook>(sink);
    if (control.signal.IsEmpty()) return;
    m_signal = Napi::Persistent(control.signal);
    m_hook->setStoppable();
    // The listener holds its own share of the hook and not the job, so an abort event that finds
    // the listener still alive never reaches into a destroyed job.
    std::shared_ptr<TProgressHook> hook = m_hook;
    Napi::Function listener = Napi::Function::New(Env(), [hook](const Napi::CallbackInfo&) { hook->stop(); });
    m_abortListener = Napi::Persistent(listener);
    Napi::Object once = Napi::Object::New(Env());
    once.Set("once", true);
    control.signal.Get("addEventListener")
        .As<Napi::Function>()
        .Call(control.signal, {Napi::String::New(Env(), "abort"), listener, once});
}

JobBase::~JobBase() = default;

// Queues the event and wakes the JavaScript thread only if no delivery is already under way. Three
// events reported before that thread gets round to it cost one posted call, which then delivers
// all three in order.
void JobBase::onProgress(int stage, uint64_t done, uint64_t total) {
    bool post;
    {
        std::lock_guard<std::mutex> lock(m_eventsMutex);
        m_events.push_back({stage, done, total});
        post = !m_isDeliveryPosted;
        m_isDeliveryPosted = true;
    }
    if (post) m_progressCalls.NonBlockingCall();
}

void callProgress(Napi::Env env, Napi::Function onProgress, JobBase* job, void*) {
    // Aborted once the callback has run: the job may be gone.
    if (env == nullptr) return;
    guarded(env, [&] { job->deliverProgress(onProgress); });
}

// Taking the events and clearing the flag under one lock means that an event arriving afterwards
// posts a new delivery and is not left behind. The callbacks run with the lock released, so a slow
// one does not hold up the worker.
void JobBase::deliverProgress(Napi::Function onProgress) {
    std::vector<TProgressEvent> events;
    {
        std::lock_guard<std::mutex> lock(m_eventsMutex);
        events.swap(m_events);
        m_isDeliveryPosted = false;
    }
    Napi::Env env = Env();
    for (const TProgressEvent& e : events)
        callReportingThrow(env, onProgress, {progressReport(env, e.stage, e.done, e.total)});
}

// Ends progress and abort handling before the job's callback runs. The resets make a second call
// do nothing.
void JobBase::finishControl() {
    if (!m_onProgress.IsEmpty()) {
        // Aborting first keeps calls still queued from using the job later; the events they would
        // have brought are then delivered directly, so none is lost.
        m_progressCalls.Abort();
        deliverProgress(m_onProgress.Value());
        m_onProgress.Reset();
    }
    if (!m_abortListener.IsEmpty()) {
        Napi::Object signal = m_signal.Value();
        // A signal can outlive many jobs, and without this each finished one would leave its
        // listener, and the hook it holds, attached to it.
        signal.Get("removeEventListener")
            .As<Napi::Function>()
            .Call(signal, {Napi::String::New(Env(), "abort"), m_abortListener.Value()});
        m_abortListener.Reset();
    }
}

// Finishing the control first means that JavaScript sees the last progress event before the
// result, and none after it.
void JobBase::callBack(std::initializer_list<napi_value> args) {
    finishControl();
    Callback().Call(Env().Undefined(), args);
}

// An abort outranks everything else. Next comes the stored driver error, which still has its code,
// path and system call; the worker's own error is the last resort.
Napi::Value JobBase::errorValue(const Napi::Error& e) {
    if (m_isAborted) return abortError(Env(), m_signal.IsEmpty() ? Napi::Object() : m_signal.Value()).Value();
    return m_error ? errorFromDriver(Env(), *m_error).Value() : e.Value();
}

void JobBase::OnError(const Napi::Error& e) {
    guarded(Env(), [&] { callBack({errorValue(e)}); });
}

// The references keep the two JavaScript values from being collected while the worker thread reads
// their bytes through the views.
BufferJob::BufferJob(const Napi::Function& cb, const TCallControl& control, ByteView oldView, ByteView inputView,
                     const Napi::Value& oldValue, const Napi::Value& inputValue)
    : JobBase(cb, control),
      m_old(oldView),
      m_input(inputView),
      m_oldRef(Napi::Persistent(oldValue)),
      m_inputRef(Napi::Persistent(inputValue)) {}

BufferJob::~BufferJob() = default;

void BufferJob::OnOK() {
    Napi::Env env = Env();
    guarded(env, [&] {
        Napi::Value buffer;
        try {
            buffer = guarded(env, [&] { return result(); });
        } catch (const Napi::Error& e) {
            // Only a failure to build the result is caught here. The success call stands outside
            // the try, so an exception from it cannot lead to a second call of the callback.
            callBack({e.Value()});
            return;
        }
        callBack({env.Null(), buffer});
        m_oldRef.Reset();
        m_inputRef.Reset();
    });
}

void BufferJob::OnError(const Napi::Error& e) {
    guarded(Env(), [&] {
        callBack({errorValue(e)});
        m_oldRef.Reset();
        m_inputRef.Reset();
    });
}

DiffWorker::DiffWorker(const Napi::Function& cb, const TCallControl& control, ByteView oldView, ByteView newView,
                       const Napi::Value& oldValue, const Napi::Value& newValue, const TDiffOptions& options)
    : BufferJob(cb, control, oldView, newView, oldValue, newValue), m_options(options) {
    // Replaces whatever progress pointer the caller's options carried with this job's own.
    m_options.progress = progress();
}

void DiffWorker::Execute() {
    // The diff goes into a native vector, because its size is not known beforehand and a Buffer
    // cannot be made on this thread; result() turns it into one later.
    runDriver([&] { zelta(m_old.data, m_old.size, m_input.data, m_input.size, m_diff, m_options); });
}

Napi::Value DiffWorker::result() {
    return bufferFromVector(Env(), std::move(m_diff));
}

// Reads the new size from the diff and allocates the result while still on the JavaScript thread,
// so that Execute can write straight into the Buffer's memory and no copy is needed at the end. A
// failure is not thrown from here but kept in m_refused.
PatchWorker::PatchWorker(const Napi::Function& cb, const TCallControl& control, ByteView oldView, ByteView diffView,
                         const Napi::Value& oldValue, const Napi::Value& diffValue, const TPatchOptions& options)
    : BufferJob(cb, control, oldView, diffView, oldValue, diffValue) {
    try {
        m_newSize = zmend_new_data_size(m_old.size, m_input.data, m_input.size, options);
    } catch (...) {
        m_refused.emplace(current_driver_error());
        return;
    }
    Napi::Buffer<unsigned char> buffer;
    if (!tryResultBuffer(Env(), m_newSize, buffer)) {
        m_refused.emplace(ErrorCode::kOutOfMemory, kOutOfMemoryMessage);
        return;
    }
    m_newData = buffer.Data();
    // This reference keeps the memory behind m_newData alive until the job is done.
    m_resultRef = Napi::Persistent<Napi::Value>(buffer);
}

void PatchWorker::Execute() {
    runDriver([&] {
        // Thrown inside runDriver, a refusal from the constructor takes the same route to the
        // callback as an error of the patch itself.
        if (m_refused) throw *m_refused;
        zmend_into(m_old.data, m_old.size, m_input.data, m_input.size, m_newData, m_newSize, progress());
    });
}

Napi::Value PatchWorker::result() {
    return m_resultRef.Value();
}

// A file job's result is the path it wrote to, not the bytes.
void FileJob::OnOK() {
    Napi::Env env = Env();
    guarded(env, [&] { callBack({env.Null(), Napi::String::New(env, m_outPath)}); });
}

// The job owns copies of its paths, so the pointers Execute passes to the driver stay valid after
// the JavaScript call has returned.
FileDiffJob::FileDiffJob(const Napi::Function& cb, const TCallControl& control, Driver driver, std::string oldPath,
                         std::string newPath, std::string outDiffPath, const TDiffOptions& options)
    : FileJob(cb, control, std::move(outDiffPath)),
      m_driver(driver),
      m_oldPath(std::move(oldPath)),
      m_newPath(std::move(newPath)),
      m_options(options) {
    m_options.progress = progress();
}

void FileDiffJob::Execute() {
    runDriver([&] { m_driver(m_oldPath.c_str(), m_newPath.c_str(), m_outPath.c_str(), m_options); });
}

// Like FileDiffJob, it leaves the choice of engine function to the driver pointer it is given;
// here the second path names the diff and the output is the new file.
FilePatchJob::FilePatchJob(const Napi::Function& cb, const TCallControl& control, Driver driver,
                           std::string oldPath, std::string diffPath, std::string outNewPath,
                           const TPatchOptions& options)
    : FileJob(cb, control, std::move(outNewPath)),
      m_driver(driver),
      m_oldPath(std::move(oldPath)),
      m_diffPath(std::move(diffPath)),
      m_options(options) {
    m_options.progress = progress();
}

void FilePatchJob::Execute() {
    runDriver([&] { m_driver(m_oldPath.c_str(), m_diffPath.c_str(), m_outPath.c_str(), m_options); });
}

}  // namespace zeltamendNode
