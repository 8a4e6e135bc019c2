// Typed usage of the package: it must compile, and the declarations must
// refuse each line marked as an expected error.
import * as zeltamend from 'zeltamend';
import { diff, patch, diffWindow, type Bytes, type DiffOptions } from 'zeltamend';
import * as zp from 'zeltamend/promises';

const oldData: Buffer = Buffer.from('old');
const newData: Uint8Array = new Uint8Array([1, 2, 3]);
const f64: Bytes = new Float64Array(2);

const d: Buffer = diff(oldData, newData);
const d2: Buffer = diff(oldData, f64, { compressionThreads: 2, searchThreads: 4 });
const n: Buffer = patch(oldData, d);
diff(oldData, newData, (err: Error | null, out: Buffer) => void [err, out]);
diff(oldData, newData, { compressionThreads: 1 }, (err, out) => void [err, out.length]);
patch(oldData, d2, (err, out) => void [err, out.byteLength]);
const opts: DiffOptions = {};

const p1: string = zeltamend.diffStream('a', 'b', 'c', opts);
const p2: string = zeltamend.patchStream('a', 'c', 'b');
const p3: string = zeltamend.diffSingleStream('a', 'b', 'c');
const p4: string = zeltamend.patchSingleStream('a', 'c', 'b');
const p5: string = diffWindow('a', 'b', 'c', 4096, { windowSize: 8192, compressionThreads: 2 });
const p6: string = diffWindow('a', 'b', 'c', { windowSize: 0, checksum: true });
const p7: string = zeltamend.diffSingleStream('a', 'b', 'c', { checksum: true });
const d3: Buffer = diff(oldData, newData, { checksum: false });
const d4: Buffer = diff(oldData, newData, { dictionary: true, checksum: true });
diffWindow('a', 'b', 'c', 4096, (err, path) => void [err, path.length]);
zeltamend.diffStream('a', 'b', 'c', (err, path) => void [err, path.toUpperCase()]);

// An error tells its kind by its code, and a failing file by errno, syscall and path.
patch(oldData, d2, (err) => {
  if (err === null) return;
  const code: zeltamend.ZeltamendErrorCode | zeltamend.ArgumentErrorCode | zeltamend.SystemErrorCode |
    zeltamend.AbortErrorCode = err.code;
  if (err.code === 'ZELTAMEND_OLD_SIZE_MISMATCH' || err.code === 'ENOENT') void [code, err.errno, err.syscall, err.path];
  // @ts-expect-error codes are those listed
  if (err.code === 'ZELTAMEND_NO_SUCH_CODE') void 0;
});

async function promised(): Promise<void> {
  const a: Buffer = await zp.diff(oldData, newData, { compressionThreads: 2, dictionary: true });
  const b: Buffer = await zeltamend.promises.patch(oldData, a);
  const c: string = await zp.diffWindow('a', 'b', 'c', 2 * 1024 * 1024);
  const e: string = await zp.patchStream('a', 'b', 'c');
  void [b, c, e];
}

async function controlled(): Promise<void> {
  const controller = new AbortController();
  const onProgress = (p: zeltamend.Progress): void => void [p.phase, p.done / p.total];
  const a: Buffer = await zp.diff(oldData, newData, { onProgress, signal: controller.signal });
  const b: Buffer = await zp.patch(oldData, a, { onProgress });
  zeltamend.patchSingleStream('a', 'b', 'c', { signal: controller.signal }, (err) => void err?.code);
  const c: string = await zp.patchStream('a', 'b', 'c', { onProgress });
  void [b, c, zeltamend.createPatchStream('a', { onProgress, signal: controller.signal })];
}

async function streamed(download: NodeJS.ReadableStream, out: NodeJS.WritableStream): Promise<void> {
  const { pipeline } = await import('stream/promises');
  await pipeline(download, zeltamend.createPatchStream('app-1.0.bin'), out);
  await pipeline(download, zp.createPatchStream(oldData, {}), out);
}

async function trees(): Promise<void> {
  const written: string = await zeltamend.diffDirectory('app-1.0', 'app-1.1', 'app.zdiff', { onProgress: (p) => p.phase });
  await zp.patchDirectory('app-1.0', written, 'app-1.0', { inPlace: true, signal: AbortSignal.timeout(1000) });
  zeltamend.patchDirectory('app-1.0', written, 'app-1.1', (err, out) => console.log(err?.code, out));
  const { pipeline } = await import('stream/promises');
  await pipeline(process.stdin, zp.createDirectoryPatchStream('app-1.0', 'app-1.1', { onProgress: (p) => p.done }));
}
void trees;
// @ts-expect-error inPlace is a boolean
zp.patchDirectory('a', 'b', 'a', { inPlace: 'yes' });
// @ts-expect-error the directory stream builds a new tree only
zeltamend.createDirectoryPatchStream('a', 'b', { inPlace: true });

// @ts-expect-error a DataView is not a byte input
diff(new DataView(new ArrayBuffer(4)), newData);
// @ts-expect-error compressionThreads is 1 or 2
diff(oldData, newData, { compressionThreads: 3 });
// @ts-expect-error windowSize belongs to diffWindow only
diff(oldData, newData, { windowSize: 0 });
// @ts-expect-error a compressed diff has no room for a checksum record
zeltamend.diffStream('a', 'b', 'c', { checksum: true });
// @ts-expect-error checksum is a boolean
diff(oldData, newData, { checksum: 1 });
// @ts-expect-error only diff() holds the old data for a dictionary
zeltamend.diffSingleStream('a', 'b', 'c', { dictionary: true });
// @ts-expect-error the callback form returns nothing
const none: Buffer = patch(oldData, d, () => {});
// @ts-expect-error phases are named
zp.patch(oldData, d, { onProgress: (p: { phase: 'copying' }) => p });
// @ts-expect-error old is a path or bytes
zeltamend.createPatchStream(42);
// @ts-expect-error paths are strings
zeltamend.patchStream('a', 'b', 1);
// @ts-expect-error promise forms take no callback
zp.patch(oldData, d, () => {});
// @ts-expect-error a promise is not a Buffer
const notYet: Buffer = zp.patch(oldData, d);

void [n, p1, p2, p3, p4, p5, p6, p7, d3, d4, none, notYet, promised, streamed, controlled];
