// node_jobs.h: the callback forms. Each job captures what its driver needs,
// runs it on the host's worker pool and answers cb(null, result) or cb(error)
// back on the JavaScript thread.
#ifndef ZELTAMEND_NODE_JOBS_H
#define ZELTAMEND_NODE_JOBS_H

#include <napi.h>

#include <string>
#include <vector>

#include "binding/drivers.h"

namespace zeltamendNode {

struct ByteView {
    const unsigned char* data = nullptr;
    uint64_t size = 0;
};

// The bytes of a Buffer or any TypedArray as they lie in memory; false for
// anything else (a DataView included).
bool bytesFromValue(const Napi::Value& value, ByteView& out);

Napi::Buffer<unsigned char> bufferFromVector(Napi::Env env, std::vector<unsigned char>&& data);

// Calls the callback with an undefined receiver, as plain Node-style callbacks are.
class JobBase : public Napi::AsyncWorker {
protected:
    explicit JobBase(const Napi::Function& cb) : Napi::AsyncWorker(cb, "generic") {}
    void OnError(const Napi::Error& e) override;
    void callBack(std::initializer_list<napi_value> args);
};

// diff() and patch(): the worker thread reads the two buffers in place, so
// references keep them alive until the callback has run, which gets the
// result as a Buffer. The second input is the new data of a diff, the diff
// of a patch.
class BufferJob : public JobBase {
protected:
    BufferJob(const Napi::Function& cb, ByteView oldView, ByteView inputView, const Napi::Value& oldValue,
              const Napi::Value& inputValue);
    ~BufferJob() override;
    void OnOK() override;
    void OnError(const Napi::Error& e) override;

    ByteView m_old, m_input;
    std::vector<unsigned char> m_result;

private:
    Napi::Reference<Napi::Value> m_oldRef, m_inputRef;
};

class DiffWorker : public BufferJob {
public:
    DiffWorker(const Napi::Function& cb, ByteView oldView, ByteView newView, const Napi::Value& oldValue,
               const Napi::Value& newValue, const TDiffOptions& options);
    void Execute() override;

private:
    TDiffOptions m_options;
};

class PatchWorker : public BufferJob {
public:
    PatchWorker(const Napi::Function& cb, ByteView oldView, ByteView diffView, const Napi::Value& oldValue,
                const Napi::Value& diffValue, uint64_t maxNewDataSize);
    void Execute() override;

private:
    uint64_t m_maxNewDataSize;
};

// The file functions answer with the path of the file they wrote.
class FileJob : public JobBase {
protected:
    FileJob(const Napi::Function& cb, std::string outPath) : JobBase(cb), m_outPath(std::move(outPath)) {}
    void OnOK() override;
    std::string m_outPath;
};

// diffStream, diffSingleStream and diffWindow: one job, told its driver.
class FileDiffJob : public FileJob {
public:
    using Driver = void (*)(const char*, const char*, const char*, const TDiffOptions&);
    FileDiffJob(const Napi::Function& cb, Driver driver, std::string oldPath, std::string newPath,
                std::string outDiffPath, const TDiffOptions& options);
    void Execute() override;

private:
    Driver m_driver;
    std::string m_oldPath, m_newPath;
    TDiffOptions m_options;
};

// patchStream and patchSingleStream: one job, told its driver.
class FilePatchJob : public FileJob {
public:
    using Driver = void (*)(const char*, const char*, const char*);
    FilePatchJob(const Napi::Function& cb, Driver driver, std::string oldPath, std::string diffPath,
                 std::string outNewPath);
    void Execute() override;

private:
    Driver m_driver;
    std::string m_oldPath, m_diffPath;
};

}  // namespace zeltamendNode

#endif
