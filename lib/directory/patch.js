'use strict';

// patchDirectory: rebuilds the new tree from the old one and a directory
// diff. Everything is built under a temporary name beside the output and
// renamed into place once every file's checksum and the container's end
// record have matched; or, with inPlace, staged beside the old tree and
// then moved into it by a journal that a later run of the same call
// finishes whatever point a crash stopped it at.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { Readable } = require('node:stream');
const { systemErrorOf } = require('../system_error.js');
const { pipeline } = require('node:stream/promises');
const { Checksum128 } = require('../backend.js').backend();
const { createPatchStream } = require('../patch_stream.js');
const format = require('./format.js');
const { Container } = require('./container.js');
const { hashFile, eachLimit, eachSliced, kSmallFile, kReadNoFollow } = require('./tree.js');
const { progress } = require('./progress.js');
const { writeNewSync } = require('./write_new.js');

const kReadWrite = 0o600;
const kBodyFaults = ['ZELTAMEND_CORRUPT_DIFF', 'ZELTAMEND_INVALID_DIFF', 'ZELTAMEND_UNKNOWN_COMPRESSOR',
  'ZELTAMEND_OLD_SIZE_MISMATCH', 'ZELTAMEND_UNKNOWN_CHECKSUM', 'ZELTAMEND_OLD_DATA_MISMATCH', 'ZELTAMEND_NEW_DATA_MISMATCH'];

function oldMismatch(file, why) {
  return Object.assign(new Error(`Old tree mismatch: ${file} ${why}.`), { code: 'ZELTAMEND_OLD_DATA_MISMATCH', path: file });
}

function newMismatch(file) {
  return Object.assign(new Error(`New data checksum mismatch: ${file}.`), { code: 'ZELTAMEND_NEW_DATA_MISMATCH', path: file });
}

// rel under oldDir, reached through directories only: a symbolic link on
// the way, or in its place, is not the old file the diff was made from.
function oldFilePathSync(oldDir, rel, checked) {
  const parts = rel.split('/');
  let p = oldDir;
  for (let i = 0; i < parts.length; i++) {
    p = path.join(p, parts[i]);
    const last = i === parts.length - 1;
    if (!last && checked.has(p)) continue;
    let st;
    try {
      st = fs.lstatSync(p);
    } catch (e) {
      if (e.code === 'ENOENT' || e.code === 'ENOTDIR') throw oldMismatch(path.join(oldDir, rel), 'is missing');
      throw e;
    }
    if (last ? !st.isFile() : !st.isDirectory()) {
      throw oldMismatch(path.join(oldDir, rel), st.isSymbolicLink() ? 'is reached through a symbolic link' : 'is not a file');
    }
    if (!last) checked.add(p);
    if (last) return { file: p, size: st.size };
  }
  return null;
}

async function oldFilePath(oldDir, rel, checked) {
  return oldFilePathSync(oldDir, rel, checked).file;
}

// A body's old data: its old files one after another, as checked by the
// body's checksum of them.
async function readOlds(oldDir, manifest, body, checked) {
  const files = body.olds.map((i) => oldFilePathSync(oldDir, manifest.olds[i].path, checked));
  // One buffer, each file read into its place: no copy of the whole.
  const data = Buffer.allocUnsafe(files.reduce((n, f) => n + f.size, 0));
  let at = 0;
  for (const { file, size } of files) {
    const fd = fs.openSync(file, kReadNoFollow);
    try {
      let got = 0;
      while (got < size) {
        const n = fs.readSync(fd, data, at + got, size - got, null);
        if (n === 0) break;
        got += n;
      }
      at += got;
      if (got < size) break;  // shrank meanwhile: the checksum tells
    } finally {
      fs.closeSync(fd);
    }
  }
  if (body.olds.length && !new Checksum128().update(data.subarray(0, at)).digest().equals(body.oldHash)) {
    const names = files.map((f) => f.file);
    throw oldMismatch(names.length === 1 ? names[0] : `one of ${names.join(', ')}`, 'is not the file the diff was made from');
  }
  return data.subarray(0, at);
}

// A file created anew (never through a link: O_EXCL), its bytes checked
// against the entry's checksum as they are written.
class NewFile {
  static async create(file, entry) {
    const f = new NewFile();
    f.file = file;
    f.entry = entry;
    f.fd = fs.openSync(file, 'wx', kReadWrite);
    f.checksum = new Checksum128();
    f.size = 0;
    return f;
  }

  // Written on this thread: a body's chunks are 64 KiB, each a page-cache
  // copy, cheaper than a round trip through the worker pool.
  async write(chunk) {
    this.checksum.update(chunk);
    this.size += chunk.length;
    for (let off = 0; off < chunk.length;) off += fs.writeSync(this.fd, chunk, off, chunk.length - off);
  }

  async close() {
    const ok = this.size === this.entry.size && this.checksum.digest().equals(this.entry.hash);
    try {
      if (ok) fs.fchmodSync(this.fd, this.entry.mode);
    } finally {
      this.abandon();
    }
    if (!ok) throw newMismatch(this.file);
  }

  abandon() {
    if (this.fd !== null) fs.closeSync(this.fd);
    this.fd = null;
  }
}

// From this many small copies on, they are shared among worker threads.
const kWorkerCopies = 512;

async function copyInWorkers(copies, { sources, skip, target, hashes, patching, signal }) {
  const { Worker } = require('node:worker_threads');
  const count = Math.min(4, Math.max(2, require('node:os').availableParallelism?.() ?? 2));
  const shares = Array.from({ length: count }, (_, i) => copies.filter((_, j) => j % count === i));
  const workers = [];
  const onAbort = () => workers.forEach((w) => w.terminate());
  signal?.addEventListener('abort', onAbort, { once: true });
  try {
    await Promise.all(shares.map((share) => new Promise((resolve, reject) => {
      const items = share.map((e) => ({ from: sources.get(e).from, to: skip(e) ? null : target(e), mode: e.mode }));
      const w = new Worker(path.join(__dirname, 'copy_worker.js'), { workerData: { items } });
      workers.push(w);
      w.on('message', (m) => {
        if (m.bytes) patching(m.bytes);
        if (m.error) reject(Object.assign(new Error(m.error.message), m.error));
        if (m.hashes) {
          share.forEach((e, i) => hashes.set(e, Buffer.from(m.hashes[i])));
          resolve();
        }
      });
      w.on('error', reject);
      w.on('exit', () => (signal?.aborted ? reject(signal.reason) : resolve()));
    })));
  } finally {
    signal?.removeEventListener('abort', onAbort);
    await Promise.all(workers.map((w) => w.terminate()));
  }
  signal?.throwIfAborted();
}

// Writes every file the diff makes, old files checked as they are read:
// copies first (those that skip says are in place already only read), then
// the bodies in the order they come. Copies are checked together, by the
// checksum of their checksums.
async function makeFiles({ oldDir, container, manifest, target, skip, signal, report }) {
  const checked = new Set();
  const sources = new Map();
  await eachSliced(manifest.copies, signal, (e) => {
    const { file, size } = oldFilePathSync(oldDir, manifest.olds[e.old].path, checked);
    sources.set(e, { from: file, size });
  });
  let total = 0;
  for (const e of manifest.entries) if (e.type === 'file') total += e.source === 'copy' ? sources.get(e).size : e.size;
  const patching = report.phase('patching', total);
  const hashes = new Map();
  // Small files read, checksummed and written whole on this thread; large
  // ones copied by the system and read back, four at a time.
  const small = manifest.copies.filter((e) => sources.get(e).size <= kSmallFile);
  if (small.length >= kWorkerCopies) {
    await copyInWorkers(small, { sources, skip, target, hashes, patching, signal });
  } else {
    await eachSliced(small, signal, (e) => {
      const { from, size } = sources.get(e);
      const data = fs.readFileSync(from, { flag: kReadNoFollow });
      hashes.set(e, new Checksum128().update(data).digest());
      if (!skip(e)) writeNewSync(target(e), data, e.mode);
      patching(size);
    });
  }
  await eachLimit(manifest.copies.filter((e) => sources.get(e).size > kSmallFile), 4, async (e) => {
    signal?.throwIfAborted();
    const { from, size } = sources.get(e);
    if (skip(e)) {
      hashes.set(e, await hashFile(from, signal));
    } else {
      const to = target(e);
      await fs.promises.copyFile(from, to, fs.constants.COPYFILE_EXCL);
      hashes.set(e, await hashFile(to, signal));
      await fs.promises.chmod(to, e.mode);
    }
    patching(size);
  });
  if (manifest.copies.length && !format.checksum(manifest.copies.map((e) => hashes.get(e))).equals(manifest.copiesHash)) {
    throw oldMismatch(oldDir, 'has an unchanged or moved file other than the diff was made from');
  }
  for (const b of manifest.bodies) {
    signal?.throwIfAborted();
    const oldData = await readOlds(oldDir, manifest, b, checked);
    const files = b.files.slice();
    let current = null;
    const sink = async (source) => {
      for await (const chunk of source) {
        for (let off = 0; off < chunk.length;) {
          while (!current || current.size === current.entry.size) {
            if (current) await current.close();
            const e = files.shift();
            if (!e) throw format.corrupt('a body makes more than its files');
            current = await NewFile.create(target(e), e);
          }
          const piece = chunk.subarray(off, off + current.entry.size - current.size);
          await current.write(piece);
          off += piece.length;
          patching(piece.length);
        }
      }
      // Files left are empty ones, or ones the body fell short of.
      for (;;) {
        if (current) await current.close();
        const e = files.shift();
        if (!e) break;
        current = await NewFile.create(target(e), e);
      }
    };
    try {
      await pipeline(Readable.from(container.chunks(b.storedSize, 'body')), createPatchStream(oldData), sink, { signal });
    } catch (e) {
      if (current) current.abandon();
      // What the body's own patch refused is the container's fault.
      if (kBodyFaults.includes(e.code) && e.path === undefined && !/^Corrupt directory diff/.test(e.message)) {
        throw Object.assign(format.corrupt(`a body does not apply (${e.message})`), { cause: e });
      }
      throw e;
    }
  }
  await container.end();
  patching.end();
}

// A new tree whose names a case-insensitive filesystem cannot tell apart
// is refused there, before anything is written; dir is on that filesystem.
async function refuseCollisions(manifest, dir) {
  const collisions = format.caseCollisions(manifest.entries.map((e) => e.path));
  if (collisions.length === 0) return;
  const probe = path.join(dir, `.case-${crypto.randomBytes(4).toString('hex')}`);
  await fs.promises.writeFile(probe, '', { flag: 'wx' });
  let insensitive;
  try {
    insensitive = await fs.promises.lstat(path.join(dir, path.basename(probe).toUpperCase())).then(() => true, () => false);
  } finally {
    await fs.promises.rm(probe, { force: true });
  }
  if (insensitive) {
    const [a, b] = collisions[0];
    throw Object.assign(new Error(`Names collide on this case-insensitive filesystem: ${a} and ${b}.`),
      { code: 'ZELTAMEND_NAME_COLLISION', path: b });
  }
}

async function setModes(root, { entries, rootMode }) {
  await eachSliced(entries.filter((e) => e.type === 'dir').reverse(), undefined, (e) => fs.chmodSync(path.join(root, e.path), e.mode));
  await fs.promises.chmod(root, rootMode);
}

async function syncDir(dir) {
  const fh = await fs.promises.open(dir, 'r').catch(() => null);
  if (fh) await fh.sync().catch(() => {}).finally(() => fh.close());
}

// The rename at the end takes only a missing or empty directory: anything
// else at outNewDir is refused before any work, as the rename would refuse it.
async function checkTarget(outNewDir) {
  const st = await fs.promises.lstat(outNewDir).catch((e) => (e.code === 'ENOENT' ? null : Promise.reject(e)));
  if (st === null) return;
  const [code, text] = !st.isDirectory() ? ['ENOTDIR', 'not a directory']
    : (await fs.promises.readdir(outNewDir)).length ? ['ENOTEMPTY', 'directory not empty'] : [];
  if (code) {
    const { errno } = systemErrorOf(code);
    throw Object.assign(new Error(`${code}: ${text}, rename '${outNewDir}'`), { code, errno, syscall: 'rename', path: outNewDir });
  }
}

async function intoNewDirectory(oldDir, container, manifest, outNewDir, { signal, report }) {
  await checkTarget(outNewDir);
  const parent = path.dirname(path.resolve(outNewDir));
  const temp = path.join(parent, `.${path.basename(outNewDir).slice(0, 200)}.${crypto.randomBytes(8).toString('hex')}.tmp`);
  await fs.promises.mkdir(temp, { mode: 0o700 });
  try {
    await refuseCollisions(manifest, temp);
    const at = (e) => path.join(temp, e.path);
    await eachSliced(manifest.entries, signal, (e) => {
      if (e.type === 'dir') fs.mkdirSync(at(e), { mode: 0o700 });
      else if (e.type === 'symlink') fs.symlinkSync(e.target, at(e));
    });
    await makeFiles({ oldDir, container, manifest, target: at, skip: () => false, signal, report });
    for (const e of manifest.entries) {
      if (e.type === 'hardlink') await fs.promises.link(at(manifest.entries[e.link]), at(e));
    }
    await setModes(temp, manifest);
    signal?.throwIfAborted();
    // Windows renames nothing over a directory, an empty one neither: it
    // goes first (and a file put in it meanwhile fails the removal).
    if (process.platform === 'win32') await fs.promises.rmdir(outNewDir).catch((e) => (e.code === 'ENOENT' ? null : Promise.reject(e)));
    await fs.promises.rename(temp, outNewDir);
    await syncDir(parent);
  } catch (e) {
    await fs.promises.chmod(temp, 0o700).catch(() => {});
    await rmTree(temp);
    throw e;
  }
}

// Removes a tree whatever the modes its directories were given.
async function rmTree(dir) {
  const fix = async (d) => {
    await fs.promises.chmod(d, 0o700).catch(() => {});
    const names = await fs.promises.readdir(d, { withFileTypes: true }).catch(() => []);
    for (const n of names) if (n.isDirectory()) await fix(path.join(d, n.name));
  };
  await fix(dir);
  await fs.promises.rm(dir, { recursive: true, force: true });
}

async function patchDirectory(oldDir, diffPath, outNewDir, options) {
  const { signal, onProgress, inPlace } = options;
  const container = await Container.open(diffPath);
  try {
    const report = progress(onProgress);
    if (inPlace) {
      await require('./in_place.js').inPlace(oldDir, diffPath, container, { signal, report });
    } else {
      await intoNewDirectory(oldDir, container, await container.manifest(oldDir), outNewDir, { signal, report });
    }
  } finally {
    await container.close();
  }
  return outNewDir;
}

module.exports = { patchDirectory, makeFiles, oldFilePath, refuseCollisions, rmTree, syncDir, setModes };
