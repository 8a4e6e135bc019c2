'use strict';

// Child process of test/callbacks.test.js, for what needs its own process:
//   gc   (run with --expose-gc and UV_THREADPOOL_SIZE=1): the inputs of diff
//        and patch jobs survive collections while the jobs wait and run;
//   pool (run with a small UV_THREADPOOL_SIZE): 32 jobs of mixed kinds at once.
// Prints a JSON array of findings; the parent test judges them.
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const z = require('../..');
const { kinds, makeJob, callBack } = require('./jobs.js');
const { header, packUInt } = require('./single_diff.js');
const { pair } = require('./pairs.js');

const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const later = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Inputs that only the job will hold, and the check of its result.
const gcInputs = {
  patch() {
    // Old data as a bare Uint8Array, large enough that its memory goes back
    // to the system when freed; a diff that copies it whole.
    const n = 16 << 20;
    const oldData = new Uint8Array(n);
    crypto.randomFillSync(oldData);
    const cover = [...packUInt(0, 0, 1), ...packUInt(0), ...packUInt(n)];
    const code = packUInt(n);
    const body = Buffer.from([...packUInt(cover.length), ...packUInt(code.length), ...cover, ...code]);
    const fields = { newDataSize: n, oldDataSize: n, coverCount: 1, stepMemSize: body.length, uncompressedSize: body.length };
    const expected = sha(oldData);
    return { inputs: [oldData, Buffer.concat([header(fields), body])], check: (out) => sha(out) === expected };
  },
  diff() {
    const { oldData, newData } = pair(1 << 20, 31);
    const expected = sha(z.diff(oldData, newData));
    return { inputs: [Buffer.from(oldData), Buffer.from(newData)], check: (out) => sha(out) === expected };
  },
};

async function keptAlive(kind) {
  // The one pool thread is busy first, so the job waits in the queue while
  // collections run, then runs while they go on.
  const blocker = new Promise((resolve) => crypto.pbkdf2('k', 's', 200000, 64, 'sha512', resolve));
  const refs = [];
  let check;
  let finish;
  const done = new Promise((resolve) => {
    finish = resolve;
  });
  const cb = (err, out) => finish({ err, out, aliveAtCallback: refs.map((r) => r.deref() !== undefined) });
  (() => {
    const made = gcInputs[kind]();
    check = made.check;
    for (const input of made.inputs) refs.push(new WeakRef(input));
    z[kind](...made.inputs, cb);
  })();
  let collections = 0;
  const pump = setInterval(() => {
    global.gc();
    collections++;
  }, 2);
  const { err, out, aliveAtCallback } = await done;
  clearInterval(pump);
  await blocker;
  const resultCorrect = !err && check(out);
  // The control: once the job is gone, nothing holds the inputs any more.
  let collectedAfterwards = false;
  for (let i = 0; i < 20 && !collectedAfterwards; i++) {
    await later(5);
    global.gc();
    collectedAfterwards = refs.every((r) => r.deref() === undefined);
  }
  return { kind, collections, aliveAtCallback, error: err ? err.message : null, resultCorrect, collectedAfterwards };
}

async function pool() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltamend-pool-'));
  try {
    const jobs = Array.from({ length: 32 }, (_, i) =>
      makeJob(kinds[i % kinds.length], dir, 100 + i, 20000 + 3001 * (i % 7)));
    const calls = await Promise.all(jobs.map((job) => callBack(job.kind, job.args(job.out('out')))));
    return jobs.map((job, i) => {
      const { cbArgs } = calls[i];
      try {
        if (cbArgs[0] !== null) throw cbArgs[0];
        job.verify(job.output(cbArgs[1], job.out('out')));
        return { kind: job.kind, error: null };
      } catch (e) {
        return { kind: job.kind, error: e.message };
      }
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const scenarios = {
  async gc() {
    const findings = [];
    for (const kind of Object.keys(gcInputs)) findings.push(await keptAlive(kind));
    return findings;
  },
  pool,
};

// Loaded without a scenario (as the test runner loads every file under
// test/), it does nothing.
const scenario = scenarios[process.argv[2]];
if (scenario) scenario().then((findings) => process.stdout.write(JSON.stringify(findings)));
