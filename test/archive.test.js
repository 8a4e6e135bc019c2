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

// name -> [make(root, out), how many times smaller than the plain diff the
// archive diff must be]. zlib's settings or a trace rebuild every stream of
// all of them; the encoders with an optimal parse (7-Zip, zopfli) leave a
// quarter of their tokens for the trace to record. The tools each needs,
// where they are installed (not under Wine, say).
const encoders = {};
const nodeZip = (root, out) => {
  const parts = [];
  const central = [];
  let offset = 0;
  for (const name of files) {
    const data = fs.readFileSync(path.join(root, name));
    const code = zlib.deflateRawSync(data);
    const n = Buffer.from(name);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt16LE(8, 8);
    local.writeUInt32LE(code.length, 18); local.writeUInt32LE(data.length, 22); local.writeUInt16LE(n.length, 26);
    const c = Buffer.alloc(46);
    c.writeUInt32LE(0x02014b50, 0); c.writeUInt16LE(20, 6); c.writeUInt16LE(8, 10);
    c.writeUInt32LE(code.length, 20); c.writeUInt32LE(data.length, 24); c.writeUInt16LE(n.length, 28);
    c.writeUInt32LE(offset, 42);
    parts.push(local, n, code);
    central.push(c, n);
    offset += 30 + n.length + code.length;
  }
  const cd = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(files.length, 8); end.writeUInt16LE(files.length, 10);
  end.writeUInt32LE(cd.length, 12); end.writeUInt32LE(offset, 16);
  fs.writeFileSync(out, Buffer.concat([...parts, cd, end]));
};
encoders["Node's zlib zip"] = [nodeZip, 4];
if (has('tar', ['--version'])) {
  encoders["Node's zlib gzip of a tar"] = [(root, out) => fs.writeFileSync(out, zlib.gzipSync(tarOf(root))), 4];
  encoders["Node's zlib gzip -1 of a tar"] = [(root, out) => fs.writeFileSync(out, zlib.gzipSync(tarOf(root), { level: 1 })), 4];
  for (const [cmd, args, factor] of [
    ['gzip', ['-9n'], 4], ['gzip', ['-6n'], 4], ['pigz', ['-6n'], 4], ['zopfli', ['--i5'], 1],
  ]) {
    if (has(cmd, ['--help'])) {
      encoders[`${cmd} ${args[0]} of a tar`] = [(root, out) => {
        fs.writeFileSync(`${out}.tar`, tarOf(root));
        fs.writeFileSync(out, tool(cmd, [...args, '-c', `${out}.tar`]));
      }, factor];
    }
  }
}
if (has('python3', ['--version'])) {
  encoders["Python's zipfile"] = [(root, out) => tool('python3', ['-c', `
import sys, zipfile, os
with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:
    for n in sorted(os.listdir(sys.argv[1])):
        z.write(os.path.join(sys.argv[1], n), n)
`, root, out]), 4];
}
if (has('zip', ['-v'])) {
  for (const level of ['-9', '-6']) {
    encoders[`Info-ZIP zip ${level}`] = [(root, out) => {
      fs.rmSync(out, { force: true });
      tool('zip', [`${level}qX`, path.resolve(out), ...files], { cwd: root });
    }, 4];
  }
}
if (has('7zz', ['i'])) {
  encoders['7-Zip deflate'] = [(root, out) => {
    fs.rmSync(out, { force: true });
    tool('7zz', ['a', '-tzip', '-mx=9', path.resolve(out), ...files], { cwd: root, stdio: 'ignore' });
  }, 1];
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

for (const [name, [make, factor]] of Object.entries(encoders)) {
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
    // inside the archive, only the edits (and what the trace records) are left to pay for
    assert.ok(diff.length * factor <= plain.length, `${diff.length} against ${plain.length}`);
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

// A gzip of text whose one fixed block ends with a run of 259 bytes, its
// match of 258 written as length code 284 with all its extra bits set: valid
// for an inflater, made again by neither way.
function oddGzip(data) {
  const bytes = [];
  let acc = 0;
  let count = 0;
  const put = (v, n) => {
    acc |= v << count;
    count += n;
    while (count >= 8) { bytes.push(acc & 0xff); acc >>>= 8; count -= 8; }
  };
  const code = (c, n) => { let r = 0; for (let i = 0; i < n; i++) r = (r << 1) | ((c >> i) & 1); put(r, n); };
  const literal = (b) => (b < 144 ? code(0x30 + b, 8) : code(0x190 + b - 144, 9));
  put(1, 1); put(1, 2); // final, fixed
  for (const b of data) literal(b);
  literal(0x61);
  code(0xc0 + 4, 8); put(31, 5); // length 227 + 31
  code(0, 5); // distance 1
  code(0, 7); // end of block
  if (count) put(0, 8 - count);
  const inflated = Buffer.concat([data, Buffer.alloc(259, 0x61)]);
  const tail = Buffer.alloc(8);
  tail.writeUInt32LE(zlib.crc32(inflated), 0);
  tail.writeUInt32LE(inflated.length, 4);
  return Buffer.concat([Buffer.from([0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3]), Buffer.from(bytes), tail]);
}

test('streams neither way rebuilds are diffed as their bytes; a flushed stream is traced; other data as today', () => {
  const oldData = text(100000, 3);
  const newData = edit(oldData, 4, 10);
  // one stream with a flush point: no zlib setting makes it, its trace does
  const [oldGz, newGz] = [flushedGzip(oldData), flushedGzip(newData)];
  const diff = z.diff(oldGz, newGz, { archive: true });
  // traced (its matcher misses what follows each flush: the old stream's traces are in the old view)
  assert.ok(diff.includes('+archive4'));
  assert.ok(diff.length * 4 < z.diff(oldGz, newGz).length);
  assert.deepStrictEqual(z.patch(oldGz, diff), newGz);
  // a stream zlib inflates and neither way makes again: the plain diff
  const [oldOdd, newOdd] = [oddGzip(oldData.subarray(0, 5000)), oddGzip(newData.subarray(0, 5000))];
  assert.deepStrictEqual(zlib.gunzipSync(newOdd).length, 5259);
  assert.deepStrictEqual(z.diff(oldOdd, newOdd, { archive: true }), z.diff(oldOdd, newOdd));
  assert.deepStrictEqual(z.patch(oldOdd, z.diff(oldOdd, newOdd, { archive: true })), newOdd);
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
    // a damaged body: without a checksum record nothing tells a wrong body
    // from a right one (as for any diff), so the record is what refuses it
    const checked = z.diff(oldData, newData, { archive: true, checksum: true });
    const damaged = Buffer.from(checked);
    damaged[checked.indexOf('ZELTASUM') - 20] ^= 0xff;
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

// The packed integers of a diff's transform block, and the diff with them replaced.
function transformBlock(diff) {
  const h = headerFields(diff);
  const ints = [];
  let pos = h.start;
  while (pos < h.blockEnd) {
    let v = 0n;
    for (;;) {
      const b = diff[pos++];
      v = (v << 7n) | BigInt(b & 0x7f);
      if (!(b & 0x80)) break;
    }
    ints.push(v);
  }
  return ints.slice(1);
}
function withBlock(diff, ints) {
  const h = headerFields(diff);
  const body = Buffer.concat(ints.map(packed));
  return Buffer.concat([diff.subarray(0, h.start), packed(BigInt(body.length)), body, diff.subarray(h.blockEnd)]);
}

test('hostile trace limits and damaged trace records are refused, never patched into wrong bytes', () => {
  const oldData = zlib.gzipSync(text(60000, 7));
  const newData = zlib.gzipSync(edit(text(60000, 7), 8, 5));
  const diff = z.diff(oldData, newData, { archive: true, checksum: true });
  assert.ok(diff.includes('+archive3'));
  const [newSize, oldSize, maxTokens, maxCorrections, hashBits] = transformBlock(diff);
  assert.deepStrictEqual([newSize, oldSize], [BigInt(newData.length), BigInt(oldData.length)]);
  assert.deepStrictEqual(z.patch(oldData, withBlock(diff, [newSize, oldSize, maxTokens, maxCorrections, hashBits])), newData);
  // The transform's first name is still read: zlib's own streams record no token, so no code tells the forms apart.
  const firstForm = Buffer.from(diff);
  firstForm.write('+archive2', diff.indexOf('+archive3'), 'latin1');
  assert.deepStrictEqual(z.patch(oldData, firstForm), newData);
  for (const [what, ints] of [
    ['more tokens than the new file has bits', [newSize, oldSize, newSize * 8n + 8n, 0n, hashBits]],
    ['more recorded tokens than tokens', [newSize, oldSize, maxTokens, maxTokens + 1n, hashBits]],
    ['too many hash bits', [newSize, oldSize, maxTokens, maxCorrections, 17n]],
    ['a missing limit', [newSize, oldSize, maxTokens, maxCorrections]],
    ['fewer tokens than a block holds', [newSize, oldSize, maxTokens - 1n, maxCorrections, hashBits]],
    ['fewer hash bits than the matcher', [newSize, oldSize, maxTokens, maxCorrections, hashBits - 1n]],
  ]) {
    assert.throws(() => z.patch(oldData, withBlock(diff, ints)), { code: 'ZELTAMEND_CORRUPT_DIFF' }, what);
  }
  // Damage anywhere in the body: an error, never other bytes.
  for (let at = headerFields(diff).end; at < diff.length; at += 7) {
    const bad = Buffer.from(diff);
    bad[at] ^= 0x55;
    let out;
    try {
      out = z.patch(oldData, bad);
    } catch (e) {
      assert.match(e.code, /^ZELTAMEND_/);
      continue;
    }
    assert.deepStrictEqual(out, newData, `damage at ${at}`);
  }
});

test("streams the matcher misses much: the old streams' traces in the old view, refused when they do not fit", () => {
  // zlib's run-length strategy matches at distance 1 alone: no level's matcher predicts it
  const gz = (data) => zlib.gzipSync(data, { strategy: zlib.constants.Z_RLE });
  const [oldData, newData] = [gz(text(60000, 7)), gz(edit(text(60000, 7), 8, 5))];
  const diff = z.diff(oldData, newData, { archive: true, checksum: true });
  assert.ok(diff.includes('+archive4'));
  const ints = transformBlock(diff);
  // sizes, trace limits, then the old traces' size and matcher
  assert.strictEqual(ints.length, 14);
  const [newSize, oldSize, maxTokens, maxCorrections, hashBits, traceSize, ...matcher] = ints;
  assert.ok(traceSize > 0n);
  assert.deepStrictEqual(z.patch(oldData, diff), newData);
  // The traces make most of the recipe: without them in the old view, far more would travel.
  assert.ok(diff.length * 4 < z.diff(oldData, newData).length);
  const limits = [newSize, oldSize, maxTokens, maxCorrections, hashBits];
  for (const [what, block, code] of [
    ['traces longer than the old file makes', [...limits, traceSize + 1n, ...matcher], 'ZELTAMEND_OLD_SIZE_MISMATCH'],
    ['traces shorter than the old file makes', [...limits, traceSize - 1n, ...matcher], 'ZELTAMEND_OLD_SIZE_MISMATCH'],
    ['traces over 256 times the old file', [...limits, oldSize * 257n, ...matcher], 'ZELTAMEND_CORRUPT_DIFF'],
    ['a matcher of more hash bits than the limits', [...limits, traceSize, matcher[0], hashBits + 1n, ...matcher.slice(2)], 'ZELTAMEND_CORRUPT_DIFF'],
    ['a matcher that predicts nothing', [...limits, traceSize, 0n, ...matcher.slice(1)], 'ZELTAMEND_CORRUPT_DIFF'],
    ['a matcher cut short', [...limits, traceSize, ...matcher.slice(1)], 'ZELTAMEND_CORRUPT_DIFF'],
  ]) {
    assert.throws(() => z.patch(oldData, withBlock(diff, block)), { code }, what);
  }
  // The other trace transforms' blocks hold no old traces.
  for (const name of ['+archive3', '+archive2']) {
    const other = Buffer.from(diff);
    other.write(name, diff.indexOf('+archive4'), 'latin1');
    assert.throws(() => z.patch(oldData, other), { code: 'ZELTAMEND_CORRUPT_DIFF' }, name);
  }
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
