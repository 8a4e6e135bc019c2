'use strict';

// The worker of a PatchStreamHandle: the engine's patch stream, reading the
// diff from the shared slot and sending new data a chunk per grant. One
// stream at a time, each a message; an idle worker waits for the next.
const { parentPort } = require('node:worker_threads');
const engine = require('./engine.js');
const { plain } = require('./errors.js');
const c = require('./stream_channel.js');

// The addon's chunk: fewer round trips to the other thread per byte.
const kChunkSize = 256 * 1024;
// The stream running: { ctl, slot }.
let ctl;
let slot;
let slotRead = 0;
let toldCalls = -1;
let chunk = new Uint8Array(kChunkSize);
let chunkUsed = 0;

const cancelled = () => Atomics.load(ctl, c.CANCELLED) !== 0;

// Waits for the next change after the one seen as `seen`; says first what
// it waits on (the calls made before it looked), so the other side may let
// the process go meanwhile. The calls are read before the change counter:
// a call after them bumps the counter, and the wait returns at once.
function waitFrom(seen, calls) {
  if (calls !== toldCalls) {
    toldCalls = calls;
    parentPort.postMessage({ wait: calls });
  }
  Atomics.wait(ctl, c.WAKE, seen);
}

function read(heap, ptr, size) {
  let got = 0;
  while (got < size) {
    const calls = Atomics.load(ctl, c.CALLS);
    const seen = Atomics.load(ctl, c.WAKE);
    if (cancelled()) return -1;
    const length = Atomics.load(ctl, c.LENGTH);
    if (length > 0) {
      const n = Math.min(length - slotRead, size - got);
      heap.set(slot.subarray(slotRead, slotRead + n), ptr + got);
      got += n;
      slotRead += n;
      if (slotRead === length) {
        slotRead = 0;
        Atomics.store(ctl, c.LENGTH, 0);
        parentPort.postMessage({ consumed: true });
      }
      continue;
    }
    if (Atomics.load(ctl, c.ENDED)) return got;
    waitFrom(seen, calls);
  }
  return got;
}

function takeGrant() {
  for (;;) {
    const calls = Atomics.load(ctl, c.CALLS);
    const seen = Atomics.load(ctl, c.WAKE);
    if (cancelled()) return false;
    if (Atomics.load(ctl, c.GRANTS) > 0) {
      Atomics.sub(ctl, c.GRANTS, 1);
      return true;
    }
    waitFrom(seen, calls);
  }
}

function sendChunk() {
  if (!takeGrant()) return false;
  const data = chunk.subarray(0, chunkUsed);
  parentPort.postMessage({ data }, [chunk.buffer]);
  chunk = new Uint8Array(kChunkSize);
  chunkUsed = 0;
  return true;
}

function write(bytes) {
  let at = 0;
  while (at < bytes.length) {
    const n = Math.min(bytes.length - at, kChunkSize - chunkUsed);
    chunk.set(bytes.subarray(at, at + n), chunkUsed);
    chunkUsed += n;
    at += n;
    if (chunkUsed === kChunkSize && !sendChunk()) return false;
  }
  return !cancelled();
}

parentPort.on('message', (job) => {
  ({ ctl, slot } = job);
  slotRead = 0;
  toldCalls = -1;
  chunkUsed = 0;
  let error = null;
  try {
    engine.patchPipe(job.old, job.limits, {
      onProgress: job.wantsProgress ? (report) => parentPort.postMessage({ progress: report }) : undefined,
      stopped: () => false,
      read,
      write,
    });
    if (chunkUsed > 0) sendChunk();
  } catch (e) {
    if (e.name !== 'AbortError') error = plain(e);
  }
  ctl = null;
  slot = null;
  parentPort.postMessage({ done: true, error });
});
