'use strict';

// Checksummed single compressed diffs: the record each diff function appends
// with checksum: true, what patch and patchSingleStream make of it (wrong old
// data, a wrong result, a damaged record), diffs whose record was stripped or
// replaced by other bytes, and the option's argument rules.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const z = require('..');
const zp = require('../promises.js');
const { pair } = require('./helpers/pairs.js');
const { tempDir, call, matches } = require('./helpers/files.js');

const { file } = tempDir('checksum');

// An XXH3-128 record: magic, version, name, sizes, two 16-byte checksums, its own check.
const kRecordSize = 75;
const kNewChecksumAt = 51;

const { oldData, newData } = pair(80000, 11);
fs.writeFileSync(file('old'), oldData);
fs.writeFileSync(file('new'), newData);
// The same size as newData, other bytes: its diff's record names other new data.
const otherNew = Buffer.from(newData);
otherNew.fill(0x41, 1000, 1100);
// The same size as oldData, one byte changed.
const wrongOld = Buffer.from(oldData);
wrongOld[oldData.length >> 1] ^= 0x01;
fs.writeFileSync(file('wrong old'), wrongOld);

// Every function that writes a single compressed diff, as bytes.
const makers = {
  diff: (options) => z.diff(oldData, newData, options),
  diffSingleStream: (options) => {
    z.diffSingleStream(file('old'), file('new'), file('made.diff'), options);
    return fs.readFileSync(file('made.diff'));
  },
  diffWindow: (options) => {
    z.diffWindow(file('old'), file('new'), file('made.diff'), 4096, options);
    return fs.readFileSync(file('made.diff'));
  },
};

// Patches diff onto old both ways: in memory, and between files.
function patchBoth(old, diff) {
  fs.writeFileSync(file('patch.diff'), diff);
  fs.writeFileSync(file('patch.old'), old);
  const inMemory = z.patch(old, diff);
  z.patchSingleStream(file('patch.old'), file('patch.diff'), file('patch.out'));
  return [inMemory, fs.readFileSync(file('patch.out'))];
}

function failsBoth(old, diff, expected) {
  fs.writeFileSync(file('patch.diff'), diff);
  fs.writeFileSync(file('patch.old'), old);
  fs.rmSync(file('refused.out'), { force: true });
  assert.throws(() => z.patch(old, diff), matches(expected), 'patch');
  assert.throws(() => z.patchSingleStream(file('patch.old'), file('patch.diff'), file('refused.out')),
    matches(expected), 'patchSingleStream');
}

for (const [name, make] of Object.entries(makers)) {
  test(`${name}: checksum: true appends a record after exactly the diff made without it`, () => {
    const plain = make({});
    assert.ok(make({ checksum: false }).equals(plain));
    const sealed = make({ checksum: true, compressionThreads: 2 });
    assert.strictEqual(sealed.length, plain.length + kRecordSize);
    assert.ok(sealed.subarray(0, plain.length).equals(plain));
    assert.strictEqual(sealed.subarray(plain.length, plain.length + 18).toString('latin1'), 'ZELTASUM\x01\x08xxh3-128');
    for (const out of patchBoth(oldData, sealed)) assert.ok(out.equals(newData));
  });
}

test('callback and promise forms write the same record', async () => {
  const sealed = z.diff(oldData, newData, { checksum: true });
  assert.ok((await call(z.diff, oldData, newData, { checksum: true })).equals(sealed));
  assert.ok((await zp.diff(oldData, newData, { checksum: true })).equals(sealed));
  await zp.diffSingleStream(file('old'), file('new'), file('promised.diff'), { checksum: true });
  assert.ok((await call(z.patch, oldData, fs.readFileSync(file('promised.diff')))).equals(newData));
  await assert.rejects(zp.patch(wrongOld, sealed),
    { message: 'Old data checksum mismatch!', code: 'ZELTAMEND_OLD_DATA_MISMATCH' });
});

test('a record refuses wrong old data of the right size, a wrong result and damage to itself', () => {
  const sealed = z.diff(oldData, newData, { checksum: true });
  const plainLength = sealed.length - kRecordSize;
  // The body of a diff to other new data of the same size, with this diff's
  // record: a sound record whose new checksum the result does not match.
  const otherSealed = z.diff(oldData, otherNew, { checksum: true });
  const spliced = Buffer.concat([otherSealed.subarray(0, otherSealed.length - kRecordSize),
    sealed.subarray(plainLength)]);
  const flipped = Buffer.from(sealed);
  flipped[plainLength + kNewChecksumAt] ^= 0x10;
  // A damaged record and a damaged body share their code; damaged tells them apart.
  const damaged = { message: 'Checksum record damaged!', code: 'ZELTAMEND_CORRUPT_DIFF', damaged: 'checksumRecord' };
  const bodyCut = Buffer.concat([sealed.subarray(0, plainLength - 8), sealed.subarray(plainLength)]);
  const cases = [
    ['same-size wrong old data', wrongOld, sealed,
      { message: 'Old data checksum mismatch!', code: 'ZELTAMEND_OLD_DATA_MISMATCH', damaged: undefined }],
    ['a result other than the recorded one', oldData, spliced,
      { message: 'New data checksum mismatch!', code: 'ZELTAMEND_NEW_DATA_MISMATCH', damaged: undefined }],
    ['a flipped byte in the new checksum', oldData, flipped, damaged],
    ['a record cut short', oldData, sealed.subarray(0, sealed.length - 1), damaged],
    ['a record cut inside its magic', oldData, sealed.subarray(0, plainLength + 3), damaged],
    ['a body cut short before a sound record', oldData, bodyCut, { code: 'ZELTAMEND_CORRUPT_DIFF', damaged: 'body' }],
  ];
  for (const [name, old, diff, expected] of cases) {
    assert.doesNotThrow(() => failsBoth(old, diff, expected), name);
  }
  // The old file is checked before the new file is created.
  assert.strictEqual(fs.existsSync(file('refused.out')), false);
});

test('without its record, or with other bytes in its place, a diff patches the same', () => {
  for (const make of Object.values(makers)) {
    const sealed = make({ checksum: true });
    const stripped = sealed.subarray(0, sealed.length - kRecordSize);
    const foreign = Buffer.concat([stripped, Buffer.from('\n-----BEGIN PGP SIGNATURE-----\n')]);
    const behind = Buffer.concat([sealed, Buffer.alloc(64, 0xee)]);
    for (const diff of [stripped, foreign, behind]) {
      for (const out of patchBoth(oldData, diff)) assert.ok(out.equals(newData));
    }
    // Without a record nothing tells wrong old data of the right size.
    assert.ok(!z.patch(wrongOld, stripped).equals(newData));
  }
});

test('checksum must be a boolean, and diffStream refuses true', async () => {
  const refused = 'checksum is not supported by diffStream(): its format rejects trailing bytes.';
  const args = [file('old'), file('new'), file('stream.diff')];
  assert.throws(() => z.diffStream(...args, { checksum: true }),
    { name: 'TypeError', message: refused, code: 'ERR_INVALID_ARG_VALUE' });
  assert.throws(() => z.diffStream(...args, { checksum: true }, () => assert.fail('no callback')),
    { name: 'TypeError', message: refused });
  await assert.rejects(zp.diffStream(...args, { checksum: true }), { name: 'TypeError', message: refused });
  assert.strictEqual(fs.existsSync(file('stream.diff')), false);
  z.diffStream(...args, { checksum: false });
  z.patchStream(file('old'), file('stream.diff'), file('stream.out'));
  assert.ok(fs.readFileSync(file('stream.out')).equals(newData));
  for (const checksum of [1, 'yes', null, undefined, {}]) {
    assert.throws(() => z.diff(oldData, newData, { checksum }),
      { name: 'TypeError', message: 'Invalid checksum: expected a boolean.', code: 'ERR_INVALID_ARG_TYPE' },
      String(checksum));
  }
});
