'use strict';

// patch(): hand-built single compressed diffs applied to Buffers and views.
const test = require('node:test');
const assert = require('node:assert');
const { constants } = require('node:buffer');
const z = require('..');
const { header, singleDiff } = require('./helpers/single_diff.js');
const { kOldSize, emptyStepsDiff, emptyCoversDiff, emptyCoversCount } = require('./helpers/bodies.js');
const { bytes } = require('./helpers/bytes.js');
const { edited } = require('./helpers/pairs.js');
const { tempDir, matches, codedError } = require('./helpers/files.js');

const messages = {
  header: 'getSingleCompressedDiffInfo_mem() failed, invalid diff data!',
  oldSize: 'Old data size mismatch!',
  tooLarge: 'New data size exceeds the largest Buffer!',
  failed: 'patch_single_stream_mem() failed!',
};

function patchAsync(oldData, diff) {
  return new Promise((resolve, reject) => z.patch(oldData, diff, (err, out) => (err ? reject(err) : resolve(out))));
}

const oldData = bytes(20000, 1);
const { newData, covers } = edited(oldData, [[100, 3000], [9000, 500], [50, 4000], [15000, 4999]]);

test('patch applies raw and compressed diffs, synchronously and with a callback', async () => {
  const steps = [covers.slice(0, 2), covers.slice(2)];
  for (const compress of [false, true]) {
    const diff = singleDiff(oldData, newData, steps, { compress });
    const out = z.patch(oldData, diff);
    assert.ok(Buffer.isBuffer(out));
    assert.deepStrictEqual(out, newData);
    assert.deepStrictEqual(await patchAsync(oldData, diff), newData);
  }
});

test('old data and diff may be any byte view', () => {
  // A Float64Array of two elements is 16 bytes of old data.
  const f64 = new Float64Array([Math.PI, -1e300]);
  const f64Bytes = Buffer.from(f64.buffer);
  const neu16 = Buffer.concat([Buffer.from('x'), f64Bytes.subarray(2, 14), Buffer.from('yz')]);
  const d16 = singleDiff(f64Bytes, neu16, [[{ oldPos: 2, newPos: 1, length: 12 }]]);
  assert.deepStrictEqual(z.patch(f64, d16), neu16);
  // A Uint8Array over bytes 10..19 of a larger ArrayBuffer is exactly those 10 bytes.
  const ab = new ArrayBuffer(64);
  new Uint8Array(ab).set(bytes(64, 2));
  const view = new Uint8Array(ab, 10, 10);
  const ten = Buffer.from(ab, 10, 10);
  const neu10 = Buffer.concat([ten.subarray(0, 10), ten.subarray(3, 7)]);
  const d10 = singleDiff(ten, neu10, [[{ oldPos: 0, newPos: 0, length: 10 }, { oldPos: 3, newPos: 10, length: 4 }]]);
  assert.deepStrictEqual(z.patch(view, d10), neu10);
  // The diff inside a larger buffer, seen through a view.
  const padded = Buffer.concat([Buffer.from('junk'), d10, Buffer.from('more')]);
  assert.deepStrictEqual(z.patch(view, new Uint8Array(padded.buffer, padded.byteOffset + 4, d10.length)), neu10);
});

test('an empty result is a zero-length Buffer', async () => {
  const diff = singleDiff(oldData, Buffer.alloc(0), []);
  for (const out of [z.patch(oldData, diff), await patchAsync(oldData, diff)]) {
    assert.ok(Buffer.isBuffer(out));
    assert.strictEqual(out.length, 0);
  }
});

test('each failure has its message, synchronously and through the callback', async () => {
  const good = singleDiff(oldData, newData, [covers]);
  const pastOld = singleDiff(oldData, newData, [[{ oldPos: oldData.length - 10, newPos: 0, length: 11 }]]);
  const cut = good.subarray(0, good.length - 1);
  // Covers enough for the size: only the Buffer limit refuses it. With one
  // cover no body of 6 bytes could make it.
  const declaring = (coverCount) => Buffer.concat([
    header({ newDataSize: constants.MAX_LENGTH + 1, oldDataSize: oldData.length, coverCount, stepMemSize: 4,
      uncompressedSize: 6 }),
    Buffer.from([3, 1, 0, 0, 0, 0]),
  ]);
  const tooLarge = declaring(Math.ceil((constants.MAX_LENGTH + 1) / oldData.length));
  const packed = singleDiff(oldData, newData, [covers], { compress: true });
  const zstd = Buffer.from(packed.toString('latin1').replace('&lzma2\0', '&zstd\0'), 'latin1');
  const cases = [
    [oldData, Buffer.from('ZELT'), messages.header, 'ZELTAMEND_INVALID_DIFF'],
    [oldData, Buffer.from('ZELTASF20\0'), messages.header, 'ZELTAMEND_INVALID_DIFF'],
    [oldData.subarray(1), good, messages.oldSize, 'ZELTAMEND_OLD_SIZE_MISMATCH'],
    [oldData, tooLarge, messages.tooLarge, 'ZELTAMEND_RESULT_TOO_LARGE'],
    [oldData, declaring(1), messages.header, 'ZELTAMEND_INVALID_DIFF'],
    [oldData, zstd, messages.failed, 'ZELTAMEND_UNKNOWN_COMPRESSOR'],
    [oldData, cut, messages.failed, 'ZELTAMEND_CORRUPT_DIFF'],
    [oldData, pastOld, messages.failed, 'ZELTAMEND_CORRUPT_DIFF'],
    [oldData, singleDiff(oldData, newData, [covers.slice(0, 2), [], covers.slice(2)]), messages.failed,
      'ZELTAMEND_CORRUPT_DIFF'], // empty step
  ];
  for (const [o, d, message, code] of cases) {
    const expected = codedError(message, code);
    assert.throws(() => z.patch(o, d), matches(expected));
    await assert.rejects(patchAsync(o, d), matches(expected));
  }
});

test('garbage given as a diff ends in one of the messages', () => {
  const good = singleDiff(oldData, newData, [covers.slice(0, 2), covers.slice(2)], { compress: true });
  const allowed = new Set(Object.values(messages));
  let seed = 7;
  const next = () => (seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0);
  const inputs = [];
  for (let i = 0; i < 200; i++) inputs.push(bytes(4 + (next() % 400), next()));
  for (let i = 0; i < 400; i++) {
    const d = Buffer.from(good);
    for (let k = 1 + (next() % 3); k > 0; k--) d[next() % d.length] = next() & 0xff;
    inputs.push(i % 4 ? d : d.subarray(0, 4 + (next() % (d.length - 4))));
  }
  for (const d of inputs) {
    try {
      const out = z.patch(oldData, d);
      assert.ok(Buffer.isBuffer(out));
    } catch (e) {
      assert.ok(allowed.has(e.message), e.message);
    }
  }
});

// Runs call (source text; z, fs and dir are in scope) in a process of its
// own: the message it fails with, and how far the call raised the peak RSS
// (KiB), null under the sanitizers, whose shadow of every reservation makes
// the resident set meaningless. A run that outlasts 10 s is stopped and fails
// the test.
function runApart(dir, call) {
  const { spawnSync } = require('node:child_process');
  const path = require('node:path');
  const script = `const z = require(${JSON.stringify(path.join(__dirname, '..'))}); const fs = require('fs');
    const dir = ${JSON.stringify(dir)}; let message = null;
    const before = process.memoryUsage().rss / 1024;
    try { ${call}; } catch (e) { message = e.message; }
    const sanitized = fs.readFileSync('/proc/self/maps', 'utf8').includes('libasan');
    console.log(JSON.stringify({ message, growth: sanitized ? null : process.resourceUsage().maxRSS - before }));`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 10000 });
  assert.strictEqual(r.status, 0, `${r.signal || ''} ${r.stderr}`);
  return JSON.parse(r.stdout);
}

// A diff of a few bytes may declare a gigabyte of new data and of step memory;
// what it costs must follow what its body really makes, not what it declares.
test('a diff that declares far more than it holds takes little memory', async (t) => {
  const fs = require('node:fs');
  const path = require('node:path');
  const { dir } = tempDir('declared');
  const GiB = 2 ** 30;
  const diff = Buffer.concat([
    header({ newDataSize: GiB, oldDataSize: oldData.length, coverCount: 1, stepMemSize: GiB, uncompressedSize: GiB }),
    Buffer.from([3, 1, 0, 0]),
  ]);
  fs.writeFileSync(path.join(dir, 'old'), oldData);
  fs.writeFileSync(path.join(dir, 'diff'), diff);
  const calls = [
    ['patch', `z.patch(fs.readFileSync(dir + '/old'), fs.readFileSync(dir + '/diff'))`, messages.failed],
    ['patchSingleStream', `z.patchSingleStream(dir + '/old', dir + '/diff', dir + '/new')`, 'patch_single_stream() failed!'],
  ];
  for (const [name, call, message] of calls) await t.test(name, (st) => {
    const { message: got, growth } = runApart(dir, call);
    assert.strictEqual(got, message, name);
    if (growth === null) return st.skip('memory is not measured under the sanitizers');
    assert.ok(growth < 64 * 1024, `${name}: ${(growth / 1024).toFixed(0)} MiB more for a ${diff.length}-byte diff`);
  });
});

// Bodies of a gigabyte, in diffs of about 200 KB, that make nothing: steps
// without covers, covers of length 0. Decoding them took 11 to 20 s and up
// to 2 GiB; they are refused by their header or at their first empty step.
test('a small diff whose body makes nothing is refused at once', async (t) => {
  const fs = require('node:fs');
  const path = require('node:path');
  const { dir } = tempDir('nothing');
  fs.writeFileSync(path.join(dir, 'old'), Buffer.alloc(kOldSize));
  const GiB = 2 ** 30;
  const emptySteps = (propByte, newDataSize) => emptyStepsDiff(propByte, 512, newDataSize); // 1 GiB
  const coverCount = emptyCoversCount(510);
  const emptyCovers = (newDataSize) => emptyCoversDiff(22, 510, newDataSize);
  const single = `z.patchSingleStream(dir + '/old', dir + '/diff', dir + '/new')`;
  const stream = `z.patchStream(dir + '/old', dir + '/diff', dir + '/new')`;
  const inMemory = `z.patch(fs.readFileSync(dir + '/old'), fs.readFileSync(dir + '/diff'))`;
  const cases = [
    ['patch, a 4 GiB dictionary named, no new data declared', inMemory, emptySteps(40, 0), messages.header],
    ['patch, an 8 MiB dictionary', inMemory, emptySteps(22, 0), messages.header],
    ['patch, a gigabyte of new data declared', inMemory, emptySteps(40, GiB), messages.failed],
    ['patchSingleStream, no new data declared', single, emptySteps(40, 0), 'patch_single_stream() failed!'],
    ['patchSingleStream, a gigabyte declared', single, emptySteps(22, GiB), 'patch_single_stream() failed!'],
    ['patchStream, no new data declared', stream, emptyCovers(0), 'getCompressedDiffInfo() failed, invalid diff data!'],
    ['patchStream, a new byte per cover declared', stream, emptyCovers(coverCount), 'patch_decompress() failed!'],
  ];
  for (const [name, call, diff, message] of cases) await t.test(name, (st) => {
    fs.writeFileSync(path.join(dir, 'diff'), diff);
    const { message: got, growth } = runApart(dir, call);
    assert.strictEqual(got, message);
    if (growth === null) return st.skip('memory is not measured under the sanitizers');
    assert.ok(growth < 16 * 1024, `${(growth / 1024).toFixed(0)} MiB more for a ${diff.length}-byte diff`);
  });
});
