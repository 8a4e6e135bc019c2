'use strict';

// onProgress and signal on every callback and promise form and on
// createPatchStream: the reports (stages in order, done never going back and
// ending at total, all before the result), aborting mid-way and before the
// start, and the argument rules.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { pipeline } = require('node:stream/promises');
const z = require('..');
const zp = require('../promises');
const { kinds, makeJob } = require('./helpers/jobs.js');
const { bytes, text, edit } = require('./helpers/bytes.js');
const { tempDir } = require('./helpers/files.js');

const { dir, file } = tempDir('progress');

const diffKinds = ['diff', 'diffSingleStream', 'diffStream', 'diffWindow'];
const stagesOf = (kind) => (diffKinds.includes(kind) ? ['matching', 'compressing', 'verifying'] : ['patching']);

// The job's arguments with options added (merged into its own options object
// where it has one, so that diffWindow's positional window size stays).
function withOptions(args, options) {
  const last = args[args.length - 1];
  if (typeof last === 'object' && !ArrayBuffer.isView(last)) return [...args.slice(0, -1), { ...last, ...options }];
  return [...args, options];
}

// Stages in the kind's order, done never back within one, each ending at its total.
function checkReports(kind, reports) {
  assert.ok(reports.length > 0, `${kind}: no report`);
  const order = stagesOf(kind);
  for (const [i, r] of reports.entries()) {
    assert.deepStrictEqual(Object.keys(r), ['phase', 'done', 'total']);
    assert.ok(order.includes(r.phase), `${kind}: phase ${r.phase}`);
    assert.ok(r.done >= 0 && r.done <= r.total, `${kind}: ${JSON.stringify(r)}`);
    const before = reports[i - 1];
    if (!before) continue;
    assert.ok(order.indexOf(r.phase) >= order.indexOf(before.phase), `${kind}: ${before.phase} then ${r.phase}`);
    if (r.phase === before.phase) assert.ok(r.done >= before.done, `${kind}: ${r.phase} went back`);
    else assert.strictEqual(before.done, before.total, `${kind}: ${before.phase} ended short`);
  }
  const last = reports[reports.length - 1];
  assert.strictEqual(last.phase, order[order.length - 1]);
  assert.strictEqual(last.done, last.total);
}

test('each callback and promise form reports its stages before its result', async () => {
  for (const kind of kinds) {
    const job = makeJob(kind, dir, 3, 200000);
    for (const form of ['callback', 'promise']) {
      const reports = [];
      let settled = false;
      const onProgress = (r) => {
        assert.ok(!settled, `${kind} ${form}: a report after the result`);
        reports.push(r);
      };
      const args = withOptions(job.args(job.out(form)), { onProgress });
      const result = form === 'promise'
        ? await zp[kind](...args)
        : await new Promise((resolve, reject) => z[kind](...args, (err, out) => {
          settled = true;
          if (err) reject(err);
          else resolve(out);
        }));
      settled = true;
      job.verify(job.output(result, job.out(form)));
      checkReports(kind, reports);
    }
  }
});

test('reports come at most about 20 times a second', async () => {
  const oldData = bytes(6 << 20, 4);
  const newData = edit(oldData, 5, 3000);
  const times = [];
  const start = Date.now();
  await zp.diff(oldData, newData, { onProgress: () => times.push(Date.now()) });
  const seconds = (Date.now() - start) / 1000;
  // One a 50 ms at most, besides the end of each of the three stages.
  assert.ok(times.length <= Math.ceil(seconds * 20) + 4, `${times.length} reports in ${seconds} s`);
});

// Takes every thread of the worker pool into an open() of a FIFO, which
// returns only once a writer opens it, so a job queued meanwhile cannot start
// however the threads are scheduled. Resolves what it returns once released.
// The WebAssembly engine's pool, as large as libuv's, is held the same way
// by file patches whose old file is the FIFO (they fail once it opens).
function holdPool(fifo) {
  execFileSync('mkfifo', [fifo]);
  const threads = Number(process.env.UV_THREADPOOL_SIZE) || 4;
  const readers = Array.from({ length: threads }, () => fs.promises.open(fifo, 'r'));
  const holders = z.backend !== 'wasm' ? [] : Array.from({ length: threads }, (_, i) =>
    new Promise((resolve) => z.patchSingleStream(fifo, `${fifo}.none`, `${fifo}.out${i}`, resolve)));
  return async () => {
    if (holders.length > 0) {
      const writer = fs.openSync(fifo, 'w');
      await Promise.all(holders);
      fs.closeSync(writer);
    }
    // Blocks until a reader is in its open(); held open until every reader
    // got through, so that none comes to wait for a writer after it closed.
    const writer = fs.openSync(fifo, 'w');
    const handles = await Promise.all(readers);
    fs.closeSync(writer);
    await Promise.all(handles.map((h) => h.close()));
    fs.rmSync(fifo);
  };
}

// The worker pool is held in opens of a FIFO, which Windows does not have.
test('an abort stops the work with an AbortError and leaves no output', {
  skip: process.platform === 'win32' && 'no FIFOs on Windows to hold the worker pool with',
}, async () => {
  // A diff compresses 4 MB of fresh text, long after its first report, at
  // which it is aborted. A patch of a few MB is over faster than a report
  // comes back, so it is aborted while it waits for a worker pool held
  // until then.
  const oldData = bytes(1 << 20, 12);
  const newData = text(4 << 20, 13);
  fs.writeFileSync(file('abort old'), oldData);
  fs.writeFileSync(file('abort new'), newData);
  const diffArgs = (kind, out) => (kind === 'diff' ? [oldData, newData] : [file('abort old'), file('abort new'), out]);
  for (const kind of kinds) {
    const isDiff = diffKinds.includes(kind);
    const job = makeJob(kind, dir, 6, 3 << 20);
    const out = job.out('aborted');
    const controller = new AbortController();
    const reason = new Error(`stop ${kind}`);
    const options = { signal: controller.signal, onProgress: () => controller.abort(reason) };
    const release = isDiff ? async () => {} : holdPool(file(`pool ${kind}`));
    const pending = zp[kind](...(isDiff ? [...diffArgs(kind, out), options] : withOptions(job.args(out), options)));
    if (!isDiff) controller.abort(reason);
    const rejected = assert.rejects(pending, (e) => {
      assert.strictEqual(e.name, 'AbortError', `${kind}: ${e.message}`);
      assert.strictEqual(e.code, 'ABORT_ERR');
      assert.strictEqual(e.cause, reason);
      return true;
    }, kind);
    await release();
    await rejected;
    assert.ok(!fs.existsSync(out), `${kind}: output left`);
    for (const d of [dir, path.dirname(out)]) {
      assert.deepStrictEqual(fs.readdirSync(d).filter((n) => n.endsWith('.tmp')), [], `${kind}: temporary file left`);
    }
  }
});

test('an aborted signal fails the call before any work, on the next tick', async () => {
  for (const kind of kinds) {
    const job = makeJob(kind, dir, 8, 20000);
    const out = job.out('never');
    const signal = AbortSignal.abort();
    const args = withOptions(job.args(out), { signal, onProgress: () => assert.fail('no work, no report') });
    await assert.rejects(zp[kind](...args), { name: 'AbortError', code: 'ABORT_ERR' });
    let returned = false;
    const err = await new Promise((resolve) => {
      z[kind](...args, (e) => {
        assert.ok(returned, `${kind}: called back before returning`);
        resolve(e);
      });
      returned = true;
    });
    assert.strictEqual(err.name, 'AbortError');
    assert.strictEqual(err.cause, signal.reason);
    assert.ok(!fs.existsSync(out), `${kind}: output made`);
  }
});

test('onProgress and signal are checked like the other options', async () => {
  const buf = Buffer.from('abcd');
  const calls = [
    (o) => z.diff(buf, buf, o, () => {}),
    (o) => z.patch(buf, buf, o, () => {}),
    (o) => z.patchSingleStream('a', 'b', 'c', o, () => {}),
    (o) => z.diffWindow('a', 'b', 'c', 4096, o, () => {}),
  ];
  const bad = [
    [{ onProgress: 'yes' }, 'Invalid onProgress: expected a function.'],
    [{ signal: {} }, 'Invalid signal: expected an AbortSignal.'],
    [{ signal: new AbortController() }, 'Invalid signal: expected an AbortSignal.'],
  ];
  for (const call of calls) {
    for (const [options, message] of bad) {
      assert.throws(() => call(options), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE', message });
    }
  }
  for (const options of [null, 42, 'options']) {
    assert.throws(() => z.patch(buf, buf, options, () => {}),
      { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE', message: 'Invalid patch options: expected an object.' });
  }
  await assert.rejects(zp.patch(buf, buf, () => {}), { message: 'Invalid patch options: expected an object.' });
  // The synchronous forms read both but call back nothing mid-way.
  const job = makeJob('patch', dir, 9, 20000);
  job.verify(z.patch(...job.args(), { onProgress: () => assert.fail('called synchronously'), signal: AbortSignal.abort() }));
});

test('createPatchStream reports the new data written and ends at its size', async () => {
  const oldData = bytes(3 << 20, 10);
  const newData = edit(oldData, 11, 500);
  fs.writeFileSync(file('stream old'), oldData);
  const reports = [];
  const chunks = [];
  let ended = false;
  const patcher = z.createPatchStream(file('stream old'), {
    onProgress: (r) => {
      assert.ok(!ended, 'a report after the end');
      reports.push(r);
    },
  });
  patcher.on('end', () => { ended = true; });
  await pipeline(async function* source() { yield z.diff(oldData, newData, { checksum: true }); }, patcher,
    async (source) => { for await (const c of source) chunks.push(c); });
  assert.ok(Buffer.concat(chunks).equals(newData));
  checkReports('patch', reports);
  assert.strictEqual(reports[reports.length - 1].total, newData.length);

  const controller = new AbortController();
  const aborted = z.createPatchStream(oldData, { signal: controller.signal });
  aborted.write(z.diff(oldData, newData).subarray(0, 50));
  controller.abort();
  await assert.rejects(new Promise((resolve, reject) => aborted.on('error', reject).on('end', resolve)),
    { name: 'AbortError' });
  assert.throws(() => z.createPatchStream(oldData, { onProgress: 1 }),
    { code: 'ERR_INVALID_ARG_TYPE', message: 'Invalid onProgress: expected a function.' });
});
