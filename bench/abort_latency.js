'use strict';

// How long an abort takes to stop each function, stage by stage: the time
// from abort() (called in onProgress, once the stage is under way) to the
// rejection, and from destroy() to 'close' for createPatchStream.
//   node bench/abort_latency.js [pair]        (default: node)
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const z = require('..');
const { fetchPairs } = require('./fetch.js');

const zp = z.promises;
const ms = (since) => (Number(process.hrtime.bigint() - since) / 1e6).toFixed(1);

// Aborts at the first report of stage that is past its start (or, with
// atStart, at its very first report) and prints how long the stop took, and
// whatever an aborted call left in dir.
async function measure(dir, name, call, stage, atStart = false) {
  const before = new Set(fs.readdirSync(dir));
  const controller = new AbortController();
  let abortedAt = null;
  const onProgress = (p) => {
    if (abortedAt || p.phase !== stage || p.done >= p.total || (!atStart && p.done === 0)) return;
    abortedAt = process.hrtime.bigint();
    controller.abort();
  };
  const label = `${name} ${stage}${atStart ? ' (at its start)' : ''}`;
  try {
    await call({ signal: controller.signal, onProgress });
    console.log(`${label}: ended before it was aborted`);
  } catch (e) {
    if (e.name !== 'AbortError') throw e;
    const left = fs.readdirSync(dir).filter((f) => !before.has(f));
    console.log(`${label}: stopped ${ms(abortedAt)} ms after abort()${left.length ? `, left ${left}` : ''}`);
  }
  fs.rmSync(path.join(dir, 'out'), { force: true });
}

// Aborts delay ms after the first report of diff's matching stage, which
// comes before the suffix sort: the sort, or the search after it, is under way.
async function measureAfter(name, call, delay) {
  const controller = new AbortController();
  let abortedAt = null;
  let timer = null;
  const onProgress = (p) => {
    if (timer || p.phase !== 'matching') return;
    timer = setTimeout(() => {
      abortedAt = process.hrtime.bigint();
      controller.abort();
    }, delay);
  };
  try {
    await call({ signal: controller.signal, onProgress });
    console.log(`${name} matching (${delay} ms in): ended before it was aborted`);
  } catch (e) {
    if (e.name !== 'AbortError') throw e;
    console.log(`${name} matching (${delay} ms in): stopped ${ms(abortedAt)} ms after abort()`);
  } finally {
    clearTimeout(timer);
  }
}

async function main() {
  const [pair] = fetchPairs([process.argv[2] || 'node']);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltamend-abort-'));
  const out = path.join(work, 'out');
  const diffFile = path.join(work, 'diff');
  try {
    const [o, n] = [fs.readFileSync(pair.old), fs.readFileSync(pair.new)];
    z.diffWindow(pair.old, pair.new, diffFile, 8 << 20);
    const d = fs.readFileSync(diffFile);
    console.log(`${pair.label}`);
    // The suffix sort comes first and asks the signal as it goes.
    await measure(work, 'diff', (opt) => zp.diff(o, n, opt), 'matching', true);
    for (const delay of [300, 1000, 3000, 6000, 10000]) {
      await measureAfter('diff', (opt) => zp.diff(o, n, opt), delay);
      await measureAfter('diff, dictionary', (opt) => zp.diff(o, n, { ...opt, dictionary: true }), delay);
    }
    for (const stage of ['matching', 'compressing', 'verifying']) {
      await measure(work, 'diff', (opt) => zp.diff(o, n, opt), stage);
      for (const fn of ['diffSingleStream', 'diffStream', 'diffWindow']) {
        await measure(work, fn, (opt) => zp[fn](pair.old, pair.new, out, opt), stage);
      }
    }
    await measure(work, 'patch', (opt) => zp.patch(o, d, opt), 'patching');
    await measure(work, 'patchSingleStream', (opt) => zp.patchSingleStream(pair.old, diffFile, out, opt), 'patching');
    await new Promise((resolve) => {
      let destroyedAt = null;
      const s = z.createPatchStream(pair.old, {
        onProgress: (p) => {
          if (destroyedAt || p.done < p.total / 2) return;
          destroyedAt = process.hrtime.bigint();
          s.destroy();
        },
      });
      s.on('close', () => {
        console.log(`createPatchStream: 'close' ${ms(destroyedAt)} ms after destroy() halfway`);
        resolve();
      });
      s.resume();
      s.end(d);
    });
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main();
