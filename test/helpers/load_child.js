'use strict';

// Child process of test/load.test.js, `node --expose-gc load_child.js SCENARIO`:
//   jobs:   200 jobs of every kind, over inputs of random sizes
//           and contents: half through callbacks, all queued on the worker
//           pool at once, the other half synchronously while those run;
//   memory: the resident set size after a warm-up of mixed calls, and again
//           after 1000 more (failing calls among them), each after collections.
//   syncResults: how much the resident set grows over 1000 synchronous patch()
//           calls with 1 MiB results, and 1000 diff() calls with 64 KiB ones,
//           in loops that never let the event loop turn.
// Prints its findings as JSON; the parent test judges them.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const z = require('../..');
const { kinds, makeJob, callBack } = require('./jobs.js');
const { bytes } = require('./bytes.js');

// A small seeded generator, so that a failing run can be repeated.
function random(seed) {
  let s = seed >>> 0;
  return (n) => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s % n;
  };
}

// Runs one call of job, synchronously or through its callback; resolves with
// null when the result is right, else with what was wrong.
async function check(job, out, sync) {
  try {
    let result;
    if (sync) {
      result = z[job.kind](...job.args(out));
    } else {
      const { cbArgs } = await callBack(job.kind, job.args(out));
      if (cbArgs[0] !== null) throw cbArgs[0];
      result = cbArgs[1];
    }
    if (job.message) return `${job.kind}: succeeded where it should fail with "${job.message}"`;
    job.verify(job.output(result, out));
    return null;
  } catch (e) {
    return e.message === job.message ? null : `${job.kind}: ${e.message}`;
  }
}

async function mixedJobs(dir, available) {
  const next = random(200);
  const jobs = Array.from({ length: 200 }, (_, i) =>
    makeJob(available[i % available.length], dir, 1000 + i, 1000 + next(60000)));
  // Callbacks first, so that the pool is busy while the synchronous calls run.
  const queued = jobs.map((job, i) => (i % 2 === 0 ? check(job, job.out('out'), false) : null));
  const results = jobs.map((job, i) => (i % 2 === 1 ? check(job, job.out('out'), true) : queued[i]));
  return (await Promise.all(results)).filter((r) => r !== null);
}

// Calls that fail, each with the message it must give.
function failingJobs(dir) {
  const patch = makeJob('patch', dir, 3001, 20000);
  const single = makeJob('patchSingleStream', dir, 3002, 20000);
  const [oldData, diff] = patch.args();
  const [oldPath, diffPath] = single.args('unused');
  const out = (name) => path.join(dir, `failing-${name}`);
  return [
    { kind: 'patch', out, args: () => [oldData.subarray(1), diff], message: 'Old data size mismatch!' },
    { kind: 'patchSingleStream', out, args: (o) => [path.join(dir, 'no such file'), diffPath, o],
      message: 'open old file failed.' },
    { kind: 'patchSingleStream', out, args: () => [oldPath, diffPath, oldPath],
      message: 'Output file is also an input file.' },
  ];
}

// Under the sanitizers the resident set holds their quarantine of freed
// memory; their own leak check covers those runs.
const isSanitized = () => fs.readFileSync('/proc/self/maps', 'utf8').includes('libasan');

async function settledRss() {
  for (let i = 0; i < 4; i++) {
    global.gc();
    // External buffers are finalized after the collection that found them.
    await new Promise((resolve) => setImmediate(resolve));
  }
  return process.memoryUsage().rss;
}

// Calls over jobs in turn, eight at a time, every third one synchronous; each
// run(n) goes on where the last one stopped. errors collects what went wrong.
function mixedCaller(jobs) {
  let next = 0;
  const errors = [];
  const run = async (n) => {
    const end = next + n;
    const lane = async (slot) => {
      while (next < end) {
        const i = next++;
        const job = jobs[i % jobs.length];
        const error = await check(job, job.out(`out-${slot}`), i % 3 === 0);
        if (error !== null) errors.push(error);
      }
    };
    await Promise.all(Array.from({ length: 8 }, (_, slot) => lane(slot)));
  };
  return { run, errors };
}

// The median of three samples 50 calls apart, so that one outlier (a trim of
// the heap, a collection of an odd size) does not decide.
// Growth over a warm-up round of the WebAssembly engine that counts as settled.
const kSettledBytes = 1 << 20;

async function rssNow(caller) {
  const samples = [];
  for (let i = 0; i < 3; i++) {
    if (i > 0) await caller.run(50);
    samples.push(await settledRss());
  }
  return samples.sort((a, b) => a - b)[1];
}

async function inTempDir(f) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltamend-load-'));
  try {
    return await f(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Synchronous calls in a loop that never lets the event loop turn: their
// results must be reclaimed by the collector alone. The resident set's
// growth over 1000 calls of each, after 100 to warm up.
function syncResults() {
  const n = 1 << 20;
  const oldData = Buffer.alloc(n, 1);
  const patchDiff = z.diff(oldData, Buffer.alloc(n, 2));
  const fresh = bytes(64 << 10, 9);  // does not compress: a 64 KiB diff
  const grownBy = (call) => {
    for (let i = 0; i < 100; i++) call();
    const before = process.memoryUsage().rss;
    for (let i = 0; i < 1000; i++) call();
    return process.memoryUsage().rss - before;
  };
  return { patch: grownBy(() => z.patch(oldData, patchDiff)), diff: grownBy(() => z.diff(Buffer.alloc(0), fresh)) };
}

const scenarios = {
  jobs: () => inTempDir(async (dir) => {
    return { kinds, errors: await mixedJobs(dir, kinds) };
  }),
  syncResults: async () => (isSanitized() ? { sanitized: true } : syncResults()),
  memory: () => inTempDir(async (dir) => {
    if (isSanitized()) return { sanitized: true };
    const caller = mixedCaller([
      ...kinds.flatMap((kind, i) => [makeJob(kind, dir, 2000 + i, 30000), makeJob(kind, dir, 2100 + i, 200000)]),
      ...failingJobs(dir),
    ]);
    await caller.run(900);  // warm-up: the allocator's arenas and the heap reach their working size
    let rssBefore = await rssNow(caller);
    // The WebAssembly engine's five heaps (this thread's and the pool's) have
    // their pages touched over more calls, at a pace the scheduling sets.
    // Settled once two rounds in a row grew it by less than kSettledBytes.
    for (let round = 0, calm = 0; z.backend === 'wasm' && round < 8 && calm < 2; round++) {
      await caller.run(900);
      const rss = await rssNow(caller);
      calm = rss - rssBefore < kSettledBytes ? calm + 1 : 0;
      rssBefore = rss;
    }
    // The engine's heaps still move by a few MiB as their pages are touched,
    // whatever the number of calls: on it a leak is given three times the calls
    // to stand out.
    const thousands = z.backend === 'wasm' ? 3 : 1;
    for (let i = 0; i < thousands; i++) {
      if (i > 0) await caller.run(100);
      await caller.run(900);
    }
    const rssAfter = await rssNow(caller);  // 1000 calls (or 3000) after the first sample
    return { sanitized: false, errors: caller.errors, rssBefore, rssAfter, calls: thousands * 1000, backend: z.backend };
  }),
};

// Loaded without a scenario (as the test runner loads every file under
// test/), it does nothing.
const scenario = scenarios[process.argv[2]];
if (scenario) scenario().then((findings) => process.stdout.write(JSON.stringify(findings)));
