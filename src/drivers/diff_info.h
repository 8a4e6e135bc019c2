// diff_info.h: what a diff file is, for the command's info.
#ifndef ZELTAMEND_DIFF_INFO_H
#define ZELTAMEND_DIFF_INFO_H

#include <stdint.h>

#include <string>

struct TDiffDescription {
    const char* format = "";   // "single", "compressed" or "window"
    const char* magic = "";    // the format's magic
    uint64_t diffSize = 0;     // bytes of the whole file
    uint64_t oldSize = 0;
    uint64_t newSize = 0;
    std::string compressor;    // as the header names it; "" for none
    uint64_t coverCount = 0;
    uint64_t stepMemSize = 0;  // single and window diffs; 0 for compressed ones
    uint64_t windowCount = 0;  // window diffs only
    uint64_t bodySize = 0;     // single and window: the body uncompressed
    uint64_t storedBodySize = 0;  // as stored; equal to bodySize for a plain body
    uint64_t trailingBytes = 0;   // single: bytes after the body and its record
    uint64_t missingBytes = 0;    // single, compressed: bytes the file is short of its declared end
    // "none", "ok", "damaged" or "unsupported": a single diff's record, or a
    // window diff's header checksums ("none" or "ok").
    const char* checksum = "none";
    std::string checksumType;             // "xxh3-128", ...
    std::string oldChecksum, newChecksum;  // lower-case hex
};

// The fields of a description as the module's diffInfo has them, in their
// order; each front end makes them its kind of object.
struct TDescriptionFields {
    virtual void text(const char* key, const std::string& value) = 0;
    virtual void size(const char* key, uint64_t value) = 0;
    // The fields up to endObject() are those of an object under key.
    virtual void beginObject(const char* key) = 0;
    virtual void endObject() = 0;

protected:
    ~TDescriptionFields() = default;
};
void list_diff_description(const TDiffDescription& d, TDescriptionFields& fields);

// Reads the header (and a single diff's record) of the diff at diffPath.
// Throws "open diff file failed." or "Unknown diff format." (not a diff of
// any of the three formats, or a header that cannot be read).
TDiffDescription describe_diff_file(const char* diffPath);

#endif
