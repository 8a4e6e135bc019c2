/*
 * Makes repeatable test bytes from a seed, presents byte vectors as the library's stream structs,
 * and handles the files and folders that tests use. Generators start their own Rng from the seed
 * they are given, so equal arguments give equal bytes whatever ran before. The stream views work
 * on pointers into the caller's vector, which must outlive them and keep its size. Setup problems,
 * such as a file that cannot be opened, end the test with std::runtime_error, while removal of
 * temporary files ignores failures.
 */
#include "support/support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace ztest {

uint64_t Rng::next() {
    // The state is a plain counter with an odd step, so it passes through all 2^64 values before
    // repeating; the mixing below works on a copy.
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

Bytes randomBytes(size_t n, uint64_t seed) {
    Rng r(seed);
    Bytes b(n);
    // One draw per byte, so a shorter result is a prefix of a longer one from the same seed.
    for (size_t i = 0; i < n; ++i) b[i] = (unsigned char)r.next();
    return b;
}

const char* const kShapes[8] = {"random",          "one byte",   "two letters",         "period 3", "fibonacci",
                                "repeated blocks", "descending", "ascending zeros ends"};

// An unknown kind matches no branch and returns n zero bytes. Two shapes need n of at least 1:
// repeated blocks draws positions below n, and ascending zeros ends writes d[n - 1].
Bytes shaped(const std::string& kind, size_t n, uint64_t seed) {
    ztest::Rng r(seed);
    Bytes d(n);
    if (kind == "random") {
        for (auto& b : d) b = (unsigned char)r.next();
    } else if (kind == "one byte") {
        for (auto& b : d) b = 'a';
    } else if (kind == "two letters") {
        for (auto& b : d) b = (unsigned char)('a' + r.below(2));
    } else if (kind == "period 3") {
        for (size_t i = 0; i < n; ++i) d[i] = (unsigned char)("abc"[i % 3]);
    } else if (kind == "fibonacci") {
        std::string a = "a", b = "ab";
        // Grows a, ab, aba, abaab: for n = 4 the loop stops at length 5 and the first 4 bytes are
        // copied.
        while (b.size() < n) {
            std::string c = b + a;
            a = b;
            b = c;
        }
        for (size_t i = 0; i < n; ++i) d[i] = (unsigned char)b[i];
    } else if (kind == "repeated blocks") {
        // long repeats with a few changed bytes, as in versions of one file
        Bytes block(n / 7 + 1);
        // For n = 700 the block has 101 bytes and repeats six times, followed by its first 94
        // bytes.
        for (auto& b : block) b = (unsigned char)r.below(4);
        for (size_t i = 0; i < n; ++i) d[i] = block[i % block.size()];
        // The XOR lifts a byte from 0..3 to 0x54..0x57; a position drawn twice gets its old value
        // back.
        for (int k = 0; k < 5; ++k) d[r.below((uint32_t)n)] ^= 0x55;
    } else if (kind == "descending") {
        // The quotient stays below 255, so the values fall from 255 to no lower than 1.
        for (size_t i = 0; i < n; ++i) d[i] = (unsigned char)(255 - (i * 255 / n));
    } else if (kind == "ascending zeros ends") {
        for (size_t i = 0; i < n; ++i) d[i] = (unsigned char)(i % 256);
        d[n - 1] = 0;
    }
    return d;
}

Bytes textBytes(size_t n, uint64_t seed) {
    static const char* words[] = {"const ", "return ", "function ", "(a, b) ", "{\n", "}\n", "if ", "else ",
                                  "value", "index ", "= ", "+ 1;", "\n  ", "data[i] ", "length ", "null"};
    Rng r(seed);
    Bytes b;
    b.reserve(n + 16);
    while (b.size() < n) {
        const char* w = words[r.below(16)];
        b.insert(b.end(), w, w + strlen(w));
    }
    // The last word may overshoot n by a few bytes, within the reserved 16, and is cut here.
    b.resize(n);
    return b;
}

Bytes mutate(const Bytes& src, uint64_t seed, int edits) {
    Rng r(seed);
    Bytes b = src;
    // Edits work on the result of earlier ones, so positions refer to the current length; a delete
    // that empties the data ends the loop.
    for (int e = 0; e < edits && !b.empty(); ++e) {
        const size_t at = r.below((uint32_t)b.size());
        switch (r.below(4)) {
            case 0:  // a few changed bytes
                // The bound is drawn again at every step, giving a run of 1 to 8 bytes that is
                // more often short.
                for (size_t i = at; i < b.size() && i < at + 1 + r.below(8); ++i) b[i] = (unsigned char)r.next();
                break;
            case 1: {  // an insert
                Bytes ins = randomBytes(1 + r.below(64), r.next());
                b.insert(b.begin() + at, ins.begin(), ins.end());
                break;
            }
            case 2:  // a delete
                b.erase(b.begin() + at, b.begin() + std::min(b.size(), at + 1 + r.below(64)));
                break;
            default: {  // a block moved elsewhere
                const size_t len = std::min(b.size() - at, (size_t)(1 + r.below(4096)));
                Bytes blk(b.begin() + at, b.begin() + at + len);
                b.erase(b.begin() + at, b.begin() + at + len);
                // The target is a position in the shortened data; if the block was everything, it
                // goes back in at 0.
                const size_t to = b.empty() ? 0 : r.below((uint32_t)b.size());
                b.insert(b.begin() + to, blk.begin(), blk.end());
            }
        }
    }
    return b;
}

zmend_TStreamInput inputOf(const Bytes& b) {
    zmend_TStreamInput s{};
    mem_as_hStreamInput(&s, b.data(), b.data() + b.size());
    return s;
}

zmend_TStreamOutput outputOf(Bytes& b) {
    zmend_TStreamOutput s{};
    mem_as_hStreamOutput(&s, b.data(), b.data() + b.size());
    return s;
}

namespace {
zmend_BOOL appendTo(const zmend_TStreamOutput* stream, zmend_StreamPos_t pos, const unsigned char* data,
                    const unsigned char* data_end) {
    auto* self = (AppendSink*)stream->streamContext;
    // Returning 0 reports the write as failed and leaves data as it was.
    if (pos != self->data.size()) return 0;
    self->data.insert(self->data.end(), data, data_end);
    return 1;
}
}  // namespace

// The stream holds this, so a copied sink would append to the original; that is why copying is
// deleted.
AppendSink::AppendSink() : stream{this, zmend_kMaxStreamPos, nullptr, appendTo} {}

std::string str(const zmend_TCover& c) {
    return "{" + std::to_string(c.oldPos) + "," + std::to_string(c.newPos) + "," + std::to_string(c.length) + "}";
}

std::string str(const zmend_TWindow& w) {
    return "{" + std::to_string(w.oldPos) + "," + std::to_string(w.newPos) + "," + std::to_string(w.oldLength) + "," +
           std::to_string(w.newLength) + "}";
}

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zeltamend-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path = buf.data();
}

// Tests also leave folders (given as paths that must not be files) and links.
static void removeTree(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link is removed itself and its target stays.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // A test may have taken away the folder's permissions; without them it could not be listed
        // or emptied.
        chmod(path.c_str(), 0700);
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) removeTree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

TempDir::~TempDir() {
    removeTree(path);
}

Bytes readFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("cannot open " + path);
    Bytes b;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

void writeFile(const std::string& path, const Bytes& data) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path);
    if (!data.empty() && fwrite(data.data(), 1, data.size(), f) != data.size()) {
        fclose(f);
        throw std::runtime_error("cannot write " + path);
    }
    fclose(f);
}

std::vector<std::string> openFilesUnder(std::initializer_list<std::string> paths) {
    std::vector<std::string> open;
    DIR* d = opendir("/proc/self/fd");
    // A text instead of an empty list makes a comparison with kNothingOpen fail.
    if (!d) return {"/proc/self/fd cannot be read"};
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[4096];
        const ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof(target) - 1);
        if (n < 0) continue;  // the listing's own descriptor
        const std::string t(target, (size_t)n);
        for (const std::string& p : paths) {
            // The added slash lets /tmp/a match /tmp/a/x but not /tmp/ab.
            if (t == p || t.compare(0, p.size() + 1, p + "/") == 0) {
                open.push_back(std::string(e->d_name) + " -> " + t);
                break;
            }
        }
    }
    closedir(d);
    return open;
}

std::vector<std::string> dirEntries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order, so sorting makes lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace ztest
