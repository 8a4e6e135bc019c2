'use strict';

// One job of each kind: its inputs, and how to check what it produced.
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const z = require('../..');
const { pair } = require('./pairs.js');
const { singleDiff } = require('./single_diff.js');
const { compressedDiff } = require('./compressed_diff.js');

// makeJob(kind, dir, seed, size) gives { kind, args(out), output(result, out), verify(bytes) }:
// args builds the arguments before the callback (out: where a file function
// writes); output gives the bytes the call produced (the Buffer, or the file
// it wrote after checking that the call answered with its path); verify
// checks those bytes.
const memoryOutput = (result) => {
  assert.ok(Buffer.isBuffer(result));
  return result;
};
const fileOutput = (result, out) => {
  assert.strictEqual(result, out);
  return fs.readFileSync(out);
};

const kinds = {
  patch: ({ oldData, newData, covers, seed }) => ({
    args: () => [oldData, singleDiff(oldData, newData, [covers.slice(0, 2), covers.slice(2)], { compress: seed % 2 === 1 })],
    output: memoryOutput,
    verify: (bytes) => assert.ok(bytes.equals(newData), 'patch result differs from the new data'),
  }),
  patchSingleStream: ({ oldData, newData, covers, file, seed }) => {
    fs.writeFileSync(file('old'), oldData);
    fs.writeFileSync(file('diff'), singleDiff(oldData, newData, [covers], { compress: seed % 2 === 1 }));
    return {
      args: (out) => [file('old'), file('diff'), out],
      output: fileOutput,
      verify: (bytes) => assert.ok(bytes.equals(newData), 'patched file differs from the new data'),
    };
  },
  patchStream: ({ oldData, newData, covers, file }) => {
    fs.writeFileSync(file('old'), oldData);
    fs.writeFileSync(file('diff'), compressedDiff(oldData, newData, covers));
    return {
      args: (out) => [file('old'), file('diff'), out],
      output: fileOutput,
      verify: (bytes) => assert.ok(bytes.equals(newData), 'patched file differs from the new data'),
    };
  },
  diff: ({ oldData, newData }) => ({
    args: () => [oldData, newData, { compressionThreads: 1 }],
    output: memoryOutput,
    verify: (bytes) => assert.ok(z.patch(oldData, bytes).equals(newData), 'the diff does not patch old into new'),
  }),
};

// The file diff functions, each checked by the patch function of its format.
for (const [kind, patchFn, extra] of [
  ['diffSingleStream', 'patchSingleStream', [{ compressionThreads: 1 }]],
  ['diffStream', 'patchStream', [{ compressionThreads: 1 }]],
  ['diffWindow', 'patchSingleStream', [4096]],
]) {
  kinds[kind] = ({ oldData, newData, file }) => {
    fs.writeFileSync(file('old'), oldData);
    fs.writeFileSync(file('new'), newData);
    return {
      args: (out) => [file('old'), file('new'), out, ...extra],
      output: fileOutput,
      verify: (bytes) => {
        fs.writeFileSync(file('check-diff'), bytes);
        z[patchFn](file('old'), file('check-diff'), file('check-new'));
        assert.ok(fs.readFileSync(file('check-new')).equals(newData), `${kind}: the diff does not patch old into new`);
      },
    };
  };
}

function makeJob(kind, dir, seed, size) {
  const sub = path.join(dir, `${kind}-${seed}`);
  fs.mkdirSync(sub, { recursive: true });
  const job = kinds[kind]({ ...pair(size, seed), seed, file: (name) => path.join(sub, name) });
  return { kind, out: (name) => path.join(sub, name), ...job };
}

// The callback form as a promise of what the call returned and how the
// callback was called (this file is strict, so the callback is too).
function callBack(kind, args) {
  return new Promise((resolve) => {
    let returning = true;
    const call = { returned: undefined, synchronous: false };
    call.returned = z[kind](...args, function (...cbArgs) {
      resolve(Object.assign(call, { cbArgs, self: this, synchronous: returning }));
    });
    returning = false;
  });
}

module.exports = { kinds: Object.keys(kinds), makeJob, callBack };
