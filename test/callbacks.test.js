'use strict';

// The callback forms: the same results and messages as the synchronous forms,
// delivered later on the JavaScript thread, with the inputs kept alive.
const test = require('node:test');
const assert = require('node:assert');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const z = require('..');
const { kinds, makeJob, callBack } = require('./helpers/jobs.js');
const { singleDiff } = require('./helpers/single_diff.js');
const { compressedDiff } = require('./helpers/compressed_diff.js');
const { pair } = require('./helpers/pairs.js');
const { tempDir, matches, fileError, codedError } = require('./helpers/files.js');
const { printsEngineLines } = require('./helpers/engine_lines.js');

const { dir, file } = tempDir('callbacks');
const child = path.join(__dirname, 'helpers', 'jobs_child.js');

function runChild(scenario, { execArgv = [], env = {} } = {}) {
  return new Promise((resolve, reject) => {
    execFile(process.execPath, [...execArgv, child, scenario], { env: { ...process.env, ...env } },
      (err, stdout, stderr) => (err ? reject(new Error(`${scenario} child failed: ${err.message}\n${stderr}`))
        : resolve(JSON.parse(stdout))));
  });
}

test('callback results equal the synchronous results', async (t) => {
  for (const kind of kinds) {
    await t.test(kind, async () => {
      const job = makeJob(kind, dir, 11, 40000);
      const syncOut = job.output(z[kind](...job.args(job.out('sync'))), job.out('sync'));
      const call = await callBack(kind, job.args(job.out('async')));
      assert.strictEqual(call.returned, undefined);
      assert.strictEqual(call.synchronous, false);
      assert.strictEqual(call.cbArgs.length, 2);
      assert.strictEqual(call.cbArgs[0], null);
      assert.strictEqual(call.self, undefined, 'a strict callback sees this as undefined');
      const asyncOut = job.output(call.cbArgs[1], job.out('async'));
      assert.ok(asyncOut.equals(syncOut), 'callback and synchronous results differ');
      job.verify(asyncOut);
    });
  }
});

test('driver failures reach the callback as the driver message', ...printsEngineLines(__filename, async (t) => {
  const { oldData, newData, covers } = pair(20000, 5);
  const single = singleDiff(oldData, newData, [covers]);
  fs.writeFileSync(file('old'), oldData);
  fs.writeFileSync(file('new'), newData);
  fs.writeFileSync(file('single'), single);
  fs.writeFileSync(file('compressed'), compressedDiff(oldData, newData, covers));
  const missing = file('no-such-file');
  const noDir = path.join(missing, 'out');
  const cases = [
    ['patch', [oldData, Buffer.from('ZELT')],
      codedError('getSingleCompressedDiffInfo_mem() failed, invalid diff data!', 'ZELTAMEND_INVALID_DIFF')],
    ['patch', [oldData.subarray(1), single], codedError('Old data size mismatch!', 'ZELTAMEND_OLD_SIZE_MISMATCH')],
    ['patch', [oldData, single.subarray(0, single.length - 1)],
      codedError('patch_single_stream_mem() failed!', 'ZELTAMEND_CORRUPT_DIFF')],
    ['patchSingleStream', [missing, file('single'), file('out')],
      fileError('open old file failed.', 'ENOENT', 'open', missing)],
    ['patchSingleStream', [file('old'), missing, file('out')],
      fileError('open diff file failed.', 'ENOENT', 'open', missing)],
    ['patchStream', [file('old'), file('single'), file('out')],
      codedError('getCompressedDiffInfo() failed, invalid diff data!', 'ZELTAMEND_INVALID_DIFF')],
    ['patchStream', [file('new'), file('compressed'), file('out')],
      codedError('Old data size mismatch!', 'ZELTAMEND_OLD_SIZE_MISMATCH')],
    ['diffSingleStream', [missing, file('new'), file('out')],
      fileError('open old file failed.', 'ENOENT', 'open', missing)],
    ['diffStream', [file('old'), missing, file('out')], fileError('open new file failed.', 'ENOENT', 'open', missing)],
    ['diffWindow', [file('old'), file('new'), noDir],
      fileError('open diff file for write failed.', 'ENOENT', 'open', noDir)],
  ];
  for (const [kind, args, expected] of cases) {
    const { message } = expected;
    await t.test(`${kind}: ${message}`, async () => {
      assert.throws(() => z[kind](...args), matches(expected));
      const call = await callBack(kind, args);
      assert.strictEqual(call.synchronous, false);
      assert.strictEqual(call.cbArgs.length, 1, 'an error is the only argument');
      const [err] = call.cbArgs;
      assert.ok(err instanceof Error && err.constructor === Error, 'a plain Error');
      matches(expected)(err);
      assert.strictEqual(call.self, undefined);
    });
  }
}));

test('argument errors are thrown at once and never reach the callback', async () => {
  let called = 0;
  const cb = () => called++;
  const buf = Buffer.from('abcd');
  const cases = [
    [() => z.diff(buf, 'x', cb), TypeError, 'Invalid arguments: expected Buffer or TypedArray.'],
    [() => z.diff(buf, buf, { compressionThreads: 3 }, cb), TypeError, 'Invalid compressionThreads: expected 1 or 2.'],
    [() => z.diff(buf, buf, null, cb), TypeError, 'Invalid diff options: expected an object.'],
    [() => z.patch(buf, new DataView(new ArrayBuffer(8)), cb), TypeError,
      'Invalid arguments: expected Buffer or TypedArray (old, diff).'],
    [() => z.patch(buf, Buffer.alloc(3), cb), Error, 'Invalid diff data: too short.'],
    [() => z.diffStream('a', 'b', 3, cb), TypeError, 'Invalid arguments: expected (oldPath, newPath, outDiffPath).'],
    [() => z.diffSingleStream('a', 'b', 'c', { windowSize: 0 }, cb), TypeError,
      'windowSize is only supported by diffWindow().'],
    [() => z.patchStream('a', 'b', cb), TypeError, 'Invalid arguments: expected (oldPath, diffPath, outNewPath).'],
    [() => z.patchSingleStream('a', null, 'c', cb), TypeError,
      'Invalid arguments: expected (oldPath, diffPath, outNewPath).'],
    [() => z.diffWindow('a', 'b', 'c', -1, cb), TypeError, 'Invalid windowSize: expected a non-negative integer.'],
    [() => z.diffWindow('a', 'b', 'c', 4096, { windowSize: 0.5 }, cb), TypeError,
      'Invalid windowSize: expected a non-negative integer.'],
  ];
  for (const [call, type, message] of cases) {
    assert.throws(call, (e) => e.constructor === type && e.message === message, message);
  }
  // Any job queued by mistake would have answered by now.
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.strictEqual(called, 0);
});

test('inputs of diff and patch stay alive until the callback, whatever the garbage collector does', async () => {
  const results = await runChild('gc', { execArgv: ['--expose-gc'], env: { UV_THREADPOOL_SIZE: '1' } });
  assert.ok(results.some((r) => r.kind === 'patch'));
  for (const r of results) {
    assert.ok(r.collections > 0, `${r.kind}: no collection ran while the job was pending`);
    assert.deepStrictEqual(r.aliveAtCallback, [true, true], `${r.kind}: inputs collected before the callback`);
    assert.strictEqual(r.error, null, `${r.kind}: ${r.error}`);
    assert.ok(r.resultCorrect, `${r.kind}: wrong result`);
    assert.ok(r.collectedAfterwards, `${r.kind}: inputs never collected after the callback`);
  }
});

test('32 jobs of mixed kinds at once on a pool of 4 threads all give the right results', async () => {
  const results = await runChild('pool', { env: { UV_THREADPOOL_SIZE: '4' } });
  assert.strictEqual(results.length, 32);
  const failed = results.filter((r) => r.error !== null);
  assert.deepStrictEqual(failed, []);
});

// The longest diff job there is: the memory diff.
test('the JavaScript thread keeps running timers while a long diff runs', async () => {
    const job = makeJob('diff', dir, 21, 1 << 22);
    const args = job.args(job.out('long'));
    let ticks = 0;
    let last = process.hrtime.bigint();
    let maxGap = 0n;
    const timer = setInterval(() => {
      const now = process.hrtime.bigint();
      if (now - last > maxGap) maxGap = now - last;
      last = now;
      ticks++;
    }, 1);
    const start = process.hrtime.bigint();
    const call = await callBack('diff', args);
    const elapsedMs = Number(process.hrtime.bigint() - start) / 1e6;
    clearInterval(timer);
    assert.strictEqual(call.cbArgs[0], null);
    job.verify(job.output(call.cbArgs[1], job.out('long')));
    // A blocked thread would show one stall as long as the whole job.
    const maxGapMs = Number(maxGap) / 1e6;
    assert.ok(ticks >= 3 && maxGapMs < elapsedMs / 2,
      `${ticks} timer ticks, longest stall ${maxGapMs.toFixed(1)} ms, in a job of ${elapsedMs.toFixed(1)} ms`);
  });

// A worker thread may stop while its jobs still run on the pool; their
// callbacks then have nowhere to go and must be dropped, not end the process.
// A callback of a live thread that throws still makes an uncaught exception.
test('jobs of a worker thread that stops are dropped; a throwing callback is still uncaught', async (t) => {
  const { spawnSync } = require('node:child_process');
  const root = JSON.stringify(path.join(__dirname, '..'));
  const { oldData, newData } = pair(1 << 20, 9);
  fs.writeFileSync(file('stop old'), oldData);
  fs.writeFileSync(file('stop new'), newData);
  const [o, n, d] = ['stop old', 'stop new', 'stop diff'].map((f) => JSON.stringify(file(f)));
  const jobs = `const z = require(${root}); const a = require('fs').readFileSync(${o});
    const b = require('fs').readFileSync(${n}); const cb = () => {};
    z.diff(a, b, cb); z.patch(a, Buffer.alloc(64), cb); z.diffSingleStream(${o}, ${n}, ${d}, cb);
    z.promises.diff(a, b).catch(cb);`;
  const inWorker = (body, after) => `const { Worker } = require('node:worker_threads');
    const w = new Worker(${JSON.stringify(body)}, { eval: true }); ${after}`;
  const cases = [
    ['the worker exits at once', inWorker(`${jobs} process.exit(0);`, '')],
    ['the worker is terminated', inWorker(`${jobs} require('node:worker_threads').parentPort.postMessage(1);`,
      `w.on('message', () => w.terminate());`)],
  ];
  for (const [name, script] of cases) await t.test(name, () => {
    const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
    assert.strictEqual(r.status, 0, `${name}: status ${r.status}, signal ${r.signal}\n${r.stderr}`);
  });
  await t.test('a throwing callback', () => {
    const r = spawnSync(process.execPath, ['-e', `require(${root}).diff(Buffer.alloc(8), Buffer.alloc(8), () => {
      throw new Error('thrown by the callback'); });`], { encoding: 'utf8' });
    assert.strictEqual(r.status, 1, r.stderr);
    assert.match(r.stderr, /thrown by the callback/);
  });
});
