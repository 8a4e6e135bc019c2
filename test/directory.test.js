'use strict';

// diffDirectory and patchDirectory: trees rebuilt exactly, renames and moves
// found by content, hostile containers refused before anything is written.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const z = require('..');
const zp = require('../promises');
const format = require('../lib/directory/format.js');
const { tempDir, symlinksWork } = require('./helpers/files.js');
const { bytes, text } = require('./helpers/bytes.js');
const { build, read } = require('./helpers/trees.js');

const { dir } = tempDir('directory');
let serial = 0;
const fresh = (name) => path.join(dir, `${name}-${serial++}`);

// The entries of dir other than the given ones: what a failed call left.
// The mode a new file gets: Windows keeps of a mode only a read-only flag.
const fileMode = process.platform === 'win32' ? '666' : '644';
const leftovers = (d, ...expected) => fs.readdirSync(d).filter((n) => !expected.includes(n));

async function roundTrip(oldLayout, newLayout, options = {}) {
  const oldDir = build(fresh('old'), oldLayout);
  const newDir = build(fresh('new'), newLayout);
  const diffPath = fresh('diff');
  const out = fresh('out');
  assert.strictEqual(await zp.diffDirectory(oldDir, newDir, diffPath, options), diffPath);
  assert.strictEqual(await zp.patchDirectory(oldDir, diffPath, out), out);
  assert.deepStrictEqual(read(out), read(newDir));
  return { oldDir, newDir, diffPath, out, size: fs.statSync(diffPath).size };
}

const deep = Array.from({ length: 60 }, (_, i) => `d${i}`).join('/');

test('trees are rebuilt exactly: contents, modes, links, empty directories', async (t) => {
  const cases = [
    ['empty to empty', {}, {}],
    ['empty to a tree', {}, { 'a.txt': 'a', 'b/c.txt': 'c', 'e': { dir: true } }],
    ['a tree to empty', { 'a.txt': 'a', 'b/c.txt': 'c' }, {}],
    ['a file replaced by a directory and back',
      { 'x': 'was a file', 'y/inner.txt': 'in a directory' },
      { 'x/now.txt': 'x is a directory', 'y': 'y is a file now' }],
    ['a deep tree', { [`${deep}/leaf`]: 'old leaf' }, { [`${deep}/leaf`]: 'new leaf', [`${deep}/more/x`]: 'x' }],
    ['non-ASCII names', { 'café/naïve.txt': 'old' },
      { 'café/naïve.txt': 'new', '日本語/ファイル.md': 'こんにちは', 'emoji/😀.bin': bytes(300, 1) }],
    ['hard links', { 'a': 'one' }, { 'a': 'one', 'b/linked': { hardlink: 'a' }, 'c': 'other', 'd': { hardlink: 'c' } }],
    ['symbolic links of every kind', { 'l': { link: 'old-target' } },
      { 'l': { link: 'new-target' }, 'abs': { link: '/etc/passwd' }, 'dangling': { link: 'no/such' },
        'sub/up': { link: '../l' }, 'todir': { link: 'sub' } }],
    ['a link replaced by a file and a file by a link', { 'p': { link: 'q' }, 'q': 'q data' },
      { 'p': 'p is a file', 'q': { link: 'p' } }],
    ['permission bits', { 'f': 'f' },
      { 'ro': { data: 'read only', mode: 0o400 }, 'exe': { data: '#!/bin/sh\n', mode: 0o755 },
        'locked': { dir: true, mode: 0o500 }, 'locked/inside': { data: 'x', mode: 0o600 },
        'private': { dir: true, mode: 0o700 }, 'empty-file': '' }],
  ];
  for (const [name, oldLayout, newLayout] of cases) {
    await t.test(name, async () => {
      await roundTrip(oldLayout, newLayout);
      await roundTrip(oldLayout, newLayout, { exact: false });
    });
  }
});

test('renamed and moved files cost a diff or a reference, not their size', async () => {
  const big = bytes(200000, 7);
  const edited = Buffer.concat([big.subarray(0, 90000), Buffer.from('an edit'), big.subarray(90000)]);
  const tree = {};
  for (let i = 0; i < 20; i++) tree[`pkg/lib/module${i}.js`] = text(3000, i);
  const moved = {};
  for (let i = 0; i < 20; i++) moved[`pkg/dist/module${i}.js`] = text(3000, i);
  const { size } = await roundTrip(
    { 'data/big.bin': big, ...tree, 'other.bin': bytes(50000, 9) },
    { 'assets/renamed.bin': edited, ...moved, 'other.bin': bytes(50000, 9) });
  // one edit and 21 references: far below the 250 KB of incompressible data
  assert.ok(size < 3000, `${size} bytes`);
});

test('many small changed files are diffed together', async () => {
  const oldLayout = {};
  const newLayout = {};
  for (let i = 0; i < 300; i++) {
    const body = text(2000, i + 100);
    oldLayout[`src/f${i}.js`] = body;
    newLayout[`src/f${i}.js`] = Buffer.concat([body, Buffer.from(`\n// version 2 of file ${i}\n`)]);
  }
  const { oldDir, diffPath, size } = await roundTrip(oldLayout, newLayout);
  const c = await require('../lib/directory/container.js').Container.open(diffPath);
  const m = await c.manifest(oldDir);
  await c.close();
  assert.strictEqual(m.bodies.length, 1);
  // 16 bytes of checksum a file, and a few for each file's edit
  assert.ok(size < 300 * 40, `${size} bytes`);
});

test('a file changed in a new place is diffed against the old file most like it', async () => {
  const a = bytes(40000, 3);
  const b = bytes(40000, 4);
  const changedB = Buffer.concat([b.subarray(0, 20000), Buffer.from('x'), b.subarray(20001)]);
  const { size } = await roundTrip({ 'one/a.bin': a, 'one/b.bin': b }, { 'two/b-renamed.bin': changedB, 'one/a.bin': a });
  assert.ok(size < 1000, `${size} bytes`);
});

// A container with the given manifest and bodies, as diffDirectory lays it
// out; raw, the manifest's tree is written as given, names and all.
function pack(manifest, bodies = []) {
  const table = bodies.map((b) => ({ storedSize: b.length, olds: [] }));
  const m = Buffer.isBuffer(manifest) ? manifest : format.encodeManifest({ rootMode: 0o755, olds: [], bodies: table, ...manifest });
  const stored = z.diff(Buffer.alloc(0), m);
  const parts = [format.encodeHeader(m.length, stored), stored, ...bodies];
  return Buffer.concat([...parts, format.endRecord(format.checksum(parts))]);
}

// items: [name, 'file', data] | [name, 'dir', children] | [name, 'symlink', target]; each file made by body 0.
function rawManifest(items, bodies) {
  const w = new format.Writer();
  w.uint(format.kVersion);
  w.uint(0o755);
  const put = (list) => {
    w.uint(list.length);
    for (const [name, type, v] of list) {
      w.string(name);
      w.uint(format.TYPE[type]);
      if (type !== 'symlink') w.uint(0o644);
      if (type === 'dir') put(v);
      if (type === 'symlink') w.string(v);
      if (type === 'file') {
        w.uint(2);
        w.uint(0);
        w.uint(Buffer.byteLength(v));
        w.bytes(hash(v));
        w.uint(0);
      }
    }
  };
  put(items);
  w.uint(bodies.length);
  for (const b of bodies) w.uint(b.length);
  return w.finish();
}

const hash = (data) => format.checksum([Buffer.from(data)]);
const file = (p, data, extra = {}) => ({
  path: p, type: 'file', mode: 0o644, size: Buffer.byteLength(data), hash: hash(data), source: 'body', body: 0, base: null, ...extra,
});
const stored = (data) => z.diff(Buffer.alloc(0), Buffer.from(data));
const raw = (items, bodies) => [rawManifest(items, bodies), bodies];

test('hostile containers are refused before anything is written', async (t) => {
  const oldDir = build(fresh('old'), { 'a': 'old a', 'real/f': 'f data' });
  const outside = fresh('outside');
  // (Wine reports links made and makes none: the case of one is left out there.)
  const links = symlinksWork();
  if (links) fs.symlinkSync(outside, path.join(oldDir, 'escape'));
  const body = [stored('x')];
  const cases = [
    ['an absolute path', ...raw([['/tmp/evil', 'file', 'x']], body), 'ZELTAMEND_UNSAFE_PATH'],
    ['a ".." name', ...raw([['..', 'file', 'x']], body), 'ZELTAMEND_UNSAFE_PATH'],
    ['a name with a slash', ...raw([['d', 'dir', [['../../evil', 'file', 'x']]]], body), 'ZELTAMEND_UNSAFE_PATH'],
    ['a "." name', ...raw([['.', 'dir', [['evil', 'file', 'x']]]], body), 'ZELTAMEND_UNSAFE_PATH'],
    ['an empty name', ...raw([['', 'file', 'x']], body), 'ZELTAMEND_UNSAFE_PATH'],
    ['a NUL', ...raw([['a\0b', 'file', 'x']], body), 'ZELTAMEND_UNSAFE_PATH'],
    ['a backslash', ...raw([['..\\evil', 'file', 'x']], body), 'ZELTAMEND_UNSAFE_PATH'],
    ['a drive letter', ...raw([['C:evil', 'file', 'x']], body), 'ZELTAMEND_UNSAFE_PATH'],
    ['an old file outside the old tree', { entries: [file('n', 'x', { source: 'copy', old: 0 })], olds: [{ path: '../a' }] },
      [], 'ZELTAMEND_UNSAFE_PATH'],
    ['a base outside the old tree', { entries: [file('n', 'x', { base: 0 })], olds: [{ path: '/etc/passwd' }] },
      body, 'ZELTAMEND_UNSAFE_PATH'],
    ['a link target with a NUL', ...raw([['l', 'symlink', 'a\0b']], []), 'ZELTAMEND_CORRUPT_DIFF', /a NUL/],
    ['a name listed twice', ...raw([['f', 'file', 'x'], ['f', 'file', 'x']], [stored('xx')]), 'ZELTAMEND_CORRUPT_DIFF', /listed twice/],
    ['more children than the manifest holds', ...raw([['d', 'dir', []]], body).map((v, i) => (i ? v : Buffer.concat([v.subarray(0, 3), Buffer.from([0x40]), v.subarray(4)]))),
      'ZELTAMEND_CORRUPT_DIFF'],
    ['a hard link to nothing earlier', { entries: [{ path: 'h', type: 'hardlink', link: 0 }] }, [], 'ZELTAMEND_CORRUPT_DIFF', /names no earlier file/],
    ['a mode beyond permission bits', { entries: [file('f', 'x', { mode: 0o4755 })] }, body, 'ZELTAMEND_CORRUPT_DIFF', /beyond permission bits/],
    ['a body that makes other data', { entries: [file('f', 'expected')] }, [stored('somthing')], 'ZELTAMEND_NEW_DATA_MISMATCH'],
    ['a body that makes too much', { entries: [file('f', 'x')] }, [stored('xy')], 'ZELTAMEND_CORRUPT_DIFF', /makes more than its files/],
    ['a body that makes too little', { entries: [file('f', 'xy')] }, body, 'ZELTAMEND_NEW_DATA_MISMATCH'],
    ['a body that is not a diff', { entries: [file('f', 'x')] }, [Buffer.from('garbage!')], 'ZELTAMEND_CORRUPT_DIFF', /does not apply/],
    ['a copy of an old file reached through a link', { entries: [file('n', 'o', { source: 'copy', old: 0 })],
      olds: [{ path: 'escape/o' }] }, [], 'ZELTAMEND_OLD_DATA_MISMATCH', /through a symbolic link/],
    ['a copy of a file the old tree lacks', { entries: [file('n', 'o', { source: 'copy', old: 0 })],
      olds: [{ path: 'missing' }] }, [], 'ZELTAMEND_OLD_DATA_MISMATCH', /missing/],
    ['a copy whose old file has other data', { entries: [file('n', 'not a', { source: 'copy', old: 0 })],
      olds: [{ path: 'a' }] }, [], 'ZELTAMEND_OLD_DATA_MISMATCH'],
    ['parts that do not add up to their file', { entries: [file('n', 'xyz', { parts: [{ newSize: 1 }, { newSize: 1 }] })] },
      [stored('x'), stored('y')], 'ZELTAMEND_CORRUPT_DIFF', /do not add up/],
    ['a file of one part', { entries: [file('n', 'x', { parts: [{ newSize: 1 }] })] }, body, 'ZELTAMEND_CORRUPT_DIFF', /1 parts/],
    ['a part\'s body that makes another file too', { entries: [file('n', 'xy', { parts: [{ newSize: 1 }, { newSize: 1 }] }),
      file('m', 'y', { body: 1 })] }, [stored('x'), stored('y')], 'ZELTAMEND_CORRUPT_DIFF', /a part and another file/],
    ['parts in a manifest of the first version', format.encodeManifest({ rootMode: 0o755, olds: [],
      entries: [file('n', 'xy', { parts: [{ newSize: 1 }, { newSize: 1 }] })],
      bodies: [{ storedSize: stored('x').length, olds: [] }, { storedSize: stored('y').length, olds: [] }] }).fill(1, 0, 1),
    [stored('x'), stored('y')], 'ZELTAMEND_CORRUPT_DIFF', /unknown source/],
    ['a part that reads beyond its base', { entries: [file('n', 'xy', { base: 0, parts: [{ newSize: 1, oldStart: 0, oldSize: 2 },
      { newSize: 1, oldStart: 2, oldSize: 1 << 30 }] })], olds: [{ path: 'a' }],
    bodies: [0, 1].map(() => ({ storedSize: stored('x').length, olds: [0], oldHash: hash('x') })) },
    [stored('x'), stored('y')], 'ZELTAMEND_OLD_DATA_MISMATCH', /not the file the diff was made from/],
  ].filter(([name]) => links || name !== 'a copy of an old file reached through a link');
  fs.mkdirSync(outside);
  fs.writeFileSync(path.join(outside, 'o'), 'o');
  for (const [name, manifest, bodies, code, message = /./] of cases) {
    await t.test(name, async () => {
      const diffPath = fresh('hostile');
      fs.writeFileSync(diffPath, pack(manifest, bodies));
      const parent = fresh('parent');
      fs.mkdirSync(parent);
      const out = path.join(parent, 'out');
      await assert.rejects(zp.patchDirectory(oldDir, diffPath, out), (e) => (e.code === code && message.test(e.message)) || assert.fail(e));
      assert.deepStrictEqual(leftovers(parent), []);
      assert.deepStrictEqual(fs.readdirSync(outside), ['o']);
    });
  }
});

test('a damaged or cut container is refused and leaves nothing', async () => {
  const { oldDir, diffPath } = await roundTrip({ 'a': text(5000, 1), 'b': 'b' }, { 'a': text(5200, 1), 'c/b': 'b', 'n': text(900, 5) });
  const good = fs.readFileSync(diffPath);
  const parent = fresh('damaged');
  fs.mkdirSync(parent);
  const variants = [];
  for (let cut = 0; cut < good.length; cut += Math.max(1, Math.floor(good.length / 40))) variants.push(good.subarray(0, cut));
  for (let at = 0; at < good.length; at += Math.max(1, Math.floor(good.length / 60))) {
    const bad = Buffer.from(good);
    bad[at] ^= 0x55;
    variants.push(bad);
  }
  variants.push(Buffer.concat([good, Buffer.from('x')]));
  // a header that declares a manifest far larger than the file: refused, not allocated
  const w = new format.Writer();
  w.bytes(Buffer.from(format.kMagic));
  w.uint(0);
  w.uint(100);
  w.uint(2 ** 40);
  variants.push(Buffer.concat([w.finish(), good.subarray(20)]));
  for (const bytesOf of variants) {
    fs.writeFileSync(path.join(parent, 'diff'), bytesOf);
    await assert.rejects(zp.patchDirectory(oldDir, path.join(parent, 'diff'), path.join(parent, 'out')),
      (e) => /^ZELTAMEND_/.test(e.code) || assert.fail(e));
    assert.deepStrictEqual(leftovers(parent, 'diff'), []);
  }
});

// Modes left out: Windows keeps of a mode only a read-only flag.
const contents = (tree) => Object.fromEntries(Object.entries(tree).map(([k, v]) => [k, v.replace(/^(dir|file) [0-7]+/, '$1')]));

test('a diff written with manifests of the first version still applies', async () => {
  // What test/fixtures/directory-v1.zdir was made from (loose, so the old
  // tree's modes are not part of it).
  const oldDir = build(fresh('old'), { 'lib/a.js': text(3000, 1), 'lib/b.js': text(2000, 2), 'keep.bin': bytes(500, 3), 'empty': { dir: true } });
  const newDir = build(fresh('new'), {
    'lib/a.js': Buffer.concat([text(3000, 1), Buffer.from('\n// 1.1\n')]), 'src/b.js': text(2000, 2), 'keep.bin': bytes(500, 3),
    'new.txt': 'a new file\n', 'link': { link: 'lib/a.js' }, 'empty': { dir: true },
  });
  const out = fresh('out');
  await zp.patchDirectory(oldDir, path.join(__dirname, 'fixtures', 'directory-v1.zdir'), out);
  assert.deepStrictEqual(contents(read(out)), contents(read(newDir)));
});

test('a large program is diffed in parts, patched at once, and checked whole', async (t) => {
  // A build's code: changed throughout, laid out alike.
  const old = Buffer.concat([Buffer.from('\x7fELF', 'latin1'), text(9 << 20, 11)]);
  const edits = [];
  for (let at = 4; at < old.length; at += 700000) edits.push(old.subarray(at, at + 700000), Buffer.from(`patched at ${at}`));
  const changed = Buffer.concat([old.subarray(0, 4), ...edits]);
  const oldDir = build(fresh('old'), { 'bin/app': old, 'README': 'app' });
  const newDir = build(fresh('new'), { 'bin/app': changed, 'README': 'app 1.1' });
  const diffPath = fresh('diff');
  await zp.diffDirectory(oldDir, newDir, diffPath);
  const c = await require('../lib/directory/container.js').Container.open(diffPath);
  const m = await c.manifest(oldDir);
  await c.close();
  const app = m.entries.find((e) => e.path === 'bin/app');
  assert.strictEqual(app.parts.length, 2);
  assert.ok(m.bodies.filter((b) => b.part).every((b) => b.part.oldSize < old.length), 'each part reads a part of the old file');
  await t.test('into a new directory, as a stream, in place', async () => {
    const out = fresh('out');
    await zp.patchDirectory(oldDir, diffPath, out);
    assert.deepStrictEqual(read(out), read(newDir));
    const streamed = fresh('streamed');
    await require('node:stream/promises').pipeline(fs.createReadStream(diffPath), zp.createDirectoryPatchStream(oldDir, streamed));
    assert.deepStrictEqual(read(streamed), read(newDir));
    const tree = build(fresh('tree'), { 'bin/app': old, 'README': 'app' });
    await zp.patchDirectory(tree, diffPath, tree, { inPlace: true });
    assert.deepStrictEqual(read(tree), read(newDir));
  });
  await t.test('an old file changed within one part is refused, leaving nothing', async () => {
    const parent = fresh('parent');
    fs.mkdirSync(parent);
    const tampered = build(path.join(parent, 'old'), { 'bin/app': old, 'README': 'app' });
    const fd = fs.openSync(path.join(tampered, 'bin/app'), 'r+');
    fs.writeSync(fd, Buffer.from('!'), 0, 1, old.length - 10);
    fs.closeSync(fd);
    await assert.rejects(zp.patchDirectory(tampered, diffPath, path.join(parent, 'out')),
      { code: 'ZELTAMEND_OLD_DATA_MISMATCH', path: path.join(tampered, 'bin/app') });
    assert.deepStrictEqual(leftovers(parent, 'old'), []);
  });
});

test('createDirectoryPatchStream builds the tree as the diff arrives, or leaves nothing', async (t) => {
  const { Readable } = require('node:stream');
  const { pipeline } = require('node:stream/promises');
  const { oldDir, newDir, diffPath } = await roundTrip(
    { 'a': text(5000, 1), 'b': 'b', 'big': bytes(300000, 2) },
    { 'a': text(5200, 1), 'c/b': 'b', 'n': text(900, 5), 'big': bytes(300000, 2), 'l': { link: 'a' } });
  const good = fs.readFileSync(diffPath);
  // Pieces of 1 to 97 bytes: every boundary falls somewhere in them.
  const pieces = (buf) => {
    const out = [];
    for (let at = 0, k = 1; at < buf.length; at += k, k = k % 97 + 1) out.push(buf.subarray(at, at + k));
    return out;
  };

  await t.test('a diff in small pieces, from a stream that cannot seek', async () => {
    const out = fresh('streamed');
    const stream = zp.createDirectoryPatchStream(oldDir, out);
    stream.on('finish', () => assert.deepStrictEqual(read(out), read(newDir)));
    await pipeline(Readable.from(pieces(good)), stream);
    assert.deepStrictEqual(read(out), read(newDir));
  });

  await t.test('damaged, cut or lengthened: refused, nothing left', async () => {
    const parent = fresh('stream-damaged');
    fs.mkdirSync(parent);
    const variants = [good.subarray(0, 5), good.subarray(0, good.length >> 1), good.subarray(0, good.length - 1),
      Buffer.concat([good, Buffer.from('x')])];
    for (let at = 0; at < good.length; at += Math.max(1, Math.floor(good.length / 30))) {
      const bad = Buffer.from(good);
      bad[at] ^= 0x55;
      variants.push(bad);
    }
    for (const v of variants) {
      await assert.rejects(pipeline(Readable.from(pieces(v)), z.createDirectoryPatchStream(oldDir, path.join(parent, 'out'))),
        (e) => /^ZELTAMEND_/.test(e.code) || assert.fail(e));
      assert.deepStrictEqual(leftovers(parent), []);
    }
  });

  await t.test('an abort half-way stops it and leaves nothing', async () => {
    const parent = fresh('stream-aborted');
    fs.mkdirSync(parent);
    const controller = new AbortController();
    const source = new Readable({ read() {} });
    source.push(good.subarray(0, good.length >> 1));
    const done = pipeline(source, z.createDirectoryPatchStream(oldDir, path.join(parent, 'out'), { signal: controller.signal }));
    setTimeout(() => controller.abort(), 50);
    await assert.rejects(done, { name: 'AbortError' });
    assert.deepStrictEqual(leftovers(parent), []);
  });

  await t.test('arguments', () => {
    for (const [args, message] of [
      [[oldDir], 'Invalid arguments: expected (oldDir, outNewDir).'],
      [[oldDir, 'a\0b'], 'Invalid arguments: expected (oldDir, outNewDir).'],
      [[oldDir, fresh('out'), 5], 'Invalid directory patch stream options: expected an object.'],
      [[oldDir, fresh('out'), { onProgress: 1 }], 'Invalid onProgress: expected a function.'],
      [[oldDir, fresh('out'), { inPlace: true }], 'inPlace is only supported by patchDirectory().'],
    ]) {
      assert.throws(() => z.createDirectoryPatchStream(...args), { name: 'TypeError', message });
    }
  });
});

test('names that collide on a case-insensitive filesystem are found', () => {
  assert.deepStrictEqual(format.caseCollisions(['README', 'a/x', 'readme', 'A/x', 'b']), [['README', 'readme'], ['a/x', 'A/x']]);
  assert.deepStrictEqual(format.caseCollisions(['Straße', 'strasse', 'é', 'e\u0301'.normalize('NFD')]), [['é', 'é'.normalize('NFD')]]);
});

test('an old tree other than the diff was made from is refused', async () => {
  const { oldDir, diffPath } = await roundTrip({ 'a': text(4000, 1), 'keep': 'same' }, { 'a': text(4100, 1), 'keep': 'same' });
  // an unchanged file is checked with the others, so the tree is named
  for (const [name, change, named] of [['a changed file', 'a', 'a'], ['an unchanged file', 'keep', '']]) {
    const copy = fresh('old-copy');
    fs.cpSync(oldDir, copy, { recursive: true });
    fs.appendFileSync(path.join(copy, change), '!');
    const parent = fresh('parent');
    fs.mkdirSync(parent);
    await assert.rejects(zp.patchDirectory(copy, diffPath, path.join(parent, 'out')),
      (e) => (e.code === 'ZELTAMEND_OLD_DATA_MISMATCH' && e.path === path.join(copy, named)) || assert.fail(`${name}: ${e}`));
    assert.deepStrictEqual(leftovers(parent), []);
  }
});

test('the directory functions: arguments, callbacks, progress, abort', async () => {
  const oldDir = build(fresh('old'), { 'a': text(3000, 1) });
  const newDir = build(fresh('new'), { 'a': text(3300, 1), 'b': 'b' });
  const diffPath = fresh('diff');
  for (const [args, message] of [
    [[oldDir, newDir], 'Invalid arguments: expected (oldDir, newDir, outDiffPath).'],
    [[oldDir, newDir, 7], 'Invalid arguments: expected (oldDir, newDir, outDiffPath).'],
    [[oldDir, newDir, 'a\0b'], 'Invalid arguments: expected (oldDir, newDir, outDiffPath).'],
    [[oldDir, newDir, diffPath, null], 'Invalid diff options: expected an object.'],
    [[oldDir, newDir, diffPath, { onProgress: 1 }], 'Invalid onProgress: expected a function.'],
    [[oldDir, newDir, diffPath, { signal: {} }], 'Invalid signal: expected an AbortSignal.'],
  ]) {
    assert.throws(() => z.diffDirectory(...args, () => assert.fail('called')), { name: 'TypeError', message });
    await assert.rejects(zp.diffDirectory(...args), { name: 'TypeError', message });
  }
  for (const [args, message] of [
    [[oldDir, diffPath], 'Invalid arguments: expected (oldDir, diffPath, outNewDir).'],
    [[oldDir, diffPath, fresh('out'), 5], 'Invalid patch options: expected an object.'],
    [[oldDir, diffPath, fresh('out'), { inPlace: 1 }], 'Invalid inPlace: expected a boolean.'],
    [[oldDir, diffPath, fresh('out'), { inPlace: true }], 'inPlace needs outNewDir to be oldDir.'],
  ]) {
    assert.throws(() => z.patchDirectory(...args, () => assert.fail('called')), { name: 'TypeError', message });
  }

  const reports = [];
  const result = await new Promise((resolve, reject) => z.diffDirectory(oldDir, newDir, diffPath,
    { onProgress: (r) => reports.push(r) }, (err, r) => (err ? reject(err) : resolve(r))));
  assert.strictEqual(result, diffPath);
  const phases = [...new Set(reports.map((r) => r.phase))];
  assert.deepStrictEqual(phases, ['scanning', 'diffing']);
  for (const p of phases) {
    const last = reports.filter((r) => r.phase === p).pop();
    assert.strictEqual(last.done, last.total);
  }
  const out = fresh('out');
  const patchReports = [];
  await zp.patchDirectory(oldDir, diffPath, out, { onProgress: (r) => patchReports.push(r) });
  assert.deepStrictEqual(patchReports.pop(), { phase: 'patching', done: 3300 + 1, total: 3300 + 1 });

  const aborted = AbortSignal.abort(new Error('stop'));
  const target = fresh('aborted');
  await assert.rejects(zp.diffDirectory(oldDir, newDir, target, { signal: aborted }), { name: 'AbortError', code: 'ABORT_ERR' });
  await assert.rejects(zp.patchDirectory(oldDir, diffPath, target, { signal: aborted }), { name: 'AbortError' });
  assert.ok(!fs.existsSync(target));

  // An output that is a file or a directory with entries is refused before any work.
  const full = build(fresh('full'), { 'mine.txt': 'keep me' });
  await assert.rejects(zp.patchDirectory(oldDir, diffPath, full), { code: 'ENOTEMPTY', syscall: 'rename', path: full });
  assert.deepStrictEqual(read(full), { '': read(full)[''], 'mine.txt': `file ${fileMode} ${Buffer.from('keep me').toString('hex')}` });
  assert.deepStrictEqual(leftovers(path.dirname(full)).filter((f) => f.startsWith(`.${path.basename(full)}.`)), []);
  const empty = build(fresh('empty'), {});
  await zp.patchDirectory(oldDir, diffPath, empty);
  assert.deepStrictEqual(read(empty), read(newDir));

  // A failure goes to the callback, never thrown.
  const err = await new Promise((resolve) => z.patchDirectory(oldDir, fresh('missing'), fresh('out'), resolve));
  assert.strictEqual(err.code, 'ENOENT');
});

test('inPlace: a crash at any step leaves, after the next run, the complete new tree', async () => {
  const { hooks } = require('../lib/directory/in_place.js');
  const oldLayout = {
    'keep.txt': 'unchanged', 'edit.js': text(4000, 1), 'gone/deep/x': 'removed', 'was-file': 'becomes a directory',
    'was-dir/inner': 'becomes a file', 'link': { link: 'keep.txt' }, 'moved/a.bin': bytes(5000, 2),
    'ro': { dir: true, mode: 0o500 }, 'ro/f': { data: 'in a read-only directory', mode: 0o444 },
  };
  const newLayout = {
    'keep.txt': 'unchanged', 'edit.js': text(4300, 1), 'was-file/now': 'inside', 'was-dir': 'a file now',
    'link': { link: 'edit.js' }, 'elsewhere/a.bin': bytes(5000, 2), 'hard': { hardlink: 'keep.txt' },
    'ro': { dir: true, mode: 0o555 }, 'ro/f': { data: 'in a read-only directory, changed', mode: 0o444 }, 'empty': { dir: true },
  };
  const oldDir = build(fresh('old'), oldLayout);
  const newDir = build(fresh('new'), newLayout);
  const diffPath = fresh('diff');
  await zp.diffDirectory(oldDir, newDir, diffPath);
  const expected = read(newDir);
  let completed = false;
  for (let n = 0; !completed; n++) {
    const tree = build(fresh('tree'), oldLayout);
    let steps = 0;
    hooks.step = () => {
      if (steps++ === n) throw new Error('crash');
    };
    try {
      await zp.patchDirectory(tree, diffPath, tree, { inPlace: true });
      completed = true;
    } catch (e) {
      assert.strictEqual(e.message, 'crash');
    } finally {
      hooks.step = () => {};
    }
    if (!completed) {
      // A real crash before the journal leaves what it had staged.
      const staging = path.join(path.dirname(tree), `.${path.basename(tree)}.zeltamend-update`);
      if (!fs.existsSync(staging)) build(staging, { 'files/0': 'left by a crash' });
      await zp.patchDirectory(tree, diffPath, tree, { inPlace: true });
    }
    assert.deepStrictEqual(read(tree), expected, `crash at step ${n}`);
    assert.deepStrictEqual(leftovers(path.dirname(tree)).filter((f) => f.includes('zeltamend-update')), []);
  }
});

test('inPlace: a wrong old tree is refused untouched; another update in progress is not mixed in', async () => {
  const oldLayout = { 'a': text(3000, 3), 'b': 'b' };
  const oldDir = build(fresh('old'), oldLayout);
  const newDir = build(fresh('new'), { 'a': text(3100, 3), 'c': 'c' });
  const diffPath = fresh('diff');
  await zp.diffDirectory(oldDir, newDir, diffPath);
  fs.writeFileSync(path.join(oldDir, 'a'), 'local change');
  const before = read(oldDir);
  await assert.rejects(zp.patchDirectory(oldDir, diffPath, oldDir, { inPlace: true }), { code: 'ZELTAMEND_OLD_DATA_MISMATCH' });
  assert.deepStrictEqual(read(oldDir), before);

  const { hooks } = require('../lib/directory/in_place.js');
  const tree = build(fresh('tree'), oldLayout);
  let steps = 0;
  hooks.step = () => {
    if (steps++ === 4) throw new Error('crash');  // after the journal
  };
  await assert.rejects(zp.patchDirectory(tree, diffPath, tree, { inPlace: true }), /crash/);
  hooks.step = () => {};
  const otherDiff = fresh('other');
  await zp.diffDirectory(oldDir, newDir, otherDiff);
  fs.appendFileSync(otherDiff, 'x');  // another container
  await assert.rejects(zp.patchDirectory(tree, otherDiff, tree, { inPlace: true }), { code: 'ZELTAMEND_UPDATE_IN_PROGRESS' });
  await zp.patchDirectory(tree, diffPath, tree, { inPlace: true });
  assert.deepStrictEqual(read(tree), read(newDir));
});

test('the command diffs, lists and patches directories, in place too', {
  skip: !symlinksWork() && 'its new tree holds a symbolic link, and no link can be made here',
}, async () => {
  const { execFile } = require('node:child_process');
  const bin = path.join(__dirname, '..', 'bin', 'zeltamend.js');
  const run = (...args) => new Promise((resolve) => {
    execFile(process.execPath, [bin, ...args], (err, stdout, stderr) => resolve({ status: err ? err.code : 0, stdout, stderr }));
  });
  const oldDir2 = () => build(fresh('old'), { 'a/x.txt': text(2000, 1), 'b.bin': bytes(900, 2) });
  const oldDir = oldDir2();
  const newDir = build(fresh('new'), { 'a/x.txt': text(2100, 1), 'moved/b.bin': bytes(900, 2), 'l': { link: 'a' } });
  const diffPath = fresh('diff');
  assert.deepStrictEqual(await run('diff', oldDir, newDir, diffPath), { status: 0, stdout: '', stderr: '' });
  assert.match((await run('info', diffPath)).stdout, /\nentries: +stored against the old tree's listing: /);
  const info = await run('info', diffPath, oldDir);
  assert.strictEqual(info.status, 0);
  assert.match(info.stdout, /^format: +directory diff \(ZELTADIR1\)\n/);
  assert.match(info.stdout, new RegExp(`\\nfile ${fileMode} +moved/b\\.bin {2}\\(moved from b\\.bin\\)\\n`));
  assert.match(info.stdout, /\nlink +l {2}\(-> a\)\n/);
  const json = JSON.parse((await run('info', diffPath, oldDir, '--json')).stdout);
  assert.deepStrictEqual(json.entries.map((e) => e.path), ['a', 'a/x.txt', 'l', 'moved', 'moved/b.bin']);
  const out = fresh('out');
  assert.strictEqual((await run('patch', oldDir, diffPath, out)).status, 0);
  assert.deepStrictEqual(read(out), read(newDir));
  assert.strictEqual((await run('patch', oldDir, diffPath, oldDir)).status, 0);
  assert.deepStrictEqual(read(oldDir), read(newDir));
  for (const [args, message] of [
    [['diff', oldDir, newDir, diffPath, '--best'], '--best goes with files; a directory diff has its own format'],
    [['patch', oldDir, diffPath, '-'], 'directories cannot be read from or written to a pipe'],
    [['diff', path.join(oldDir, 'a', 'x.txt'), path.join(newDir, 'a', 'x.txt'), diffPath, '--loose'], '--loose goes with directories'],
    [['info', path.join(oldDir, 'a', 'x.txt'), oldDir], 'info takes one file, got 2'],
  ]) {
    const r = await run(...args);
    assert.deepStrictEqual([r.status, r.stderr.split('\n')[0]], [2, `zeltamend: ${message}`]);
  }
  const bad = await run('patch', out, diffPath, fresh('again'));
  assert.strictEqual(bad.status, 1);
  assert.match(bad.stderr, /^zeltamend: Old tree mismatch: .* lists other entries than the tree the diff was made from\. \[ZELTAMEND_OLD_DATA_MISMATCH\]\n$/);

  // --loose: every entry named, an old tree with more entries taken
  const loose = fresh('loose');
  assert.strictEqual((await run('diff', oldDir2(), newDir, loose, '--loose')).status, 0);
  assert.match((await run('info', loose)).stdout, new RegExp(`\\nfile ${fileMode} +moved/b\\.bin {2}\\(moved from b\\.bin\\)\\n`));
  const extra = oldDir2();
  fs.writeFileSync(path.join(extra, 'local-notes.txt'), 'mine');
  const looseOut = fresh('loose-out');
  assert.strictEqual((await run('patch', extra, loose, looseOut)).status, 0);
  assert.deepStrictEqual(read(looseOut), read(newDir));
});

test('a tree of many small unchanged files is copied and checked on worker threads', async () => {
  const layout = {};
  for (let i = 0; i < 700; i++) layout[`pkg/m${i % 7}/f${i}.js`] = `module.exports = ${i};\n`;
  const newLayout = { ...layout, 'pkg/m0/f0.js': 'module.exports = "changed";\n' };
  const { oldDir, newDir, diffPath } = await roundTrip(layout, newLayout);
  await roundTrip(layout, newLayout, { exact: false });
  // one unchanged file edited locally: found by the copies' checksum
  fs.writeFileSync(path.join(oldDir, 'pkg/m3/f500.js'), 'module.exports = 501;\n');
  const parent = fresh('parent');
  fs.mkdirSync(parent);
  await assert.rejects(zp.patchDirectory(oldDir, diffPath, path.join(parent, 'out')),
    { code: 'ZELTAMEND_OLD_DATA_MISMATCH', path: oldDir });
  assert.deepStrictEqual(leftovers(parent), []);
  // and in place: refused before the tree is touched
  const before = read(oldDir);
  await assert.rejects(zp.patchDirectory(oldDir, diffPath, oldDir, { inPlace: true }), { code: 'ZELTAMEND_OLD_DATA_MISMATCH' });
  assert.deepStrictEqual(read(oldDir), before);
  assert.deepStrictEqual(leftovers(path.dirname(oldDir)).filter((f) => f.includes('zeltamend-update')), []);
  assert.deepStrictEqual(read(newDir)['pkg/m0/f0.js'], `file ${fileMode} ${Buffer.from(newLayout['pkg/m0/f0.js']).toString('hex')}`);
  // the tree as the diff was made from it, updated in place (its copies only read, on the threads)
  fs.writeFileSync(path.join(oldDir, 'pkg/m3/f500.js'), layout['pkg/m3/f500.js']);
  await zp.patchDirectory(oldDir, diffPath, oldDir, { inPlace: true });
  assert.deepStrictEqual(read(oldDir), read(newDir));
});
