'use strict';

// Writes the golden corpus of test/golden/: small diffs of every format and
// option, as this version writes them, with the FNV-1a 64 of the new data
// each makes, and damaged ones with the code each must give. Run once when a
// format gains something; the files are committed, and the table tests
// (test/golden.test.js, test/native/golden_test.cpp) read them as stored
// diffs are read: a writer or reader that drifts from their bytes fails.
//   node scripts/make-golden.js
const fs = require('node:fs');
const path = require('node:path');
const z = require('..');

const dir = path.join(__dirname, '..', 'test', 'golden');

function fnv1a64(data) {
  let h = 0xcbf29ce484222325n;
  for (const b of data) h = BigInt.asUintN(64, (h ^ BigInt(b)) * 0x100000001b3n);
  return h.toString(16).padStart(16, '0');
}

// Deterministic data: lines of words, and a new version with edits.
function text(lines, seed) {
  let x = seed;
  const next = () => { x = (x * 1103515245 + 12345) % 2 ** 31; return x; };
  const words = ['alpha', 'beta', 'gamma', 'delta', 'update', 'patch', 'version', 'build', 'file', 'data'];
  const out = [];
  for (let i = 0; i < lines; i++) out.push(`${i} ${words[next() % 10]} ${words[next() % 10]} ${next() % 1000}`);
  return Buffer.from(`${out.join('\n')}\n`);
}
const oldA = text(300, 1);
const newA = Buffer.concat([oldA.subarray(0, 3000), Buffer.from('inserted by the new version\n'), oldA.subarray(3200),
  text(20, 2)]);
// New data of short pieces of the old data: the body compressed with the old
// data as its dictionary pays.
const oldB = Buffer.alloc(20000);
for (let i = 0; i < oldB.length; i++) oldB[i] = (i * 7919 + (i >> 9) * 104729) % 251;
const pieces = [];
for (let i = 0; i < 800; i++) {
  const at = (i * 2654435761) % (oldB.length - 12);
  pieces.push(oldB.subarray(at, at + 12));
}
const newB = Buffer.concat(pieces);

fs.rmSync(dir, { recursive: true, force: true });
fs.mkdirSync(dir, { recursive: true });
const put = (name, data) => fs.writeFileSync(path.join(dir, name), data);
put('old-a', oldA);
put('old-b', oldB);
put('new-a', newA);
put('new-b', newB);

const files = (name, fn, ...args) => {
  z[fn](path.join(dir, 'old-a'), path.join(dir, 'new-a'), path.join(dir, name), ...args);
  return fs.readFileSync(path.join(dir, name));
};
const lines = [];
const good = (name, old, data, form, made) => {
  put(name, data);
  lines.push(`good ${name} ${old} ${form} ${fnv1a64(made)}`);
};
// data null: a diff of the corpus already there, refused under an option.
const bad = (name, old, data, form, code, option = '') => {
  if (data) put(name, data);
  lines.push(`bad ${name} ${old} ${form} ${code}${option ? ` ${option}` : ''}`);
};

const plain = z.diff(oldA, newA);
const checked = z.diff(oldA, newA, { checksum: true });
const dictionary = z.diff(oldB, newB, { dictionary: true, checksum: true });
if (!dictionary.includes(Buffer.from('&lzma2dict\0'))) throw new Error('the dictionary pair did not choose lzma2dict');
good('single.diff', 'old-a', plain, 'single', newA);
good('single-checksum.diff', 'old-a', checked, 'single', newA);
good('single-dictionary.diff', 'old-b', dictionary, 'single', newB);
good('single-stream.diff', 'old-a', files('single-stream.diff', 'diffSingleStream', { checksum: true }), 'single', newA);
good('window.diff', 'old-a', files('window.diff', 'diffWindow', 256), 'single', newA);
good('window-checksum.diff', 'old-a', files('window-checksum.diff', 'diffWindow', 256, { checksum: true }), 'single', newA);
good('compressed.diff', 'old-a', files('compressed.diff', 'diffStream'), 'compressed', newA);
// Stored plain: a body too small for the compressor to pay.
good('single-stored.diff', 'old-a', z.diff(oldA, oldA), 'single', oldA);

const at = checked.lastIndexOf(Buffer.from('ZELTASUM'));
const flip = (data, i, bits = 1) => { const d = Buffer.from(data); d[i] ^= bits; return d; };
bad('cut.diff', 'old-a', plain.subarray(0, plain.length - 7), 'single', 'ZELTAMEND_CORRUPT_DIFF');
bad('header-cut.diff', 'old-a', plain.subarray(0, 12), 'single', 'ZELTAMEND_INVALID_DIFF');
bad('other-old.diff', 'old-b', plain, 'single', 'ZELTAMEND_OLD_SIZE_MISMATCH');
bad('record-damaged.diff', 'old-a', flip(checked, checked.length - 3), 'single', 'ZELTAMEND_CORRUPT_DIFF');
bad('record-magic.diff', 'old-a', flip(checked, at, 2), 'single', 'ZELTAMEND_NO_CHECKSUM', 'requireChecksum');
bad('record-stripped.diff', 'old-a', checked.subarray(0, at), 'single', 'ZELTAMEND_NO_CHECKSUM', 'requireChecksum');
bad('compressed.diff', 'old-a', null, 'compressed', 'ZELTAMEND_NO_CHECKSUM', 'requireChecksum');
bad('single-dictionary.diff', 'old-b', null, 'single', 'ZELTAMEND_MEMORY_LIMIT', `maxMemory=${oldB.length}`);
// The record of another new data of the same size.
const otherNew = flip(newA, 100);
const otherChecked = z.diff(oldA, otherNew, { checksum: true });
bad('record-other-new.diff', 'old-a', Buffer.concat([checked.subarray(0, at),
  otherChecked.subarray(otherChecked.lastIndexOf(Buffer.from('ZELTASUM')))]), 'single', 'ZELTAMEND_NEW_DATA_MISMATCH');
const sameSizeOld = flip(oldA, 500);
put('old-a-changed', sameSizeOld);
bad('single-checksum.diff', 'old-a-changed', null, 'single', 'ZELTAMEND_OLD_DATA_MISMATCH');
const zstd = Buffer.from(z.diff(oldA, newA).toString('latin1').replace('&lzma2\0', '&zstd\0'), 'latin1');
bad('unknown-compressor.diff', 'old-a', zstd, 'single', 'ZELTAMEND_UNKNOWN_COMPRESSOR');
bad('compressed-cut.diff', 'old-a', fs.readFileSync(path.join(dir, 'compressed.diff')).subarray(0, 40), 'compressed',
  'ZELTAMEND_CORRUPT_DIFF');

// Only the hash of the new data is kept.
for (const name of ['new-a', 'new-b']) fs.rmSync(path.join(dir, name));
put('manifest.txt', `# kind file old form (hash of the new data | code [option])\n${lines.join('\n')}\n`);
console.log(`${lines.length} entries in ${dir}`);
