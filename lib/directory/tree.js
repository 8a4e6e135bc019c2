'use strict';

// Reading a tree from disk: its entries, never following a symbolic link,
// and the XXH3-128 of every regular file.
const fs = require('node:fs');
const path = require('node:path');
const { Checksum128 } = require('../backend.js').backend();
const { comparePaths } = require('./format.js');

const kChunk = 1 << 20;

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

// Every entry under root as { path, type, mode, size, ino key, target },
// parents before children. strict: a device, pipe or socket is refused
// (a new tree must be rebuilt exactly); else it is left out.
async function scanTree(root, { strict, signal }) {
  const entries = [];
  const walk = async (rel) => {
    signal?.throwIfAborted();
    const dir = rel ? path.join(root, rel) : root;
    const names = await fs.promises.readdir(dir);
    for (const name of names) {
      const p = rel ? `${rel}/${name}` : name;
      const full = path.join(root, p);
      const st = await fs.promises.lstat(full);
      const e = { path: p, mode: st.mode & 0o777 };
      if (st.isDirectory()) {
        e.type = 'dir';
        entries.push(e);
        await walk(p);
      } else if (st.isFile()) {
        Object.assign(e, { type: 'file', size: st.size, inode: st.nlink > 1 ? `${st.dev}:${st.ino}` : null });
        entries.push(e);
      } else if (st.isSymbolicLink()) {
        Object.assign(e, { type: 'symlink', target: await fs.promises.readlink(full) });
        entries.push(e);
      } else if (strict) {
        throw unsupported(full, st.isFIFO() ? 'a pipe' : st.isSocket() ? 'a socket' : 'a device');
      }
    }
  };
  const st = await fs.promises.stat(root);
  if (!st.isDirectory()) {
    throw Object.assign(new Error(`ENOTDIR: not a directory, scandir '${root}'`),
      { code: 'ENOTDIR', errno: -20, syscall: 'scandir', path: root });
  }
  await walk('');
  entries.sort((a, b) => comparePaths(a.path, b.path));
  entries.rootMode = st.mode & 0o777;
  return entries;
}

// The checksums of a tree's files, at most four read at once.
async function hashTree(root, entries, { signal, onBytes }) {
  const files = entries.filter((e) => e.type === 'file');
  await eachLimit(files, 4, async (e) => {
    e.hash = await hashFile(path.join(root, e.path), signal, onBytes);
  });
}

module.exports = { scanTree, hashTree, hashFile, eachLimit };
