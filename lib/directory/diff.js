'use strict';

// diffDirectory: one container that turns the old tree into the new one.
// Identical files, wherever they moved, cost a reference; every other file
// is diffed against the old file most like it (same path, else the renamed
// or moved file sharing most sampled blocks, else one of the same name),
// small files many at a time as one stream so that a tree of small files
// pays the diff's overhead once per batch, not per file.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const native = require('../backend.js').backend();
const { createOutput } = require('../output.js');
const format = require('./format.js');
const { scanTree, hashTree, eachLimit } = require('./tree.js');
const { progress } = require('./progress.js');

// A batch holds at most this much old and this much new data: what the
// patcher holds of it (old data, in the decoder's dictionary once more,
// and the new data) stays within a few tens of MiB.
const kBatchBytes = 64 << 20;
// A file this large is a body of its own, diffed without the dictionary
// (patched from the old file, never loaded) above kDictionaryLimit.
const kLargeFile = 32 << 20;
const kDictionaryLimit = 64 << 20;
// Bodies of at most this much old and new data are diffed both ways.
const kBothSamples = 8 << 20;
// A program of at least kSplitFile bytes with an old file is diffed in parts
// of at least kPartBytes (at most kMaxParts), each against the old file's
// bytes at the same place and kPartMargin around them: a build's code
// changes throughout (its addresses move), so its body is slow to decode,
// while its layout stays, so the parts lose next to nothing and a patcher
// decodes them on threads of their own.
const kSplitFile = 8 << 20;
const kPartBytes = 4 << 20;
const kMaxParts = 4;
const kPartMargin = 1 << 20;

// The backend takes only the options given, each a checked value.
const plain = (o) => Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined));
const diffAsync = (oldData, newData, options) => new Promise((resolve, reject) =>
  native.diff(oldData, newData, plain(options), (err, d) => (err ? reject(err) : resolve(d))));

// Content-defined samples: a rolling hash over the last 32 bytes, kept
// where its low bits are zero, about one every 512 bytes, so an insertion
// shifts no sample beyond it.
const gear = (() => {
  const t = new Uint32Array(256);
  let x = 0x9e3779b9;
  for (let i = 0; i < 256; i++) {
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
    t[i] = x >>> 0;
  }
  return t;
})();

function samples(data) {
  const out = new Set();
  let h = 0;
  for (let i = 0; i < data.length; i++) {
    h = ((h << 1) + gear[data[i]]) | 0;
    if ((h & 0x1ff) === 0 && i >= 31) out.add(h >>> 0);
  }
  return out;
}

const baseName = (p) => p.slice(p.lastIndexOf('/') + 1);

// For new files with no old file at their path: the old file they most
// likely came from, among those the new tree no longer has.
async function findRenames(oldDir, newDir, candidates, gone, signal) {
  if (candidates.length === 0 || gone.length === 0) return new Map();
  const index = new Map();  // sample -> old entries
  const byName = new Map();
  await eachLimit(gone, 4, async (o) => {
    signal?.throwIfAborted();
    if (o.size > kLargeFile) return;
    for (const s of samples(await fs.promises.readFile(path.join(oldDir, o.path)))) {
      if (!index.has(s)) index.set(s, []);
      index.get(s).push(o);
    }
  });
  for (const o of gone) {
    const n = baseName(o.path);
    if (!byName.has(n)) byName.set(n, []);
    byName.get(n).push(o);
  }
  const found = new Map();
  await eachLimit(candidates, 4, async (e) => {
    signal?.throwIfAborted();
    const votes = new Map();
    if (e.size <= kLargeFile) {
      for (const s of samples(await fs.promises.readFile(path.join(newDir, e.path)))) {
        for (const o of index.get(s) ?? []) votes.set(o, (votes.get(o) ?? 0) + 1);
      }
    }
    const name = baseName(e.path);
    const closer = (a, b) => Math.abs(a.size - e.size) < Math.abs(b.size - e.size);
    let best = null;
    let bestScore = 0;
    for (const [o, v] of votes) {
      const score = v * 2 + (baseName(o.path) === name ? 1 : 0);
      if (score > bestScore || (score === bestScore && best && closer(o, best))) [best, bestScore] = [o, score];
    }
    if (!best) {
      for (const o of byName.get(name) ?? []) if (!best || closer(o, best)) best = o;
    }
    if (best) found.set(e, best);
  });
  return found;
}

async function readAll(root, files, signal) {
  signal?.throwIfAborted();
  return Buffer.concat(await Promise.all(files.map((f) => fs.promises.readFile(path.join(root, f.path), { signal }))));
}

// size bytes of a file from start.
async function readRange(file, start, size) {
  const buf = Buffer.allocUnsafe(size);
  const fh = await fs.promises.open(file, 'r');
  try {
    let got = 0;
    while (got < size) {
      const { bytesRead } = await fh.read(buf, got, size - got, start + got);
      if (bytesRead === 0) throw new Error(`${file} changed while it was read`);
      got += bytesRead;
    }
  } finally {
    await fh.close();
  }
  return buf;
}

// The parts of a new file of newSize bytes from an old one of oldSize: new
// bytes [newStart, newStart + newSize), old ones [oldStart, oldStart + oldSize).
function partsOf(newSize, oldSize) {
  const count = Math.min(kMaxParts, Math.floor(newSize / kPartBytes));
  return Array.from({ length: count }, (_, i) => {
    const newStart = Math.floor((newSize * i) / count);
    const newEnd = Math.floor((newSize * (i + 1)) / count);
    const oldStart = Math.max(0, Math.floor((newStart * oldSize) / newSize) - kPartMargin);
    const oldEnd = Math.min(oldSize, Math.floor((newEnd * oldSize) / newSize) + kPartMargin);
    return { newStart, newSize: newEnd - newStart, oldStart, oldSize: oldEnd - oldStart };
  });
}

// A file's first 4 bytes, which tell what a transform may diff through.
async function headOf(file) {
  const head = Buffer.alloc(4);
  const fd = await fs.promises.open(file, 'r');
  try {
    await fd.read(head, 0, 4, 0);
  } finally {
    await fd.close();
  }
  return head;
}
// A gzip stream or a zip archive, which the archive option diffs through what is inside it.
const startsLikeArchive = (head) => (head[0] === 0x1f && head[1] === 0x8b && head[2] === 8) ||
  head.readUInt32LE(0) === 0x04034b50;
// An ELF file, a PE image (which starts as a DOS program), a 64-bit Mach-O image or a universal
// file, which the executable option diffs through its labelled form when it is an x86-64 or arm64
// program it reads.
const startsLikeProgram = (head) => head.readUInt32BE(0) === 0x7f454c46 || head.readUInt16BE(0) === 0x4d5a ||
  head.readUInt32LE(0) === 0xfeedfacf || head.readUInt32BE(0) === 0xcafebabe || head.readUInt32BE(0) === 0xcafebabf;

async function diffDirectory(oldDir, newDir, outDiffPath, options) {
  const { signal, onProgress } = options;
  const report = progress(onProgress);
  const [oldTree, newTree] = await Promise.all([
    scanTree(oldDir, { strict: false, signal }), scanTree(newDir, { strict: true, signal })]);
  const fileBytes = (t) => t.reduce((n, e) => n + (e.type === 'file' ? e.size : 0), 0);
  const scanning = report.phase('scanning', fileBytes(oldTree) + fileBytes(newTree));
  await Promise.all([oldTree, newTree].map((t, i) => hashTree(i ? newDir : oldDir, t, { signal, onBytes: scanning })));
  scanning.end();

  const oldFiles = oldTree.filter((e) => e.type === 'file');
  const oldByPath = new Map(oldFiles.map((o) => [o.path, o]));
  const oldByHash = new Map();
  for (const o of oldFiles) {
    const k = o.hash.toString('hex');
    if (!oldByHash.has(k)) oldByHash.set(k, []);
    oldByHash.get(k).push(o);
  }
  const olds = [];
  const oldIndex = new Map();
  const useOld = (o) => {
    if (!oldIndex.has(o)) {
      oldIndex.set(o, olds.length);
      olds.push({ path: o.path, size: o.size });
    }
    return oldIndex.get(o);
  };

  // Entries, and for each file to make its old file (or none).
  const entries = [];
  const firstOfInode = new Map();
  const toMake = [];
  for (const e of newTree) {
    const m = { path: e.path, type: e.type };
    if (e.type === 'dir') m.mode = e.mode;
    if (e.type === 'symlink') m.target = e.target;
    if (e.type === 'file' && e.inode && firstOfInode.has(e.inode)) {
      m.type = 'hardlink';
      m.link = firstOfInode.get(e.inode);
    } else if (e.type === 'file') {
      if (e.inode) firstOfInode.set(e.inode, entries.length);
      Object.assign(m, { mode: e.mode, size: e.size, hash: e.hash });
      const same = oldByHash.get(e.hash.toString('hex'));
      if (same) {
        const pick = same.find((o) => o.path === e.path) ?? same.find((o) => baseName(o.path) === baseName(e.path)) ?? same[0];
        Object.assign(m, { source: 'copy', old: useOld(pick) });
      } else {
        toMake.push({ entry: m, scanned: e, base: oldByPath.get(e.path) ?? null });
      }
    }
    entries.push(m);
  }
  const newPaths = new Set(newTree.filter((e) => e.type === 'file').map((e) => e.path));
  const gone = oldFiles.filter((o) => !newPaths.has(o.path));
  const renames = await findRenames(oldDir, newDir, toMake.filter((t) => !t.base).map((t) => t.scanned), gone, signal);
  for (const t of toMake) t.base ??= renames.get(t.scanned) ?? null;

  // Bodies: a large file alone, and with the archive option an archive
  // (diffed through what is inside it, which needs it whole), with the
  // executable option a program with an old file (diffed through both
  // programs' labelled forms), the others in batches in the entries' order.
  const archives = new Set();
  const programs = new Set();
  const split = new Set();
  const mayBeSplit = (t) => t.base && t.entry.size >= kSplitFile && t.base.size >= kPartBytes;
  if (options.archive || options.executable || toMake.some(mayBeSplit)) {
    await eachLimit(toMake, 8, async (t) => {
      if (!options.archive && !options.executable && !mayBeSplit(t)) return;
      const head = await headOf(path.join(newDir, t.scanned.path));
      if (options.archive && startsLikeArchive(head)) archives.add(t);
      else if (options.executable && t.base && startsLikeProgram(head)) programs.add(t);
      else if (mayBeSplit(t) && startsLikeProgram(head)) split.add(t);
    });
  }
  const bodies = [];
  let batch = null;
  for (const t of toMake) {
    const baseSize = t.base ? t.base.size : 0;
    if (split.has(t)) {
      t.parts = partsOf(t.entry.size, baseSize);
      t.firstBody = bodies.length;
      for (const part of t.parts) bodies.push({ olds: [t.base], files: [t], part });
      continue;
    }
    if (t.entry.size > kLargeFile || baseSize > kLargeFile || archives.has(t) || programs.has(t)) {
      bodies.push({ olds: t.base ? [t.base] : [], files: [t], large: true, archive: archives.has(t),
        executable: programs.has(t) });
      continue;
    }
    const fresh = t.base && !batch?.olds.includes(t.base);
    if (!batch || batch.newSize + t.entry.size > kBatchBytes || (fresh && batch.oldSize + baseSize > kBatchBytes)) {
      batch = { olds: [], files: [], oldSize: 0, newSize: 0 };
      bodies.push(batch);
    }
    if (fresh) {
      batch.olds.push(t.base);
      batch.oldSize += baseSize;
    }
    batch.files.push(t);
    batch.newSize += t.entry.size;
  }
  bodies.forEach((b, i) => {
    for (const t of b.files) {
      if (b.part && b.part !== t.parts[0]) continue;
      Object.assign(t.entry, { source: 'body', body: i, base: t.base ? useOld(t.base) : null });
      if (b.part) t.entry.parts = t.parts.map(({ newSize, oldStart, oldSize }) => ({ newSize, oldStart, oldSize }));
    }
  });

  const newSizeOf = (b) => (b.part ? b.part.newSize : b.files.reduce((m, t) => m + t.entry.size, 0));
  const total = bodies.reduce((n, b) => n + newSizeOf(b), 0);
  const diffing = report.phase('diffing', total);
  const stored = new Array(bodies.length);
  const threads = Math.max(1, Math.min(4, os.availableParallelism?.() ?? 4));
  await eachLimit(bodies.map((b, i) => i).sort((a, b) => bodies[b].files.length - bodies[a].files.length), threads,
    async (i) => {
      const b = bodies[i];
      const { part } = b;
      const oldData = part ? await readRange(path.join(oldDir, b.olds[0].path), part.oldStart, part.oldSize)
        : await readAll(oldDir, b.olds, signal);
      b.oldHash = format.checksum([oldData]);
      const newData = part ? await readRange(path.join(newDir, b.files[0].scanned.path), part.newStart, part.newSize)
        : await readAll(newDir, b.files.map((t) => t.scanned), signal);
      const dictionary = oldData.length <= kDictionaryLimit;
      // A body's edits are sparse: its score trials sample where they are;
      // a small body is also diffed with evenly spread samples beside it (a
      // thread of its own), and the smaller kept.
      const bodyOptions = { dictionary, signal, archive: b.archive || undefined, executable: b.executable || undefined,
        searchThreads: options.searchThreads };
      const both = dictionary && oldData.length <= kBothSamples && newData.length <= kBothSamples;
      const made = await Promise.all([diffAsync(oldData, newData, { ...bodyOptions, sampleChanges: dictionary || undefined }),
        ...(both ? [diffAsync(oldData, newData, bodyOptions)] : [])]);
      stored[i] = made.reduce((a, d) => (d.length < a.length ? d : a));
      diffing(newData.length);
    });
  diffing.end();

  const manifest = format.encodeManifest({
    rootMode: newTree.rootMode,
    olds,
    entries,
    bodies: bodies.map((b, i) => ({ storedSize: stored[i].length, olds: b.olds.map(useOld), oldHash: b.oldHash })),
  });
  // What a patcher will read back, read back here first.
  format.decodeManifest(manifest);
  // Exact: the patcher's old tree must list what this one lists, and then
  // the names the new tree keeps cost nothing; else every name is stored.
  const exact = options.exact !== false;
  const listing = exact ? format.listingOf(oldTree) : Buffer.alloc(0);
  const storedManifest = await diffAsync(listing, manifest, { signal, dictionary: true, checksum: exact });
  const parts = [format.encodeHeader(manifest.length, storedManifest, { exact }), storedManifest, ...stored];
  parts.push(format.endRecord(format.checksum(parts)));
  const out = await createOutput(outDiffPath);
  try {
    for (const p of parts) {
      signal?.throwIfAborted();
      await out.write(p);
    }
    await out.commit();
  } catch (e) {
    await out.discard();
    throw e;
  }
  return outDiffPath;
}

module.exports = { diffDirectory };
