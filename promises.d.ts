/// <reference types="node" />
// Promise forms: the arguments of the synchronous forms; each promise resolves
// with their result and rejects with their Error, argument errors included.
// Promises reject with a ZeltamendError.
import type {
  Bytes, CallOptions, DiffOptions, SingleDiffOptions, MemoryDiffOptions, WindowDiffOptions, PatchOptions,
  PatchStreamOptions, Progress, ZeltamendError, ZeltamendErrorCode, DirectoryDiffOptions, DirectoryPatchOptions, DirectoryPatchStreamOptions,
} from './index';

export type {
  Bytes, CallOptions, DiffOptions, SingleDiffOptions, MemoryDiffOptions, WindowDiffOptions, PatchOptions,
  PatchStreamOptions, Progress, ZeltamendError, ZeltamendErrorCode, DirectoryDiffOptions, DirectoryPatchOptions, DirectoryPatchStreamOptions,
};

/** The stream of the main entry, here too: `pipeline(download, createPatchStream(old), output)`. */
export { createPatchStream } from './index';
/** The directory stream of the main entry, here too. */
export { createDirectoryPatchStream } from './index';

export function diff(oldData: Bytes, newData: Bytes, options?: MemoryDiffOptions): Promise<Buffer>;

export function patch(oldData: Bytes, diffData: Bytes, options?: PatchOptions): Promise<Buffer>;

export function diffStream(
  oldPath: string, newPath: string, outDiffPath: string, options?: DiffOptions): Promise<string>;

export function patchStream(oldPath: string, diffPath: string, outNewPath: string, options?: PatchOptions): Promise<string>;

export function diffSingleStream(
  oldPath: string, newPath: string, outDiffPath: string, options?: SingleDiffOptions): Promise<string>;

export function diffWindow(
  oldPath: string, newPath: string, outDiffPath: string, windowSize?: number, options?: WindowDiffOptions): Promise<string>;
export function diffWindow(
  oldPath: string, newPath: string, outDiffPath: string, options?: WindowDiffOptions): Promise<string>;

export function patchSingleStream(
  oldPath: string, diffPath: string, outNewPath: string, options?: PatchOptions): Promise<string>;

export function diffDirectory(oldDir: string, newDir: string, outDiffPath: string, options?: DirectoryDiffOptions): Promise<string>;

export function patchDirectory(
  oldDir: string, diffPath: string, outNewDir: string, options?: DirectoryPatchOptions): Promise<string>;
