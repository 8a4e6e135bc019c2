'use strict';

// diff()'s dictionary option: never a larger diff than without it, the
// dictionary diff where it pays, and every patcher of single compressed
// diffs applies it; a dictionary body under the plain compressor's name is
// refused, never decoded into something else.
const test = require('node:test');
const assert = require('node:assert');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const { Readable, Writable } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const z = require('..');
const { bytes: random, text, edit } = require('./helpers/bytes.js');
const { tempDir, call, matches } = require('./helpers/files.js');
const { printsEngineLines } = require('./helpers/engine_lines.js');

// Pieces of old of 6 to 9 bytes from random places with a fresh byte after
// each: matches too short to pay for a cover, which the dictionary
// compressor codes cheaply.
function piecesOf(old, count, seed) {
  let s = seed;
  const next = () => (s = (s * 1103515245 + 12345) >>> 0);
  const out = [];
  for (let i = 0; i < count; i++) {
    const length = 6 + (next() % 4);
    const from = next() % (old.length - length);
    out.push(old.subarray(from, from + length), Buffer.from([next() & 0xff]));
  }
  return Buffer.concat(out);
}

const compressorOf = (diff) => diff.subarray(10, diff.indexOf(0, 10)).toString('latin1');

const base = text(200000, 1);
const randomOld = random(300000, 2);
const dictionaryWins = Buffer.concat([randomOld.subarray(0, 50000), piecesOf(randomOld, 6000, 3)]);

test('the dictionary option gives the smaller diff, which patch() applies', async (t) => {
  const cases = [
    ['short pieces of the old data', randomOld, dictionaryWins, 'lzma2dict'],
    ['small edits of text', base, edit(base, 4, 30), null],
    ['empty old', Buffer.alloc(0), base, null],
    ['empty new', base, Buffer.alloc(0), null],
    ['unrelated random data', random(80000, 5), random(70000, 6), null],
  ];
  for (const [name, oldData, newData, compressor] of cases) {
    await t.test(name, async () => {
      const plain = z.diff(oldData, newData);
      const best = z.diff(oldData, newData, { dictionary: true });
      if (compressor) {
        assert.strictEqual(compressorOf(best), compressor);
        assert.ok(best.length < plain.length, `${best.length} against ${plain.length}`);
      } else {
        assert.deepStrictEqual(best, plain, 'where the dictionary cannot pay, the plain diff');
      }
      assert.deepStrictEqual(z.patch(oldData, best), newData);
      assert.deepStrictEqual(await call(z.diff, oldData, newData, { dictionary: true }), best, 'on the worker pool');
      assert.deepStrictEqual(z.diff(oldData, newData, { dictionary: false }), plain);
    });
  }
});

test('every patcher of single compressed diffs applies a dictionary diff, its checksum record too', async (t) => {
  const { file } = tempDir('dictionary');
  fs.writeFileSync(file('old'), randomOld);
  for (const checksum of [false, true]) {
    const diff = z.diff(randomOld, dictionaryWins, { dictionary: true, checksum });
    assert.strictEqual(compressorOf(diff), 'lzma2dict');
    fs.writeFileSync(file('diff'), diff);
    await t.test(`checksum ${checksum}`, async () => {
      assert.deepStrictEqual(await call(z.patch, randomOld, diff), dictionaryWins);
      z.patchSingleStream(file('old'), file('diff'), file('new'));
      assert.deepStrictEqual(fs.readFileSync(file('new')), dictionaryWins);
      for (const old of [file('old'), randomOld]) {
        const chunks = [];
        const sink = new Writable({ write: (c, e, cb) => cb(null, chunks.push(c)) });
        await pipeline(Readable.from([diff.subarray(0, 1000), diff.subarray(1000)]), z.createPatchStream(old), sink);
        assert.deepStrictEqual(Buffer.concat(chunks), dictionaryWins);
      }
      const program = require('./helpers/program.js');
      const status = await new Promise((resolve) =>
        execFile(program, [file('old'), file('diff'), file('by-program')], (err) => resolve(err ? err.code : 0)));
      assert.strictEqual(status, 0);
      assert.deepStrictEqual(fs.readFileSync(file('by-program')), dictionaryWins);
    });
  }
});

// The section starts without resetting its dictionary, which a plain LZMA2
// decoder does not allow.
test('a dictionary body under the name of the plain compressor is refused', () => {
  const diff = z.diff(randomOld, dictionaryWins, { dictionary: true });
  const renamed = Buffer.concat([Buffer.from('ZELTASF20&lzma2'), diff.subarray(diff.indexOf(0, 10))]);
  assert.throws(() => z.patch(randomOld, renamed), matches({ code: 'ZELTAMEND_CORRUPT_DIFF' }));
  // and the same old data of another content gives no result either
  const otherOld = Buffer.from(randomOld).fill(7, 0, 1000);
  assert.throws(() => z.patch(otherOld, z.diff(randomOld, dictionaryWins, { dictionary: true, checksum: true })),
    matches({ code: 'ZELTAMEND_OLD_DATA_MISMATCH' }));
});

test('dictionary is a boolean, and only diff() takes it true', ...printsEngineLines(__filename, () => {
  const buf = Buffer.from('abc');
  for (const v of [1, 'true', null, {}]) {
    assert.throws(() => z.diff(buf, buf, { dictionary: v }),
      (e) => e instanceof TypeError && e.code === 'ERR_INVALID_ARG_TYPE' && e.message === 'Invalid dictionary: expected a boolean.');
  }
  const refused = (e) => e instanceof TypeError && e.code === 'ERR_INVALID_ARG_VALUE' &&
    e.message === 'dictionary is only supported by diff().';
  assert.throws(() => z.diffSingleStream('a', 'b', 'c', { dictionary: true }), refused);
  assert.throws(() => z.diffStream('a', 'b', 'c', { dictionary: true }), refused);
  assert.throws(() => z.diffWindow('a', 'b', 'c', 0, { dictionary: true }), refused);
  // false asks for nothing, so nothing is refused: the missing files are
  assert.throws(() => z.diffSingleStream('/nonexistent/a', 'b', 'c', { dictionary: false }),
    (e) => e.code === 'ENOENT');
}));
