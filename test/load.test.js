'use strict';

// Load: 200 jobs of every kind at once, synchronous and through callbacks,
// all correct; no memory kept across 1000 more mixed calls (3000 on the
// WebAssembly engine); results of synchronous calls reclaimed without the
// event loop. Each runs in a child process of its own
// (test/helpers/load_child.js), all at once.
const test = require('node:test');
const assert = require('node:assert');
const { execFile } = require('node:child_process');
const path = require('node:path');

const child = path.join(__dirname, 'helpers', 'load_child.js');
// The young generation of a fixed size, and blocks of 64 KiB and more from
// the system, given back when freed: otherwise a growing heap or a fragmented
// arena moves the resident set by more than a leak would.
const execArgv = ['--expose-gc', '--min-semi-space-size=8', '--max-semi-space-size=8'];
const env = { ...process.env, MALLOC_MMAP_THRESHOLD_: '65536' };

function runChild(scenario) {
  const findings = new Promise((resolve, reject) => {
    execFile(process.execPath, [...execArgv, child, scenario], { env, maxBuffer: 1 << 24 },
      (err, stdout, stderr) => (err ? reject(new Error(`${scenario} child failed: ${err.message}\n${stderr}`))
        : resolve(JSON.parse(stdout))));
  });
  findings.catch(() => {});  // judged by the test that awaits it
  return findings;
}
const jobs = runChild('jobs');
const memory = runChild('memory');
const syncResults = runChild('syncResults');

// What the resident set may grow by across the calls without a leak (it
// moves by a few hundred KiB at most). Results that are never freed grow it
// by some 13 MiB, 16 KiB kept by each patchSingleStream call by 6 MiB; a leak
// of a few KiB per call or less is left to the sanitizers' leak check.
const kMarginBytes = 2 << 20;
// The WebAssembly engine's heaps only grow, and touch their pages at a pace
// the scheduling sets: up to 6.2 MiB seen over 1000 calls without a leak.
// Over its 3000 calls, results never freed grow it by some 19 MiB.
const kWasmMarginBytes = 9 << 20;

test('200 jobs of mixed kinds, synchronous and through callbacks, all give the right results', async () => {
  const { kinds, errors } = await jobs;
  assert.strictEqual(kinds.length, 7, `only ${kinds.join(', ')} are built`);
  assert.deepStrictEqual(errors, []);
});

test('1000 mixed calls (3000 on the WebAssembly engine) keep no memory', async (t) => {
  const { sanitized, errors, rssBefore, rssAfter, calls, backend } = await memory;
  if (sanitized) {
    t.skip('the sanitizers keep freed memory in quarantine; their leak check covers this run');
    return;
  }
  assert.deepStrictEqual(errors, []);
  const grown = rssAfter - rssBefore;
  assert.ok(grown < (backend === 'wasm' ? kWasmMarginBytes : kMarginBytes),
    `resident set grew by ${(grown / 1048576).toFixed(1)} MiB over ${calls} calls (from ${(rssBefore / 1048576).toFixed(1)} MiB)`);
});

// Results held until the event loop turns would grow it by 1000 MiB (patch)
// and 125 MiB (diff); reclaimed by the collector alone, by a few MiB.
test('results of synchronous calls are reclaimed without the event loop turning', async (t) => {
  const findings = await syncResults;
  if (findings.sanitized) {
    t.skip('the sanitizers keep freed memory in quarantine');
    return;
  }
  for (const [name, grown] of Object.entries(findings)) {
    assert.ok(grown < 48 << 20, `${name}: resident set grew by ${(grown / 1048576).toFixed(1)} MiB over 1000 calls`);
  }
});
