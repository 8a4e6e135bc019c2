'use strict';

// The promise forms: what the callback forms give, as promises; argument
// errors as rejections.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const z = require('..');
const zp = require('../promises');
const { kinds, makeJob } = require('./helpers/jobs.js');
const { tempDir, errnoOf } = require('./helpers/files.js');
const { printsEngineLines } = require('./helpers/engine_lines.js');

const names = ['diff', 'patch', 'diffStream', 'patchStream', 'diffSingleStream', 'diffWindow', 'patchSingleStream'];
const { dir } = tempDir('promises');

test('the module keeps its seven functions first; promises and createPatchStream are hidden properties', () => {
  assert.deepStrictEqual(Object.keys(z), names);
  assert.strictEqual(z.promises, zp);
  assert.strictEqual(Object.getOwnPropertyDescriptor(z, 'promises').enumerable, false);
  assert.deepStrictEqual(Object.keys(zp), names);
  assert.strictEqual(zp.createPatchStream, z.createPatchStream);
  for (const entry of [z, zp]) {
    assert.strictEqual(Object.getOwnPropertyDescriptor(entry, 'createPatchStream').enumerable, false);
  }
  for (const name of names) {
    assert.strictEqual(typeof zp[name], 'function');
    assert.strictEqual(zp[name].name, name);
  }
});

test('each promise resolves with the synchronous result', async (t) => {
  for (const kind of kinds) {
    await t.test(kind, async () => {
      const job = makeJob(kind, dir, 41, 30000);
      const syncOut = job.output(z[kind](...job.args(job.out('sync'))), job.out('sync'));
      const pending = zp[kind](...job.args(job.out('promise')));
      assert.ok(pending instanceof Promise);
      const out = job.output(await pending, job.out('promise'));
      assert.ok(out.equals(syncOut));
    });
  }
});

test('a driver failure rejects with the driver message and code', ...printsEngineLines(__filename, async () => {
  await assert.rejects(zp.patch(Buffer.alloc(10), Buffer.from('ZELTASF2')),
    (e) => e.constructor === Error && e.message === 'getSingleCompressedDiffInfo_mem() failed, invalid diff data!' &&
      e.code === 'ZELTAMEND_INVALID_DIFF');
  const none = path.join(dir, 'none');
  await assert.rejects(zp.patchSingleStream(none, none, path.join(dir, 'out')),
    (e) => e.constructor === Error && e.message === 'open old file failed.' && e.code === 'ENOENT' &&
      e.errno === errnoOf('ENOENT') && e.syscall === 'open' && e.path === none);
}));

test('argument errors reject instead of throwing', async () => {
  const buf = Buffer.from('abcd');
  const cases = [
    [() => zp.diff(buf), TypeError, 'Invalid arguments: expected Buffer or TypedArray.'],
    [() => zp.diff(buf, buf, null), TypeError, 'Invalid diff options: expected an object.'],
    [() => zp.diff(buf, buf, { compressionThreads: 0 }), TypeError, 'Invalid compressionThreads: expected 1 or 2.'],
    // A function where the options go is not taken for a callback.
    [() => zp.diff(buf, buf, () => {}), TypeError, 'Invalid diff options: expected an object.'],
    [() => zp.diffStream('a', 'b', 'c', () => {}), TypeError, 'Invalid diff options: expected an object.'],
    [() => zp.diffWindow('a', 'b', 'c', 10, () => {}), TypeError, 'Invalid diff options: expected an object.'],
    [() => zp.patch(buf, Buffer.alloc(2)), Error, 'Invalid diff data: too short.'],
    [() => zp.patch(buf), TypeError, 'Invalid arguments: expected Buffer or TypedArray (old, diff).'],
    [() => zp.patchStream('a', 'b'), TypeError, 'Invalid arguments: expected (oldPath, diffPath, outNewPath).'],
    [() => zp.diffSingleStream('a', 'b', 'c', { windowSize: 1 }), TypeError,
      'windowSize is only supported by diffWindow().'],
    [() => zp.diffWindow('a', 'b', 'c', NaN), TypeError, 'Invalid windowSize: expected a non-negative integer.'],
  ];
  for (const [call, type, message] of cases) {
    let pending;
    assert.doesNotThrow(() => {
      pending = call();
    }, message);
    // The codes are those of the callback forms (test/arguments.test.js); the
    // refusal of a function as options is the promise forms' own.
    const code = message === 'Invalid diff options: expected an object.' ? 'ERR_INVALID_ARG_TYPE' : undefined;
    await assert.rejects(pending, (e) => e.constructor === type && e.message === message &&
      (code === undefined || e.code === code), message);
  }
});

test('arguments past those a function reads are ignored, as by the other forms', { timeout: 20000 }, async () => {
  // Otherwise the extra argument would stand where the callback is looked
  // for, and the call would run synchronously, never settling the promise.
  const job = makeJob('patch', dir, 43, 20000);
  const out = await zp.patch(...job.args(), {}, 'extra', () => assert.fail('not a callback'));
  job.verify(out);
  const fileJob = makeJob('patchSingleStream', dir, 44, 20000);
  const outPath = fileJob.out('extra');
  assert.strictEqual(await zp.patchSingleStream(...fileJob.args(outPath), undefined, 'more'), outPath);
  fileJob.verify(fs.readFileSync(outPath));
});

test('diffWindow reads a positional window size and options before its extra arguments',
  async () => {
    const job = makeJob('diffWindow', dir, 45, 30000);
    const [o, n] = job.args();
    const cases = [
      [[4096, { compressionThreads: 1 }, 'extra'], null],
      [[{ windowSize: 4096 }, 'extra'], null],
      // 'x' stands where the options go, as in the synchronous form.
      [[4096, 'x'], 'Invalid diff options: expected an object.'],
    ];
    for (const [i, [args, message]] of cases.entries()) {
      const out = job.out(`window-${i}`);
      if (message) {
        await assert.rejects(zp.diffWindow(o, n, out, ...args), { message });
      } else {
        assert.strictEqual(await zp.diffWindow(o, n, out, ...args), out);
        job.verify(fs.readFileSync(out));
      }
    }
  });
