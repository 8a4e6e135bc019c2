'use strict';

// The golden corpus (test/golden/, written by scripts/make-golden.js): diffs
// as stored diffs have them, every format and option, each with the hash of
// the new data it makes, and damaged ones with the code each must give. A
// writer or reader that drifts from those bytes fails here, where a round
// trip cannot see it. test/native/golden_test.cpp reads the same table.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const z = require('..');

const golden = path.join(__dirname, 'golden');
const entries = fs.readFileSync(path.join(golden, 'manifest.txt'), 'utf8').split('\n')
  .filter((l) => l && !l.startsWith('#')).map((l) => {
    const [kind, file, old, form, expected, option] = l.split(' ');
    const options = {};
    if (option === 'requireChecksum') options.requireChecksum = true;
    else if (option) options.maxMemory = Number(option.split('=')[1]);
    return { kind, file, old, form, expected, options, name: `${file} on ${old}${option ? `, ${option}` : ''}` };
  });

function fnv1a64(data) {
  let h = 0xcbf29ce484222325n;
  for (const b of data) h = BigInt.asUintN(64, (h ^ BigInt(b)) * 0x100000001b3n);
  return h.toString(16).padStart(16, '0');
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltamend-golden-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const at = (name) => path.join(golden, name);

// Each form of a diff with its patchers: what each makes, or the Error it gives.
const patchers = {
  single: [
    (e) => z.patch(fs.readFileSync(at(e.old)), fs.readFileSync(at(e.file)), e.options),
    (e) => fs.readFileSync(z.patchSingleStream(at(e.old), at(e.file), path.join(dir, 'out'), e.options)),
  ],
  compressed: [(e) => fs.readFileSync(z.patchStream(at(e.old), at(e.file), path.join(dir, 'out'), e.options))],
};

test('the golden corpus: good diffs make their new data, bad ones give their codes', () => {
  assert.ok(entries.some((e) => e.kind === 'good') && entries.some((e) => e.kind === 'bad'));
  for (const e of entries) {
    for (const patcher of patchers[e.form]) {
      if (e.kind === 'good') assert.strictEqual(fnv1a64(patcher(e)), e.expected, e.name);
      else assert.throws(() => patcher(e), { code: e.expected }, e.name);
    }
  }
});

// What the writers write by default is fixed too: the same inputs give the
// stored diffs byte for byte (the dictionary option may choose otherwise as
// the search improves, so it is left out).
test('the writers write the golden diffs again, byte for byte', () => {
  const oldA = fs.readFileSync(at('old-a'));
  const newA = z.patch(oldA, fs.readFileSync(at('single.diff')));
  const newFile = path.join(dir, 'new-a');
  fs.writeFileSync(newFile, newA);
  const out = path.join(dir, 'made.diff');
  const files = (fn, ...args) => fs.readFileSync(z[fn](at('old-a'), newFile, out, ...args));
  const made = {
    'single.diff': z.diff(oldA, newA),
    'single-checksum.diff': z.diff(oldA, newA, { checksum: true }),
    'single-stored.diff': z.diff(oldA, oldA),
    'single-stream.diff': files('diffSingleStream', { checksum: true }),
    'window.diff': files('diffWindow', 256),
    'window-checksum.diff': files('diffWindow', 256, { checksum: true }),
    'compressed.diff': files('diffStream'),
  };
  for (const [name, bytes] of Object.entries(made)) assert.ok(bytes.equals(fs.readFileSync(at(name))), name);
});
