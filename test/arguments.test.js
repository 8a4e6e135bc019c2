'use strict';

// Argument and option checks: thrown synchronously, before any work starts.
const test = require('node:test');
const assert = require('node:assert');
const z = require('..');
const { tempDir } = require('./helpers/files.js');

const buf = Buffer.from('abc');

// A TypeError with Node's code for the rule broken: a value of the wrong type
// (ERR_INVALID_ARG_TYPE, the default), a refused value of the right type
// (ERR_INVALID_ARG_VALUE), a number out of range (ERR_OUT_OF_RANGE).
function throwsType(fn, message, code = 'ERR_INVALID_ARG_TYPE') {
  assert.throws(fn, (e) => e instanceof TypeError && e.message === message && e.code === code);
}

test('the seven functions are exported in order, with empty names', () => {
  assert.deepStrictEqual(Object.keys(z), [
    'diff', 'patch', 'diffStream', 'patchStream', 'diffSingleStream', 'diffWindow', 'patchSingleStream',
  ]);
  // index.js and the promise forms export every function of the table, the
  // seven first and in its order.
  const table = require('../lib/surface.js').functions.map((f) => f.name);
  for (const exported of [z, z.promises]) {
    assert.deepStrictEqual(table.filter((name) => typeof exported[name] === 'function'), table);
    assert.deepStrictEqual(Object.keys(exported), table.slice(0, Object.keys(exported).length));
  }
  for (const f of Object.values(z)) {
    assert.strictEqual(typeof f, 'function');
    assert.strictEqual(f.name, '');
  }
});

test('byte arguments must be Buffers or TypedArrays', () => {
  const bad = [undefined, null, 'abc', 42, {}, new ArrayBuffer(4), new DataView(new ArrayBuffer(4)), [1, 2]];
  for (const v of bad) {
    throwsType(() => z.diff(v, buf), 'Invalid arguments: expected Buffer or TypedArray.');
    throwsType(() => z.diff(buf, v), 'Invalid arguments: expected Buffer or TypedArray.');
    throwsType(() => z.patch(v, buf), 'Invalid arguments: expected Buffer or TypedArray (old, diff).');
    throwsType(() => z.patch(buf, v), 'Invalid arguments: expected Buffer or TypedArray (old, diff).');
  }
  throwsType(() => z.diff(buf), 'Invalid arguments: expected Buffer or TypedArray.');
  throwsType(() => z.patch(), 'Invalid arguments: expected Buffer or TypedArray (old, diff).');
  // A view of a SharedArrayBuffer: an Error, in node-addon-api's words.
  const shared = new Uint8Array(new SharedArrayBuffer(4));
  for (const call of [() => z.diff(shared, buf), () => z.patch(buf, shared, () => assert.fail('callback called'))]) {
    assert.throws(call, (e) => e.constructor === Error && e.message === 'Invalid argument' &&
      e.code === 'ERR_INVALID_ARG_TYPE');
  }
});

test('a diff of 3 bytes or fewer is refused with an Error, even with a callback', () => {
  for (const n of [0, 1, 3]) {
    for (const args of [[], [() => assert.fail('callback must not run')]]) {
      assert.throws(() => z.patch(buf, Buffer.alloc(n), ...args), (e) => !(e instanceof TypeError) &&
        e instanceof Error && e.message === 'Invalid diff data: too short.' && e.code === 'ZELTAMEND_INVALID_DIFF');
    }
  }
});

test('path arguments must be three strings', () => {
  const cases = [
    [z.diffStream, 'Invalid arguments: expected (oldPath, newPath, outDiffPath).'],
    [z.diffSingleStream, 'Invalid arguments: expected (oldPath, newPath, outDiffPath).'],
    [z.patchStream, 'Invalid arguments: expected (oldPath, diffPath, outNewPath).'],
    [z.patchSingleStream, 'Invalid arguments: expected (oldPath, diffPath, outNewPath).'],
    [z.diffWindow, 'Invalid arguments: expected (oldPath, newPath, outDiffPath[, windowSize][, cb]).'],
  ];
  for (const [fn, message] of cases) {
    throwsType(() => fn('a', 'b'), message);
    throwsType(() => fn('a', 'b', 3), message);
    throwsType(() => fn(Buffer.from('a'), 'b', 'c'), message);
  }
});

// The system reads a path up to its first NUL: 'out\0.diff' would name 'out'.
test('a path with a NUL byte is refused and nothing is written', () => {
  const fs = require('node:fs');
  const { file: at } = tempDir('nul');
  fs.writeFileSync(at('old'), Buffer.alloc(3000, 1));
  fs.writeFileSync(at('new'), Buffer.alloc(3000, 2));
  z.diffSingleStream(at('old'), at('new'), at('single'));
  z.diffStream(at('old'), at('new'), at('compressed'));
  const cases = [
    [z.diffStream, ['old', 'new'], 'Invalid arguments: expected (oldPath, newPath, outDiffPath).'],
    [z.diffSingleStream, ['old', 'new'], 'Invalid arguments: expected (oldPath, newPath, outDiffPath).'],
    [z.diffWindow, ['old', 'new'], 'Invalid arguments: expected (oldPath, newPath, outDiffPath[, windowSize][, cb]).'],
    [z.patchStream, ['old', 'compressed'], 'Invalid arguments: expected (oldPath, diffPath, outNewPath).'],
    [z.patchSingleStream, ['old', 'single'], 'Invalid arguments: expected (oldPath, diffPath, outNewPath).'],
  ];
  for (const [fn, inputs, message] of cases) {
    for (let i = 0; i < 3; i++) {
      const names = [...inputs.map(at), at('out')];
      names[i] += '\0.x';
      throwsType(() => fn(...names), message, 'ERR_INVALID_ARG_VALUE');
      throwsType(() => fn(...names, () => assert.fail('callback called')), message, 'ERR_INVALID_ARG_VALUE');
      assert.ok(!fs.existsSync(at('out')), `${fn.name || message}: out written with a NUL in path ${i}`);
    }
  }
});

test('options must be an object with valid compressionThreads', () => {
  const diffLike = [
    (o) => z.diff(buf, buf, o),
    (o) => z.diffStream('a', 'b', 'c', o),
    (o) => z.diffSingleStream('a', 'b', 'c', o),
    (o) => z.diffWindow('a', 'b', 'c', 0, o),
  ];
  for (const call of diffLike) {
    for (const o of [null, 'x', 1, true]) throwsType(() => call(o), 'Invalid diff options: expected an object.');
    const badThreads = 'Invalid compressionThreads: expected 1 or 2.';
    for (const t of [1.5, 0, 3, NaN, Infinity, -1]) {
      throwsType(() => call({ compressionThreads: t }), badThreads, 'ERR_OUT_OF_RANGE');
    }
    for (const t of ['2', undefined]) throwsType(() => call({ compressionThreads: t }), badThreads);
    // inherited properties count
    throwsType(() => call(Object.create({ compressionThreads: 5 })), badThreads, 'ERR_OUT_OF_RANGE');
    // compressionThreads is examined before windowSize
    throwsType(() => call({ compressionThreads: 0, windowSize: -1 }), badThreads, 'ERR_OUT_OF_RANGE');
  }
});

test('searchThreads is an integer from 1 to 64', () => {
  const message = 'Invalid searchThreads: expected an integer from 1 to 64.';
  for (const call of [(o) => z.diff(buf, buf, o), (o) => z.diffWindow('a', 'b', 'c', 0, o),
    (o) => z.diffSingleStream('a', 'b', 'c', o)]) {
    for (const t of [0, 65, 1.5, NaN, -1]) throwsType(() => call({ searchThreads: t }), message, 'ERR_OUT_OF_RANGE');
    for (const t of ['2', undefined, null]) throwsType(() => call({ searchThreads: t }), message);
  }
  for (const t of [1, 64]) assert.ok(Buffer.isBuffer(z.diff(buf, buf, { searchThreads: t })));
});

// undefined where an optional argument goes is the same as leaving it out.
test('an explicit undefined for the options is no options', async () => {
  const oldData = Buffer.from('the old text of the test, the old text');
  const newData = Buffer.from('the new text of the test, the old text and more');
  const d = z.diff(oldData, newData);
  assert.deepStrictEqual(z.diff(oldData, newData, undefined), d);
  assert.deepStrictEqual(z.patch(oldData, d, undefined), newData);
  const viaCallback = await new Promise((resolve, reject) =>
    z.diff(oldData, newData, undefined, (err, out) => (err ? reject(err) : resolve(out))));
  assert.deepStrictEqual(viaCallback, d);
  assert.deepStrictEqual(await z.promises.diff(oldData, newData, undefined), d);
  const { file } = tempDir('undefined-options');
  const at = (name, data) => {
    if (data) require('node:fs').writeFileSync(file(name), data);
    return file(name);
  };
  const [o, n] = [at('old', oldData), at('new', newData)];
  for (const args of [[undefined], [undefined, undefined], [undefined, { compressionThreads: 1 }]]) {
    const out = z.diffWindow(o, n, at('window.diff'), ...args);
    assert.deepStrictEqual(z.patchSingleStream(o, out, at('window.new'), undefined), at('window.new'));
    assert.deepStrictEqual(require('node:fs').readFileSync(at('window.new')), newData);
  }
});

test('windowSize is only accepted by diffWindow', () => {
  const onlyWindow = 'windowSize is only supported by diffWindow().';
  throwsType(() => z.diff(buf, buf, { windowSize: 0 }), onlyWindow, 'ERR_INVALID_ARG_VALUE');
  throwsType(() => z.diffStream('a', 'b', 'c', { windowSize: 0 }), onlyWindow, 'ERR_INVALID_ARG_VALUE');
  throwsType(() => z.diffSingleStream('a', 'b', 'c', { windowSize: 1 }), onlyWindow, 'ERR_INVALID_ARG_VALUE');
  const badSize = 'Invalid windowSize: expected a non-negative integer.';
  for (const w of [-1, 1.5, NaN, Infinity, 2 ** 65]) {
    throwsType(() => z.diffWindow('a', 'b', 'c', w), badSize, 'ERR_OUT_OF_RANGE');
    throwsType(() => z.diffWindow('a', 'b', 'c', { windowSize: w }), badSize, 'ERR_OUT_OF_RANGE');
  }
  throwsType(() => z.diffWindow('a', 'b', 'c', { windowSize: '4096' }), 'Invalid windowSize: expected a non-negative integer.');
  // a string in the windowSize position is read as the options argument
  throwsType(() => z.diffWindow('a', 'b', 'c', 'x'), 'Invalid diff options: expected an object.');
});

// An options getter runs JavaScript after the byte arguments were checked and
// before the work: one that shrinks, empties or transfers away an input's
// ArrayBuffer leaves the call reading what the view holds afterwards, never
// memory the buffer no longer has. Each form runs in a child process, where
// a crash shows as a signal.
test('an options getter that resizes or transfers an input leaves the call reading what is left', () => {
  const { spawnSync } = require('node:child_process');
  const script = `
    const z = require(${JSON.stringify(require.resolve('..'))});
    const zp = z.promises;
    const n = 1 << 24;
    const newData = Buffer.alloc(n, 1);
    // old: a length-tracking view of a resizable buffer that the getter shrinks to keep bytes
    function shrinking(keep) {
      const ab = new ArrayBuffer(n, { maxByteLength: n });
      new Uint8Array(ab).fill(2);
      const old = new Uint8Array(ab);
      return { old, options: { get compressionThreads() { ab.resize(keep); return 1; } } };
    }
    function transferring() {
      const ab = new ArrayBuffer(4096);
      const neu = new Uint8Array(ab).fill(3);
      return { neu, options: { get compressionThreads() { structuredClone(ab, { transfer: [ab] }); return 1; } } };
    }
    const call = (f) => new Promise((resolve, reject) => f((e, d) => (e ? reject(e) : resolve(d))));
    (async () => {
      const results = {};
      for (const [form, run] of [
        ['sync', (o, m, opts) => z.diff(o, m, opts)],
        ['callback', (o, m, opts) => call((cb) => z.diff(o, m, opts, cb))],
        ['promise', (o, m, opts) => zp.diff(o, m, opts)],
      ]) {
        for (const keep of [0, 1000]) {
          const { old, options } = shrinking(keep);
          const d = await run(old, newData, options);
          results[form + ', old shrunk to ' + keep] =
            old.length === keep && z.patch(Buffer.alloc(keep, 2), d).equals(newData);
        }
        const { neu, options } = transferring();
        const d = await run(Buffer.alloc(10), neu, options);
        results[form + ', new transferred'] = neu.length === 0 && z.patch(Buffer.alloc(10), d).length === 0;
      }
      process.stdout.write(JSON.stringify(results));
    })();`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.strictEqual(r.signal, null, `the child died of ${r.signal}`);
  assert.strictEqual(r.status, 0, r.stderr);
  const results = JSON.parse(r.stdout);
  assert.strictEqual(Object.keys(results).length, 9);
  for (const [name, ok] of Object.entries(results)) assert.ok(ok, name);
});
