'use strict';

// Which functions still lack their driver: those answer every call with
// "name() is not built yet.", so their tests are skipped with that reason.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const z = require('../..');

// Each probe is cheap when the driver is there: empty inputs.
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltamend-probe-'));
const empty = path.join(dir, 'empty');
const out = path.join(dir, 'out');
fs.writeFileSync(empty, '');
const probes = {
  diff: () => z.diff(Buffer.alloc(0), Buffer.alloc(0)),
  patch: () => z.patch(Buffer.alloc(0), Buffer.alloc(4)),
  diffStream: () => z.diffStream(empty, empty, out),
  patchStream: () => z.patchStream(empty, empty, out),
  diffSingleStream: () => z.diffSingleStream(empty, empty, out),
  diffWindow: () => z.diffWindow(empty, empty, out),
  patchSingleStream: () => z.patchSingleStream(empty, empty, out),
};

const missing = new Map();
try {
  for (const [name, probe] of Object.entries(probes)) {
    try {
      probe();
    } catch (e) {
      if (e.message === `${name}() is not built yet.`) missing.set(name, `the ${name}() driver is not built yet`);
    }
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}

// A skip reason for a test that needs the given functions, or false.
function notBuilt(...names) {
  const reasons = names.filter((n) => missing.has(n)).map((n) => missing.get(n));
  return reasons.length ? reasons.join('; ') : false;
}

const built = (name) => !missing.has(name);

module.exports = { notBuilt, built };
