'use strict';

// diffWindow(): made, proven and applied back with patchSingleStream(), the
// window size and its limits, header of raw bodies, failures without open
// descriptors. The real pairs of the benchmark run only with
// ZELTAMEND_REAL_PAIRS=1 (about 15 s).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const z = require('..');
const { bytes, text, edit } = require('./helpers/bytes.js');
const { tempDir, call, codedError, failsBothWays } = require('./helpers/files.js');

const { dir, file } = tempDir('window');

// Writes both files, diffs them with diffWindow (args after the three paths),
// applies the diff and returns it.
async function roundTrip(oldData, newData, ...args) {
  fs.writeFileSync(file('old'), oldData);
  fs.writeFileSync(file('new'), newData);
  assert.strictEqual(z.diffWindow(file('old'), file('new'), file('diff'), ...args), file('diff'));
  const diff = fs.readFileSync(file('diff'));
  assert.strictEqual(await call(z.diffWindow, file('old'), file('new'), file('diff2'), ...args), file('diff2'));
  assert.deepStrictEqual(fs.readFileSync(file('diff2')), diff, 'the same diff on the worker pool');
  assert.strictEqual(z.patchSingleStream(file('old'), file('diff'), file('out')), file('out'));
  assert.deepStrictEqual(fs.readFileSync(file('out')), newData);
  return diff;
}

// Far apart in old: a block from the end of a large random old file moves to
// the front of new, so its window lies megabytes away from the others.
const big = bytes(3 << 20, 11);
const farMove = Buffer.concat([big.subarray(3000000, 3100000), edit(big.subarray(0, 1 << 20), 12, 20)]);
const base = text(300000, 1);
const cases = [
  ['both empty', Buffer.alloc(0), Buffer.alloc(0)],
  ['empty old', Buffer.alloc(0), base],
  ['empty new', base, Buffer.alloc(0)],
  ['equal', base, base],
  ['small edits', base, edit(base, 2, 40)],
  ['random', bytes(80000, 3), bytes(70000, 4)],
  ['far move', big, farMove],
];

test('diffWindow round trips through patchSingleStream', async (t) => {
  for (const [name, oldData, newData] of cases) {
    for (const args of [[], [4096], [{ compressionThreads: 2 }]]) {
      await t.test(`${name}, ${JSON.stringify(args)}`, async () => {
        const diff = await roundTrip(oldData, newData, ...args);
        if (oldData.equals(newData)) assert.ok(diff.length < 100, `diff of ${diff.length} bytes`);
      });
    }
  }
});

test('windowSize 0 is the 2 MiB window, in either place', async () => {
  const oldData = big, newData = edit(big, 13, 60);
  const diff = await roundTrip(oldData, newData, 0);
  for (const args of [[2097152], [{ windowSize: 2097152 }], [{ windowSize: 0 }], []]) {
    z.diffWindow(file('old'), file('new'), file('other'), ...args);
    assert.deepStrictEqual(fs.readFileSync(file('other')), diff, JSON.stringify(args));
  }
  // a smaller window is planned differently, and still rebuilds the new file
  assert.notDeepStrictEqual(await roundTrip(oldData, newData, 65536), diff);
});

test('windows from 64 bytes up to the whole range', async () => {
  const oldData = text(20000, 5), newData = edit(oldData, 6, 10);
  for (const windowSize of [64, 1000, 2 ** 53, 2 ** 64]) await roundTrip(oldData, newData, windowSize);
  // refused before the output is opened: a file already there is kept
  fs.writeFileSync(file('kept'), 'kept');
  const tooSmall = codedError('check (kSegSize>0)&&(kSegSize<=oldWindowSize) error!', 'ERR_OUT_OF_RANGE');
  for (const windowSize of [1, 63]) {
    await failsBothWays(z.diffWindow, [file('old'), file('new'), file('kept'), windowSize], tooSmall, [dir]);
    assert.strictEqual(fs.readFileSync(file('kept'), 'utf8'), 'kept');
  }
});

test('the header names lzma2 only when the body is compressed', () => {
  fs.writeFileSync(file('empty'), Buffer.alloc(0));
  fs.writeFileSync(file('random'), bytes(30000, 7));
  fs.writeFileSync(file('text'), text(30000, 8));
  z.diffWindow(file('empty'), file('random'), file('diff'));
  assert.strictEqual(fs.readFileSync(file('diff')).subarray(0, 11).toString('latin1'), 'ZELTASF20&\0');
  z.patchSingleStream(file('empty'), file('diff'), file('out'));
  assert.deepStrictEqual(fs.readFileSync(file('out')), fs.readFileSync(file('random')));
  z.diffWindow(file('empty'), file('text'), file('diff'));
  const packed = fs.readFileSync(file('diff'));
  assert.strictEqual(packed.subarray(0, 16).toString('latin1'), 'ZELTASF20&lzma2\0');
  assert.ok(packed.length < 30000 / 4);
});

const realPairs = process.env.ZELTAMEND_REAL_PAIRS === '1';
test('real pairs round trip', { skip: !realPairs && 'set ZELTAMEND_REAL_PAIRS=1' }, async (t) => {
  const { fetchPairs } = require('../bench/fetch.js');
  for (const pair of fetchPairs()) {
    for (const windowSize of [0, 8 << 20]) {
      await t.test(`${pair.label}, window ${windowSize}`, async () => {
        const out = file(`${pair.name}.diff`), rebuilt = file(`${pair.name}.new`);
        await call(z.diffWindow, pair.old, pair.new, out, windowSize);
        const size = fs.statSync(out).size;
        assert.ok(size < fs.statSync(pair.new).size / 5, `diff of ${size} bytes`);
        await call(z.patchSingleStream, pair.old, out, rebuilt);
        assert.ok(fs.readFileSync(rebuilt).equals(fs.readFileSync(pair.new)));
        fs.rmSync(rebuilt);
      });
    }
  }
});
