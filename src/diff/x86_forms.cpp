// x86_forms.cpp: labelled forms of two programs, old labels matched to new.
#include "diff/x86_forms.h"

#include <string.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "diff/cover_search.h"
#include "exe/macho_image.h"
#include "exe/pe_image.h"

namespace zelta_private {

namespace {

template <class T>
bool readAt(const unsigned char* data, size_t size, uint64_t pos, T& out) {
    if (pos > size || sizeof(T) > size - pos) return false;
    memcpy(&out, data + pos, sizeof(T));
    return true;
}


std::vector<unsigned char> masked(const unsigned char* data, size_t size, const std::vector<TField>& fields,
                                  TMaskField mask) {
    std::vector<unsigned char> out(data, data + size);
    for (const TField& f : fields) mask(&out[f.pos], size - f.pos);
    return out;
}

void maskRel32(unsigned char* at, size_t left) {
    (void)left;
    memset(at, 0, 4);
}

}  // namespace

bool elf_code_ranges(const unsigned char* data, size_t size, uint16_t wantedMachine,
                     std::vector<zmend_TX86CodeRange>& out_ranges) {
    out_ranges.clear();
    static const unsigned char kIdent[] = {0x7F, 'E', 'L', 'F', 2 /* 64-bit */, 1 /* little-endian */};
    if (size < 64 || memcmp(data, kIdent, sizeof(kIdent)) != 0) return false;
    uint16_t machine, shentsize, shnum;
    uint64_t shoff;
    if (!readAt(data, size, 18, machine) || machine != wantedMachine) return false;
    if (!readAt(data, size, 40, shoff) || !readAt(data, size, 58, shentsize) || !readAt(data, size, 60, shnum))
        return false;
    if (shnum == 0 || shentsize < 64 || shoff > size || (uint64_t)shnum * shentsize > size - shoff) return false;
    for (uint16_t i = 0; i < shnum; i++) {
        uint64_t sh = shoff + (uint64_t)i * shentsize;
        uint32_t type = 0;
        uint64_t flags = 0, addr = 0, offset = 0, secSize = 0;
        // Inside the file: the table was checked as a whole above.
        readAt(data, size, sh + 4, type);
        readAt(data, size, sh + 8, flags);
        readAt(data, size, sh + 16, addr);
        readAt(data, size, sh + 24, offset);
        readAt(data, size, sh + 32, secSize);
        const uint32_t kProgbits = 1;
        const uint64_t kExecinstr = 4;
        if (type != kProgbits || !(flags & kExecinstr) || secSize == 0) continue;
        if (offset > size || secSize > size - offset) return false;
        out_ranges.push_back({offset, secSize, addr});
    }
    std::sort(out_ranges.begin(), out_ranges.end(),
              [](const zmend_TX86CodeRange& a, const zmend_TX86CodeRange& b) { return a.fileOffset < b.fileOffset; });
    if (!zmend_x86_rangesAreValid(out_ranges.data(), out_ranges.size(), size)) {
        out_ranges.clear();
        return false;
    }
    return !out_ranges.empty();
}

bool elf_x86_code_ranges(const unsigned char* data, size_t size, std::vector<zmend_TX86CodeRange>& out_ranges) {
    return elf_code_ranges(data, size, 62 /* x86-64 */, out_ranges);
}

bool pe_x86_code_ranges(const unsigned char* data, size_t size, std::vector<zmend_TX86CodeRange>& out_ranges) {
    out_ranges.clear();
    zmend_TPEImage image;
    if (!zmend_pe_read(data, size, &image)) return false;
    for (uint32_t i = 0; i < image.sectionCount; i++) {
        const zmend_TPESection& s = image.sections[i];
        const uint32_t held = zmend_pe_sectionFileSize(&s);
        if (held == 0 || !(s.characteristics & (zmend_kPESectionCode | zmend_kPESectionExecute))) continue;
        out_ranges.push_back({s.rawOffset, held, image.imageBase + s.virtualAddress});
    }
    std::sort(out_ranges.begin(), out_ranges.end(),
              [](const zmend_TX86CodeRange& a, const zmend_TX86CodeRange& b) { return a.fileOffset < b.fileOffset; });
    return !out_ranges.empty();  // zmend_pe_read found them inside the file and apart
}

bool macho_code_ranges(const unsigned char* data, size_t size, uint32_t cpuType,
                       std::vector<zmend_TX86CodeRange>& out_ranges) {
    out_ranges.resize(zmend_kMachOMaxSections);
    size_t n = 0;
    const bool ok = zmend_macho_codeRanges(data, size, cpuType, out_ranges.data(), &n, nullptr);
    out_ranges.resize(n);
    return ok;
}

bool x86_code_ranges(const unsigned char* data, size_t size, std::vector<zmend_TX86CodeRange>& out_ranges) {
    return elf_x86_code_ranges(data, size, out_ranges) || pe_x86_code_ranges(data, size, out_ranges) ||
           macho_code_ranges(data, size, zmend_kMachOCpuX86_64, out_ranges);
}

namespace {

// True when the 64-bit word at column of each row of the table mostly does
// not go down from one row to the next: then a row minus the row before it
// is a size or a distance that moving code keeps (unsorted tables, such as
// symbol tables, code worse by rows than as they are).
// The column is a 64-bit word, or with T int32_t a signed 32-bit one.
template <class T = uint64_t>
bool isSortedByColumn(const unsigned char* data, uint64_t offset, uint64_t size, uint32_t stride, uint32_t column) {
    uint64_t rows = size / stride, rising = 0;
    T last = 0;
    for (uint64_t i = 0; i < rows; i++) {
        T v;
        memcpy(&v, data + offset + i * stride + column, sizeof(T));
        if (i > 0 && v >= last) rising++;
        last = v;
    }
    // a few rows gain less than the table's place in the block costs
    const uint64_t kFewestRows = 16;
    return rows >= kFewestRows && rising * 10 >= (rows - 1) * 9;
}

// An ELF file's tables of sorted addresses: its relocation tables (rows of
// 24 bytes: place, kind and symbol, addend), where sorted by place, and its
// frame index (the table of .eh_frame_hdr that PT_GNU_EH_FRAME names, rows
// of a function's start and its frame's place).
void elf_address_tables(const unsigned char* data, size_t size, std::vector<zmend_TAddressTable>& tables) {
    static const unsigned char kIdent[] = {0x7F, 'E', 'L', 'F', 2 /* 64-bit */, 1 /* little-endian */};
    if (size < 64 || memcmp(data, kIdent, sizeof(kIdent)) != 0) return;
    uint16_t shentsize = 0, shnum = 0, phentsize = 0, phnum = 0;
    uint64_t shoff = 0, phoff = 0;
    readAt(data, size, 32, phoff), readAt(data, size, 54, phentsize), readAt(data, size, 56, phnum);
    readAt(data, size, 40, shoff), readAt(data, size, 58, shentsize), readAt(data, size, 60, shnum);
    const uint32_t kRelaRow = 24;
    if (shentsize >= 64 && shoff <= size && (uint64_t)shnum * shentsize <= size - shoff) {
        for (uint16_t i = 0; i < shnum; i++) {
            const uint64_t sh = shoff + (uint64_t)i * shentsize;
            uint32_t type = 0;
            uint64_t flags = 0, offset = 0, secSize = 0;
            readAt(data, size, sh + 4, type), readAt(data, size, sh + 8, flags);
            readAt(data, size, sh + 24, offset), readAt(data, size, sh + 32, secSize);
            const uint32_t kRela = 4;
            const uint64_t kAlloc = 2;
            if (type != kRela || !(flags & kAlloc) || offset > size || secSize > size - offset) continue;
            secSize -= secSize % kRelaRow;
            if (isSortedByColumn(data, offset, secSize, kRelaRow, 0)) tables.push_back({offset, secSize, kRelaRow});
        }
    }
    if (phentsize >= 56 && phoff <= size && (uint64_t)phnum * phentsize <= size - phoff) {
        for (uint16_t i = 0; i < phnum; i++) {
            const uint64_t ph = phoff + (uint64_t)i * phentsize;
            uint32_t type = 0, count = 0;
            uint64_t offset = 0, segSize = 0;
            readAt(data, size, ph, type), readAt(data, size, ph + 8, offset), readAt(data, size, ph + 32, segSize);
            const uint32_t kGnuEhFrame = 0x6474E550;
            if (type != kGnuEhFrame || offset > size || segSize > size - offset || segSize < 12) continue;
            // version 1; the frames' place as pcrel sdata4, the count as udata4, rows as datarel sdata4
            static const unsigned char kHead[] = {1, 0x1B, 0x03, 0x3B};
            if (memcmp(data + offset, kHead, sizeof(kHead)) != 0 || !readAt(data, size, offset + 8, count)) continue;
            const uint32_t kRow = 8;
            // sorted by the functions' starts, which lie before the index where code comes first
            if ((uint64_t)count * kRow <= segSize - 12 &&
                isSortedByColumn<int32_t>(data, offset + 12, (uint64_t)count * kRow, kRow, 0))
                tables.push_back({offset + 12, (uint64_t)count * kRow, kRow});
        }
    }
}

// A Mach-O image's unwind info (__TEXT,__unwind_info), whose function
// index, call-site index and pages of function offsets code better in rows
// of 8 bytes (biome's: 69 KB of diff as they are, 44 KB coded).
void macho_address_tables(const unsigned char* data, size_t size, std::vector<zmend_TAddressTable>& tables) {
    zmend_TMachOImage image;
    if (!zmend_macho_read(data, size, &image)) return;
    const uint32_t kUnwindRow = 8;
    const uint64_t kFewestRows = 16;
    for (uint32_t i = 0; i < image.sectionCount; i++) {
        const zmend_TMachOSection& s = image.sections[i];
        if (!zmend_macho_hasFileBytes(&s) || memcmp(s.segmentName, "__TEXT\0", 7) != 0 ||
            memcmp(s.name, "__unwind_info\0", 14) != 0 || s.size < kFewestRows * kUnwindRow)
            continue;
        tables.push_back({s.fileOffset, s.size - s.size % kUnwindRow, kUnwindRow});
    }
}

}  // namespace

std::vector<TX86SymbolTable> elf_symbol_tables(const unsigned char* data, size_t size) {
    std::vector<TX86SymbolTable> out;
    const uint32_t kSymtab = 2, kDynsym = 11, kRow = 24;
    const uint64_t kFewestRows = 16;
    // A Mach-O image's one table, rows of 16 bytes (name, kind, section,
    // flags, address), is tried as an ELF file's: its names' offsets rise
    // where its addresses do not (esbuild's: 5.3 KB of diff, 1.5 KB coded).
    zmend_TMachOImage image;
    const uint32_t kMachORow = 16;
    if (zmend_macho_read(data, size, &image) && image.symbols.size >= kFewestRows * kMachORow)
        out.push_back({kSymtab, {image.symbols.offset, image.symbols.size, kMachORow}});
    static const unsigned char kIdent[] = {0x7F, 'E', 'L', 'F', 2 /* 64-bit */, 1 /* little-endian */};
    if (size < 64 || memcmp(data, kIdent, sizeof(kIdent)) != 0) return out;
    uint16_t shentsize = 0, shnum = 0;
    uint64_t shoff = 0;
    readAt(data, size, 40, shoff), readAt(data, size, 58, shentsize), readAt(data, size, 60, shnum);
    if (shentsize < 64 || shoff > size || (uint64_t)shnum * shentsize > size - shoff) return out;
    for (uint16_t i = 0; i < shnum; i++) {
        const uint64_t sh = shoff + (uint64_t)i * shentsize;
        uint32_t type = 0;
        uint64_t offset = 0, secSize = 0;
        readAt(data, size, sh + 4, type), readAt(data, size, sh + 24, offset), readAt(data, size, sh + 32, secSize);
        if ((type != kSymtab && type != kDynsym) || offset > size || secSize > size - offset) continue;
        secSize -= secSize % kRow;
        if (secSize >= kFewestRows * kRow) out.push_back({type, {offset, secSize, kRow}});
    }
    return out;
}

bool x86_add_table(std::vector<zmend_TAddressTable>& tables, const zmend_TAddressTable& table) {
    if (tables.size() >= zmend_kTableMaxCount) return false;
    auto at = std::lower_bound(tables.begin(), tables.end(), table.fileOffset,
                               [](const zmend_TAddressTable& t, uint64_t o) { return t.fileOffset < o; });
    if (at != tables.end() && table.fileOffset + table.size > at->fileOffset) return false;
    if (at != tables.begin() && (at - 1)->fileOffset + (at - 1)->size > table.fileOffset) return false;
    tables.insert(at, table);
    return true;
}

std::vector<zmend_TAddressTable> x86_address_tables(const unsigned char* data, size_t size) {
    std::vector<zmend_TAddressTable> tables;
    zmend_TPEImage image;
    const uint32_t kRow = 12;  // start, end, unwind data
    if (zmend_pe_read(data, size, &image) && image.exceptionSize >= 2 * kRow)
        tables.push_back({image.exceptionOffset, image.exceptionSize - image.exceptionSize % kRow, kRow});
    else
        elf_address_tables(data, size, tables);
    macho_address_tables(data, size, tables);
    // Sorted and apart, as many as a block takes.
    std::sort(tables.begin(), tables.end(),
              [](const zmend_TAddressTable& a, const zmend_TAddressTable& b) { return a.fileOffset < b.fileOffset; });
    std::vector<zmend_TAddressTable> apart;
    for (const zmend_TAddressTable& t : tables)
        if ((apart.empty() || apart.back().fileOffset + apart.back().size <= t.fileOffset) &&
            apart.size() < zmend_kTableMaxCount)
            apart.push_back(t);
    return apart;
}

std::vector<TField> fields_of(TVisitFields visit, const unsigned char* data,
                              const std::vector<zmend_TX86CodeRange>& ranges) {
    std::vector<TField> fields;
    visit(
        data, ranges.data(), ranges.size(),
        [](void* context, uint64_t pos, uint64_t target) {
            static_cast<std::vector<TField>*>(context)->push_back({pos, target});
        },
        &fields);
    return fields;
}

zmend_BOOL TLabelMatch::labelOf(void* context, uint64_t target, uint32_t* out_index) {
    const TLabelMatch* m = static_cast<const TLabelMatch*>(context);
    auto it = std::lower_bound(m->newTargets.begin(), m->newTargets.end(), target);
    if (it == m->newTargets.end() || *it != target) return 0;
    *out_index = m->labelOfNew[it - m->newTargets.begin()];
    return 1;
}

void match_labels(const std::vector<unsigned char>& oldMasked, const std::vector<TField>& oldFields,
                  const std::vector<uint64_t>& oldLabels, const std::vector<unsigned char>& newMasked,
                  const std::vector<TField>& newFields, TLabelMatch& out, size_t threadNum) {
    const size_t oldCount = oldLabels.size(), newSize = newMasked.size(), oldSize = oldMasked.size();
    std::vector<uint64_t>& newTargets = out.newTargets;
    std::vector<uint32_t>& labelOfNew = out.labelOfNew;
    // Votes of the fields that meet where the masked programs agree.
    TOutputCovers covers;
    get_match_covers_by_sstring(newMasked.data(), newMasked.data() + newSize, oldMasked.data(),
                                oldMasked.data() + oldSize, covers, 6, false, threadNum, true);
    for (const TField& f : newFields) newTargets.push_back(f.target);
    std::sort(newTargets.begin(), newTargets.end());
    newTargets.erase(std::unique(newTargets.begin(), newTargets.end()), newTargets.end());
    auto indexIn = [](const std::vector<uint64_t>& sorted, uint64_t v) {
        return (uint32_t)(std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin());
    };
    std::unordered_map<uint64_t, uint32_t> votes;  // (new index << 32 | old index) -> count
    for (const zmend_TCover& c : covers) {
        auto n = std::lower_bound(newFields.begin(), newFields.end(), c.newPos,
                                  [](const TField& f, uint64_t p) { return f.pos < p; });
        for (; n != newFields.end() && n->pos + 4 <= c.newPos + c.length; ++n) {
            uint64_t oldPos = n->pos - c.newPos + c.oldPos;
            auto f = std::lower_bound(oldFields.begin(), oldFields.end(), oldPos,
                                      [](const TField& x, uint64_t p) { return x.pos < p; });
            if (f == oldFields.end() || f->pos != oldPos) continue;
            uint64_t key = (uint64_t)indexIn(newTargets, n->target) << 32 | indexIn(oldLabels, f->target);
            votes[key]++;
        }
    }
    // Strongest pairs first; each index of either side is used once.
    std::vector<std::pair<uint32_t, uint64_t>> ranked;
    ranked.reserve(votes.size());
    for (const auto& v : votes) ranked.push_back({v.second, v.first});
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    const uint32_t kNone = UINT32_MAX;
    labelOfNew.assign(newTargets.size(), kNone);
    std::vector<bool> oldTaken(oldCount, false);
    for (const auto& r : ranked) {
        uint32_t n = (uint32_t)(r.second >> 32), old = (uint32_t)r.second;
        if (labelOfNew[n] != kNone || oldTaken[old]) continue;
        labelOfNew[n] = old;
        oldTaken[old] = true;
        out.matched++;
    }
    // The new table: matched labels at their old index; an old index nobody
    // took keeps the old table's step, so that it costs nothing to diff.
    std::vector<uint64_t>& table = out.table;
    table = oldLabels;
    uint32_t next = (uint32_t)oldCount;
    for (size_t n = 0; n < newTargets.size(); n++) {
        if (labelOfNew[n] == kNone) {
            labelOfNew[n] = next++;
            table.push_back(newTargets[n]);
        } else {
            table[labelOfNew[n]] = newTargets[n];
        }
    }
    // Free old slots between matched ones follow their matched neighbour's move.
    for (size_t i = 1; i < oldCount; i++)
        if (!oldTaken[i]) table[i] = table[i - 1] + (oldLabels[i] - oldLabels[i - 1]);

}

void match_forms(TVisitFields visit, TMaskField mask, const unsigned char* oldData, size_t oldSize,
                 const std::vector<zmend_TX86CodeRange>& oldRanges, const std::vector<uint64_t>& oldLabels,
                 const unsigned char* newData, size_t newSize, const std::vector<zmend_TX86CodeRange>& newRanges,
                 TLabelMatch& match, TX86Forms& out, size_t threadNum) {
    const std::vector<TField> oldFields = fields_of(visit, oldData, oldRanges),
                              newFields = fields_of(visit, newData, newRanges);
    match_labels(masked(oldData, oldSize, oldFields, mask), oldFields, oldLabels,
                 masked(newData, newSize, newFields, mask), newFields, match, threadNum);
    out.matchedLabels = match.matched;
    out.oldLabels = oldLabels.size();
    out.newLabels = match.newTargets.size();
}

void make_x86_forms(const unsigned char* oldData, size_t oldSize, const std::vector<zmend_TX86CodeRange>& oldRanges,
                    const unsigned char* newData, size_t newSize, const std::vector<zmend_TX86CodeRange>& newRanges,
                    TX86Forms& out, size_t threadNum, const std::function<void()>& onOldForm) {
    // The old form, as the patcher makes it.
    std::vector<uint64_t> oldLabels(zmend_x86_countFields(oldData, oldRanges.data(), oldRanges.size()));
    size_t oldCount = 0;
    if (!zmend_x86_labelOld(oldData, oldSize, oldRanges.data(), oldRanges.size(), oldLabels.data(), &oldCount, nullptr))
        throw std::runtime_error("make_x86_forms() old code ranges error!");
    oldLabels.resize(oldCount);
    out.oldForm.resize(zmend_x86_formHeaderSize(oldRanges.size(), oldCount) + oldSize);
    zmend_x86_labelOld(oldData, oldSize, oldRanges.data(), oldRanges.size(), oldLabels.data(), &oldCount,
                       out.oldForm.data());
    if (onOldForm) onOldForm();

    TLabelMatch match;
    match_forms(zmend_x86_visitFields, maskRel32, oldData, oldSize, oldRanges, oldLabels, newData, newSize, newRanges,
                match, out, threadNum);
    const std::vector<uint64_t>& table = match.table;
    out.newForm.resize(zmend_x86_formHeaderSize(newRanges.size(), table.size()) + newSize);
    bool ok = zmend_x86_writeForm(newData, newSize, newRanges.data(), newRanges.size(), table.data(), table.size(),
                                  TLabelMatch::labelOf, &match, out.newForm.data());
    if (!ok) throw std::runtime_error("make_x86_forms() new code ranges error!");
}

}  // namespace zelta_private
