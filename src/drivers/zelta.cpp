// diff(): a single compressed diff of two buffers, proven by patching it.
#include "drivers/zelta.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "drivers/diff_compress_plugin.h"
#include "drivers/driver_error.h"
#include "drivers/drivers.h"
#include "drivers/progress_hook.h"
#include "drivers/single_diff_header.h"
#include "diff/archive_diff.h"
#include "diff/for_each_parallel.h"
#include "diff/pack_uint.h"
#include "diff/arm64_forms.h"
#include "diff/page_hashes.h"
#include "diff/x86_forms.h"
#include "diff/checksum_record_writer.h"
#include "diff/diff.h"
#include "diff/suffix_string.h"
#include "decode/decoders.h"
#include "transforms/transforms.h"

namespace {

// Cuts the compressor name out of the header of a raw body; the header as
// it is afterwards (diffDataPos aside).
zmend_singleCompressedDiffInfo normalizeHeader(std::vector<unsigned char>& diff) {
    zmend_TStreamInput diffStream;
    mem_as_hStreamInput(&diffStream, diff.data(), diff.data() + diff.size());
    zmend_singleCompressedDiffInfo info;
    if (!getSingleCompressedDiffInfo(&info, &diffStream, 0))
        throw DriverError(ErrorCode::kVerifyFailed, "getSingleCompressedDiffInfo_mem() failed, invalid diff data!");
    const TSingleDiffHeaderLayout layout = single_diff_header_layout(info, diff.size(), diff.data());
    single_diff_header_rewrite(diff, layout);
    if (layout.isNeedRewrite) info.compressType[0] = '\0';
    return info;
}

// A transformed diff's checksum record (of the files), and the proof that
// patch() turns old into new with it.
void finishTransformedDiff(const unsigned char* oldData, uint64_t oldSize, const unsigned char* newData,
                           uint64_t newSize, std::vector<unsigned char>& diff, const TDiffOptions& options) {
    zmend_TStreamInput oldStream, newStream;
    mem_as_hStreamInput(&oldStream, oldData, oldData + oldSize);
    mem_as_hStreamInput(&newStream, newData, newData + newSize);
    zmend_TChecksum* checksumPlugin = diff_checksum_plugin(options);
    if (checksumPlugin) append_checksum_record(diff, create_checksum_record(checksumPlugin, &oldStream, &newStream));
    std::vector<unsigned char> check;
    try {
        zmend(oldData, oldSize, diff.data(), diff.size(), check);
    } catch (const DriverError&) {
        check.clear();
    }
    if (check.size() != newSize || memcmp(check.data(), newData, (size_t)newSize) != 0)
        throw DriverError(ErrorCode::kVerifyFailed, "check_single_compressed_diff() failed, diff code error!");
}

}  // namespace

namespace {

// The plain diff, made meanwhile on a thread of its own whose hook only
// stops: the caller's sink is told on the calling thread alone, and so where
// threads cannot be had (WebAssembly without them) and it is made at once.
class TPlainBeside {
public:
    // plainOptions: the caller's, less the option being tried.
    TPlainBeside(const unsigned char* oldData, uint64_t oldSize, const unsigned char* newData, uint64_t newSize,
                 const TDiffOptions& options, const TDiffOptions& plainOptions)
        : options_(options), hook_(nullptr), plainOptions_(plainOptions) {
        const std::thread::id caller = std::this_thread::get_id();
        beside_.start([this, caller, oldData, oldSize, newData, newSize] {
            plainOptions_.progress = (std::this_thread::get_id() == caller) ? options_.progress : &hook_;
            try {
                zelta(oldData, oldSize, newData, newSize, plain_, plainOptions_);
            } catch (...) {
                isDone_.store(true);
                throw;
            }
            isDone_.store(true);
        });
    }
    ~TPlainBeside() { hook_.stop(); }
    // Stopped where it is, from any thread: it cannot be the smaller.
    void abandon() {
        isAbandoned_.store(true);
        hook_.stop();
    }
    // The plain diff, once made, or null once abandoned; the caller's stop
    // and the thread's failure are passed on.
    std::vector<unsigned char>* get() {
        while (!isDone_.load()) {
            if (options_.progress && options_.progress->isStopped()) hook_.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const std::exception_ptr failure = beside_.join();
        throw_if_stopped(options_.progress);
        if (isAbandoned_.load()) return nullptr;
        if (failure) std::rethrow_exception(failure);
        return &plain_;
    }

private:
    const TDiffOptions& options_;
    TProgressHook hook_;
    TDiffOptions plainOptions_;
    std::vector<unsigned char> plain_;
    std::atomic<bool> isDone_{false};
    std::atomic<bool> isAbandoned_{false};
    zelta_private::TBeside beside_;  // last: joined first
};

// The old form's suffix array, sorted on a thread of its own while the
// labels are matched, for the search of the forms' diff; its hook only stops.
class TSortBeside {
public:
    explicit TSortBeside(const TDiffOptions& options) : options_(options), hook_(nullptr) {}
    ~TSortBeside() { hook_.stop(); }
    void start(const std::vector<unsigned char>& old, size_t threadNum) {
        const std::thread::id caller = std::this_thread::get_id();
        beside_.start([this, caller, &old, threadNum] {
            TProgressHook* stop = (std::this_thread::get_id() == caller) ? options_.progress : &hook_;
            try {
                std::unique_ptr<zelta_private::TSuffixString> sorted(new zelta_private::TSuffixString(false));
                // As zelta sorts: stoppably where a stop may come.
                const bool isStoppable = options_.progress && options_.progress->isStoppable();
                sorted->resetSuffixString(old.data(), old.data() + old.size(), threadNum,
                                          isStoppable ? stop : nullptr);
                sorted_.swap(sorted);
            } catch (...) {
                isDone_.store(true);
                throw;
            }
            isDone_.store(true);
        });
    }
    bool isStarted() const { return beside_.isStarted; }
    // The suffix array, once sorted; the caller's stop and the thread's failure are passed on.
    std::unique_ptr<zelta_private::TSuffixString> get() {
        while (!isDone_.load()) {
            if (options_.progress && options_.progress->isStopped()) hook_.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const std::exception_ptr failure = beside_.join();
        throw_if_stopped(options_.progress);
        if (failure) std::rethrow_exception(failure);
        return std::move(sorted_);
    }

private:
    const TDiffOptions& options_;
    TProgressHook hook_;
    std::unique_ptr<zelta_private::TSuffixString> sorted_;
    std::atomic<bool> isDone_{false};
    zelta_private::TBeside beside_;  // last: joined first
};

bool archiveDiff(const unsigned char* oldData, uint64_t oldSize, const unsigned char* newData, uint64_t newSize,
                 std::vector<unsigned char>& out_diff, const TDiffOptions& options, bool isTraceProven) {
    std::vector<unsigned char> recipe;
    zelta_private::TArchiveRecipeStats stats;
    zelta_private::archive_recipe(newData, (size_t)newSize, recipe, &stats, true, isTraceProven);
    if (stats.rebuilt + stats.traced == 0) return false;
    // A stream kept as its bytes finds nothing in the old view, whose
    // streams are inflated, and a trace that records many tokens pays for
    // them again where the stream did not change: the plain diff may then
    // be the smaller, and is made beside.
    std::unique_ptr<TPlainBeside> plain;
    if (stats.fellBack != 0 || stats.corrections * 64 > stats.tokens) {
        TDiffOptions plainOptions = options;
        plainOptions.archive = false;
        plainOptions.onPlainSized = nullptr;
        plain.reset(new TPlainBeside(oldData, oldSize, newData, newSize, options, plainOptions));
    }
    // Where the matcher misses much, the recipe's records hold what it
    // missed; the old streams' traces by the same matcher, in the old view,
    // hold the same where the data did not change.
    std::vector<unsigned char> view;
    const bool isOldTraced = stats.traced != 0 && stats.isMatcherKept;
    uint64_t traceSize = 0;
    if (isOldTraced)
        zelta_private::archive_view_traced(oldData, (size_t)oldSize, stats.matcher, view, &traceSize);
    else
        zelta_private::archive_view(oldData, (size_t)oldSize, view);
    TDiffOptions viewOptions = options;
    viewOptions.archive = false;
    viewOptions.checksum = false;
    viewOptions.onPlainSized = nullptr;  // the caller's is of this whole diff
    viewOptions.presortedOld = nullptr;
    std::vector<unsigned char> diff;
    zelta(view.data(), view.size(), recipe.data(), recipe.size(), diff, viewOptions);
    if (stats.traced != 0) {
        std::vector<unsigned char> block;
        zelta_private::archive_trace_block(stats, block, isOldTraced, traceSize);
        single_diff_add_transform(
            diff, isOldTraced ? zmend_kArchiveOldTraceTransformName : zmend_kArchiveTraceTransformName, newSize,
            oldSize, block);
    } else {
        single_diff_add_transform(diff, zmend_kArchiveTransformName, newSize, oldSize);
    }
    finishTransformedDiff(oldData, oldSize, newData, newSize, diff, options);
    if (plain && plain->get()->size() <= diff.size()) diff.swap(*plain->get());
    out_diff.swap(diff);
    return true;
}

}  // namespace

// Proven by patching old into new as patch() does. Trace records are
// proven by that patch; should it fail, each is proven by re-encoding
// it alone, and those that fail are kept as their bytes.
bool zelta_archive(const unsigned char* oldData, uint64_t oldSize, const unsigned char* newData, uint64_t newSize,
                  std::vector<unsigned char>& out_diff, const TDiffOptions& options) {
    zmend_TStreamInput newStream;
    mem_as_hStreamInput(&newStream, newData, newData + newSize);
    if (!zmend_archiveIsContainer(&newStream)) return false;
    try {
        return archiveDiff(oldData, oldSize, newData, newSize, out_diff, options, false);
    } catch (const DriverError& e) {
        if (e.code != ErrorCode::kVerifyFailed) throw;
    }
    return archiveDiff(oldData, oldSize, newData, newSize, out_diff, options, true);
}

namespace {

// A symbol table codes better by rows where moved symbols keep their
// distances from the row before (libvips' exports: the table's own diff
// 30 KB as it is, 13 KB coded), worse where its rows follow no order
// (node's dynamic symbols: 90 KB, 132 KB); so each table that old and new
// both have is coded where the plain diff of the table alone, coded, is
// the smaller.
void addSymbolTablesThatPay(const unsigned char* oldData, uint64_t oldSize, const unsigned char* newData,
                            uint64_t newSize, std::vector<zmend_TAddressTable>& oldTables,
                            std::vector<zmend_TAddressTable>& newTables, const TProgressHook* progress) {
    const std::vector<zelta_private::TX86SymbolTable> oldSymbols =
        zelta_private::elf_symbol_tables(oldData, (size_t)oldSize);
    const std::vector<zelta_private::TX86SymbolTable> newSymbols =
        zelta_private::elf_symbol_tables(newData, (size_t)newSize);
    for (const zelta_private::TX86SymbolTable& o : oldSymbols) {
        for (const zelta_private::TX86SymbolTable& n : newSymbols) {
            if (o.type != n.type) continue;
            std::vector<unsigned char> oldRows(oldData + o.table.fileOffset, oldData + o.table.fileOffset + o.table.size);
            std::vector<unsigned char> newRows(newData + n.table.fileOffset, newData + n.table.fileOffset + n.table.size);
            std::vector<unsigned char> asTheyAre, coded;
            TDiffOptions trial;
            zelta(oldRows.data(), oldRows.size(), newRows.data(), newRows.size(), asTheyAre, trial);
            const zmend_TAddressTable oldWhole = {0, o.table.size, o.table.stride};
            const zmend_TAddressTable newWhole = {0, n.table.size, n.table.stride};
            std::vector<unsigned char> oldCoded(oldRows), newCoded(newRows);
            zmend_tables_encode(&oldWhole, 1, 0, oldCoded.data(), oldCoded.size(), oldRows.data());
            zmend_tables_encode(&newWhole, 1, 0, newCoded.data(), newCoded.size(), newRows.data());
            zelta(oldCoded.data(), oldCoded.size(), newCoded.data(), newCoded.size(), coded, trial);
            throw_if_stopped(progress); // a trial is a diff of one table, short: checked between them
            if (coded.size() >= asTheyAre.size()) continue;
            std::vector<zmend_TAddressTable> oldWith(oldTables), newWith(newTables);
            if (zelta_private::x86_add_table(oldWith, o.table) && zelta_private::x86_add_table(newWith, n.table))
                oldTables.swap(oldWith), newTables.swap(newWith);
        }
    }
}

void packRanges(std::vector<unsigned char>& block, const std::vector<zmend_TX86CodeRange>& ranges) {
    zelta_private::packUInt(block, ranges.size());
    for (const zmend_TX86CodeRange& r : ranges) {
        zelta_private::packUInt(block, r.fileOffset);
        zelta_private::packUInt(block, r.size);
        zelta_private::packUInt(block, r.address);
    }
}

// The label count of a form (x86's and arm64's headers agree).
uint32_t formLabelCount(const std::vector<unsigned char>& form, size_t rangeCount) {
    const size_t at = zmend_kX86FormFixedSize + rangeCount * zmend_kX86FormRangeSize;
    return (uint32_t)form[at] | (uint32_t)form[at + 1] << 8 | (uint32_t)form[at + 2] << 16 |
           (uint32_t)form[at + 3] << 24;
}

// The code ranges of two x86-64 programs (ELF or PE) that a block can carry, or false.
bool x86Ranges(const unsigned char* oldData, uint64_t oldSize, const unsigned char* newData, uint64_t newSize,
               std::vector<zmend_TX86CodeRange>& oldRanges, std::vector<zmend_TX86CodeRange>& newRanges) {
    return zelta_private::x86_code_ranges(oldData, (size_t)oldSize, oldRanges) &&
           zelta_private::x86_code_ranges(newData, (size_t)newSize, newRanges) && !oldRanges.empty() &&
           oldRanges.size() <= zmend_kX86TransformMaxRanges && newRanges.size() <= zmend_kX86FormMaxRanges;
}

// The forms and block of two x86-64 programs of those ranges.
void x86FormsAndBlock(const unsigned char* oldData, uint64_t oldSize, const unsigned char* newData, uint64_t newSize,
                      const std::vector<zmend_TX86CodeRange>& oldRanges,
                      const std::vector<zmend_TX86CodeRange>& newRanges, zelta_private::TX86Forms& forms,
                      std::vector<unsigned char>& block, const char*& out_transform, const TDiffOptions& options,
                      const std::function<void()>& onOldForm) {
    // Address tables coded by rows first: the forms are of the coded programs.
    std::vector<zmend_TAddressTable> oldTables = zelta_private::x86_address_tables(oldData, (size_t)oldSize);
    std::vector<zmend_TAddressTable> newTables = zelta_private::x86_address_tables(newData, (size_t)newSize);
    addSymbolTablesThatPay(oldData, oldSize, newData, newSize, oldTables, newTables, options.progress);
    const bool withTables = !oldTables.empty() || !newTables.empty();
    std::vector<unsigned char> oldCoded, newCoded;
    const unsigned char* oldForForms = oldData;
    const unsigned char* newForForms = newData;
    if (withTables) {
        oldCoded.assign(oldData, oldData + oldSize);
        newCoded.assign(newData, newData + newSize);
        zmend_tables_encode(oldTables.data(), oldTables.size(), 0, oldCoded.data(), oldCoded.size(), oldData);
        zmend_tables_encode(newTables.data(), newTables.size(), 0, newCoded.data(), newCoded.size(), newData);
        oldForForms = oldCoded.data(), newForForms = newCoded.data();
    }
    zelta_private::make_x86_forms(oldForForms, (size_t)oldSize, oldRanges, newForForms, (size_t)newSize, newRanges,
                                  forms, search_threads_of(options), onOldForm);
    // The block: what the patcher needs before the body (transforms/transforms.h).
    zelta_private::packUInt(block, zmend_x86_countFields(oldForForms, oldRanges.data(), oldRanges.size()));
    zelta_private::packUInt(block, newRanges.size());
    zelta_private::packUInt(block, formLabelCount(forms.newForm, newRanges.size()));
    packRanges(block, oldRanges);
    if (withTables) {
        for (const std::vector<zmend_TAddressTable>* tables : {&oldTables, &newTables}) {
            zelta_private::packUInt(block, tables->size());
            for (const zmend_TAddressTable& t : *tables) {
                zelta_private::packUInt(block, t.fileOffset);
                zelta_private::packUInt(block, t.size);
                zelta_private::packUInt(block, t.stride);
            }
        }
    }
    out_transform = withTables ? zmend_kX86TablesTransformName : zmend_kX86TransformName;
}

// Whether the plain diff made beside can still be the smaller. Each side
// tells the size of its diff without the dictionary before it tries one:
// the forms' final diff is at most theirs plus the block, and a dictionary
// saves the plain one at most what its uncovered new bytes compress to.
// Once the forms' bound is below the plain one's, the plain diff is stopped
// where it is (on esbuild the bounds were 75 KB against 161 KB less 20 KB).
class TPlainRace {
public:
    void plainSized(size_t size, uint64_t gap) {
        std::lock_guard<std::mutex> lock(mutex_);
        plainLeast_ = size > gap ? size - gap : 0;
        decide();
    }
    void formsSized(size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        formsMost_ = size + zmend_kMaxTransformBlockSize + 64;
        decide();
    }
    // plain's bound may arrive before this is called.
    void race(TPlainBeside* plain) {
        std::lock_guard<std::mutex> lock(mutex_);
        plain_ = plain;
        decide();
    }

private:
    void decide() {
        if (plain_ && plainLeast_ != 0 && formsMost_ != 0 && formsMost_ < plainLeast_) plain_->abandon();
    }
    std::mutex mutex_;
    TPlainBeside* plain_ = nullptr;
    uint64_t plainLeast_ = 0, formsMost_ = 0;
};

}  // namespace

bool zelta_executable(const unsigned char* oldData, uint64_t oldSize, const unsigned char* newData, uint64_t newSize,
                      std::vector<unsigned char>& out_diff, const TDiffOptions& options) {
    std::vector<zmend_TX86CodeRange> oldRanges, newRanges;
    const bool isA64 = zelta_private::arm64_code_ranges(oldData, (size_t)oldSize, oldRanges) &&
                       zelta_private::arm64_code_ranges(newData, (size_t)newSize, newRanges);
    if (isA64 ? (oldRanges.size() > zmend_kX86TransformMaxRanges || newRanges.size() > zmend_kX86FormMaxRanges)
              : !x86Ranges(oldData, oldSize, newData, newSize, oldRanges, newRanges))
        return false;
    // The plain diff is made beside the forms and theirs from the start.
    TPlainRace race;
    TDiffOptions plainOptions = options;
    plainOptions.executable = false;
    plainOptions.trialsBeside = true;
    plainOptions.onPlainSized = [&race](size_t size, uint64_t gap) { race.plainSized(size, gap); };
    TPlainBeside plain(oldData, oldSize, newData, newSize, options, plainOptions);
    race.race(&plain);
    zelta_private::TX86Forms forms;
    TSortBeside sort(options);
    const std::function<void()> onOldForm = [&] { sort.start(forms.oldForm, search_threads_of(options)); };
    std::vector<unsigned char> block;
    const char* transform;
    if (isA64) {
        // A signed program's page hashes are left out of the new form: the patcher puts them back.
        zmend_TPageHashes hashes;
        std::vector<unsigned char> newUnsigned;
        const bool isSigned = zelta_private::page_hashes_to_fill(newData, (size_t)newSize, hashes, newUnsigned);
        zelta_private::make_a64_forms(oldData, (size_t)oldSize, oldRanges, isSigned ? newUnsigned.data() : newData,
                                      (size_t)newSize, newRanges, forms, search_threads_of(options), onOldForm);
        // The block: what the patcher needs before the body (transforms/transforms.h).
        zelta_private::packUInt(block, zmend_a64_countFields(oldData, oldRanges.data(), oldRanges.size()));
        zelta_private::packUInt(block, newRanges.size());
        zelta_private::packUInt(block, formLabelCount(forms.newForm, newRanges.size()));
        packRanges(block, oldRanges);
        if (isSigned) {
            zelta_private::packUInt(block, hashes.slotsOffset);
            zelta_private::packUInt(block, hashes.codeLimit);
            zelta_private::packUInt(block, hashes.pageShift);
        }
        transform = isSigned ? zmend_kA64SignedTransformName : zmend_kA64TransformName;
    } else {
        x86FormsAndBlock(oldData, oldSize, newData, newSize, oldRanges, newRanges, forms, block, transform, options,
                         onOldForm);
    }
    std::vector<unsigned char> diff;
    if (block.size() + 20 <= zmend_kMaxTransformBlockSize) {
        TDiffOptions formOptions = options;
        formOptions.archive = false;
        formOptions.executable = false;
        formOptions.checksum = false;
        formOptions.trialsBeside = true;
        if (sort.isStarted()) formOptions.presortedOld = [&sort] { return sort.get(); };
        formOptions.onPlainSized = [&race](size_t size, uint64_t) { race.formsSized(size); };
        zelta(forms.oldForm.data(), forms.oldForm.size(), forms.newForm.data(), forms.newForm.size(), diff,
              formOptions);
        single_diff_add_transform(diff, transform, newSize, oldSize, block);
        finishTransformedDiff(oldData, oldSize, newData, newSize, diff, options);
    }
    std::vector<unsigned char>* plainDiff = plain.get();
    if (plainDiff && (diff.empty() || plainDiff->size() <= diff.size())) diff.swap(*plainDiff);
    out_diff.swap(diff);
    return true;
}

void zelta(const unsigned char* oldData, uint64_t oldSize, const unsigned char* newData, uint64_t newSize,
           std::vector<unsigned char>& out_diff, const TDiffOptions& options) {
    if (options.executable && zelta_executable(oldData, oldSize, newData, newSize, out_diff, options)) return;
    if (options.archive && zelta_archive(oldData, oldSize, newData, newSize, out_diff, options)) return;
    TCompressor compressPlugin = diff_compress_plugin(options.compressionThreads, options.progress);
    TSingleDiffOptions diffOptions;
    diffOptions.compressPlugin = compressPlugin.get();
    diffOptions.progress = options.progress;
    diffOptions.threadNum = search_threads_of(options);
    // What diff() writes by default stays the search's of score 3; the
    // dictionary option, which makes the smallest diff it can, also makes the
    // plain diff it compares with by the search that finds smaller ones.
    if (options.dictionary) {
        diffOptions.minMatchScore = kMinMatchScoreTried;
        diffOptions.preferNearMatches = true;
        diffOptions.sampleChanges = options.sampleChanges;
        diffOptions.onPlainSized = options.onPlainSized;
    }
    if (options.progress && options.progress->isStoppable()) diffOptions.sortStop = options.progress;
    diffOptions.presortedOld = options.presortedOld;
    if (!options.dictionary) {
        create_single_compressed_diff(newData, newData + newSize, oldData, oldData + oldSize, out_diff, diffOptions);
    } else {
        TEncoderSettings settings;
        settings.progress = options.progress;
        settings.oldData = oldData;
        settings.oldSize = (size_t)oldSize;
        TCompressor dictPlugin = old_data_encoder()->make(settings);
        settings.trial = true;
        TCompressor trialPlugin = old_data_encoder()->make(settings);
        settings.progress = nullptr;  // told on the calling thread alone
        TCompressor trialBesidePlugin = options.trialsBeside ? old_data_encoder()->make(settings) : TCompressor();
        std::vector<unsigned char> dictDiff;
        create_single_compressed_diff_dict(newData, newData + newSize, oldData, oldData + oldSize, out_diff,
                                           dictDiff, diffOptions, dictPlugin.get(), trialPlugin.get(),
                                           trialBesidePlugin.get());
        if (!dictDiff.empty()) {
            // Compared as they are returned: a raw body loses its name.
            normalizeHeader(out_diff);
            normalizeHeader(dictDiff);
            if (dictDiff.size() < out_diff.size()) out_diff.swap(dictDiff);
        }
    }
    zelta_finish_diff(oldData, oldSize, newData, newSize, out_diff, diff_checksum_plugin(options), options.progress);
}

void zelta_finish_diff(const unsigned char* oldData, uint64_t oldSize, const unsigned char* newData,
                       uint64_t newSize, std::vector<unsigned char>& diff, zmend_TChecksum* checksumPlugin,
                       zmend_TProgress* progress) {
    const zmend_singleCompressedDiffInfo info = normalizeHeader(diff);
    zmend_TStreamInput oldStream, newStream;
    mem_as_hStreamInput(&oldStream, oldData, oldData + oldSize);
    mem_as_hStreamInput(&newStream, newData, newData + newSize);
    if (checksumPlugin) append_checksum_record(diff, create_checksum_record(checksumPlugin, &oldStream, &newStream));
    zmend_TStreamInput diffStream;
    mem_as_hStreamInput(&diffStream, diff.data(), diff.data() + diff.size());
    zmend_TDecompressor decompressor;
    const bool isKnown = zmend_decompressorFor(&decompressor, info.compressType, &oldStream);
    TCheckOptions checkOptions;
    checkOptions.progress = progress;
    if (!check_single_compressed_diff(&newStream, &oldStream, &diffStream, isKnown ? &decompressor.base : nullptr,
                                      checkOptions))
        throw DriverError(ErrorCode::kVerifyFailed, "check_single_compressed_diff() failed, diff code error!");
}
