'use strict';

// diffStream() / patchStream() between files: round trips with one and two
// compression threads, synchronously and with a callback; every failure with
// its message, no file left at the output by a failure, no descriptor left
// open. The real pairs of the benchmark run only with ZELTAMEND_REAL_PAIRS=1.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const z = require('..');
const { bytes, text, edit } = require('./helpers/bytes.js');
const { packUInt, singleDiff } = require('./helpers/single_diff.js');
const { tempDir, openFilesUnder, call, codedError, failsBothWays } = require('./helpers/files.js');

const packed = (value, tag = 0, tagBits = 0) => Buffer.from(packUInt(value, tag, tagBits));

const { dir, file } = tempDir('stream');

// A compressed diff with no covers and every section plain: the whole new
// data in its section, one zero run of differences.
function plainDiff(oldSize, newData, compressType) {
  const ctrl = newData.length ? packed(newData.length - 1, 0, 2) : Buffer.alloc(0);
  const sizes = [0, ctrl.length, 0, newData.length];
  return Buffer.concat([
    Buffer.from(`ZELTA13&${compressType}\0`, 'latin1'),
    packed(newData.length), packed(oldSize), packed(0),
    ...sizes.map((s) => Buffer.concat([packed(s), packed(0)])),
    ctrl, newData,
  ]);
}

const base = text(300000, 1);
const cases = [
  ['edited text', base, edit(base, 2, 40)],
  ['equal files', base, base],
  ['random data', bytes(90000, 3), bytes(80000, 4)],
  ['empty new file', base, Buffer.alloc(0)],
  ['empty files', Buffer.alloc(0), Buffer.alloc(0)],
];

test('diffStream round trips through patchStream', async (t) => {
  for (const [name, oldData, newData] of cases) {
    for (const compressionThreads of [1, 2]) {
      await t.test(`${name}, ${compressionThreads} thread(s)`, async () => {
        fs.writeFileSync(file('old'), oldData);
        fs.writeFileSync(file('new'), newData);
        assert.strictEqual(z.diffStream(file('old'), file('new'), file('diff'), { compressionThreads }), file('diff'));
        const diff = fs.readFileSync(file('diff'));
        assert.strictEqual(diff.subarray(0, 14).toString('latin1'), 'ZELTA13&lzma2\0');
        assert.strictEqual(z.patchStream(file('old'), file('diff'), file('out')), file('out'));
        assert.ok(fs.readFileSync(file('out')).equals(newData));
        assert.strictEqual(await call(z.diffStream, file('old'), file('new'), file('diff2'), { compressionThreads }),
          file('diff2'));
        assert.ok(fs.readFileSync(file('diff2')).equals(diff), 'the same diff on the worker pool');
        fs.rmSync(file('out'));
        assert.strictEqual(await call(z.patchStream, file('old'), file('diff2'), file('out')), file('out'));
        assert.ok(fs.readFileSync(file('out')).equals(newData));
        assert.deepStrictEqual(await openFilesUnder(dir), []);
      });
    }
  }
});

test('an edited text gives a small diff', () => {
  fs.writeFileSync(file('old'), base);
  fs.writeFileSync(file('new'), edit(base, 5, 20));
  z.diffStream(file('old'), file('new'), file('diff'));
  assert.ok(fs.statSync(file('diff')).size < base.length / 20);
});


test('patchStream failures', async () => {
  const oldData = base;
  const newData = edit(base, 6, 30);
  fs.writeFileSync(file('old'), oldData);
  fs.writeFileSync(file('new'), newData);
  z.diffStream(file('old'), file('new'), file('good'));
  const good = fs.readFileSync(file('good'));
  const corrupt = Buffer.from(good);
  for (let i = good.length - 200; i < good.length; i += 3) corrupt[i] ^= 0x55;
  fs.writeFileSync(file('cut'), good.subarray(0, good.length - 1));
  fs.writeFileSync(file('corrupt'), corrupt);
  fs.writeFileSync(file('single'), singleDiff(Buffer.alloc(0), text(1000, 9), [[]]));
  fs.writeFileSync(file('no compressor'), plainDiff(oldData.length, newData, ''));
  fs.writeFileSync(file('zstd'), plainDiff(oldData.length, newData, 'zstd'));
  fs.writeFileSync(file('short old'), oldData.subarray(1));
  const out = file('out');

  // a plain diff under the name lzma2 applies: the refusals below are the name's
  fs.writeFileSync(file('plain lzma2'), plainDiff(oldData.length, newData, 'lzma2'));
  z.patchStream(file('old'), file('plain lzma2'), out);
  assert.ok(fs.readFileSync(out).equals(newData));

  const unsupported = codedError('Unsupported diff compress type.', 'ZELTAMEND_UNKNOWN_COMPRESSOR');
  const failed = codedError('patch_decompress() failed!', 'ZELTAMEND_CORRUPT_DIFF');
  const cases = [
    [[file('old'), file('single'), out],
      codedError('getCompressedDiffInfo() failed, invalid diff data!', 'ZELTAMEND_INVALID_DIFF')],
    [[file('old'), file('no compressor'), out], unsupported],
    [[file('old'), file('zstd'), out], unsupported],
    [[file('short old'), file('good'), out], codedError('Old data size mismatch!', 'ZELTAMEND_OLD_SIZE_MISMATCH')],
    [[file('old'), file('cut'), out], failed],
    [[file('old'), file('corrupt'), out], failed],
  ];
  // No failure leaves a file at out, whether it came before the new file
  // was begun or while it was written.
  for (const [args, expected] of cases) {
    fs.rmSync(out, { force: true });
    await failsBothWays(z.patchStream, args, expected, [dir]);
    assert.strictEqual(fs.existsSync(out), false, `${expected.message}: ${out} created`);
  }
});

const realPairs = process.env.ZELTAMEND_REAL_PAIRS === '1';
test('real pairs round trip', { skip: !realPairs && 'set ZELTAMEND_REAL_PAIRS=1' }, async (t) => {
  const { fetchPairs } = require('../bench/fetch.js');
  for (const pair of fetchPairs()) {
    const newData = fs.readFileSync(pair.new);
    for (const compressionThreads of [1, 2]) {
      await t.test(`${pair.label}, ${compressionThreads} thread(s)`, async () => {
        await call(z.diffStream, pair.old, pair.new, file('real diff'), { compressionThreads });
        const size = fs.statSync(file('real diff')).size;
        assert.ok(size < newData.length / 2, `diff of ${size} bytes`);
        await call(z.patchStream, pair.old, file('real diff'), file('real new'));
        assert.ok(fs.readFileSync(file('real new')).equals(newData));
      });
    }
  }
});
