'use strict';

// diff(): made, proven and applied back with patch(), synchronously and with
// a callback, one or two compression threads. The real pairs of the benchmark
// (4 to 96 MB) run only with ZELTAMEND_REAL_PAIRS=1 (about 2 minutes).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const z = require('..');
const { bytes: random, text, edit } = require('./helpers/bytes.js');
const { call, tempDir } = require('./helpers/files.js');

function moveBlock(src, from, length, to) {
  const block = src.subarray(from, from + length);
  const rest = Buffer.concat([src.subarray(0, from), src.subarray(from + length)]);
  return Buffer.concat([rest.subarray(0, to), block, rest.subarray(to)]);
}

const base = text(200000, 1);
const cases = [
  ['both empty', Buffer.alloc(0), Buffer.alloc(0)],
  ['empty old', Buffer.alloc(0), base],
  ['empty new', base, Buffer.alloc(0)],
  ['equal', base, base],
  ['small edits', base, edit(base, 2, 30)],
  ['moved blocks', base, moveBlock(base, 10000, 50000, 120000)],
  ['random', random(80000, 3), random(70000, 4)],
  ['zeros', Buffer.alloc(300000), edit(Buffer.alloc(300000), 5, 10)],
  ['0xFF runs', Buffer.alloc(100000, 0xff), edit(Buffer.alloc(120000, 0xff), 6, 10)],
];

test('diff round trips through patch', async (t) => {
  for (const [name, oldData, newData] of cases) {
    for (const compressionThreads of [1, 2]) {
      await t.test(`${name}, ${compressionThreads} thread(s)`, async () => {
        const diff = z.diff(oldData, newData, { compressionThreads });
        assert.ok(Buffer.isBuffer(diff));
        assert.deepStrictEqual(z.patch(oldData, diff), newData);
        const viaCallback = await call(z.diff, oldData, newData, { compressionThreads });
        assert.deepStrictEqual(viaCallback, diff, 'the same diff on the worker pool');
        assert.deepStrictEqual(await call(z.patch, oldData, viaCallback), newData);
      });
    }
  }
});

// Above 1 MiB of new data the search takes helper threads: the diff is the
// one of a single thread, the default count's included.
test('every searchThreads gives the same diff', async () => {
  const big = text(1400000, 12);
  const newData = moveBlock(edit(big, 13, 400), 100000, 300000, 900000);
  for (const dictionary of [false, true]) {
    const one = z.diff(big, newData, { searchThreads: 1, dictionary });
    for (const options of [{ searchThreads: 3 }, {}]) {
      assert.deepStrictEqual(await call(z.diff, big, newData, { ...options, dictionary }), one,
        `${JSON.stringify(options)}, dictionary ${dictionary}`);
    }
  }
  const { file } = tempDir('search-threads');
  fs.writeFileSync(file('old'), big);
  fs.writeFileSync(file('new'), newData);
  const windowOf = (searchThreads) => {
    z.diffWindow(file('old'), file('new'), file(`w${searchThreads}`), 1 << 21, { searchThreads });
    return fs.readFileSync(file(`w${searchThreads}`));
  };
  assert.deepStrictEqual(windowOf(4), windowOf(1));
});

test('a diff of equal data is a few bytes', () => {
  assert.ok(z.diff(base, base).length < 100);
});

test('the header names lzma2 only when the body is compressed', () => {
  const raw = z.diff(Buffer.alloc(0), random(30000, 7));
  assert.strictEqual(raw.subarray(0, 11).toString('latin1'), 'ZELTASF20&\0');
  const packed = z.diff(Buffer.alloc(0), text(30000, 8));
  assert.strictEqual(packed.subarray(0, 16).toString('latin1'), 'ZELTASF20&lzma2\0');
  assert.ok(packed.length < 30000 / 4);
});

test('TypedArrays are diffed as their bytes', () => {
  const oldData = new Uint32Array(random(40000, 9).buffer);
  const newBytes = edit(Buffer.from(oldData.buffer), 10, 10);
  const newData = new Uint8Array(newBytes.buffer, newBytes.byteOffset, newBytes.length);
  const diff = z.diff(oldData, newData);
  assert.deepStrictEqual(z.patch(Buffer.from(oldData.buffer), diff), newBytes);
});

const realPairs = process.env.ZELTAMEND_REAL_PAIRS === '1';
test('real pairs round trip', { skip: !realPairs && 'set ZELTAMEND_REAL_PAIRS=1' }, async (t) => {
  const { fetchPairs } = require('../bench/fetch.js');
  for (const pair of fetchPairs()) {
    const oldData = fs.readFileSync(pair.old);
    const newData = fs.readFileSync(pair.new);
    let plainSize;
    for (const [label, options] of [['1 thread', {}], ['2 threads', { compressionThreads: 2 }], ['dictionary', { dictionary: true }]]) {
      await t.test(`${pair.label}, ${label}`, async () => {
        const diff = await call(z.diff, oldData, newData, options);
        assert.ok(diff.length < newData.length / 5, `diff of ${diff.length} bytes`);
        if (options.dictionary) assert.ok(diff.length <= plainSize, `${diff.length} against ${plainSize} without`);
        else plainSize = diff.length;
        assert.ok(z.patch(oldData, diff).equals(newData));
      });
    }
  }
});
