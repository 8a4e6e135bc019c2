// x86_forms.h: the labelled forms of two x86-64 programs, made so that they
// diff well (exe/x86_transform.h has the form).
//
// The old program's labels are its fields' targets in address order, as the
// patcher makes them. A new target takes the index of the old target that
// its fields meet most often where old and new agree once every field is
// masked (a cover search over the masked programs); the other new targets
// take indices after the old ones, in address order.
#ifndef ZELTAMEND_X86_FORMS_H
#define ZELTAMEND_X86_FORMS_H

#include <stddef.h>

#include <functional>
#include <vector>

#include "exe/address_tables.h"
#include "exe/x86_transform.h"

namespace zelta_private {

// The executable sections of a little-endian 64-bit ELF file for machine,
// or false when data is not one (or its section table does not hold together).
bool elf_code_ranges(const unsigned char* data, size_t size, uint16_t machine,
                     std::vector<zmend_TX86CodeRange>& out_ranges);
// The executable sections of a little-endian x86-64 ELF file, or false when
// data is not one (or its section table does not hold together).
bool elf_x86_code_ranges(const unsigned char* data, size_t size, std::vector<zmend_TX86CodeRange>& out_ranges);
// The code sections of an x86-64 PE image, at the addresses they run at
// (exe/pe_image.h), or false when data is not one.
bool pe_x86_code_ranges(const unsigned char* data, size_t size, std::vector<zmend_TX86CodeRange>& out_ranges);
// The code sections of a Mach-O image for cpuType (thin, or its slice of a
// universal file; exe/macho_image.h), or false when data holds none.
bool macho_code_ranges(const unsigned char* data, size_t size, uint32_t cpuType,
                       std::vector<zmend_TX86CodeRange>& out_ranges);
// The code ranges of an x86-64 program of any of these containers, or false.
bool x86_code_ranges(const unsigned char* data, size_t size, std::vector<zmend_TX86CodeRange>& out_ranges);

// The address tables of an x86-64 program worth coding by rows
// (exe/address_tables.h): a PE image's exception table; an ELF file's
// relocation tables sorted by place and its frame index; a Mach-O image's
// unwind info.
std::vector<zmend_TAddressTable> x86_address_tables(const unsigned char* data, size_t size);

// A field of a program: its file offset and its target.
struct TField {
    uint64_t pos;
    uint64_t target;
};

// The fields a visitor (zmend_x86_visitFields, zmend_a64_visitFields) finds, in file order.
typedef void (*TVisitFields)(const unsigned char* data, const zmend_TX86CodeRange* ranges, size_t rangeCount,
                             zmend_TX86FieldVisitor onField, void* context);
std::vector<TField> fields_of(TVisitFields visit, const unsigned char* data,
                              const std::vector<zmend_TX86CodeRange>& ranges);

// New targets matched to old labels by the votes of fields (4 bytes each)
// that meet where the masked programs agree; the new table (matched labels
// at their old index, the others after) and each new target's index.
struct TLabelMatch {
    std::vector<uint64_t> newTargets;  // sorted, distinct
    std::vector<uint32_t> labelOfNew;  // by newTargets' index
    std::vector<uint64_t> table;
    size_t matched = 0;
    static zmend_BOOL labelOf(void* context, uint64_t target, uint32_t* out_index);  // a zmend_TX86LabelOf
};
void match_labels(const std::vector<unsigned char>& oldMasked, const std::vector<TField>& oldFields,
                  const std::vector<uint64_t>& oldLabels, const std::vector<unsigned char>& newMasked,
                  const std::vector<TField>& newFields, TLabelMatch& out, size_t threadNum = 1);

struct TX86Forms {
    std::vector<unsigned char> oldForm, newForm;
    size_t oldLabels = 0;     // the old program's distinct targets
    size_t matchedLabels = 0; // new targets that took an old index
    size_t newLabels = 0;     // new targets in all
};

// The new program's targets matched to the old labels (oldLabels: sorted,
// distinct) over both programs with each field masked by mask (at: where
// visit puts the field, left: bytes from there to the end); sets out's counts.
// threadNum: the cover search's, which finds the same covers on any number.
typedef void (*TMaskField)(unsigned char* at, size_t left);
void match_forms(TVisitFields visit, TMaskField mask, const unsigned char* oldData, size_t oldSize,
                 const std::vector<zmend_TX86CodeRange>& oldRanges, const std::vector<uint64_t>& oldLabels,
                 const unsigned char* newData, size_t newSize, const std::vector<zmend_TX86CodeRange>& newRanges,
                 TLabelMatch& match, TX86Forms& out, size_t threadNum = 1);

// An ELF file's symbol tables (rows of 24 bytes), by their section type, or
// a Mach-O image's (rows of 16, as SHT_SYMTAB):
// whether they code better by rows depends on the pair, so the differ tries
// (x86_add_table puts one among tables, kept sorted and apart).
struct TX86SymbolTable {
    uint32_t type;  // SHT_SYMTAB or SHT_DYNSYM
    zmend_TAddressTable table;
};
std::vector<TX86SymbolTable> elf_symbol_tables(const unsigned char* data, size_t size);
bool x86_add_table(std::vector<zmend_TAddressTable>& tables, const zmend_TAddressTable& table);


void make_x86_forms(const unsigned char* oldData, size_t oldSize, const std::vector<zmend_TX86CodeRange>& oldRanges,
                    const unsigned char* newData, size_t newSize, const std::vector<zmend_TX86CodeRange>& newRanges,
                    TX86Forms& out, size_t threadNum = 1, const std::function<void()>& onOldForm = {});

}  // namespace zelta_private
#endif
