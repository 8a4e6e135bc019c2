/// <reference types="node" />
import type { Duplex, Writable } from 'stream';

/** Bytes read in place: a Buffer or any TypedArray (a DataView or a bare ArrayBuffer is refused). */
export type Bytes =
  | Buffer
  | Int8Array
  | Uint8Array
  | Uint8ClampedArray
  | Int16Array
  | Uint16Array
  | Int32Array
  | Uint32Array
  | Float32Array
  | Float64Array
  | BigInt64Array
  | BigUint64Array;

/** One report to onProgress: done of total bytes of the stage that phase names. */
export interface Progress {
  /** A diff goes through 'matching', 'compressing' and 'verifying' (a stage may be too short to show); a patch through 'patching'. */
  phase: 'matching' | 'compressing' | 'verifying' | 'patching' | 'scanning' | 'diffing';
  /** Never lower than the stage's report before; equal to total in its last one. */
  done: number;
  total: number;
}

/**
 * Options every function reads besides its own. Only the callback and promise
 * forms (and createPatchStream) use them: a synchronous form never calls
 * onProgress and cannot be aborted.
 */
export interface CallOptions {
  /** Called on the JavaScript thread, at most about 20 times a second, and never after the result. */
  onProgress?: (progress: Progress) => void;
  /** Aborting stops the work at its next check: the call fails with an AbortError (code 'ABORT_ERR') and leaves no output; an aborted signal fails it before any work. */
  signal?: AbortSignal;
}

export interface DiffOptions extends CallOptions {
  /** Threads of the LZMA2 encoder: 1 (default) or 2. */
  compressionThreads?: 1 | 2;
  /** Threads of the in-memory search (diff, diffWindow, diffDirectory) over new data of 1 MiB or more, and of the old data's suffix sort in the prebuilt addons, 1 to 64; the diff is the same. Default: the machine's cores, at most 4. */
  searchThreads?: number;
}

/** Options of patch, patchStream and patchSingleStream; undefined where they go stands for none. */
/** What every patcher and createPatchStream take beyond CallOptions. */
export interface PatchLimits {
  /** Bytes: a diff whose patch needs more memory is refused (code 'ZELTAMEND_MEMORY_LIMIT') before anything is allocated or read. */
  maxMemory?: number;
  /** A diff without a sound checksum record is refused (code 'ZELTAMEND_NO_CHECKSUM') before any output; a compressed diff always. */
  requireChecksum?: boolean;
}

export interface PatchOptions extends CallOptions, PatchLimits {}

/** Options of the functions that write single compressed diffs (diffStream's format has no room for a record). */
export interface SingleDiffOptions extends DiffOptions {
  /**
   * true: append a checksum record (XXH3-128 of the old and the new data) after the diff's body;
   * patch and patchSingleStream then refuse old data or a result that does not match it. Default false.
   */
  checksum?: boolean;
  /**
   * true: when the new data is a gzip stream or a zip archive, diff what is inside it (the deflate streams
   * inflated) and rebuild its exact compressed bytes when patching; streams zlib cannot reproduce are diffed
   * as they are. Patching such a diff (compress type "...+archive") holds the old data's decoded view in
   * memory. diffSingleStream and diffWindow then read both files into memory. Default false: exactly the
   * diff without it.
   */
  archive?: boolean;
  /**
   * true: when old and new are x86-64 programs or shared libraries (ELF, PE: Windows .exe and .dll, 64-bit
   * Mach-O: macOS executables, dylibs and bundles) or arm64 ELF or Mach-O ones, also diff their labelled forms (each branch and PC-relative address replaced by the index of its
   * target; for x86-64, sorted relocation, frame and exception tables coded by rows) and keep the smaller diff,
   * verified; smaller on builds of the same program, 0.38-0.75 (x86-64: 0.38-0.66) of the best diff without it. Patching an x86-64
   * diff (compress type "...+x86" or "...+x86tables") holds 16 bytes per branch or RIP-relative field of the
   * old program, 8 per label of the new one, 4 per 512 bytes of old code and 128 KiB (3.2 MB for a 9.6 MB
   * program, 19 MB for a 96 MB one); an arm64 diff ("...+a64") holds the old program's labelled form (its
   * size, 4 bytes per field and 8 per label), 8 more bytes per field of the old program and 8 per label of the
   * new one; a signed arm64 Mach-O program ("...+a64signed") also 32 bytes per page of the new one, its page
   * hashes, which the patcher computes again; all counted by maxMemory. diffSingleStream and diffWindow then read both files into memory.
   * Default false: exactly the diff without it.
   */
  executable?: boolean;
}

/** Options of diff(), the one function that holds the whole old data. */
export interface MemoryDiffOptions extends SingleDiffOptions {
  /**
   * true: also make the diff whose body is compressed with the old data as the compressor's dictionary, where
   * that can pay, and return the smaller (the plain diff otherwise). Pays on text, bundles and sources; costs
   * more time and memory while diffing, and patching such a diff (compressor "lzma2dict") holds the old data's
   * size once more, in the decoder's dictionary. Default false: exactly the plain diff.
   */
  dictionary?: boolean;
}

export interface WindowDiffOptions extends SingleDiffOptions {
  /** Bytes of old data searched per window; 0 (default) means 2 MiB. Overrides a positional windowSize. */
  windowSize?: number;
}

/** What made a diff or patch fail (docs/errors.md lists each message with its code). */
export type ZeltamendErrorCode =
  /** The diff's header cannot be read, is not of this format, or the diff is too short. */
  | 'ZELTAMEND_INVALID_DIFF'
  /** The diff names a compressor its body cannot be decoded with. */
  | 'ZELTAMEND_UNKNOWN_COMPRESSOR'
  /** The diff's checksum record is of a version or algorithm this module does not know. */
  | 'ZELTAMEND_UNKNOWN_CHECKSUM'
  /** The old data is not the size the diff was made from. */
  | 'ZELTAMEND_OLD_SIZE_MISMATCH'
  /** The diff's body or one of its records is damaged. */
  | 'ZELTAMEND_CORRUPT_DIFF'
  /** The old data is not the data the diff was made from. */
  | 'ZELTAMEND_OLD_DATA_MISMATCH'
  /** The new data produced is not what the diff was made to produce. */
  | 'ZELTAMEND_NEW_DATA_MISMATCH'
  /** The result would be larger than the largest Buffer. */
  | 'ZELTAMEND_RESULT_TOO_LARGE'
  /** Memory for the work could not be had. */
  | 'ZELTAMEND_OUT_OF_MEMORY'
  /** The patch would need more memory than maxMemory allows; the message says how much. */
  | 'ZELTAMEND_MEMORY_LIMIT'
  /** requireChecksum was given and the diff carries no sound checksum record. */
  | 'ZELTAMEND_NO_CHECKSUM'
  /** A diff just made failed its own check; never expected. */
  | 'ZELTAMEND_VERIFY_FAILED'
  /** The output names one of the inputs. */
  | 'ZELTAMEND_OUTPUT_IS_INPUT'
  /** An input file shrank while the call read it (`path` names it). */
  | 'ZELTAMEND_INPUT_CHANGED'
  /** The diff was made through a transform of the data (such as `archive`) that this build does not know. */
  | 'ZELTAMEND_UNKNOWN_TRANSFORM'
  /** A directory diff names a path that is absolute, has "..", a NUL or a backslash, or goes through a link or file it makes. */
  | 'ZELTAMEND_UNSAFE_PATH'
  /** A new tree's names collide on the case-insensitive filesystem it is written to. */
  | 'ZELTAMEND_NAME_COLLISION'
  /** A tree holds a device, pipe or socket, which a directory diff does not carry. */
  | 'ZELTAMEND_UNSUPPORTED_ENTRY'
  /** An in-place update of another directory diff is unfinished for this tree. */
  | 'ZELTAMEND_UPDATE_IN_PROGRESS'
  /** The engine failed for none of the reasons above; never expected. */
  | 'ZELTAMEND_INTERNAL_ERROR';

/** Node's codes for refused arguments, as fs uses them. */
export type ArgumentErrorCode = 'ERR_INVALID_ARG_TYPE' | 'ERR_INVALID_ARG_VALUE' | 'ERR_OUT_OF_RANGE';

/** A signal stopped the call: the Error's name is 'AbortError', its cause the signal's reason. */
export type AbortErrorCode = 'ABORT_ERR';

/** The system's code of a file operation that failed, such as 'ENOENT' or 'ENOSPC'. */
export type SystemErrorCode = `E${string}`;

/** Every Error the module throws, passes to a callback or rejects a promise with. */
export interface ZeltamendError extends Error {
  code: ZeltamendErrorCode | ArgumentErrorCode | SystemErrorCode | AbortErrorCode;
  /** A failed system call on a file: the system's error number, negative as in fs errors. */
  errno?: number;
  /** The call that failed on the file ('open', 'read', 'write', 'close', ...); 'read' for ZELTAMEND_INPUT_CHANGED. */
  syscall?: string;
  /** The file, as the caller named it. */
  path?: string;
  /** Of ZELTAMEND_CORRUPT_DIFF from a single or window diff's patch: the part found damaged. */
  damaged?: 'body' | 'checksumRecord';
}

/** Node-style callback: `(null, result)` on success, `(error)` on failure. */
export type Callback<T> = (error: ZeltamendError | null, result: T) => void;

/** A single compressed diff ("ZELTASF20") of newData against oldData, verified before it is returned. */
export function diff(oldData: Bytes, newData: Bytes, options?: MemoryDiffOptions): Buffer;
export function diff(oldData: Bytes, newData: Bytes, callback: Callback<Buffer>): void;
export function diff(
  oldData: Bytes, newData: Bytes, options: MemoryDiffOptions | undefined, callback: Callback<Buffer>): void;

/**
 * Applies a single compressed diff to oldData and returns the new data. A diff made with diff()'s
 * dictionary option also holds oldData's size in the decoder's dictionary while it is applied.
 */
export function patch(oldData: Bytes, diffData: Bytes, options?: PatchOptions): Buffer;
export function patch(oldData: Bytes, diffData: Bytes, callback: Callback<Buffer>): void;
export function patch(oldData: Bytes, diffData: Bytes, options: PatchOptions | undefined, callback: Callback<Buffer>): void;

/** Writes a compressed diff ("ZELTA13") of newPath against oldPath to outDiffPath; returns outDiffPath. */
export function diffStream(oldPath: string, newPath: string, outDiffPath: string, options?: DiffOptions): string;
export function diffStream(oldPath: string, newPath: string, outDiffPath: string, callback: Callback<string>): void;
export function diffStream(
  oldPath: string, newPath: string, outDiffPath: string, options: DiffOptions | undefined, callback: Callback<string>): void;

/** Applies a compressed diff file; returns outNewPath. */
export function patchStream(oldPath: string, diffPath: string, outNewPath: string, options?: PatchOptions): string;
export function patchStream(oldPath: string, diffPath: string, outNewPath: string, callback: Callback<string>): void;
export function patchStream(
  oldPath: string, diffPath: string, outNewPath: string, options: PatchOptions | undefined, callback: Callback<string>): void;

/** Writes a single compressed diff found from block digests, without loading either file; returns outDiffPath. */
export function diffSingleStream(
  oldPath: string, newPath: string, outDiffPath: string, options?: SingleDiffOptions): string;
export function diffSingleStream(
  oldPath: string, newPath: string, outDiffPath: string, callback: Callback<string>): void;
export function diffSingleStream(
  oldPath: string, newPath: string, outDiffPath: string, options: SingleDiffOptions | undefined,
  callback: Callback<string>): void;

/**
 * Writes a single compressed diff searched window by window; returns outDiffPath.
 * windowSize is the bytes of old data searched at once: 0 (the default) means
 * 2 MiB, and 1 to 63 fail, as a window is planned in 64 segments of a byte or more.
 */
export function diffWindow(
  oldPath: string, newPath: string, outDiffPath: string, windowSize?: number, options?: WindowDiffOptions): string;
export function diffWindow(
  oldPath: string, newPath: string, outDiffPath: string, options?: WindowDiffOptions): string;
export function diffWindow(oldPath: string, newPath: string, outDiffPath: string, callback: Callback<string>): void;
export function diffWindow(
  oldPath: string, newPath: string, outDiffPath: string, windowSize: number | undefined, callback: Callback<string>): void;
export function diffWindow(
  oldPath: string, newPath: string, outDiffPath: string, options: WindowDiffOptions | undefined,
  callback: Callback<string>): void;
export function diffWindow(
  oldPath: string, newPath: string, outDiffPath: string, windowSize: number | undefined,
  options: WindowDiffOptions | undefined, callback: Callback<string>): void;

/**
 * Applies a single compressed diff file; returns outNewPath. A diff made with diff()'s dictionary option
 * reads the old file into the decoder's dictionary first: memory is then the old file's size on top of
 * the usual bound.
 */
export function patchSingleStream(oldPath: string, diffPath: string, outNewPath: string, options?: PatchOptions): string;
export function patchSingleStream(
  oldPath: string, diffPath: string, outNewPath: string, callback: Callback<string>): void;
export function patchSingleStream(
  oldPath: string, diffPath: string, outNewPath: string, options: PatchOptions | undefined, callback: Callback<string>): void;

/** Options of createPatchStream: reports of 'patching' as the new data is written; a signal that aborts destroys the stream with an AbortError. */
export interface PatchStreamOptions extends CallOptions, PatchLimits {}

/**
 * A Duplex that applies a single compressed diff while it arrives: write the
 * diff's bytes into it, read the new data out of it. old is the old file's
 * path or the old data (read in place; keep it unchanged until 'close').
 * Failures are 'error' events; the new data is complete only once the
 * stream has ended without one. Not among the module's enumerable keys.
 * A diff made with diff()'s dictionary option reads the old data into the
 * decoder's dictionary first: its size on top of the stream's usual memory.
 */
export function createPatchStream(old: string | Bytes, options?: PatchStreamOptions): Duplex;

/** Options of diffDirectory: reports of 'scanning' (bytes of both trees checksummed) and 'diffing' (new bytes diffed). */
export interface DirectoryDiffOptions extends CallOptions {
  /** Default true: the manifest is stored against the old tree's listing, which the patcher's old tree must match; false names every entry. */
  exact?: boolean;
  /** true: each new file that is a gzip stream or a zip archive is diffed as diff()'s archive option diffs it, against its old file. Default false. */
  archive?: boolean;
  /** true: each new file that is an ELF file with an old file is a body of its own, diffed as diff()'s executable option diffs it. Default false. */
  executable?: boolean;
}

/** Options of patchDirectory: reports of 'patching' (new bytes written). */
export interface DirectoryPatchOptions extends CallOptions {
  /** Update oldDir itself (outNewDir must name it), by a journal that the next run of the same call finishes after a crash. */
  inPlace?: boolean;
}

/**
 * Writes a directory diff ("ZELTADIR1") that turns the tree at oldDir into
 * the one at newDir. Without a callback it returns a promise (there is no
 * synchronous form). Not among the module's enumerable keys.
 */
export function diffDirectory(oldDir: string, newDir: string, outDiffPath: string, options?: DirectoryDiffOptions): Promise<string>;
export function diffDirectory(oldDir: string, newDir: string, outDiffPath: string, callback: Callback<string>): void;
export function diffDirectory(
  oldDir: string, newDir: string, outDiffPath: string, options: DirectoryDiffOptions | undefined,
  callback: Callback<string>): void;

/**
 * Rebuilds the new tree at outNewDir, built under a temporary name beside it
 * and renamed into place once every file is checked; or, with inPlace,
 * updates oldDir itself. Without a callback it returns a promise.
 */
export function patchDirectory(
  oldDir: string, diffPath: string, outNewDir: string, options?: DirectoryPatchOptions): Promise<string>;
export function patchDirectory(oldDir: string, diffPath: string, outNewDir: string, callback: Callback<string>): void;
export function patchDirectory(
  oldDir: string, diffPath: string, outNewDir: string, options: DirectoryPatchOptions | undefined,
  callback: Callback<string>): void;

/** Options of createDirectoryPatchStream: those of patchDirectory but inPlace; a signal that aborts destroys the stream with an AbortError. */
export interface DirectoryPatchStreamOptions extends CallOptions {}

/**
 * A Writable that builds the new tree at outNewDir while a directory diff
 * arrives, read strictly forward: under a temporary name beside outNewDir,
 * renamed into place once every file and the diff's end record are checked.
 * 'finish' comes once the tree is in place; failures are 'error' events and
 * leave nothing. Not among the module's enumerable keys.
 */
export function createDirectoryPatchStream(oldDir: string, outNewDir: string, options?: DirectoryPatchStreamOptions): Writable;

/** The same functions returning promises; also `require('zeltamend/promises')`. */
export const promises: typeof import('./promises');
