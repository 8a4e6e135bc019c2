// zeltamend/web: patch, diff and createPatchStream on Uint8Arrays, for the
// browser and any host with WebAssembly, fetch and WHATWG streams.

export interface ProgressReport {
  phase: 'matching' | 'compressing' | 'verifying' | 'patching';
  done: number;
  total: number;
}

export interface CallOptions {
  onProgress?: (report: ProgressReport) => void;
  signal?: AbortSignal;
}

export interface DiffOptions extends CallOptions {
  checksum?: boolean;
  dictionary?: boolean;
  compressionThreads?: 1 | 2;
}

export function patch(oldData: ArrayBufferView, diff: ArrayBufferView, options?: CallOptions): Promise<Uint8Array>;
export function diff(oldData: ArrayBufferView, newData: ArrayBufferView, options?: DiffOptions): Promise<Uint8Array>;
export function createPatchStream(oldData: ArrayBufferView, options?: CallOptions): TransformStream<ArrayBufferView, Uint8Array>;
