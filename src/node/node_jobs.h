// node_jobs.h: the callback forms. Each job captures what its driver needs,
// runs it on the host's worker pool and answers cb(null, result) or cb(error)
// back on the JavaScript thread.
#ifndef ZELTAMEND_NODE_JOBS_H
#define ZELTAMEND_NODE_JOBS_H

#include <napi.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drivers/driver_error.h"
#include "drivers/drivers.h"
#include "drivers/progress_hook.h"

namespace zeltamendNode {

struct ByteView {
    const unsigned char* data = nullptr;
    uint64_t size = 0;
};

// Whether value is a Buffer or any TypedArray (a DataView is refused); a
// view of a SharedArrayBuffer is refused with the Error "Invalid argument"
// (ERR_INVALID_ARG_TYPE). No pointer into its memory is taken.
bool isBytes(Napi::Env env, const Napi::Value& value);
// The bytes of a value isBytes accepted, as they lie in memory now (none
// once its buffer is detached). Taken only after every argument and option
// has been read: an options getter may detach or resize a buffer.
ByteView bytesOf(Napi::Env env, const Napi::Value& value);
// Both at once, for a value nothing else is read after: false for anything
// isBytes refuses.
bool bytesFromValue(const Napi::Value& value, ByteView& out);

// Results live in memory V8 owns, so that a Buffer is freed by the
// collector as soon as it is garbage: the finalizer of a Buffer over memory
// of our own would wait for the event loop to turn, which a loop of
// synchronous calls never lets it do. bufferFromVector copies (diffs and
// chunks are small next to the work that made them); resultBuffer is the
// uninitialised memory a patch writes its new data into, taken from the
// system only as it is written. They are made as JavaScript makes them
// (Buffer.allocUnsafeSlow), which throws a RangeError where memory cannot
// be had: Node-API's own buffer functions end the process then. When the
// host cannot make the Buffer, tryResultBuffer is false and the others throw
// the JavaScript Error of ZELTAMEND_OUT_OF_MEMORY.
Napi::Buffer<unsigned char> bufferFromVector(Napi::Env env, std::vector<unsigned char>&& data);
Napi::Buffer<unsigned char> resultBuffer(Napi::Env env, uint64_t size);
bool tryResultBuffer(Napi::Env env, uint64_t size, Napi::Buffer<unsigned char>& out);

// A driver's failure as the Error JavaScript sees: its message, its code,
// and for a file its errno (negative, as fs has it), syscall and path.
Napi::Error errorFromDriver(Napi::Env env, const DriverError& e);

// The one place a C++ exception stops on its way to the host, which would
// end the process: every function, method, constructor and callback the
// host calls runs its body through guarded. A Napi::Error goes on (the
// host gets it as a JavaScript exception); anything else becomes the Error
// of its DriverError (current_driver_error).
template <class F>
auto guarded(Napi::Env env, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const Napi::Error&) {
        throw;
    } catch (...) {
        throw errorFromDriver(env, current_driver_error());
    }
}

// A function of the addon, guarded.
template <Napi::Value (*F)(const Napi::CallbackInfo&)>
Napi::Value guardedFunction(const Napi::CallbackInfo& info) {
    return guarded(info.Env(), [&] { return F(info); });
}

// Calls a JavaScript function given by the caller (onProgress): what it
// throws is reported as an uncaught exception of the process, as one thrown
// by a callback is, and the work goes on to settle.
void callReportingThrow(Napi::Env env, const Napi::Function& f, std::initializer_list<napi_value> args);

// Reads what the Buffers of results are made with (Buffer.allocUnsafeSlow),
// once per environment, at load.
void initResultBuffers(Napi::Env env);

// An argument refused: an Error of the given kind whose code names the rule
// it broke, as Node's own functions do.
template <class Kind = Napi::TypeError>
[[noreturn]] void throwArgument(Napi::Env env, ErrorCode code, const char* message) {
    Napi::Error e = Kind::New(env, message);
    e.Value().Set("code", Napi::String::New(env, error_code_name(code)));
    throw e;
}

// What the options of a callback or promise call add to its arguments:
// onProgress, called on the JavaScript thread with { phase, done, total },
// and an AbortSignal that stops the work. Both may be empty.
struct TCallControl {
    Napi::Function onProgress;
    Napi::Object signal;
};

// The AbortError of a call whose signal aborted, as Node's own functions
// make it: name 'AbortError', code 'ABORT_ERR', the signal's reason as cause.
Napi::Error abortError(Napi::Env env, const Napi::Object& signal);

// What onProgress is given: { phase, done, total }, phase the stage's name
// ("matching", "compressing", "verifying", "patching").
Napi::Object progressReport(Napi::Env env, int stage, uint64_t done, uint64_t total);

// One progress report, from the worker thread to the JavaScript thread.
struct TProgressEvent {
    int stage;
    uint64_t done, total;
};

class JobBase;
void callProgress(Napi::Env env, Napi::Function onProgress, JobBase* job, void*);

// Calls the callback with an undefined receiver, as plain Node-style
// callbacks are; a failure of the driver reaches it as errorFromDriver makes
// it, a stop by the signal as abortError. With onProgress or a signal the
// driver gets a progress hook. Reports travel through a thread-safe function
// of the job's own; those still on their way when the work ends are given
// before the callback, so onProgress never runs after it.
class JobBase : public Napi::AsyncWorker, private TProgressSink {
protected:
    JobBase(const Napi::Function& cb, const TCallControl& control);
    ~JobBase() override;
    void OnError(const Napi::Error& e) override;
    void callBack(std::initializer_list<napi_value> args);
    // The driver's hook: null without onProgress and signal.
    TProgressHook* progress() { return m_hook.get(); }
    // On the worker thread: runs the driver, keeping what it throws.
    template <class F>
    void runDriver(F&& f) {
        try {
            stoppable(m_hook.get(), f);
            if (m_hook) m_hook->finish();
        } catch (const TWorkStopped&) {
            m_isAborted = true;
            SetError(TWorkStopped().what());
        } catch (...) {
            m_error.emplace(current_driver_error());
            SetError(m_error->what());
        }
    }
    // The error for the callback: the driver's, with its code.
    Napi::Value errorValue(const Napi::Error& e);

private:
    friend void callProgress(Napi::Env env, Napi::Function onProgress, JobBase* job, void*);
    using TProgressCalls = Napi::TypedThreadSafeFunction<JobBase, void, callProgress>;
    // Worker thread: a report joins the queue, and a call delivers the queue.
    void onProgress(int stage, uint64_t done, uint64_t total) final;
    // JavaScript thread: onProgress for each report waiting.
    void deliverProgress(Napi::Function onProgress);
    // Before the callback: the reports still waiting are given, the signal
    // is let go of.
    void finishControl();

    std::optional<DriverError> m_error;
    bool m_isAborted = false;
    Napi::ObjectReference m_signal;
    Napi::FunctionReference m_abortListener;
    std::shared_ptr<TProgressHook> m_hook;
    TProgressCalls m_progressCalls;
    Napi::FunctionReference m_onProgress;
    std::mutex m_eventsMutex;
    std::vector<TProgressEvent> m_events;
    bool m_isDeliveryPosted = false;
};

// diff() and patch(): the worker thread reads the two buffers in place, so
// references keep them alive until the callback has run, which gets the
// result as a Buffer. The second input is the new data of a diff, the diff
// of a patch.
class BufferJob : public JobBase {
protected:
    BufferJob(const Napi::Function& cb, const TCallControl& control, ByteView oldView, ByteView inputView,
              const Napi::Value& oldValue, const Napi::Value& inputValue);
    ~BufferJob() override;
    void OnOK() override;
    void OnError(const Napi::Error& e) override;
    // The Buffer for the callback, on the JavaScript thread.
    virtual Napi::Value result() = 0;

    ByteView m_old, m_input;

private:
    Napi::Reference<Napi::Value> m_oldRef, m_inputRef;
};

class DiffWorker : public BufferJob {
public:
    DiffWorker(const Napi::Function& cb, const TCallControl& control, ByteView oldView, ByteView newView,
               const Napi::Value& oldValue, const Napi::Value& newValue, const TDiffOptions& options);

    void Execute() override;

private:
    Napi::Value result() override;
    TDiffOptions m_options;
    std::vector<unsigned char> m_diff;
};

// The header is read on the JavaScript thread, so that the new data can be
// written straight into its Buffer; a header refused there reaches the
// callback as any other failure does.
class PatchWorker : public BufferJob {
public:
    PatchWorker(const Napi::Function& cb, const TCallControl& control, ByteView oldView, ByteView diffView,
                const Napi::Value& oldValue, const Napi::Value& diffValue, const TPatchOptions& options);

    void Execute() override;

private:
    Napi::Value result() override;
    std::optional<DriverError> m_refused;  // the header's refusal, thrown on the worker thread
    Napi::Reference<Napi::Value> m_resultRef;
    unsigned char* m_newData = nullptr;
    uint64_t m_newSize = 0;
};

// The file functions answer with the path of the file they wrote.
class FileJob : public JobBase {
protected:
    FileJob(const Napi::Function& cb, const TCallControl& control, std::string outPath)
        : JobBase(cb, control), m_outPath(std::move(outPath)) {}
    void OnOK() override;
    std::string m_outPath;
};

// diffStream, diffSingleStream and diffWindow: one job, told its driver.
class FileDiffJob : public FileJob {
public:
    using Driver = void (*)(const char*, const char*, const char*, const TDiffOptions&);
    FileDiffJob(const Napi::Function& cb, const TCallControl& control, Driver driver, std::string oldPath,
                std::string newPath, std::string outDiffPath, const TDiffOptions& options);
    void Execute() override;

private:
    Driver m_driver;
    std::string m_oldPath, m_newPath;
    TDiffOptions m_options;
};

// patchStream and patchSingleStream: one job, told its driver.
class FilePatchJob : public FileJob {
public:
    using Driver = void (*)(const char*, const char*, const char*, const TPatchOptions&);
    FilePatchJob(const Napi::Function& cb, const TCallControl& control, Driver driver, std::string oldPath,
                 std::string diffPath, std::string outNewPath, const TPatchOptions& options);
    void Execute() override;

private:
    Driver m_driver;
    std::string m_oldPath, m_diffPath;
    TPatchOptions m_options;
};

}  // namespace zeltamendNode

#endif
