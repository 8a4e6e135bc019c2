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
const { once } = require('node:events');
const { systemErrorOf } = require('../system_error.js');
const { Checksum128 } = require('../backend.js').backend();
const { createPatchStream } = require('../patch_stream.js');
const format = require('./format.js');
const { Container } = require('./container.js');
const { hashFile, eachLimit, eachSliced, joinRel, kSmallFile } = require('./tree.js');
const { progress } = require('./progress.js');
const { writeNewSync, readExactSync, kReadNoFollow } = require('./write_new.js');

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

// Where an old file is and its size. An exact container's old tree was just
// scanned for its listing (without following links, so a file in the scan
// is reached through directories only): no second look at its path.
function oldSource(oldDir, manifest, rel, checked) {
  const e = manifest.oldTree?.get(rel);
  if (e?.type === 'file') return { file: joinRel(oldDir, rel), size: e.size };
  return oldFilePathSync(oldDir, rel, checked);
}

// What a body reads of the old tree: its old files whole, one after
// another, or for a part the bytes of its base it names (within the file:
// a hostile size allocates nothing).
function oldPieces(oldDir, manifest, body, checked) {
  const files = body.olds.map((i) => oldSource(oldDir, manifest, manifest.olds[i].path, checked));
  if (!body.part || files.length === 0) return files.map((f) => ({ ...f, start: 0 }));
  const [{ file, size }] = files;
  const { oldStart, oldSize } = body.part;
  if (oldStart + oldSize > size) throw oldMismatch(file, 'is not the file the diff was made from');
  return [{ file, start: oldStart, size: oldSize }];
}

const oldSizeOf = (pieces) => pieces.reduce((n, f) => n + f.size, 0);

// A body's old data, read at once into its places in one buffer, checked
// by the body's checksum of it.
async function readOlds(pieces, body) {
  const data = Buffer.allocUnsafe(oldSizeOf(pieces));
  let at = 0;
  const places = pieces.map((f) => {
    const place = at;
    at += f.size;
    return place;
  });
  // Small files here (a few system calls each, fewer than the round trips
  // through the worker pool), large ones four at a time.
  const got = pieces.map(({ file, size, start }, i) => (size > kSmallFile ? 0
    : readExactSync(file, data.subarray(places[i], places[i] + size), size, start).length));
  await eachLimit(pieces.map((f, i) => [f, i]).filter(([f]) => f.size > kSmallFile), 4, async ([{ file, size, start }, i]) => {
    const fh = await fs.promises.open(file, kReadNoFollow);
    try {
      let n = 0;
      while (n < size) {
        const { bytesRead } = await fh.read(data, places[i] + n, size - n, start + n);
        if (bytesRead === 0) break;
        n += bytesRead;
      }
      got[i] = n;
    } finally {
      await fh.close();
    }
  });
  // A file that shrank meanwhile fails the checksum.
  const short = got.findIndex((n, i) => n < pieces[i].size);
  const whole = short < 0 ? data : data.subarray(0, places[short] + got[short]);
  if (body.olds.length && !new Checksum128().update(whole).digest().equals(body.oldHash)) {
    const names = pieces.map((f) => f.file);
    throw oldMismatch(names.length === 1 ? names[0] : `one of ${names.join(', ')}`, 'is not the file the diff was made from');
  }
  return whole;
}

// A body's new data goes to its files on the thread pool, so that the
// patch runs on while the system copies what it made; at most this much
// waits to be written (the patch is paused beyond it).
const kWriteBytes = 8 << 20;

// Positional writes of one body: put() hands a chunk over (kept alive until
// written), full says the body should wait, idle() settles once every
// write has returned. The first failure is kept and stops the rest.
class Writes {
  constructor(onRoom) {
    this.onRoom = onRoom;
    this.bytes = 0;
    this.count = 0;
    this.error = null;
    this.waiting = [];
  }

  get full() {
    return this.bytes > kWriteBytes;
  }

  put(fd, chunk, position, done) {
    this.bytes += chunk.length;
    this.count++;
    const finish = (err) => {
      const wasFull = this.full;
      this.bytes -= chunk.length;
      this.count--;
      if (err) this.error ??= err;
      done(err);
      if (wasFull && !this.full) this.onRoom();
      if (this.count === 0) for (const w of this.waiting.splice(0)) w();
    };
    const step = (off) => {
      if (this.error) return finish(null);
      fs.write(fd, chunk, off, chunk.length - off, position + off, (err, n) => {
        if (err) finish(err);
        else if (off + n < chunk.length) step(off + n);
        else finish(null);
      });
      return undefined;
    };
    step(0);
  }

  idle() {
    return this.count === 0 ? Promise.resolve() : new Promise((resolve) => this.waiting.push(resolve));
  }
}

// A file created anew (never through a link: O_EXCL), its bytes checked
// against the entry's checksum as they are handed over; closed once they
// are all written.
class NewFile {
  constructor(file, entry, writes) {
    this.file = file;
    this.entry = entry;
    this.writes = writes;
    this.fd = fs.openSync(file, 'wx', kReadWrite);
    this.checksum = new Checksum128();
    this.size = 0;
    this.limit = entry.size;
    this.pending = 0;
    this.complete = false;
  }

  write(chunk) {
    this.checksum.update(chunk);
    this.pending++;
    this.writes.put(this.fd, chunk, this.size, () => {
      this.pending--;
      if (this.complete && this.pending === 0) this.finish();
    });
    this.size += chunk.length;
  }

  // No more bytes come: checked now, closed once its writes are in.
  close() {
    const ok = this.size === this.entry.size && this.checksum.digest().equals(this.entry.hash);
    if (!ok) throw newMismatch(this.file);
    this.complete = true;
    if (this.pending === 0) this.finish();
  }

  finish() {
    if (this.fd === null) return;
    try {
      if (!this.writes.error) fs.fchmodSync(this.fd, this.entry.mode);
    } catch (e) {
      this.writes.error ??= e;
    } finally {
      this.abandon();
    }
  }

  // Closed as it is, once nothing is being written to it.
  abandon() {
    if (this.fd !== null && this.pending === 0) {
      fs.closeSync(this.fd);
      this.fd = null;
    }
  }
}

// A file that several bodies make at once, each its part in place: created
// by the first, checked by reading it back once every part is in, closed by
// the last (or by close() when the work stopped short).
class PartedFile {
  constructor(file, entry) {
    this.file = file;
    this.entry = entry;
    // Read back for its checksum: opened for both.
    this.fd = fs.openSync(file, 'wx+', kReadWrite);
    this.left = entry.parts.length;
  }

  // A part's body is done: written (ok) or failed.
  async partDone(ok) {
    if (!ok) this.failed = true;
    if (--this.left > 0 || this.failed) return;
    try {
      const c = new Checksum128();
      const buf = Buffer.allocUnsafe(Math.min(this.entry.size, 1 << 20) || 1);
      let at = 0;
      for (let n; (n = (await readAt(this.fd, buf, at)).bytesRead) > 0; at += n) c.update(buf.subarray(0, n));
      if (at !== this.entry.size || !c.digest().equals(this.entry.hash)) throw newMismatch(this.file);
      fs.fchmodSync(this.fd, this.entry.mode);
    } finally {
      this.close();
    }
  }

  close() {
    if (this.fd !== null) fs.closeSync(this.fd);
    this.fd = null;
  }
}

const readAt = (fd, buf, position) => new Promise((resolve, reject) =>
  fs.read(fd, buf, 0, buf.length, position, (err, bytesRead) => (err ? reject(err) : resolve({ bytesRead }))));

// A part's bytes, written at their place in its file.
class PartPiece {
  constructor(parted, part, writes) {
    this.parted = parted;
    this.part = part;
    this.writes = writes;
    this.size = 0;
    this.limit = part.newSize;
  }

  write(chunk) {
    this.writes.put(this.parted.fd, chunk, this.part.newStart + this.size, () => {});
    this.size += chunk.length;
  }

  close() {
    if (this.size !== this.limit) throw newMismatch(this.parted.file);
  }

  abandon() {}
}

// One body applied as its bytes come: write(chunk) them in (false: wait for
// 'drain' on stream), end(), then done settles once every file it makes is
// written and checked. The new data is taken as the patch gives it, on this
// thread, file after file, and written on the thread pool.
function bodyWriter(oldData, b, open, patching) {
  const files = b.files.slice();
  const stream = createPatchStream(oldData);
  const writes = new Writes(() => stream.resume());
  const opened = [];
  let current = null;
  let failed = null;
  const next = () => {
    const e = files.shift();
    if (!e) throw format.corrupt('a body makes more than its files');
    current = open(e, writes);
    opened.push(current);
  };
  stream.on('data', (chunk) => {
    if (failed) return;
    try {
      if (writes.error) throw writes.error;
      for (let off = 0; off < chunk.length;) {
        while (!current || current.size === current.limit) {
          if (current) current.close();
          next();
        }
        const piece = chunk.subarray(off, off + current.limit - current.size);
        current.write(piece);
        off += piece.length;
        patching(piece.length);
      }
      if (writes.full) stream.pause();
    } catch (e) {
      failed = e;
      stream.destroy(e);
    }
  });
  const done = new Promise((resolve, reject) => {
    stream.on('error', (e) => reject(failed ?? e));
    stream.on('close', () => reject(failed ?? format.corrupt('a body stopped short')));
    stream.on('end', () => {
      try {
        // Files left are empty ones, or ones the body fell short of.
        for (;;) {
          if (current) current.close();
          current = null;
          if (files.length === 0) break;
          next();
        }
        resolve();
      } catch (e) {
        reject(e);
      }
    });
  }).then(async () => {
    await writes.idle();
    if (writes.error) throw writes.error;
  }, async (e) => {
    writes.error ??= e;
    await writes.idle();
    throw e;
  }).finally(() => {
    for (const f of opened) f.abandon();
  });
  done.catch(() => {});
  return { stream, done };
}

// What a body's own patch refused is the container's fault.
function bodyFault(e) {
  if (kBodyFaults.includes(e.code) && e.path === undefined && !/^Corrupt directory diff/.test(e.message)) {
    return Object.assign(format.corrupt(`a body does not apply (${e.message})`), { cause: e });
  }
  return e;
}

// From this many small copies on, they are shared among worker threads.
const kWorkerCopies = 512;

// A few copy threads (copy_worker.js), started before the copies are known
// so that they load while the manifest is read; a pool never given work
// ends with close().
class CopyPool {
  constructor() {
    const { Worker } = require('node:worker_threads');
    const count = Math.min(4, Math.max(2, require('node:os').availableParallelism?.() ?? 2));
    this.workers = Array.from({ length: count }, () => new Worker(path.join(__dirname, 'copy_worker.js')));
    for (const w of this.workers) w.on('error', () => {});
  }

  // Copies of { from, size, to, mode }; null to: only read and checksummed.
  // Each thread takes a run of neighbouring items, sent as a few flat values
  // (one string of names, typed arrays) that cost a copy, not a clone per
  // item; the checksums come back as one buffer.
  async run(items, { patching, signal }) {
    const count = this.workers.length;
    const starts = Array.from({ length: count + 1 }, (_, i) => Math.floor((items.length * i) / count));
    const hashes = new Array(items.length);
    const onAbort = () => this.close();
    signal?.addEventListener('abort', onAbort, { once: true });
    try {
      await Promise.all(this.workers.map((w, i) => new Promise((resolve, reject) => {
        const share = items.slice(starts[i], starts[i + 1]);
        w.on('message', (m) => {
          if (m.bytes) patching(m.bytes);
          if (m.error) reject(Object.assign(new Error(m.error.message), m.error));
          if (m.hashes) {
            const all = Buffer.from(m.hashes.buffer, m.hashes.byteOffset, m.hashes.byteLength);
            for (let k = 0; k < share.length; k++) hashes[starts[i] + k] = all.subarray(k * 16, k * 16 + 16);
            resolve();
          }
        });
        w.on('error', reject);
        w.on('exit', () => (signal?.aborted ? reject(signal.reason) : reject(new Error('a copy thread ended early'))));
        w.postMessage({
          names: share.map(({ from, to }) => `${from}\0${to ?? ''}`).join('\0'),
          sizes: Float64Array.from(share, (x) => x.size),
          modes: Int32Array.from(share, (x) => (x.to === null ? -1 : x.mode)),
        });
      })));
    } finally {
      signal?.removeEventListener('abort', onAbort);
      await this.close();
    }
    signal?.throwIfAborted();
    return hashes;
  }

  close() {
    return Promise.all(this.workers.map((w) => w.terminate()));
  }
}

// Copies of old files: those above kSmallFile by the system (a clone where
// the filesystem can), read back for their checksum; small ones read once,
// checksummed and written, on pool's threads when there are many, else here.
async function copyFiles(copies, { sources, skip, target, pool, patching, signal }) {
  const hashes = new Map();
  const small = copies.filter((e) => sources.get(e).size <= kSmallFile);
  const items = small.map((e) => {
    const { file, size } = sources.get(e);
    return { from: file, size, to: skip(e) ? null : target(e), mode: e.mode };
  });
  const smallDone = (async () => {
    if (small.length >= kWorkerCopies) {
      // Started now where the caller could not start them earlier (in place).
      pool ??= new CopyPool();
      const got = await pool.run(items, { patching, signal });
      small.forEach((e, i) => hashes.set(e, got[i]));
      return;
    }
    pool?.close();
    let buf = Buffer.allocUnsafe(1 << 16);
    await eachSliced(small.map((e, i) => [e, items[i]]), signal, ([e, { from, size, to, mode }]) => {
      if (size > buf.length) buf = Buffer.allocUnsafe(size);
      const data = readExactSync(from, buf, size);
      hashes.set(e, new Checksum128().update(data).digest());
      if (to !== null) writeNewSync(to, data, mode);
      patching(size);
    });
  })();
  const largeDone = eachLimit(copies.filter((e) => sources.get(e).size > kSmallFile), 4, async (e) => {
    signal?.throwIfAborted();
    const { file: from, size } = sources.get(e);
    if (skip(e)) {
      hashes.set(e, await hashFile(from, signal));
    } else {
      const to = target(e);
      await fs.promises.copyFile(from, to, fs.constants.COPYFILE_EXCL | fs.constants.COPYFILE_FICLONE);
      hashes.set(e, await hashFile(to, signal));
      await fs.promises.chmod(to, e.mode);
    }
    patching(size);
  });
  await Promise.all([smallDone, largeDone]);
  return hashes;
}

// Bodies patched at once, each on a thread of its own, at most this many
// and together holding at most kBodyOldBytes of old data (one body more
// than that runs alone).
const kBodyThreads = 4;
const kBodyOldBytes = 64 << 20;
// A body's bytes are handed over up to this far ahead of its patch, so that
// the next body's can be read (and it started) meanwhile.
const kBodyAhead = 4 << 20;

// Applies the bodies in the order the container has them, feeding each its
// bytes as they are read and starting the next while earlier ones still
// patch; a failure (given to failed) stops them all. Settles once every body
// that started is done.
async function applyBodies({ oldDir, container, manifest, target, checked, patching, stop, failed }) {
  const parted = new Map();
  const running = new Set();
  let oldBytes = 0;
  try {
    for (const b of manifest.bodies) {
      stop.signal.throwIfAborted();
      const pieces = oldPieces(oldDir, manifest, b, checked);
      const size = oldSizeOf(pieces);
      while (running.size && (running.size >= kBodyThreads || oldBytes + size > kBodyOldBytes)) await Promise.race(running);
      stop.signal.throwIfAborted();
      const oldData = await readOlds(pieces, b);
      const partedFile = (e) => {
        if (!parted.has(e)) parted.set(e, new PartedFile(target(e), e));
        return parted.get(e);
      };
      const open = (e, writes) => (b.part ? new PartPiece(partedFile(e), b.part, writes) : new NewFile(target(e), e, writes));
      const { stream, done } = bodyWriter(oldData, b, open, patching);
      const whole = b.part ? done.then(() => partedFile(b.files[0]).partDone(true), (e) => {
        partedFile(b.files[0]).partDone(false);
        throw e;
      }) : done;
      const onStop = () => stream.destroy();
      stop.signal.addEventListener('abort', onStop, { once: true });
      oldBytes += size;
      const task = whole.catch((e) => failed(bodyFault(e))).finally(() => {
        stop.signal.removeEventListener('abort', onStop);
        running.delete(task);
        oldBytes -= size;
      });
      running.add(task);
      try {
        for await (const piece of container.chunks(b.storedSize, 'body')) {
          stop.signal.throwIfAborted();
          if (!stream.write(piece) && stream.writableLength > kBodyAhead) {
            await Promise.race([once(stream, 'drain'), done.catch(() => {})]);
          }
        }
        stream.end();
      } catch (e) {
        stream.destroy();
        throw bodyFault(e);
      }
    }
  } finally {
    while (running.size) await Promise.race(running);
    for (const f of parted.values()) f.close();
  }
}

// Writes every file the diff makes, old files checked as they are read:
// copies (those that skip says are in place already only read) while the
// bodies are applied in the order they come. Copies are checked together,
// by the checksum of their checksums.
async function makeFiles({ oldDir, container, manifest, target, skip, signal, report, pool }) {
  const checked = new Set();
  const sources = new Map();
  await eachSliced(manifest.copies, signal, (e) => sources.set(e, oldSource(oldDir, manifest, manifest.olds[e.old].path, checked)));
  let total = 0;
  for (const e of manifest.entries) if (e.type === 'file') total += e.source === 'copy' ? sources.get(e).size : e.size;
  const patching = report.phase('patching', total);
  // Copies and bodies go on together; the first to fail stops the other,
  // and nothing is left running once this returns.
  const stop = new AbortController();
  const onAbort = () => stop.abort(signal.reason);
  signal?.addEventListener('abort', onAbort, { once: true });
  let failure = null;
  const failed = (e) => {
    failure ??= e;
    stop.abort(e);
  };
  // The first body's old data is read before the copies start here.
  const bodies = applyBodies({ oldDir, container, manifest, target, checked, patching, stop, failed });
  const copied = copyFiles(manifest.copies, { sources, skip, target, pool, patching, signal: stop.signal });
  copied.catch(failed);
  bodies.catch(failed);
  await Promise.allSettled([copied, bodies]);
  signal?.removeEventListener('abort', onAbort);
  signal?.throwIfAborted();
  if (failure) throw failure;
  const hashes = await copied;
  if (manifest.copies.length && !format.checksum(manifest.copies.map((e) => hashes.get(e))).equals(manifest.copiesHash)) {
    throw oldMismatch(oldDir, 'has an unchanged or moved file other than the diff was made from');
  }
  await container.end();
  patching.end();
}

// A new tree whose names a case-insensitive filesystem cannot tell apart
// is refused there, before anything is written; dir is on that filesystem.
async function refuseCollisions(manifest, dir) {
  const probe = path.join(dir, `.case-${crypto.randomBytes(4).toString('hex')}`);
  await fs.promises.writeFile(probe, '', { flag: 'wx' });
  let insensitive;
  try {
    insensitive = await fs.promises.lstat(path.join(dir, path.basename(probe).toUpperCase())).then(() => true, () => false);
  } finally {
    await fs.promises.rm(probe, { force: true });
  }
  const collisions = insensitive ? format.caseCollisions(manifest.entries.map((e) => e.path)) : [];
  if (collisions.length) {
    const [a, b] = collisions[0];
    throw Object.assign(new Error(`Names collide on this case-insensitive filesystem: ${a} and ${b}.`),
      { code: 'ZELTAMEND_NAME_COLLISION', path: b });
  }
}

async function setModes(root, { entries, rootMode }) {
  await eachSliced(entries.filter((e) => e.type === 'dir').reverse(), undefined, (e) => fs.chmodSync(joinRel(root, e.path), e.mode));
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

async function intoNewDirectory(oldDir, container, outNewDir, { signal, report }) {
  await checkTarget(outNewDir);
  // A manifest of this size may list many copies: their threads load while it is read.
  const pool = (await container.header()).manifestSize >= kWorkerCopies * 16 ? new CopyPool() : null;
  try {
    await intoTemporary(oldDir, container, outNewDir, { signal, report, pool });
  } finally {
    await pool?.close();
  }
}

async function intoTemporary(oldDir, container, outNewDir, { signal, report, pool }) {
  const manifest = await container.manifest(oldDir);
  const parent = path.dirname(path.resolve(outNewDir));
  const temp = path.join(parent, `.${path.basename(outNewDir).slice(0, 200)}.${crypto.randomBytes(8).toString('hex')}.tmp`);
  await fs.promises.mkdir(temp, { mode: 0o700 });
  try {
    await refuseCollisions(manifest, temp);
    const at = (e) => joinRel(temp, e.path);
    await eachSliced(manifest.entries, signal, (e) => {
      if (e.type === 'dir') fs.mkdirSync(at(e), { mode: 0o700 });
      else if (e.type === 'symlink') fs.symlinkSync(e.target, at(e));
    });
    await makeFiles({ oldDir, container, manifest, target: at, skip: () => false, signal, report, pool });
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
      await intoNewDirectory(oldDir, container, outNewDir, { signal, report });
    }
  } finally {
    await container.close();
  }
  return outNewDir;
}

module.exports = { patchDirectory, intoNewDirectory, makeFiles, oldFilePath, refuseCollisions, rmTree, syncDir, setModes };
