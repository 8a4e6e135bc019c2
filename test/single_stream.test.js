'use strict';

// patchSingleStream() between files: results, messages, and no descriptor left open.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const z = require('..');
const { singleDiff } = require('./helpers/single_diff.js');
const { bytes } = require('./helpers/bytes.js');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltamend-single-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const file = (name) => path.join(dir, name);
const missing = path.join(dir, 'no-such-dir', 'file');

const fdCount = () => fs.readdirSync('/proc/self/fd').length;

function call(fn, ...args) {
  return new Promise((resolve, reject) => fn(...args, (err, out) => (err ? reject(err) : resolve(out))));
}

// Runs fn synchronously and through the callback; both must fail with message
// and leave as many descriptors open as before.
async function failsBothWays(fn, args, message) {
  const before = fdCount();
  assert.throws(() => fn(...args), (e) => e instanceof Error && !(e instanceof TypeError) && e.message === message);
  assert.strictEqual(fdCount(), before, `${message}: descriptors after the synchronous call`);
  await assert.rejects(call(fn, ...args), (e) => e instanceof Error && e.message === message);
  assert.strictEqual(fdCount(), before, `${message}: descriptors after the callback`);
}

// Old data with two pieces of it between stretches of fresh text, enough
// text for a compressed body to be smaller than a raw one.
const oldData = bytes(50000, 3);
const text = Buffer.from('the quick brown fox jumps over the lazy dog; '.repeat(40));
const piece = (oldPos, length) => Buffer.from(oldData.subarray(oldPos, oldPos + length));
const newData = Buffer.concat([text, piece(1000, 20000), text, piece(30000, 9000)]);
const covers = [
  { oldPos: 1000, newPos: text.length, length: 20000 },
  { oldPos: 30000, newPos: 2 * text.length + 20000, length: 9000 },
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
  fs.writeFileSync(file('good'), good);
  fs.writeFileSync(file('cut'), good.subarray(0, good.length - 1));
  fs.writeFileSync(file('garbage'), bytes(300, 9));
  fs.writeFileSync(file('short old'), oldData.subarray(1));
  const cases = [
    [[missing, file('good'), file('out')], 'open old file failed.'],
    [[file('old'), missing, file('out')], 'open diff file failed.'],
    [[file('old'), file('good'), missing], 'open new file for write failed.'],
    [[file('short old'), file('good'), file('out')], 'patch_single_stream() failed!'],
    [[file('old'), file('cut'), file('out')], 'patch_single_stream() failed!'],
    [[file('old'), file('garbage'), file('out')], 'patch_single_stream() failed!'],
    [[file('old'), file('good'), '/dev/full'], 'patch_single_stream() failed!'],
  ];
  for (const [args, message] of cases) await failsBothWays(z.patchSingleStream, args, message);
});
