/*
 * Exposes the engine's XXH3-128 plug-in to JavaScript as a class that takes bytes in pieces and
 * hands out the checksum on request. One plug-in handle lives as long as its object: the
 * constructor opens it, update feeds it and digest reads it out and restarts it.
 */
#include "node/node_checksum.h"

#include "decode/checksum_xxh3.h"

namespace zeltamendNode {

namespace {

class Checksum128 : public Napi::ObjectWrap<Checksum128> {
public:
    static Napi::Function Define(Napi::Env env) {
        return DefineClass(env, "Checksum128",
                           {InstanceMethod("update", &Checksum128::Update),
                            InstanceMethod("digest", &Checksum128::Digest)});
    }

    explicit Checksum128(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Checksum128>(info) {
        handle_ = xxh3_128ChecksumPlugin.open(&xxh3_128ChecksumPlugin);
        if (!handle_) Napi::Error::New(info.Env(), "Out of memory.").ThrowAsJavaScriptException();
    }

    ~Checksum128() override { xxh3_128ChecksumPlugin.close(&xxh3_128ChecksumPlugin, handle_); }

private:
    Napi::Value Update(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        if (info.Length() < 1 || !info[0].IsTypedArray()) {
            Napi::TypeError::New(env, "Invalid arguments: expected Buffer or TypedArray.").ThrowAsJavaScriptException();
            return env.Undefined();
        }
        Napi::TypedArray view = info[0].As<Napi::TypedArray>();
        Napi::ArrayBuffer buffer = view.ArrayBuffer();
        // A view may start inside its ArrayBuffer: one with byte offset 8 and byte length 4 hashes
        // bytes 8 to 11.
        const unsigned char* data = (const unsigned char*)buffer.Data() + view.ByteOffset();
        if (buffer.Data() != nullptr) xxh3_128ChecksumPlugin.append(handle_, data, data + view.ByteLength());
        // Returning the object itself lets calls be chained, as in update(a).update(b).digest().
        return info.This();
    }

    Napi::Value Digest(const Napi::CallbackInfo& info) {
        Napi::Buffer<unsigned char> out = Napi::Buffer<unsigned char>::New(info.Env(), 16);
        xxh3_128ChecksumPlugin.end(handle_, out.Data(), out.Data() + 16);
        // Without this restart, bytes given after a digest would not begin a new checksum.
        xxh3_128ChecksumPlugin.begin(handle_);
        return out;
    }

    zmend_TChecksumHandle handle_ = nullptr;
};

}  // namespace

void InitChecksum(Napi::Env env, Napi::Object exports) {
    exports.Set("Checksum128", Checksum128::Define(env));
}

}  // namespace zeltamendNode
