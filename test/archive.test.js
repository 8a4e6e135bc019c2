'use strict';

// archive: true: gzip streams and zip archives made by encoders other than
// this module, diffed through what is inside them and rebuilt byte for byte
// by every patcher; streams zlib cannot reproduce fall back to their bytes;
// damaged diffs and old files are refused.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const z = require('..');
const { text, edit } = require('./helpers/bytes.js');
const { tempDir } = require('./helpers/files.js');
const { streamPatch, checkFilePatchers } = require('./helpers/patchers.js');

const { dir, file } = tempDir('archive');
const program = require('./helpers/program.js');

// The system's tools run without what the tests preload into node (the
// sanitizers' runtimes under .ci/run), whose leak reports are not theirs.
const toolEnv = { ...process.env };
delete toolEnv.LD_PRELOAD;
const tool = (cmd, args, options = {}) => execFileSync(cmd, args, { ...options, env: toolEnv });

const has = (cmd, args) => {
  try {
    tool(cmd, args, { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};

// Two versions of a small tree of text files.
function tree(name, version) {
  const root = file(name);
  fs.mkdirSync(root, { recursive: true });
  for (let i = 0; i < 6; i++) {
    let data = text(20000 + 7000 * i, 10 + i);
    if (version === 2 && i % 2 === 0) data = edit(data, 20 + i, 8);
    fs.writeFileSync(path.join(root, `file${i}.txt`), data);
  }
  return root;
}
const oldTree = tree('old-tree', 1);
const newTree = tree('new-tree', 2);
const files = fs.readdirSync(oldTree).sort();

const tarOf = (root) => tool('tar', ['-C', root, '--sort=name', '--mtime=@0', '--owner=0', '--group=0',
  '-cf', '-', '.']);

// name -> [make(root, out), what zlib can rebuild of it ('all', or 'some': at least one stream)]
// The tools each needs, where they are installed (not under Wine, say).
const encoders = {};
if (has('tar', ['--version'])) {
  encoders["Node's zlib gzip of a tar"] = [(root, out) => fs.writeFileSync(out, zlib.gzipSync(tarOf(root)))];
  if (has('gzip', ['--version'])) {
    encoders['gzip -9 of a tar'] = [(root, out) => fs.writeFileSync(out, tool('gzip', ['-9n'], { input: tarOf(root) }))];
  }
}
if (has('python3', ['--version'])) {
  encoders["Python's zipfile"] = [(root, out) => tool('python3', ['-c', `
import sys, zipfile, os
with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:
    for n in sorted(os.listdir(sys.argv[1])):
        z.write(os.path.join(sys.argv[1], n), n)
`, root, out]), 'all'];
}
if (has('zip', ['-v'])) {
  encoders['Info-ZIP zip -9'] = [(root, out) => tool('zip', ['-9qX', path.resolve(out), ...files], { cwd: root })];
}

// A gzip whose deflate stream has a flush point: no setting of one deflate call makes it.
function flushedGzip(data) {
  const half = data.length >> 1;
  const head = Buffer.from([0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3]);
  const code = Buffer.concat([
    zlib.deflateRawSync(data.subarray(0, half), { finishFlush: zlib.constants.Z_FULL_FLUSH }),
    zlib.deflateRawSync(data.subarray(half)),
  ]);
  const tail = Buffer.alloc(8);
  tail.writeUInt32LE(zlib.crc32 ? zlib.crc32(data) : 0, 0);
  tail.writeUInt32LE(data.length, 4);
  return Buffer.concat([head, code, tail]);
}

// Two gzips of zlib's deflate at level 9 (Python's gzip.compress(data, 9,
// mtime=0) of text 30,000 bytes long and a version with 6 edits), kept as
// files: every platform's build must rebuild them, whatever tools it has.
test('gzips of stock zlib (fixtures) are diffed inside and rebuilt on every platform', async () => {
  const [oldData, newData] = ['old', 'new'].map((n) => fs.readFileSync(path.join(__dirname, 'fixtures', `archive-${n}.gz`)));
  const diff = z.diff(oldData, newData, { archive: true, checksum: true });
  assert.ok(diff.includes('+archive'), 'made through the transform');
  const plain = z.diff(oldData, newData, { checksum: true });
  assert.ok(diff.length * 5 < plain.length, `${diff.length} against ${plain.length}`);
  assert.deepStrictEqual(z.patch(oldData, diff), newData);
  assert.deepStrictEqual(await streamPatch(oldData, diff), newData);
  fs.writeFileSync(file('fixture.old'), oldData);
  fs.writeFileSync(file('fixture.diff'), diff);
  fs.rmSync(file('fixture.out'), { force: true });
  z.patchSingleStream(file('fixture.old'), file('fixture.diff'), file('fixture.out'));
  assert.deepStrictEqual(fs.readFileSync(file('fixture.out')), newData);
  if (fs.existsSync(program)) {
    fs.rmSync(file('fixture.out'), { force: true });
    execFileSync(program, [file('fixture.old'), file('fixture.diff'), file('fixture.out')]);
    assert.deepStrictEqual(fs.readFileSync(file('fixture.out')), newData);
  }
});

for (const [name, [make, rebuilt]] of Object.entries(encoders)) {
  // Windows under Wine has no tar to make the archives with.
  test(`${name}: every patcher rebuilds the new archive exactly`, { skip: !has('tar', ['--version']) && 'no tar here' },
    async () => {
    const tag = name.replace(/\W+/g, '-');
    const oldFile = file(`${tag}.old`);
    const newFile = file(`${tag}.new`);
    make(oldTree, oldFile);
    make(newTree, newFile);
    const oldData = fs.readFileSync(oldFile);
    const newData = fs.readFileSync(newFile);
    const diff = z.diff(oldData, newData, { archive: true, checksum: true });
    const plain = z.diff(oldData, newData, { checksum: true });
    if (rebuilt === 'all') {
      // inside the archive, only the edits are left to pay for
      assert.ok(diff.length * 4 < plain.length, `${diff.length} against ${plain.length}`);
    } else {
      assert.ok(diff.length <= plain.length + 200, `${diff.length} against ${plain.length}`);
    }
    assert.deepStrictEqual(z.patch(oldData, diff), newData);
    assert.deepStrictEqual(await streamPatch(oldData, diff), newData);
    assert.deepStrictEqual(await streamPatch(oldFile, diff), newData);
    const diffFile = file(`${tag}.diff`);
    const out = file(`${tag}.out`);
    for (const write of [
      () => fs.writeFileSync(diffFile, diff),
      () => z.diffSingleStream(oldFile, newFile, diffFile, { archive: true, checksum: true }),
      () => z.diffWindow(oldFile, newFile, diffFile, 0, { archive: true }),
    ]) {
      write();
      checkFilePatchers(oldFile, diffFile, out, newData);
    }
  });
}

test('a stream zlib cannot reproduce is diffed as its bytes, and data that is no archive as today', () => {
  const oldData = text(100000, 3);
  const newData = edit(oldData, 4, 10);
  // one stream only, with a flush point: nothing to rebuild, so the plain diff
  const oldGz = flushedGzip(oldData);
  const newGz = flushedGzip(newData);
  assert.deepStrictEqual(z.diff(oldGz, newGz, { archive: true }), z.diff(oldGz, newGz));
  assert.deepStrictEqual(z.patch(oldGz, z.diff(oldGz, newGz, { archive: true })), newGz);
  assert.deepStrictEqual(z.diff(oldData, newData, { archive: true }), z.diff(oldData, newData));
});

test('damaged archives, diffs and unknown transforms are refused', () => {
  const oldGz = zlib.gzipSync(text(80000, 5), { level: 9 });
  const newGz = zlib.gzipSync(edit(text(80000, 5), 6, 10), { level: 9 });
  // Python's zlib is the system's; Node's is not, so the gzip is made by a system encoder when there is one.
  const sys = (data) => (has('python3', ['--version'])
    ? tool('python3', ['-c', 'import sys,gzip;sys.stdout.buffer.write(gzip.compress(sys.stdin.buffer.read(),9,mtime=0))'], { input: data })
    : zlib.gzipSync(data));
  const oldData = sys(zlib.gunzipSync(oldGz));
  const newData = sys(zlib.gunzipSync(newGz));
  const diff = z.diff(oldData, newData, { archive: true });
  assert.deepStrictEqual(z.patch(oldData, diff), newData);
  const at = diff.indexOf('+archive');
  const check = (d, old, code) => assert.throws(() => z.patch(old, d), (e) => e.code === code, code);
  if (at > 0) {
    const unknown = Buffer.from(diff);
    unknown[at + 1] = 'X'.charCodeAt(0);
    check(unknown, oldData, 'ZELTAMEND_UNKNOWN_TRANSFORM');
    if (fs.existsSync(program)) {
      fs.writeFileSync(file('unknown.old'), oldData);
      fs.writeFileSync(file('unknown.diff'), unknown);
      const r = spawnSync(program, [file('unknown.old'), file('unknown.diff'), file('unknown.out')], { encoding: 'utf8' });
      assert.strictEqual(r.status, 1);
      assert.match(r.stderr, /Unsupported diff transform\./);
      assert.ok(!fs.existsSync(file('unknown.out')));
    }
    // an old file whose view is not the one the diff was made from
    const other = sys(Buffer.concat([zlib.gunzipSync(oldGz), Buffer.from('more')]));
    assert.throws(() => z.patch(other, diff), (e) => /ZELTAMEND_(OLD_SIZE_MISMATCH|CORRUPT_DIFF)/.test(e.code));
    // a damaged body
    const damaged = Buffer.from(diff);
    damaged[damaged.length - 20] ^= 0xff;
    assert.throws(() => z.patch(oldData, damaged), (e) => /^ZELTAMEND_/.test(e.code));
  }
  assert.throws(() => z.diff(oldData, newData, { archive: 1 }), { code: 'ERR_INVALID_ARG_TYPE' });
  assert.throws(() => z.diffStream(file('a'), file('b'), file('c'), { archive: true }),
    { code: 'ERR_INVALID_ARG_VALUE' });
});

// The header's integers after the compress type, with the transform block's.
function headerFields(diff) {
  const amp = diff.indexOf('&');
  let pos = diff.indexOf(0, amp + 1) + 1;
  const read = () => {
    let v = 0n;
    for (;;) {
      const b = diff[pos++];
      v = (v << 7n) | BigInt(b & 0x7f);
      if (!(b & 0x80)) return v;
    }
  };
  const start = pos;
  const block = read();
  const blockEnd = pos + Number(block);
  pos = blockEnd;
  const names = ['newDataSize', 'oldDataSize', 'coverCount', 'stepMemSize', 'uncompressedSize', 'compressedSize'];
  const fields = Object.fromEntries(names.map((n) => [n, read()]));
  return { start, blockEnd, fields, end: pos };
}
const packed = (v) => {
  const bytes = [Number(v & 0x7fn)];
  for (v >>= 7n; v > 0n; v >>= 7n) bytes.unshift(Number(v & 0x7fn) | 0x80);
  return Buffer.from(bytes);
};
function withFields(diff, change) {
  const h = headerFields(diff);
  const fields = { ...h.fields, ...change };
  const ints = Buffer.concat(Object.values(fields).map(packed));
  return Buffer.concat([diff.subarray(0, h.blockEnd), ints, diff.subarray(h.end)]);
}

test('hostile old views: a size no old file can inflate to, an old file that inflates past it', () => {
  const py = has('python3', ['--version']);
  if (!py) return;
  const gz = (data) => tool('python3', ['-c',
    'import sys,gzip;sys.stdout.buffer.write(gzip.compress(sys.stdin.buffer.read(),6,mtime=0))'], { input: data });
  const oldData = gz(text(60000, 7));
  const newData = gz(edit(text(60000, 7), 8, 5));
  const diff = z.diff(oldData, newData, { archive: true });
  assert.ok(diff.includes('+archive'));
  // more than 1032 times the old file: refused before any memory is taken for it
  const huge = withFields(diff, { oldDataSize: BigInt(oldData.length) * 2000n });
  assert.throws(() => z.patch(oldData, huge), { code: 'ZELTAMEND_CORRUPT_DIFF' });
  // an old file of the right size that inflates to far more than the view: refused once the view is full
  const bomb = zlib.gzipSync(Buffer.alloc(8 << 20), { level: 9 });
  assert.ok(bomb.length < oldData.length);
  const paddedBomb = Buffer.concat([bomb, Buffer.alloc(oldData.length - bomb.length)]);
  assert.throws(() => z.patch(paddedBomb, diff), { code: 'ZELTAMEND_OLD_SIZE_MISMATCH' });
});

test('diffDirectory with archive: true diffs a zip of the tree through what is inside it', async () => {
  if (!encoders["Python's zipfile"]) return;
  const [make] = encoders["Python's zipfile"];
  const trees = {};
  for (const [name, tr] of [['old-dir', oldTree], ['new-dir', newTree]]) {
    const root = file(name);
    fs.mkdirSync(root, { recursive: true });
    make(tr, path.join(root, 'bundle.zip'));
    fs.writeFileSync(path.join(root, 'notes.txt'), `notes of ${name}\n`);
    trees[name] = root;
  }
  const zp = require('../promises');
  await zp.diffDirectory(trees['old-dir'], trees['new-dir'], file('dir-archive.zdir'), { archive: true });
  await zp.diffDirectory(trees['old-dir'], trees['new-dir'], file('dir-plain.zdir'));
  const [withArchive, plain] = ['dir-archive.zdir', 'dir-plain.zdir'].map((n) => fs.statSync(file(n)).size);
  assert.ok(withArchive * 4 < plain, `${withArchive} against ${plain}`);
  await zp.patchDirectory(trees['old-dir'], file('dir-archive.zdir'), file('dir-out'));
  for (const n of ['bundle.zip', 'notes.txt'])
    assert.deepStrictEqual(fs.readFileSync(path.join(file('dir-out'), n)), fs.readFileSync(path.join(trees['new-dir'], n)));
  await assert.rejects(zp.diffDirectory(trees['old-dir'], trees['new-dir'], file('x.zdir'), { archive: 'yes' }),
    { code: 'ERR_INVALID_ARG_TYPE' });
});
