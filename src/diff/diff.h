// diff.h: the diff side's entry points: writing single compressed diffs
// ("ZELTASF20") and window diffs ("ZELTAW26"), and proving diffs by
// patching them.
//
// Writers report failure by throwing std::runtime_error whose text names the
// failed step ("check clen>0 error!", "TDiffStream::pushBack() write stream
// error!", ...); the output then holds a partial diff, which callers discard.
// Checks return false for a diff that does not reproduce the new data and
// print each failed condition as a line on standard error (a mismatch and
// then the patcher that stopped on it: often two lines); a check whose patch
// memory cannot be had fails the same way, and only their own small buffers
// throw std::bad_alloc.
//
// Streams are never owned. Inputs must stay valid and unchanged for the
// whole call. An output passed as a stream must accept writes anywhere up to
// its current end and let later writes overwrite earlier ones: header slots
// are filled in after the body, and a compressed body that turns out no
// smaller than the raw one is overwritten by the raw body.
#ifndef ZELTAMEND_DIFF_H
#define ZELTAMEND_DIFF_H

#include <stddef.h>

#include <functional>
#include <memory>
#include <vector>

#include "diff/diff_types.h"
#include "core/plugins.h"
#include "core/progress.h"
#include "core/streams.h"

namespace zelta_private {
class TSuffixString;
}

// The step limit must leave room for a few covers and their code.
const zmend_StreamPos_t kMinPatchStepMemSize = 4096;
// What the drivers pass: a patcher then holds at most 256 KiB of one step.
const zmend_StreamPos_t kDefaultPatchStepMemSize = 262144;
// The minimum saving, in estimated bytes, of a cover the in-memory search keeps.
const int kMinSingleMatchScore_default = 3;
// As a minimum score of TSingleDiffOptions: each of kPlainTrialScores is
// tried on a sample of the new data (all of it up to 256 KiB, else 16
// evenly spread pieces) and the one whose diff of it came out smallest
// used. The estimates of the search price a cover against literals coded
// alone, so with text whose literals compress well more short covers are
// kept than pay: 6 to 12 made diffs 2 to 12% smaller on the benchmark's
// text pairs, and 3 stayed best on a source map. (Smaller samples chose
// worse on the node binary; {3, 8} chose 8 for a shared library, 1%
// larger than 3.)
const int kMinMatchScoreTried = -2;
const int kPlainTrialScores[] = {3, 6, 12};

// Writes a single compressed diff of newData against oldData from position 0
// of out_diff: the header (sizes, cover count, largest step), then the body
// of steps, compressed as one piece by compressPlugin when that is strictly
// smaller, else stored raw (the header still names the compressor; its
// compressed size is then 0).
//   covers: sorted by newPos, not overlapping in the new data, inside both
//     data (old ranges may overlap and come in any order); a broken order is
//     a fatal assertion.
//   compressPlugin: may be null (raw body, no compressor name).
//   patchStepMemSize: at least kMinPatchStepMemSize (fatal assertion
//     otherwise); the most a step's coded covers and code may take. New
//     data smaller than it lowers it to max(new size, kMinPatchStepMemSize).
//   isHaveSubDiff: false when every cover is an exact copy; the differences
//     are then taken as zero and no data is read to plan the steps.
// The body is produced twice (sizing, then while compressed) and a third
// time when the compressed form is refused; memory stays at about two steps
// plus 1 MiB of cache (with sub-diffs) and the output stream's buffers.
void serialize_single_compressed_diff(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                      const zelta_private::TInputCovers& covers, const zmend_TStreamOutput* out_diff,
                                      const zelta_TCompress* compressPlugin, zmend_StreamPos_t patchStepMemSize,
                                      bool isHaveSubDiff);

// Finds covers between the two memory ranges with the in-memory search (a
// suffix array of the old data; minMatchScore, useFastMatch and threadNum go
// to the search, covers are extended) and writes the diff as
// serialize_single_compressed_diff does, with isHaveSubDiff true.
// out_diff as a vector: it is cleared, then holds the diff. Memory: the
// suffix array (4 or 8 bytes per old byte) and the covers besides both
// inputs and the diff.
void create_single_compressed_diff(const unsigned char* newData, const unsigned char* newData_end,
                                   const unsigned char* oldData, const unsigned char* oldData_end,
                                   std::vector<unsigned char>& out_diff, const zelta_TCompress* compressPlugin = 0,
                                   zmend_StreamPos_t patchStepMemSize = kDefaultPatchStepMemSize,
                                   int minMatchScore = kMinSingleMatchScore_default, bool useFastMatch = false,
                                   size_t threadNum = 1);
void create_single_compressed_diff(const unsigned char* newData, const unsigned char* newData_end,
                                   const unsigned char* oldData, const unsigned char* oldData_end,
                                   const zmend_TStreamOutput* out_diff, const zelta_TCompress* compressPlugin = 0,
                                   zmend_StreamPos_t patchStepMemSize = kDefaultPatchStepMemSize,
                                   int minMatchScore = kMinSingleMatchScore_default, bool useFastMatch = false,
                                   size_t threadNum = 1);

// What create_single_compressed_diff takes besides its data, as above; and a
// hook told how far the cover search and the writer's reads of the new data
// are (zmend_kStageMatching), which stops them by throwing
// std::runtime_error(zmend_kWorkStopped); so does sortStop of the suffix
// sort before the search. A compressor has a hook of its own.
struct TSingleDiffOptions {
    const zelta_TCompress* compressPlugin = nullptr;
    zmend_StreamPos_t patchStepMemSize = kDefaultPatchStepMemSize;
    int minMatchScore = kMinSingleMatchScore_default;
    bool useFastMatch = false;
    size_t threadNum = 1;
    zmend_TProgress* progress = nullptr;
    // Asked during the suffix sort, which then sorts a copy of the old data
    // on a thread a stop abandons (TSuffixString::resetSuffixString); null:
    // the sort cannot be stopped.
    zmend_TProgress* sortStop = nullptr;
    // TDiffData::preferNearMatches for every search; with kMinMatchScoreTried,
    // the search of the smallest diffs (diff()'s dictionary option).
    bool preferNearMatches = false;
    // The dictionary diff's score trials on pieces of the new data around
    // what the plain diff's covers leave (TSearcher::sampleChanges), not on
    // evenly spread ones.
    bool sampleChanges = false;
    // create_single_compressed_diff_dict only: told the plain diff's size and
    // what its new bytes that no cover supplies compress to on their own (at
    // most what a dictionary can save on it; 0 when it will not be tried),
    // before the dictionary diff is searched. May be empty.
    std::function<void(size_t plainSize, uint64_t gapSize)> onPlainSized;
    // Gives the old data's suffix array (of useFastMatch false), sorted
    // meanwhile, in place of the sort; may be empty.
    std::function<std::unique_ptr<zelta_private::TSuffixString>()> presortedOld;
};
void create_single_compressed_diff(const unsigned char* newData, const unsigned char* newData_end,
                                   const unsigned char* oldData, const unsigned char* oldData_end,
                                   std::vector<unsigned char>& out_diff, const TSingleDiffOptions& options);

// The minimum saving of a cover when the body is compressed with the old
// data as dictionary: a short match costs the dictionary compressor less
// than a cover, so only longer ones are worth their cover. How much longer
// depends on the data: kDictTrialScores are tried in this order
// (kDictNoCovers: no covers at all, the dictionary compressor alone),
// kDictMinMatchScore without a trial.
const int kDictMinMatchScore = 8;
const int kDictNoCovers = -1;
const int kDictTrialScores[] = {kDictNoCovers, 8, 16, 32, 64, 128};

// The two diffs diff() chooses from with its dictionary option, found with
// one suffix array of the old data. out_plain: what
// create_single_compressed_diff writes with options (the same bytes).
// out_dict: the body compressed by dictCompressPlugin, which the caller has
// given [oldData, oldData_end) as its dictionary, with covers of the score
// that made the smallest diff of a sample of the new data (at most 256 KiB:
// all of it, or 16 evenly spread pieces) when compressed by dictTrialPlugin
// (the same dictionary, a cheaper search); of kDictMinMatchScore without a
// trial plug-in. When kDictMinMatchScore wins the trial, the covers carry
// the diff and dictTrialPlugin compresses it too: on executables the
// thorough compressor gained under 1% there, in twice the time. With
// dictTrialBesidePlugin (dictTrialPlugin's settings without a progress),
// two trials run at once (TSearcher::bestScore), to the same choice. The dictionary can only make the new bytes that no
// cover supplies cheaper, so out_dict is left empty when those bytes of
// out_plain, compressed on their own by options.compressPlugin, come to
// less than 1/kDictMinGapShare of out_plain (of more than 4 MiB of them,
// evenly spread 64 KiB pieces are compressed and the size scaled up).
// options.progress hears every search. Memory: that of
// create_single_compressed_diff with the suffix array kept until the last
// search is done, then the dictionary compressor's.
const zmend_StreamPos_t kDictMinGapShare = 20;
void create_single_compressed_diff_dict(const unsigned char* newData, const unsigned char* newData_end,
                                        const unsigned char* oldData, const unsigned char* oldData_end,
                                        std::vector<unsigned char>& out_plain, std::vector<unsigned char>& out_dict,
                                        const TSingleDiffOptions& options,
                                        const zelta_TCompress* dictCompressPlugin,
                                        const zelta_TCompress* dictTrialPlugin = nullptr,
                                        const zelta_TCompress* dictTrialBesidePlugin = nullptr);

// Diffs two streams without loading either whole: covers are exact copies
// found by block digests of kMatchBlockSize bytes of the old data (the
// thread settings go to the matcher; null means one thread), then written
// with isHaveSubDiff false.
void create_single_compressed_diff_stream(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                          const zmend_TStreamOutput* out_diff, const zelta_TCompress* compressPlugin,
                                          zmend_StreamPos_t patchStepMemSize, size_t kMatchBlockSize,
                                          const zelta_TMTSets_s* mtsets = 0);

// What the writers of windowed searches take besides their streams and
// plug-ins: the windowed search's settings (block digests of
// digestBlockSize bytes, or with 0 a block match of packBlockSize bytes,
// over the whole streams; windows of at most oldWindowSize old bytes planned
// with segments of kSegSize (0: oldWindowSize / 64); base covers of at least
// minBigCoverLength bytes passed into the windows as known; the in-memory
// search with minMatchScore in each window; see get_match_covers_and_window
// in window_search.h for their errors), mtsets (null: one thread), and what
// the serializer takes: patchStepMemSize, and canExtendCover as isHaveSubDiff.
struct TWindowDiffOptions {
    zmend_StreamPos_t patchStepMemSize = kDefaultPatchStepMemSize;
    zmend_StreamPos_t oldWindowSize = 0;
    zmend_StreamPos_t kSegSize = 0;
    zmend_StreamPos_t minBigCoverLength = 0;
    size_t digestBlockSize = 0;
    size_t packBlockSize = 0;
    int minMatchScore = kMinSingleMatchScore_default;
    bool useFastMatch = false;
    const zelta_TMTSets_s* mtsets = nullptr;
    bool canExtendCover = true;
};

// Diffs two streams too large to index whole: covers come from the windowed
// search and are written as serialize_single_compressed_diff does. Memory of
// the fine search is bounded by the window, not by the streams.
void create_single_compressed_diff_window(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                          const zmend_TStreamOutput* out_diff, const zelta_TCompress* compressPlugin,
                                          const TWindowDiffOptions& options);

// True exactly when patching oldData with the single compressed diff (from
// its position 0) reproduces newData byte for byte, and, when a checksum
// record follows the body (patch/checksum_record.h), that record is sound
// and its checksums are those of oldData and of the patched bytes. The
// patched bytes are compared as they come, never stored: memory is 512 KiB
// plus the diff's step size plus 8 MiB for the patcher (which then loads
// small old data whole); a record costs one more front-to-back read of
// oldData. decompressPlugin is used when the header names a compressor; it
// may be null for diffs stored raw. threadNum goes to the patcher.
bool check_single_compressed_diff(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                  const zmend_TStreamInput* diff, zmend_TDecompress* decompressPlugin,
                                  size_t threadNum = 1);
// What a check takes besides its streams: threadNum goes to the patcher
// (single compressed diffs only); progress is told how many new bytes were
// found equal so far (zmend_kStageVerifying), and when it says stop the
// check returns false without printing a line.
struct TCheckOptions {
    size_t threadNum = 1;
    zmend_TProgress* progress = nullptr;
};
bool check_single_compressed_diff(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                  const zmend_TStreamInput* diff, zmend_TDecompress* decompressPlugin,
                                  const TCheckOptions& options);
bool check_single_compressed_diff(const unsigned char* newData, const unsigned char* newData_end,
                                  const unsigned char* oldData, const unsigned char* oldData_end,
                                  const unsigned char* diff, const unsigned char* diff_end,
                                  zmend_TDecompress* decompressPlugin, size_t threadNum = 1);
bool check_single_compressed_diff(const zmend_TStreamInput* newData, const unsigned char* oldData,
                                  const unsigned char* oldData_end, const zmend_TStreamInput* diff,
                                  zmend_TDecompress* decompressPlugin, size_t threadNum = 1);

// True when both streams have the same size and bytes; false also when a
// read fails. Uses a buffer of 1 MiB.
bool zelta_streamDataIsEqual(const zmend_TStreamInput* a, const zmend_TStreamInput* b);

// ---- Window diffs ("ZELTAW26") ----

// Writes a window diff of newData against oldData from position 0 of
// out_diff: each window's covers become a single compressed diff body over
// its old window, and the whole body is compressed as one piece by
// compressPlugin when that is strictly smaller, else stored raw.
//   windows: in new-data order, each starting at or after the previous
//     one's new end; a gap before a window goes to that window, and the last
//     one reaches the end of the new data.
//   covers: sorted by newPos, each inside the new range and the old window
//     of the window it falls in (fatal assertions otherwise).
//   checksumPlugin: may be null (no checksums); else the header carries the
//     checksums of the old windows in order, of the new data and of the diff.
//   patchStepMemSize, isHaveSubDiff: as for serialize_single_compressed_diff.
// Memory: the covers, one window's step stream and the largest old window.
void serialize_window_diff(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                           const zelta_private::TInputCovers& covers, const std::vector<zmend_TWindow>& windows,
                           const zmend_TStreamOutput* out_diff, const zelta_TCompress* compressPlugin,
                           zmend_TChecksum* checksumPlugin, zmend_StreamPos_t patchStepMemSize, bool isHaveSubDiff);

// Finds covers and the windows they lie in with the windowed search (see
// TWindowDiffOptions), then writes them as serialize_window_diff does.
void create_window_diff(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                        const zmend_TStreamOutput* out_diff, const zelta_TCompress* compressPlugin,
                        zmend_TChecksum* checksumPlugin, const TWindowDiffOptions& options);

// Patches oldData with the window diff (from its position 0), comparing the
// bytes with newData as they come, and returns the patcher's status
// (zmend_kWindowPatch..., 0 for success); a diff that patches into fewer
// bytes than newData holds gives zmend_kWindowPatchNewChecksumError. With a
// checksum plug-in the new data's stored checksum is checked, and the old
// data's and the diff's only when that one does not match (to tell which is
// wrong); a diff with checksums needs one. Memory: 512 KiB, the largest old window, one step and 8 MiB.
// threadNum is ignored.
int check_window_diff(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                      const zmend_TStreamInput* diff, zmend_TDecompress* decompressPlugin,
                      zmend_TChecksum* checksumPlugin, size_t threadNum = 1);

// ---- Compressed diffs ("ZELTA13") ----

// Writes a compressed diff of newData against oldData from position 0 of
// out_diff: the header, then four sections (the coded covers, the control
// and code buffers of a byte RLE of the differences, the new bytes no cover
// supplies), each compressed on its own by compressPlugin and kept so only
// when strictly smaller. Covers and isHaveSubDiff as for
// serialize_single_compressed_diff. Memory: the two RLE buffers (a few bytes
// per 2 GiB when isHaveSubDiff is false), plus about 1.5 MiB of buffers.
void serialize_compressed_diff(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                               const zelta_private::TInputCovers& covers, const zmend_TStreamOutput* out_diff,
                               const zelta_TCompress* compressPlugin, bool isHaveSubDiff);

// Diffs two streams with the block-digest matcher (as
// create_single_compressed_diff_stream does) into a compressed diff.
void create_compressed_diff_stream(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                   const zmend_TStreamOutput* out_diff, const zelta_TCompress* compressPlugin,
                                   size_t kMatchBlockSize, const zelta_TMTSets_s* mtsets = 0);

// Diffs two memory ranges with the in-memory search (as
// create_single_compressed_diff does) into a compressed diff.
void create_compressed_diff(const unsigned char* newData, const unsigned char* newData_end,
                            const unsigned char* oldData, const unsigned char* oldData_end,
                            std::vector<unsigned char>& out_diff, const zelta_TCompress* compressPlugin = 0,
                            int minMatchScore = kMinSingleMatchScore_default, bool useFastMatch = false,
                            size_t threadNum = 1);
void create_compressed_diff(const unsigned char* newData, const unsigned char* newData_end,
                            const unsigned char* oldData, const unsigned char* oldData_end,
                            const zmend_TStreamOutput* out_diff, const zelta_TCompress* compressPlugin = 0,
                            int minMatchScore = kMinSingleMatchScore_default, bool useFastMatch = false,
                            size_t threadNum = 1);

// Diffs two streams with the windowed search (as
// create_single_compressed_diff_window does) into a compressed diff.
void create_compressed_diff_window(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                                   const zmend_TStreamOutput* out_diff, const zelta_TCompress* compressPlugin,
                                   zmend_StreamPos_t oldWindowSize, zmend_StreamPos_t kSegSize,
                                   zmend_StreamPos_t minBigCoverLength, size_t digestBlockSize, size_t packBlockSize,
                                   int minMatchScore = kMinSingleMatchScore_default, bool useFastMatch = false,
                                   const zelta_TMTSets_s* mtsets = 0, bool canExtendCover = true);

// True exactly when patching oldData with the compressed diff reproduces
// newData byte for byte, compared as the patcher writes. Memory: 512 KiB
// plus an 8 MiB block for the patcher (old data below that is loaded whole,
// larger old data is read through a cache of the covers' old bytes) and the
// decompressors of the compressed sections. decompressPlugin may be null
// when no section is compressed.
bool check_compressed_diff(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                           const zmend_TStreamInput* compressed_diff, zmend_TDecompress* decompressPlugin);
// With a progress hook, as for check_single_compressed_diff (threadNum unused).
bool check_compressed_diff(const zmend_TStreamInput* newData, const zmend_TStreamInput* oldData,
                           const zmend_TStreamInput* compressed_diff, zmend_TDecompress* decompressPlugin,
                           const TCheckOptions& options);
bool check_compressed_diff(const unsigned char* newData, const unsigned char* newData_end,
                           const unsigned char* oldData, const unsigned char* oldData_end,
                           const unsigned char* compressed_diff, const unsigned char* compressed_diff_end,
                           zmend_TDecompress* decompressPlugin);

#endif
