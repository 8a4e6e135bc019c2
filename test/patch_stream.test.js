'use strict';

// createPatchStream(): real diffs streamed through it in random pieces with
// delays on both sides, cut short, damaged and destroyed mid-way; backpressure
// both ways; nothing left behind (descriptors, threads keeping the process).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const { Readable, Writable, pipeline } = require('node:stream');
const z = require('..');
const { bytes, text, edit } = require('./helpers/bytes.js');
const { tempDir, openFilesUnder, matches, fileError, codedError } = require('./helpers/files.js');
const { printsEngineLines } = require('./helpers/engine_lines.js');

const { dir, file } = tempDir('patch-stream');

// A pseudo-random source of piece sizes and delays, the same on every run.
function rng(seed) {
  let s = seed >>> 0;
  return (n) => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s % n;
  };
}

// The diff in pieces of 1 byte to 20 KiB, now and then after a pause.
function pieces(diff, seed) {
  const r = rng(seed);
  let at = 0;
  return new Readable({
    read() {
      if (at >= diff.length) {
        this.push(null);
        return;
      }
      const n = 1 + r(r(4) === 0 ? 20000 : 300);
      const piece = diff.subarray(at, at + n);
      at += n;
      if (r(8) === 0) setTimeout(() => this.push(piece), r(3));
      else this.push(piece);
    },
  });
}

// Collects what comes out, with a slow reader now and then.
function collector(seed) {
  const r = rng(seed);
  const chunks = [];
  const sink = new Writable({
    write(chunk, encoding, cb) {
      chunks.push(chunk);
      if (r(10) === 0) setTimeout(cb, r(3));
      else cb();
    },
  });
  sink.result = () => Buffer.concat(chunks);
  return sink;
}

// Streams diff through createPatchStream(old) and resolves with the new data
// or rejects with the stream's error; 'end' after an error fails the test.
function streamPatch(old, diff, seed) {
  return new Promise((resolve, reject) => {
    const patcher = z.createPatchStream(old);
    let failed = null;
    patcher.on('error', (e) => { failed = e; });
    patcher.on('end', () => assert.strictEqual(failed, null, "'end' after an error"));
    const sink = collector(seed + 1);
    pipeline(pieces(diff, seed), patcher, sink, (err) => (err ? reject(err) : resolve(sink.result())));
  });
}

// Old and new data of a few kinds, and diffs of each kind that the single
// compressed diff format has: from diff(), from diffWindow(), a tiny one that
// is all in its first 4 KiB, one of empty new data, one with trailing bytes.
const oldData = Buffer.concat([text(300000, 1), bytes(200000, 2)]);
const newData = edit(oldData, 3, 60);
fs.writeFileSync(file('old'), oldData);
fs.writeFileSync(file('new'), newData);
const small = { old: Buffer.from('the old version of some data'), new: Buffer.from('the new version of some data') };
fs.writeFileSync(file('small old'), small.old);
z.diffWindow(file('old'), file('new'), file('window diff'), 64 * 1024);
z.diffWindow(file('old'), file('new'), file('checksummed window diff'), 64 * 1024, { checksum: true });
const plain = z.diff(oldData, newData);
const checksummed = z.diff(oldData, newData, { checksum: true });
const diffs = [
  { name: 'diff()', old: 'old', diff: plain, new: newData },
  { name: 'diff() with a checksum record', old: 'old', diff: checksummed, new: newData },
  { name: 'diffWindow()', old: 'old', diff: fs.readFileSync(file('window diff')), new: newData },
  {
    name: 'diffWindow() with a checksum record',
    old: 'old',
    diff: fs.readFileSync(file('checksummed window diff')),
    new: newData,
  },
  {
    name: 'a checksummed diff under 4 KiB',
    old: 'small old',
    diff: z.diff(small.old, small.new, { checksum: true }),
    new: small.new,
  },
  { name: 'a diff under 4 KiB', old: 'small old', diff: z.diff(small.old, small.new), new: small.new },
  { name: 'empty new data', old: 'small old', diff: z.diff(small.old, Buffer.alloc(0)), new: Buffer.alloc(0) },
  {
    name: 'trailing bytes',
    old: 'old',
    diff: Buffer.concat([z.diff(oldData, newData), bytes(10000, 4)]),
    new: newData,
  },
];
const oldOf = { old: oldData, 'small old': small.old };

test('createPatchStream rebuilds the new data from a path and from a Buffer, in random pieces', async () => {
  for (const [i, c] of diffs.entries()) {
    const o = oldOf[c.old];
    const wide = o.length % 2 ? [] : [new Uint16Array(o.buffer.slice(o.byteOffset, o.byteOffset + o.length))];
    for (const old of [file(c.old), o, ...wide]) {
      for (const seed of [i * 10 + 1, i * 10 + 2]) {
        const out = await streamPatch(old, c.diff, seed);
        assert.ok(out.equals(c.new), `${c.name}, ${typeof old === 'string' ? 'path' : old.constructor.name}`);
      }
    }
  }
  assert.deepStrictEqual(await openFilesUnder(dir), []);
});

test('createPatchStream fails with an error, never an end, on bad input', ...printsEngineLines(__filename, async () => {
  const good = diffs[0].diff;
  const r = rng(7);
  const cuts = [0, 3, 20, good.length - 1, ...Array.from({ length: 8 }, () => r(good.length))];
  const cases = [
    ...cuts.map((n) => [`cut at ${n}`, file('old'), good.subarray(0, n)]),
    ['not a diff', file('old'), bytes(5000, 5)],
    ['not a diff, 2 bytes', file('old'), Buffer.from('ZE')],
    ['old of another size', oldData.subarray(1), good],
    ['old file missing', file('missing'), good],
    ['old file a directory', file('a directory'), good],
  ];
  fs.mkdirSync(file('a directory'), { recursive: true });
  for (const [name, old, diff] of cases) {
    await assert.rejects(streamPatch(old, diff, 3), (e) => e instanceof Error && e.message.length > 0, name);
  }
  assert.deepStrictEqual(await openFilesUnder(dir), []);
}));

test('createPatchStream reports which input is wrong', ...printsEngineLines(__filename, async () => {
  const good = diffs[0].diff;
  // The record of one new data after the body of another of its size.
  const record = checksummed.subarray(plain.length);
  const otherNew = Buffer.from(newData);
  otherNew[1000] ^= 1;
  const wrongRecord = Buffer.concat([z.diff(oldData, otherNew), record]);
  const otherOld = Buffer.from(oldData);
  otherOld[5] ^= 1;
  const flipped = (at) => {
    const d = Buffer.from(checksummed);
    d[at] ^= 0x10;
    return d;
  };
  const invalid = codedError('getSingleCompressedDiffInfo() failed, invalid diff data!', 'ZELTAMEND_INVALID_DIFF');
  const damaged = { ...codedError('Checksum record damaged!', 'ZELTAMEND_CORRUPT_DIFF'), damaged: 'checksumRecord' };
  const cases = [
    ['checksummed, other old data of its size', otherOld, checksummed,
      codedError('Old data checksum mismatch!', 'ZELTAMEND_OLD_DATA_MISMATCH')],
    ['checksummed, another new data', oldData, wrongRecord,
      codedError('New data checksum mismatch!', 'ZELTAMEND_NEW_DATA_MISMATCH')],
    ['record damaged', oldData, flipped(checksummed.length - 3), damaged],
    ['record cut', oldData, checksummed.subarray(0, plain.length + 12), damaged],
    ['not a diff', file('old'), bytes(5000, 5), invalid],
    ['empty input', file('old'), Buffer.alloc(0), invalid],
    ['old of another size', oldData.subarray(1), good,
      codedError('Old data size mismatch!', 'ZELTAMEND_OLD_SIZE_MISMATCH')],
    ['old file missing', file('missing'), good, fileError('open old file failed.', 'ENOENT', 'open', file('missing'))],
    ['cut inside the body', oldData, good.subarray(0, good.length >> 1),
      { ...codedError('patch_single_stream() failed!', 'ZELTAMEND_CORRUPT_DIFF'), damaged: 'body' }],
  ];
  for (const [name, old, diff, expected] of cases) {
    await assert.rejects(streamPatch(old, diff, 5), matches(expected), name);
  }
}));

// Resolves with the milliseconds from destroy() to 'close'.
function destroyAfter(old, diff, bytesIn, err) {
  return new Promise((resolve, reject) => {
    const patcher = z.createPatchStream(old);
    patcher.on('end', () => reject(new Error("'end' after destroy()")));
    patcher.on('error', (e) => {
      if (e !== err) reject(e);
    });
    patcher.resume();
    patcher.write(diff.subarray(0, bytesIn), () => {
      const t = process.hrtime.bigint();
      patcher.on('close', () => resolve(Number(process.hrtime.bigint() - t) / 1e6));
      patcher.destroy(err);
    });
  });
}

test('destroy() at any point stops the patch and lets go of the old file', async () => {
  const good = diffs[0].diff;
  for (const bytesIn of [0, 10, 4096, good.length >> 1, good.length]) {
    for (const old of [file('old'), oldData]) {
      const ms = await destroyAfter(old, good, bytesIn, bytesIn % 2 ? new Error('stop') : undefined);
      assert.ok(ms < 1000, `closed after ${ms} ms`);
    }
  }
  assert.deepStrictEqual(await openFilesUnder(dir), []);
});

test('backpressure holds the patch back both ways', async () => {
  // 8 MB of new data from a diff of a few hundred bytes: nothing is read, so
  // the patch must stop after a few chunks (of 256 KiB at most) instead of
  // buffering it all.
  const big = bytes(8 << 20, 6);
  const same = z.createPatchStream(big);
  same.end(z.diff(big, big));
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.ok(same.readableLength <= 1 << 20, `${same.readableLength} bytes buffered unread`);
  const chunks = [];
  for await (const chunk of same) chunks.push(chunk);
  assert.ok(Buffer.concat(chunks).equals(big));

  // A diff of 4 MB of fresh bytes: while nobody reads the new data, the
  // writer is held back as well, the diff mostly waiting in its own buffer.
  const fresh = bytes(4 << 20, 7);
  const fat = z.diff(Buffer.alloc(0), fresh);
  const patcher = z.createPatchStream(Buffer.alloc(0));
  let accepted = 0;
  for (let at = 0; at < fat.length; at += 16384) {
    patcher.write(fat.subarray(at, at + 16384), () => { accepted += 16384; });
  }
  patcher.end();
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.ok(accepted < 1.5 * (1 << 20), `${accepted} bytes of diff taken while nothing was read`);
  const out = [];
  for await (const chunk of patcher) out.push(chunk);
  assert.ok(Buffer.concat(out).equals(fresh));
});

test('a stream left unfinished or destroyed does not keep the process alive', () => {
  const script = (end) => `
    const z = require(${JSON.stringify(require.resolve('..'))});
    const old = Buffer.from('the old version of some data');
    const d = z.diff(old, Buffer.from('the new version of some data'));
    const s = z.createPatchStream(${JSON.stringify(file('small old'))});
    s.write(d.subarray(0, 10));
    ${end}`;
  for (const end of ['', 's.destroy();', "s.on('error', () => {}); s.destroy(new Error('x'));"]) {
    execFileSync(process.execPath, ['-e', script(end)], { timeout: 10000 });
  }
});

test('createPatchStream arguments', () => {
  assert.ok(!Object.keys(z).includes('createPatchStream'));
  assert.strictEqual(typeof z.createPatchStream, 'function');
  const bad = [
    [undefined], [null], [42], [new DataView(new ArrayBuffer(4))], [new ArrayBuffer(4)], ['a\0b'],
    ['old', null], ['old', 'options'],
  ];
  for (const args of bad) {
    assert.throws(() => z.createPatchStream(...args), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' },
      String(args));
  }
});
