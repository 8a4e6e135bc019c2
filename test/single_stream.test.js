'use strict';

// diffSingleStream() and patchSingleStream() between files: round trips,
// messages, and no descriptor left open. ZELTAMEND_REAL_PAIRS=1 adds round
// trips over the benchmark's real version pairs (fetched by bench/fetch.js).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const z = require('..');
const { header, singleDiff } = require('./helpers/single_diff.js');
const { bytes } = require('./helpers/bytes.js');
const { tempDir, openFilesUnder, call, codedError, failsBothWays } = require('./helpers/files.js');

const { dir, file } = tempDir('single');

// Old data with two pieces of it between stretches of fresh text, enough
// text for a compressed body to be smaller than a raw one.
const oldData = bytes(50000, 3);
const prose = Buffer.from('the quick brown fox jumps over the lazy dog; '.repeat(40));
const piece = (oldPos, length) => Buffer.from(oldData.subarray(oldPos, oldPos + length));
const newData = Buffer.concat([prose, piece(1000, 20000), prose, piece(30000, 9000)]);
const covers = [
  { oldPos: 1000, newPos: prose.length, length: 20000 },
  { oldPos: 30000, newPos: 2 * prose.length + 20000, length: 9000 },
];
fs.writeFileSync(file('old'), oldData);

test('patchSingleStream applies hand-built diffs, synchronously and with a callback', async () => {
  for (const compress of [false, true]) {
    fs.writeFileSync(file('diff'), singleDiff(oldData, newData, [covers.slice(0, 1), covers.slice(1)], { compress }));
    assert.strictEqual(z.patchSingleStream(file('old'), file('diff'), file('new')), file('new'));
    assert.deepStrictEqual(fs.readFileSync(file('new')), newData);
    fs.rmSync(file('new'));
    assert.strictEqual(await call(z.patchSingleStream, file('old'), file('diff'), file('new')), file('new'));
    assert.deepStrictEqual(fs.readFileSync(file('new')), newData);
  }
});

test('patchSingleStream failures', async () => {
  const good = singleDiff(oldData, newData, [covers]);
  const packed = singleDiff(oldData, newData, [covers], { compress: true });
  const flipped = Buffer.from(packed);
  flipped[flipped.length - 20] ^= 0x10;
  const zstd = Buffer.from(packed.toString('latin1').replace('&lzma2\0', '&zstd\0'), 'latin1');
  fs.writeFileSync(file('good'), good);
  fs.writeFileSync(file('cut'), good.subarray(0, good.length - 1));
  fs.writeFileSync(file('flipped'), flipped);
  fs.writeFileSync(file('zstd'), zstd);
  fs.writeFileSync(file('garbage'), bytes(300, 9));
  // A step of a TiB, which no writer makes: refused with the header, before any memory is asked for.
  fs.writeFileSync(file('huge step'), Buffer.concat([header({ newDataSize: newData.length, oldDataSize: oldData.length,
    coverCount: 1, stepMemSize: 2 ** 40, uncompressedSize: 6 }), Buffer.from([3, 1, 0, 0, 0, 0])]));
  fs.writeFileSync(file('short old'), oldData.subarray(1));
  const failed = 'patch_single_stream() failed!';
  const cases = [
    [[file('short old'), file('good'), file('out')], codedError(failed, 'ZELTAMEND_OLD_SIZE_MISMATCH')],
    [[file('old'), file('cut'), file('out')], codedError(failed, 'ZELTAMEND_CORRUPT_DIFF')],
    [[file('old'), file('flipped'), file('out')], codedError(failed, 'ZELTAMEND_CORRUPT_DIFF')],
    [[file('old'), file('zstd'), file('out')], codedError(failed, 'ZELTAMEND_UNKNOWN_COMPRESSOR')],
    [[file('old'), file('garbage'), file('out')], codedError(failed, 'ZELTAMEND_INVALID_DIFF')],
    [[file('old'), file('huge step'), file('out')], codedError(failed, 'ZELTAMEND_INVALID_DIFF')],
  ];
  for (const [args, expected] of cases) await failsBothWays(z.patchSingleStream, args, expected, [dir]);
});

// Text-like bytes: words of a small vocabulary, compressible as source code is.
function text(n, seed) {
  const words = ['const ', 'return ', 'function ', '(a, b) ', '{\n', '}\n', 'if ', 'value', 'index ', '= ', '+ 1;'];
  const r = bytes(n, seed);
  const parts = [];
  for (let len = 0, i = 0; len < n; i++) {
    const w = words[r[i % n] % words.length];
    parts.push(w);
    len += w.length;
  }
  return Buffer.from(parts.join('').slice(0, n));
}

// new data from old: old pieces in another order, with fresh text between them.
function edit(old, seed) {
  const r = bytes(64, seed);
  const parts = [];
  for (let i = 0; i < 8; i++) {
    const from = Math.floor((r[i] / 256) * old.length);
    parts.push(old.subarray(from, Math.min(old.length, from + 5000 + r[i + 8] * 200)), text(500 + r[i + 16] * 20, seed + i));
  }
  return Buffer.concat(parts);
}

async function roundTrip(oldData, newData, options) {
  fs.writeFileSync(file('a'), oldData);
  fs.writeFileSync(file('b'), newData);
  const args = [file('a'), file('b'), file('d'), ...(options ? [options] : [])];
  assert.strictEqual(z.diffSingleStream(...args), file('d'));
  const diff = fs.readFileSync(file('d'));
  fs.rmSync(file('d'));
  assert.strictEqual(await call(z.diffSingleStream, ...args), file('d'));
  assert.deepStrictEqual(fs.readFileSync(file('d')), diff, 'the callback form writes the same diff');
  assert.strictEqual(z.patchSingleStream(file('a'), file('d'), file('c')), file('c'));
  assert.deepStrictEqual(fs.readFileSync(file('c')), newData);
  assert.deepStrictEqual(z.patch(oldData, diff), newData, 'patch() reads the same format');
  return diff;
}

const compressTypeOf = (diff) => diff.subarray(10, diff.indexOf(0, 10)).toString('latin1');

test('diffSingleStream round trips through patchSingleStream', async () => {
  const old = text(300000, 11);
  const cases = [
    ['similar text', old, edit(old, 12), undefined, 'lzma2'],
    ['similar text, two encoder threads', old, edit(old, 12), { compressionThreads: 2 }, 'lzma2'],
    ['random contents', bytes(60000, 13), bytes(70000, 14), undefined, ''],
    ['identical files', old, old, undefined, ''],
    ['both empty', Buffer.alloc(0), Buffer.alloc(0), undefined, ''],
    ['old empty', Buffer.alloc(0), old, undefined, 'lzma2'],
    ['new empty', old, Buffer.alloc(0), undefined, ''],
  ];
  for (const [name, o, n, options, type] of cases) {
    const diff = await roundTrip(o, n, options);
    assert.strictEqual(compressTypeOf(diff), type, name);
    if (type === '') assert.strictEqual(diff[10], 0, `${name}: byte 10`);
    assert.deepStrictEqual(await openFilesUnder(dir), [], name);
  }
});

test('a file diffed against itself', () => {
  const data = edit(text(100000, 15), 16);
  fs.writeFileSync(file('self'), data);
  z.diffSingleStream(file('self'), file('self'), file('self.diff'));
  z.patchSingleStream(file('self'), file('self.diff'), file('self.out'));
  assert.deepStrictEqual(fs.readFileSync(file('self.out')), data);
});

test('real version pairs', { skip: !process.env.ZELTAMEND_REAL_PAIRS && 'set ZELTAMEND_REAL_PAIRS=1' }, async (t) => {
  const { fetchPairs } = require('../bench/fetch.js');
  for (const pair of fetchPairs()) {
    await t.test(pair.label, async () => {
      const out = file(`${pair.name}.diff`);
      assert.strictEqual(await call(z.diffSingleStream, pair.old, pair.new, out), out);
      await call(z.patchSingleStream, pair.old, out, file(`${pair.name}.new`));
      assert.ok(fs.readFileSync(file(`${pair.name}.new`)).equals(fs.readFileSync(pair.new)));
      t.diagnostic(`${pair.name}: ${fs.statSync(out).size} bytes of diff`);
      fs.rmSync(out);
      fs.rmSync(file(`${pair.name}.new`));
    });
  }
});
