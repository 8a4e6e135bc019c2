'use strict';

// Runs one hostile case in a process of its own, under the limits the
// parent set (ulimit -v), and prints what came of it as one JSON line:
// { settled: 'ok' | 'error', code, message, ... }. The parent checks that
// the process lived and what the call gave.
const z = require('../..');
const { header } = require('./single_diff.js');

const N = 2 ** 32;
// A raw body of one step: 4 GiB of new data in a single uncovered run, and
// the final cover; the header declares covers enough to make it plausible.
const body = Buffer.from([3, 1, 0, 0x90, 0x80, 0x80, 0x80, 0, 0, 0]);
const diffs = {
  // The body cannot make the 4 GiB the header declares: refused at once.
  impossible: Buffer.concat([header({ newDataSize: N, oldDataSize: 16, coverCount: 1, stepMemSize: 4,
    uncompressedSize: body.length }), body]),
  // Covers enough to make 4 GiB of 16 bytes: a header no check can refuse,
  // so the Buffer is asked for, and the host has no room for it.
  plausible: Buffer.concat([header({ newDataSize: N, oldDataSize: 16, coverCount: 2 ** 28, stepMemSize: 4,
    uncompressedSize: body.length }), body]),
};

// The same header with the sound record of another diff after the body: its
// sizes are not the header's, which is found before anything is allocated.
const checked = z.diff(Buffer.alloc(100, 1), Buffer.alloc(100, 2), { checksum: true });
diffs.recordMismatch = Buffer.concat([diffs.plausible, checked.subarray(checked.lastIndexOf(Buffer.from('ZELTASUM')))]);

const print = (o) => process.stdout.write(`${JSON.stringify(o)}\n`);
const report = (e, r) => print(e ? { settled: 'error', code: e.code, message: e.message } : { settled: 'ok', length: r.length });
const [, , what, mode] = process.argv;

if (what === 'progress') {
  // A server's handler of uncaught exceptions; the call must still settle.
  const { pair } = require('./pairs.js');
  const { oldData, newData } = pair(1 << 20, 3);
  const diff = z.diff(oldData, newData);
  let uncaught = 0;
  process.on('uncaughtException', () => { uncaught++; });
  const onProgress = () => { throw new Error('thrown by onProgress'); };
  const settle = (e, r) => print(e ? { settled: 'error', code: e.code, uncaught }
    : { settled: 'ok', correct: r.equals(newData), uncaught });
  if (mode === 'promise') z.promises.patch(oldData, diff, { onProgress }).then((r) => settle(null, r), settle);
  else if (mode === 'callback') z.patch(oldData, diff, { onProgress }, settle);
  else {
    const chunks = [];
    z.createPatchStream(oldData, { onProgress }).on('data', (c) => chunks.push(c)).on('error', settle)
      .on('end', () => settle(null, Buffer.concat(chunks))).end(diff);
  }
  setTimeout(() => { print({ settled: 'never', uncaught }); process.exit(0); }, 10000).unref();
} else if (what === 'threads') {
  const streams = [];
  try {
    for (let i = 0; i < +mode; i++) streams.push(z.createPatchStream(Buffer.alloc(16)));
    print({ settled: 'ok', length: streams.length });
  } catch (e) {
    report(e);
  }
  for (const s of streams) s.destroy();
} else {
  const diff = diffs[what];
  if (mode === 'sync') {
    try { report(null, z.patch(Buffer.alloc(16), diff)); } catch (e) { report(e); }
  } else if (mode === 'callback') {
    z.patch(Buffer.alloc(16), diff, report);
  } else {
    z.promises.patch(Buffer.alloc(16), diff).then((r) => report(null, r), report);
  }
}
