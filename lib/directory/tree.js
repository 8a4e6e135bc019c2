'use strict';

// Reading a tree from disk: its entries, never following a symbolic link,
// and the XXH3-128 of every regular file.
const fs = require('node:fs');
const path = require('node:path');
const { Checksum128 } = require('../backend.js').backend();
const { kReadNoFollow } = require('./write_new.js');

const kChunk = 1 << 20;

// root/rel for a checked relative path (no "." or ".." in it, "/" between
// names): nothing to normalize, so no path.join in loops over a tree's
// entries, except on Windows, whose separator it is not.
const joinRel = process.platform === 'win32' ? path.join
  : (root, rel) => (root.endsWith('/') ? root + rel : `${root}/${rel}`);

function unsupported(file, what) {
  return Object.assign(new Error(`Unsupported entry in a directory tree: ${file} is ${what}.`),
    { code: 'ZELTAMEND_UNSUPPORTED_ENTRY', path: file });
}

// The checksum of a file read front to back; onBytes(n) as it goes.
async function hashFile(file, signal, onBytes = () => {}) {
  const fh = await fs.promises.open(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
  try {
    const c = new Checksum128();
    const buf = Buffer.allocUnsafe(kChunk);
    for (;;) {
      signal?.throwIfAborted();
      const { bytesRead } = await fh.read(buf, 0, kChunk, null);
      if (bytesRead === 0) break;
      c.update(buf.subarray(0, bytesRead));
      onBytes(bytesRead);
    }
    return c.digest();
  } finally {
    await fh.close();
  }
}

// Runs fn over items with at most `limit` at once, in order of start.
async function eachLimit(items, limit, fn) {
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      await fn(items[i], i);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
}

// Runs fn(item) synchronously over items, giving the event loop a turn
// every few milliseconds: small files cost a few system calls each, which
// the worker pool would turn into as many round trips.
async function eachSliced(items, signal, fn) {
  let start = Date.now();
  for (const item of items) {
    if (Date.now() - start >= 8) {
      await new Promise((resolve) => setImmediate(resolve));
      signal?.throwIfAborted();
      start = Date.now();
    }
    fn(item);
  }
}

// Files up to this size are read whole, on this thread.
const kSmallFile = 1 << 20;

// Every entry under root as { path, type, mode, size, ino key, target },
// parents before children. strict: a device, pipe or socket is refused
// (a new tree must be rebuilt exactly); else it is left out.
async function scanTree(root, { strict, signal }) {
  const st = await fs.promises.stat(root);
  if (!st.isDirectory()) {
    throw Object.assign(new Error(`ENOTDIR: not a directory, scandir '${root}'`),
      { code: 'ENOTDIR', errno: -20, syscall: 'scandir', path: root });
  }
  const entries = [];
  // Depth first, each directory's names sorted: parents before children,
  // siblings by name, the order comparePaths gives, with nothing to sort.
  const scanOne = (rel) => {
    const names = fs.readdirSync(rel ? joinRel(root, rel) : root).sort();
    const dirs = [];
    const found = [];
    for (const name of names) {
      const p = rel ? `${rel}/${name}` : name;
      const full = joinRel(root, p);
      const lst = fs.lstatSync(full);
      const e = { path: p, mode: lst.mode & 0o777 };
      if (lst.isDirectory()) {
        e.type = 'dir';
        dirs.push(e);
      } else if (lst.isFile()) {
        Object.assign(e, { type: 'file', size: lst.size, inode: lst.nlink > 1 ? `${lst.dev}:${lst.ino}` : null });
      } else if (lst.isSymbolicLink()) {
        Object.assign(e, { type: 'symlink', target: fs.readlinkSync(full) });
      } else if (strict) {
        throw unsupported(full, lst.isFIFO() ? 'a pipe' : lst.isSocket() ? 'a socket' : 'a device');
      } else {
        continue;
      }
      found.push(e);
    }
    return { found, dirs };
  };
  // Each directory is read once; what it holds goes in at its place, its
  // subdirectories' contents right behind each of them.
  const pending = [{ rel: '', into: null }];
  const tree = new Map();  // dir entry (null: root) -> its children, in order
  await eachSliced({ [Symbol.iterator]: function* () { while (pending.length) yield pending.pop(); } }, signal, ({ rel, into }) => {
    const { found, dirs } = scanOne(rel);
    tree.set(into, found);
    for (let i = dirs.length - 1; i >= 0; i--) pending.push({ rel: dirs[i].path, into: dirs[i] });
  });
  const flatten = (into) => {
    for (const e of tree.get(into) ?? []) {
      entries.push(e);
      if (e.type === 'dir') flatten(e);
    }
  };
  flatten(null);
  entries.rootMode = st.mode & 0o777;
  return entries;
}

// The checksums of a tree's files: small ones on this thread, large ones
// four at a time.
async function hashTree(root, entries, { signal, onBytes }) {
  const files = entries.filter((e) => e.type === 'file');
  await eachSliced(files.filter((e) => e.size <= kSmallFile), signal, (e) => {
    const data = fs.readFileSync(path.join(root, e.path), { flag: kReadNoFollow });
    e.hash = new Checksum128().update(data).digest();
    onBytes(data.length);
  });
  await eachLimit(files.filter((e) => e.size > kSmallFile), 4, async (e) => {
    e.hash = await hashFile(path.join(root, e.path), signal, onBytes);
  });
}

module.exports = { scanTree, hashTree, hashFile, eachLimit, eachSliced, joinRel, kSmallFile, kReadNoFollow };
