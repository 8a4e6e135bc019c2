// createPatchStream()'s native side. The patch waits for diff bytes for as
// long as the download takes, so it runs on a thread of its own rather than
// holding a slot of the worker pool; new data goes back through a
// thread-safe function, a chunk per grant, so the reader's pace holds it back.
#include "node/node_patch_stream.h"

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "node/node_jobs.h"
#include "drivers/patch_pipe.h"
#include "drivers/progress_hook.h"

namespace zeltamendNode {

namespace {

enum TEventKind { kData = 0, kRoom = 1, kDone = 2, kProgress = 3, kWait = 4 };

struct TEvent {
    explicit TEvent(TEventKind kind) : kind(kind) {}
    TEventKind kind;
    std::vector<unsigned char> data;  // kData
    uint64_t calls = 0;               // kWait: the pipe's calls when the thread began to wait
    std::optional<DriverError> error; // kDone: how the patch failed, if it did
    uint64_t done = 0, total = 0;     // kProgress: new bytes written of the whole
};

class TPatchJob;
void callJs(Napi::Env env, Napi::Function onEvent, TPatchJob* job, TEvent* event);
using TJsEvents = Napi::TypedThreadSafeFunction<TPatchJob, TEvent, callJs>;

// Chunks of new data handed to JavaScript, and how many may be on their way
// before the reader asks for more. Each costs a call into JavaScript and a
// Buffer: 256 KiB ones applied a 32 MB directory diff's body 8% faster than
// 64 KiB ones.
const size_t kChunkSize = 256 * 1024;
const unsigned kInitialGrants = 2;

class TPatchJob : public TPatchPipeListener, public TNewDataSink, public TProgressSink {
public:
    TPatchJob() : pipe(this, kInitialGrants), progress(this) {}
    ~TPatchJob() { stop(); }

    void stop() {
        pipe.cancel();
        if (thread.joinable()) thread.join();
    }

    // JavaScript thread: while the thread waits on JavaScript the loop need
    // not stay alive for it; anything JavaScript gives it may wake it.
    void ref(Napi::Env env) {
        if (running) events.Ref(env);
    }

    void run() {
        TEvent* done = new TEvent(kDone);
        try {
            zmend_TProgress* hook = wantsProgress ? &progress : nullptr;
            if (oldIsPath)
                zmend_pipe(oldPath.c_str(), pipe, *this, hook, limits);
            else
                zmend_pipe(old.data, old.size, pipe, *this, hook, limits);
            progress.finish();
            if (!chunk.empty() && !sendChunk()) throw TWorkStopped();
        } catch (const TWorkStopped&) {
        } catch (...) {
            done->error.emplace(current_driver_error());
        }
        post(done);
        events.Release();
    }

    TPatchPipe pipe;
    TJsEvents events;
    std::thread thread;
    bool oldIsPath = false;
    std::string oldPath;
    ByteView old;
    bool wantsProgress = false;
    TPatchOptions limits;  // maxMemory and requireChecksum
    bool running = false;  // JavaScript thread: from the start until the done event
    std::shared_ptr<TPatchJob>* teardown = nullptr;  // the teardown hook's, until the done event

private:
    bool post(TEvent* event) {
        if (events.NonBlockingCall(event) == napi_ok) return true;
        delete event;  // the host is shutting down
        pipe.cancel();
        return false;
    }

    void onProgress(int, uint64_t done, uint64_t total) override {
        TEvent* event = new TEvent(kProgress);
        event->done = done;
        event->total = total;
        post(event);
    }

    bool sendChunk() {
        if (!pipe.takeGrant()) return false;
        TEvent* event = new TEvent(kData);
        event->data.swap(chunk);
        return post(event);
    }

    void onRoom() override { post(new TEvent(kRoom)); }

    void onWait(uint64_t calls) override {
        TEvent* event = new TEvent(kWait);
        event->calls = calls;
        post(event);
    }

    bool write(const unsigned char* data, size_t size) override {
        while (size > 0) {
            if (chunk.capacity() < kChunkSize) chunk.reserve(kChunkSize);
            const size_t n = std::min(size, kChunkSize - chunk.size());
            chunk.insert(chunk.end(), data, data + n);
            data += n;
            size -= n;
            if (chunk.size() == kChunkSize && !sendChunk()) return false;
        }
        return !pipe.isCancelled();
    }

    std::vector<unsigned char> chunk;
    TProgressHook progress;  // stops nothing: the pipe does
};

// A job still running when the host tears the environment down is stopped
// before the thread-safe function goes (hooks run in reverse order).
void stopAtTeardown(void* arg) {
    std::unique_ptr<std::shared_ptr<TPatchJob>> holder((std::shared_ptr<TPatchJob>*)arg);
    (*holder)->teardown = nullptr;
    try {
        (*holder)->stop();
    } catch (...) {
        // the host is going; nobody is left to tell
    }
}

void callJsGuarded(Napi::Env env, Napi::Function onEvent, TPatchJob* job, TEvent* event);

void callJs(Napi::Env env, Napi::Function onEvent, TPatchJob* job, TEvent* event) {
    std::unique_ptr<TEvent> owned(event);
    if (env == nullptr || event == nullptr) return;
    guarded(env, [&] { callJsGuarded(env, onEvent, job, event); });
}

void callJsGuarded(Napi::Env env, Napi::Function onEvent, TPatchJob* job, TEvent* event) {
    switch (event->kind) {
        case kWait:
            if (job->running && event->calls == job->pipe.calls()) job->events.Unref(env);
            return;
        case kData:
            onEvent.Call(env.Undefined(), {Napi::Number::New(env, kData), bufferFromVector(env, std::move(event->data))});
            return;
        case kRoom:
            onEvent.Call(env.Undefined(), {Napi::Number::New(env, kRoom)});
            return;
        case kProgress:
            callReportingThrow(env, onEvent, {Napi::Number::New(env, kProgress),
                                              progressReport(env, zmend_kStagePatching, event->done, event->total)});
            return;
        case kDone: {
            // The thread's last acts were this event and its release.
            job->thread.join();
            job->running = false;
            napi_remove_env_cleanup_hook(env, stopAtTeardown, job->teardown);
            delete job->teardown;
            job->teardown = nullptr;
            Napi::Value error = env.Undefined();
            if (event->error) error = errorFromDriver(env, *event->error).Value();
            onEvent.Call(env.Undefined(), {Napi::Number::New(env, kDone), error});
            return;
        }
    }
}

class TPatchStreamHandle : public Napi::ObjectWrap<TPatchStreamHandle> {
public:
    static Napi::Function Define(Napi::Env env) {
        return DefineClass(env, "PatchStreamHandle",
                           {InstanceMethod<&TPatchStreamHandle::write>("write"),
                            InstanceMethod<&TPatchStreamHandle::end>("end"),
                            InstanceMethod<&TPatchStreamHandle::grant>("grant"),
                            InstanceMethod<&TPatchStreamHandle::cancel>("cancel")});
    }

    explicit TPatchStreamHandle(const Napi::CallbackInfo& info) : Napi::ObjectWrap<TPatchStreamHandle>(info) {
        guarded(info.Env(), [&] { construct(info); });
    }

private:
    void construct(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        if (info.Length() < 2 || !info[1].IsFunction())
            throw Napi::TypeError::New(env, "PatchStreamHandle(old, onEvent[, wantsProgress])");
        m_job = std::make_shared<TPatchJob>();
        m_job->wantsProgress = info.Length() > 2 && info[2].ToBoolean();
        // Checked by createPatchStream: a Number or undefined, a boolean.
        if (info.Length() > 3 && info[3].IsNumber()) {
            const double maxMemory = info[3].As<Napi::Number>().DoubleValue();
            if (maxMemory >= 0 && maxMemory < 18446744073709551616.0) m_job->limits.maxMemory = (uint64_t)maxMemory;
        }
        m_job->limits.requireChecksum = info.Length() > 4 && info[4].ToBoolean();
        if (info[0].IsString()) {
            m_job->oldIsPath = true;
            m_job->oldPath = info[0].As<Napi::String>().Utf8Value();
            if (m_job->oldPath.find('\0') != std::string::npos)
                throw Napi::TypeError::New(env, "The old path has a NUL byte.");
        } else if (!bytesFromValue(info[0], m_job->old)) {
            throw Napi::TypeError::New(env, "The old data is not a path, a Buffer or a TypedArray.");
        }
        TPatchJob* job = m_job.get();
        job->events = TJsEvents::New(env, info[1].As<Napi::Function>(), "zeltamend.createPatchStream", 0, 1, job);
        try {
            job->thread = std::thread([job] { job->run(); });
        } catch (const std::system_error& e) {
            job->events.Release();
            // No thread (a limit on threads or address space): an Error with the system's code.
            DriverError error(ErrorCode::kSystem, std::string("Cannot start the patch thread: ") + e.what());
            error.errnum = e.code().value();
            throw error;
        } catch (...) {
            job->events.Release();
            throw;
        }
        job->running = true;
        job->teardown = new std::shared_ptr<TPatchJob>(m_job);
        napi_add_env_cleanup_hook(env, stopAtTeardown, job->teardown);
    }

    Napi::Value write(const Napi::CallbackInfo& info) {
        return guarded(info.Env(), [&] { return writeChunk(info); });
    }

    Napi::Value writeChunk(const Napi::CallbackInfo& info) {
        ByteView chunk;
        if (info.Length() < 1 || !bytesFromValue(info[0], chunk))
            throw Napi::TypeError::New(info.Env(), "write(chunk): expected a Buffer or TypedArray.");
        m_job->ref(info.Env());
        return Napi::Boolean::New(info.Env(), m_job->pipe.push(chunk.data, (size_t)chunk.size));
    }

    void end(const Napi::CallbackInfo& info) {
        guarded(info.Env(), [&] {
            m_job->ref(info.Env());
            m_job->pipe.end();
        });
    }

    void grant(const Napi::CallbackInfo& info) {
        guarded(info.Env(), [&] {
            m_job->ref(info.Env());
            m_job->pipe.grant();
        });
    }

    // The done event still follows, once the thread is gone.
    void cancel(const Napi::CallbackInfo& info) {
        guarded(info.Env(), [&] {
            m_job->ref(info.Env());
            m_job->pipe.cancel();
        });
    }

    std::shared_ptr<TPatchJob> m_job;
};

}  // namespace

Napi::Object patchStreamEvents(Napi::Env env) {
    Napi::Object events = Napi::Object::New(env);
    events.Set("data", (double)kData);
    events.Set("room", (double)kRoom);
    events.Set("done", (double)kDone);
    events.Set("progress", (double)kProgress);
    return events;
}

void InitPatchStream(Napi::Env env, Napi::Object exports) {
    exports.Set("PatchStreamHandle", TPatchStreamHandle::Define(env));
}

}  // namespace zeltamendNode
