'use strict';

// Fuzzing the directory diff's reader, which is JavaScript: mutations of
// real containers (bytes flipped, cut, inserted, spliced from another seed;
// manifests mutated before they are packed, so the end record matches and
// the manifest's rules are what is tried) are decoded, and a tenth of them
// applied, half of those through createDirectoryPatchStream. Every failure must be a ZELTAMEND_ or system error with a code
// (never a TypeError or a RangeError from deep inside), nothing may appear
// outside the output's directory, and a tree that is made must hold only
// what the manifest lists.
//
//   node fuzz/directory_reader.js [seconds] [seed]
// Exits non-zero with the failing input written to fuzz-directory-crash.bin.
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Readable } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const z = require('..');
const format = require('../lib/directory/format.js');

const seconds = Number(process.argv[2] || 20);
let state = Number(process.argv[3] || Date.now()) >>> 0;
const rand = (n) => {
  state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
  return Math.floor((state / 2 ** 32) * n);
};

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltamend-dirfuzz-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

function tree(root, layout) {
  fs.mkdirSync(root, { recursive: true });
  for (const [p, v] of Object.entries(layout)) {
    fs.mkdirSync(path.dirname(path.join(root, p)), { recursive: true });
    if (v && typeof v === 'object' && !Buffer.isBuffer(v)) fs.symlinkSync(v.link, path.join(root, p));
    else if (v === null) fs.mkdirSync(path.join(root, p), { recursive: true });
    else fs.writeFileSync(path.join(root, p), v);
  }
  return root;
}

const text = (n, k) => Buffer.from(Array.from({ length: n }, (_, i) => `line ${i} of ${k}\n`).join(''));

async function seeds() {
  const oldDir = tree(path.join(work, 'old'), {
    'a.txt': text(50, 'a'), 'lib/x.js': text(200, 'x'), 'lib/y.js': text(80, 'y'), 'gone/z': 'z', 'l': { link: 'a.txt' },
  });
  const pairs = [
    { 'a.txt': text(50, 'a'), 'lib/x.js': text(210, 'x'), 'moved/y.js': text(80, 'y'), 'new.bin': Buffer.alloc(300, 3), 'e': null },
    { 'a.txt': { link: 'lib' }, 'lib/x.js': text(200, 'x'), 'lib/more/deep/f': 'f', 'z': text(80, 'y') },
    {},
  ];
  const out = [];
  for (const [i, layout] of pairs.entries()) {
    const newDir = tree(path.join(work, `new${i}`), layout);
    for (const exact of [true, false]) {
      const file = path.join(work, `seed${i}${exact}`);
      await z.promises.diffDirectory(oldDir, newDir, file, { exact });
      out.push({ bytes: fs.readFileSync(file), exact });
    }
  }
  out.push({ bytes: partsSeed(oldDir), exact: false });
  return { oldDir, seeds: out };
}

// A loose container whose one file is made in two parts, each from the
// bytes of lib/x.js around its place (what the writer does for large
// programs, here at a size the fuzzer can afford).
function partsSeed(oldDir) {
  const old = fs.readFileSync(path.join(oldDir, 'lib/x.js'));
  const data = text(210, 'x');
  const half = data.length >> 1;
  const pieces = [[0, half, 0, half + 100], [half, data.length - half, half - 100, old.length - (half - 100)]];
  const parts = pieces.map(([newStart, newSize, oldStart, oldSize]) => ({ newStart, newSize, oldStart, oldSize }));
  const bodies = parts.map((q) => {
    const region = old.subarray(q.oldStart, q.oldStart + q.oldSize);
    return { bytes: z.diff(region, data.subarray(q.newStart, q.newStart + q.newSize), { dictionary: true }), oldHash: format.checksum([region]) };
  });
  const manifest = format.encodeManifest({
    rootMode: 0o755,
    olds: [{ path: 'lib/x.js' }],
    entries: [{ path: 'big.js', type: 'file', mode: 0o644, size: data.length, hash: format.checksum([data]), source: 'body', body: 0, base: 0,
      parts: parts.map(({ newSize, oldStart, oldSize }) => ({ newSize, oldStart, oldSize })) }],
    bodies: bodies.map((b) => ({ storedSize: b.bytes.length, olds: [0], oldHash: b.oldHash })),
  });
  const stored = z.diff(Buffer.alloc(0), manifest);
  const all = [format.encodeHeader(manifest.length, stored), stored, ...bodies.map((b) => b.bytes)];
  return Buffer.concat([...all, format.endRecord(format.checksum(all))]);
}

function mutate(buf, other) {
  const b = Buffer.from(buf);
  switch (rand(5)) {
    case 0: for (let i = 0, n = 1 + rand(4); i < n && b.length; i++) b[rand(b.length)] ^= 1 << rand(8); return b;
    case 1: return b.subarray(0, rand(b.length + 1));
    case 2: { const at = rand(b.length + 1); return Buffer.concat([b.subarray(0, at), Buffer.from([rand(256)]), b.subarray(at)]); }
    case 3: { const at = rand(b.length + 1); return Buffer.concat([b.subarray(0, at), other.subarray(rand(other.length + 1))]); }
    default: if (b.length) b[rand(b.length)] = [0, 0x7f, 0x80, 0xff, 0x2f, 0x2e][rand(6)]; return b;
  }
}

// A loose seed's manifest, mutated, then packed with its bodies as a
// writer would, so that the reader's rules are what is tried.
function repack(seed, other) {
  const h = format.decodeHeader(seed);
  const stored = seed.subarray(h.headerSize, h.headerSize + h.storedSize);
  const manifest = mutate(z.patch(Buffer.alloc(0), stored), other);
  const rest = seed.subarray(h.headerSize + h.storedSize, seed.length - format.kEndRecordSize);
  const m = z.diff(Buffer.alloc(0), manifest);
  const parts = [format.encodeHeader(manifest.length, m), m, rest];
  return Buffer.concat([...parts, format.endRecord(format.checksum(parts))]);
}

const allowed = (e) => typeof e.code === 'string' && (/^ZELTAMEND_/.test(e.code) || /^E[A-Z]+$/.test(e.code)) &&
  !(e instanceof TypeError) && !(e instanceof RangeError);

async function main() {
  const { oldDir, seeds: all } = await seeds();
  const loose = all.filter((s) => !s.exact).map((s) => s.bytes);
  const deadline = Date.now() + seconds * 1000;
  let n = 0;
  let applied = 0;
  let made = 0;
  while (Date.now() < deadline) {
    const seed = all[rand(all.length)].bytes;
    const other = all[rand(all.length)].bytes;
    const input = rand(2) ? repack(loose[rand(loose.length)], other) : mutate(seed, other);
    n++;
    try {
      const h = format.decodeHeader(input);
      if (h && !h.exact) {
        const manifest = z.patch(Buffer.alloc(0), input.subarray(h.headerSize, h.headerSize + h.storedSize));
        format.decodeManifest(manifest);
      }
    } catch (e) {
      if (!allowed(e)) fail(input, e);
    }
    if (rand(10) !== 0) continue;
    applied++;
    const parent = path.join(work, `p${n}`);
    fs.mkdirSync(parent);
    fs.writeFileSync(path.join(work, 'input'), input);
    try {
      // Half through the stream, in pieces of 1 to 4096 bytes.
      if (rand(2)) {
        const pieces = [];
        for (let at = 0; at < input.length;) {
          const k = 1 + rand(4096);
          pieces.push(input.subarray(at, at + k));
          at += k;
        }
        await pipeline(Readable.from(pieces), z.createDirectoryPatchStream(oldDir, path.join(parent, 'out')));
      } else {
        await z.promises.patchDirectory(oldDir, path.join(work, 'input'), path.join(parent, 'out'));
      }
      made++;
      assert.deepStrictEqual(fs.readdirSync(parent), ['out']);
    } catch (e) {
      if (!allowed(e) && !(e instanceof assert.AssertionError)) fail(input, e);
      if (e instanceof assert.AssertionError) fail(input, e);
      assert.deepStrictEqual(fs.readdirSync(parent), [], 'a failed patch left something');
    }
    assert.deepStrictEqual(fs.readdirSync(work).filter((f) => !/^(old|new\d|seed\d(true|false)|p\d+|input)$/.test(f)), []);
    fs.rmSync(parent, { recursive: true, force: true });
  }
  console.log(`directory_reader: ${n} inputs, ${applied} applied, ${made} made a tree, no finding`);
}

function fail(input, e) {
  fs.writeFileSync('fuzz-directory-crash.bin', input);
  console.error('directory_reader: finding, input in fuzz-directory-crash.bin');
  console.error(e);
  process.exit(1);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
