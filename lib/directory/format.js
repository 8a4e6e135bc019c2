'use strict';

// The directory diff container ("ZELTADIR1", docs/directory-diff.md): a
// header, the manifest (the new tree's entries, the old files they come
// from, the bodies) stored as a single compressed diff of empty old data,
// the bodies, and an end record. This file only encodes and decodes; it
// touches no file, so a hostile container is refused here before anything
// is written.
const { Checksum128 } = require('../addon.js').load();

const kMagic = 'ZELTADIR1';
const kEndMagic = 'ZELTADEND';
const kVersion = 1;
const kHashSize = 16;
const kEndRecordSize = kEndMagic.length + kHashSize;
// Far above any real tree, low enough that a hostile count cannot make the
// reader allocate before it runs out of bytes.
const kMaxManifestSize = 1 << 30;
const kMaxPathBytes = 4096;

const TYPE = { dir: 0, file: 1, symlink: 2, hardlink: 3 };
const TYPE_NAMES = ['dir', 'file', 'symlink', 'hardlink'];
const SOURCE = { copy: 0, body: 1 };

function corrupt(message) {
  return Object.assign(new Error(`Corrupt directory diff: ${message}.`), { code: 'ZELTAMEND_CORRUPT_DIFF' });
}

function unsafePath(p, why) {
  return Object.assign(new Error(`Unsafe path in directory diff: ${JSON.stringify(p)} (${why}).`),
    { code: 'ZELTAMEND_UNSAFE_PATH', path: p });
}

function checksum(...parts) {
  const c = new Checksum128();
  for (const p of parts) c.update(p);
  return c.digest();
}

// Packed integers as the single compressed diff has them: big-endian groups
// of 7 bits, the top bit set while another byte follows.
class Writer {
  constructor() {
    this.chunks = [];
    this.size = 0;
  }

  bytes(b) {
    this.chunks.push(b);
    this.size += b.length;
  }

  uint(v) {
    if (!Number.isSafeInteger(v) || v < 0) throw new RangeError(`not a packed integer: ${v}`);
    const groups = [];
    do {
      groups.unshift(v % 128);
      v = Math.floor(v / 128);
    } while (v > 0);
    this.bytes(Buffer.from(groups.map((g, i) => (i < groups.length - 1 ? g | 0x80 : g))));
  }

  string(s) {
    const b = Buffer.from(s, 'utf8');
    this.uint(b.length);
    this.bytes(b);
  }

  finish() {
    return Buffer.concat(this.chunks, this.size);
  }
}

class Reader {
  constructor(buf) {
    this.buf = buf;
    this.pos = 0;
  }

  uint(what) {
    let v = 0;
    for (let n = 0; ; n++) {
      if (this.pos >= this.buf.length) throw corrupt(`${what} cut short`);
      const b = this.buf[this.pos++];
      v = v * 128 + (b & 0x7f);
      if (!Number.isSafeInteger(v) || n >= 8) throw corrupt(`${what} too large`);
      if (!(b & 0x80)) return v;
    }
  }

  // A count of items that each take at least minBytes: never more than the
  // bytes left could hold.
  count(what, minBytes) {
    const n = this.uint(what);
    if (n * minBytes > this.buf.length - this.pos) throw corrupt(`${what} ${n} exceeds the manifest`);
    return n;
  }

  bytes(n, what) {
    if (n > this.buf.length - this.pos) throw corrupt(`${what} cut short`);
    const b = this.buf.subarray(this.pos, this.pos + n);
    this.pos += n;
    return b;
  }

  string(what) {
    const n = this.uint(what);
    if (n > kMaxPathBytes) throw corrupt(`${what} longer than ${kMaxPathBytes} bytes`);
    const b = this.bytes(n, what);
    const s = b.toString('utf8');
    if (!Buffer.from(s, 'utf8').equals(b)) throw corrupt(`${what} is not UTF-8`);
    return s;
  }
}

// A relative path of the tree: components separated by "/", none empty,
// "." or "..", no NUL; no backslash either, which Windows takes for a
// separator.
function checkRelativePath(p) {
  if (p.length === 0) throw unsafePath(p, 'empty');
  if (p.includes('\0')) throw unsafePath(p, 'a NUL byte');
  if (p.startsWith('/') || /^[A-Za-z]:/.test(p)) throw unsafePath(p, 'absolute');
  if (p.includes('\\')) throw unsafePath(p, 'a backslash');
  for (const part of p.split('/')) {
    if (part === '' || part === '.') throw unsafePath(p, 'an empty or "." component');
    if (part === '..') throw unsafePath(p, 'a ".." component');
  }
}

const parentOf = (p) => {
  const i = p.lastIndexOf('/');
  return i < 0 ? '' : p.slice(0, i);
};

// Names that one case-insensitive filesystem would take for the same file.
function caseCollisions(paths) {
  const seen = new Map();
  const out = [];
  for (const p of paths) {
    const key = p.normalize('NFC').toLowerCase();
    const other = seen.get(key);
    if (other !== undefined) out.push([other, p]);
    else seen.set(key, p);
  }
  return out;
}

// Parents before children, siblings by name, as a patcher creates them.
function comparePaths(a, b) {
  const x = a.split('/');
  const y = b.split('/');
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return x.length - y.length;
}

// A path as the length it shares with the previous one and the rest:
// sorted paths share most of their front.
function sharedLength(a, b) {
  const x = Buffer.from(a, 'utf8');
  const y = Buffer.from(b, 'utf8');
  let n = 0;
  while (n < x.length && n < y.length && x[n] === y[n]) n++;
  // Never split a UTF-8 sequence: back up to the start of a character.
  while (n > 0 && n < y.length && (y[n] & 0xc0) === 0x80) n--;
  return n;
}

function encodeManifest({ rootMode, olds, entries, bodies }) {
  const w = new Writer();
  w.uint(kVersion);
  w.uint(rootMode);
  w.uint(entries.length);
  let prev = '';
  const entryOf = new Map();
  entries.forEach((e, i) => {
    const shared = sharedLength(prev, e.path);
    w.uint(shared);
    w.string(Buffer.from(e.path, 'utf8').subarray(shared).toString('utf8'));
    prev = e.path;
    entryOf.set(e.path, i);
    w.uint(TYPE[e.type]);
    if (e.type === 'dir' || e.type === 'file') w.uint(e.mode);
    if (e.type === 'file') {
      w.uint(e.size);
      w.bytes(e.hash);
      w.uint(SOURCE[e.source]);
      w.uint(e.source === 'copy' ? e.old : e.body);
    } else if (e.type === 'symlink') {
      w.string(e.target);
    } else if (e.type === 'hardlink') {
      w.uint(e.link);
    }
  });
  // An old file at the path of an entry names that entry.
  w.uint(olds.length);
  for (const o of olds) {
    const same = entryOf.get(o.path);
    if (same !== undefined) {
      w.uint(same + 1);
    } else {
      w.uint(0);
      w.string(o.path);
    }
    w.uint(o.size);
  }
  w.uint(bodies.length);
  for (const b of bodies) {
    w.uint(b.storedSize);
    w.uint(b.olds.length);
    for (const i of b.olds) w.uint(i);
    if (b.olds.length) w.bytes(b.oldHash);
  }
  return w.finish();
}

// Every rule a patcher relies on is checked here: paths safe and unique,
// parents listed before children as directories (so no path goes through a
// symbolic link the diff made), indices in range, sizes adding up.
function decodeManifest(buf) {
  const r = new Reader(buf);
  const version = r.uint('version');
  if (version !== kVersion) {
    throw Object.assign(new Error(`Unsupported directory diff version ${version}.`), { code: 'ZELTAMEND_INVALID_DIFF' });
  }
  const rootMode = r.uint('root mode');
  if (rootMode > 0o777) throw corrupt(`root mode ${rootMode.toString(8)} beyond permission bits`);
  const entries = [];
  const kinds = new Map();  // path -> type
  let prev = Buffer.alloc(0);
  for (let i = 0, n = r.count('entry count', 4); i < n; i++) {
    const shared = r.uint('shared path length');
    if (shared > prev.length) throw corrupt('a path shares more than the path before it');
    const rest = r.string('path');
    const bytes = Buffer.concat([prev.subarray(0, shared), Buffer.from(rest, 'utf8')]);
    const path = bytes.toString('utf8');
    if (!Buffer.from(path, 'utf8').equals(bytes)) throw corrupt('a path is not UTF-8');
    if (bytes.length > kMaxPathBytes) throw corrupt(`a path longer than ${kMaxPathBytes} bytes`);
    prev = bytes;
    checkRelativePath(path);
    if (kinds.has(path)) throw corrupt(`entry ${JSON.stringify(path)} listed twice`);
    const parent = parentOf(path);
    if (parent !== '' && kinds.get(parent) !== 'dir') {
      throw kinds.has(parent) ? unsafePath(path, `its parent is a ${kinds.get(parent)}`)
        : corrupt(`entry ${JSON.stringify(path)} comes before its directory`);
    }
    const type = TYPE_NAMES[r.uint('type')];
    if (type === undefined) throw corrupt(`entry ${JSON.stringify(path)} has an unknown type`);
    const e = { path, type };
    if (type === 'dir' || type === 'file') {
      e.mode = r.uint('mode');
      if (e.mode > 0o777) throw corrupt(`mode ${e.mode.toString(8)} of ${JSON.stringify(path)} beyond permission bits`);
    }
    if (type === 'file') {
      e.size = r.uint('size');
      e.hash = r.bytes(kHashSize, 'checksum');
      const source = r.uint('source');
      if (source === SOURCE.copy) e.source = 'copy';
      else if (source === SOURCE.body) e.source = 'body';
      else throw corrupt(`entry ${JSON.stringify(path)} has an unknown source`);
      e[e.source === 'copy' ? 'old' : 'body'] = r.uint('source index');
    } else if (type === 'symlink') {
      e.target = r.string('link target');
      if (e.target === '') throw corrupt(`link ${JSON.stringify(path)} has an empty target`);
    } else if (type === 'hardlink') {
      e.link = r.uint('link index');
      if (e.link >= entries.length || entries[e.link].type !== 'file') {
        throw corrupt(`hard link ${JSON.stringify(path)} names no earlier file`);
      }
    }
    kinds.set(path, type);
    entries.push(e);
  }
  const olds = [];
  const oldPaths = new Set();
  for (let i = 0, n = r.count('old file count', 2); i < n; i++) {
    const ref = r.uint('old path');
    if (ref > entries.length) throw corrupt(`old file ${i} names entry ${ref - 1} of ${entries.length}`);
    const path = ref ? entries[ref - 1].path : r.string('old path');
    if (!ref) checkRelativePath(path);
    if (oldPaths.has(path)) throw corrupt(`old file ${JSON.stringify(path)} listed twice`);
    oldPaths.add(path);
    olds.push({ path, size: r.uint('old size') });
  }
  const bodies = [];
  for (let i = 0, n = r.count('body count', 2); i < n; i++) {
    const b = { storedSize: r.uint('body size'), olds: [], files: [], newSize: 0 };
    for (let j = 0, m = r.count('body old count', 1); j < m; j++) {
      const o = r.uint('body old index');
      if (o >= olds.length) throw corrupt(`body ${i} names old file ${o} of ${olds.length}`);
      b.olds.push(o);
    }
    if (b.olds.length) b.oldHash = r.bytes(kHashSize, 'old checksum');
    bodies.push(b);
  }
  if (r.pos !== buf.length) throw corrupt('bytes after the manifest');
  for (const e of entries) {
    if (e.type !== 'file') continue;
    if (e.source === 'copy') {
      if (e.old >= olds.length) throw corrupt(`entry ${JSON.stringify(e.path)} names old file ${e.old} of ${olds.length}`);
      if (olds[e.old].size !== e.size) throw corrupt(`entry ${JSON.stringify(e.path)} copies a file of another size`);
      continue;
    }
    if (e.body >= bodies.length) throw corrupt(`entry ${JSON.stringify(e.path)} names body ${e.body} of ${bodies.length}`);
    bodies[e.body].files.push(e);
    bodies[e.body].newSize += e.size;
  }
  bodies.forEach((b, i) => {
    if (b.files.length === 0) throw corrupt(`body ${i} makes no file`);
  });
  return { rootMode, olds, entries, bodies };
}

function encodeHeader(manifestSize, storedManifest) {
  const w = new Writer();
  w.bytes(Buffer.from(kMagic, 'latin1'));
  w.uint(manifestSize);
  w.uint(storedManifest.length);
  return w.finish();
}

// The header from the container's first bytes: null while more are needed.
function decodeHeader(buf) {
  const magic = buf.subarray(0, kMagic.length).toString('latin1');
  if (!kMagic.startsWith(magic) || (buf.length >= kMagic.length && magic !== kMagic)) {
    throw Object.assign(new Error('Not a directory diff.'), { code: 'ZELTAMEND_INVALID_DIFF' });
  }
  const r = new Reader(buf);
  r.pos = kMagic.length;
  try {
    const manifestSize = r.uint('manifest size');
    const storedSize = r.uint('stored manifest size');
    if (manifestSize > kMaxManifestSize) throw corrupt(`manifest of ${manifestSize} bytes`);
    return { manifestSize, storedSize, headerSize: r.pos };
  } catch (e) {
    if (e.code === 'ZELTAMEND_CORRUPT_DIFF' && /cut short/.test(e.message) && buf.length < 32) return null;
    throw e;
  }
}

const endRecord = (hash) => Buffer.concat([Buffer.from(kEndMagic, 'latin1'), hash]);

function checkEndRecord(record, hash) {
  if (record.length !== kEndRecordSize || record.toString('latin1', 0, kEndMagic.length) !== kEndMagic) {
    throw corrupt('no end record');
  }
  if (!record.subarray(kEndMagic.length).equals(hash)) throw corrupt('checksum of the container does not match');
}

module.exports = {
  kMagic, kEndRecordSize, kHashSize, TYPE_NAMES,
  checksum, checkRelativePath, caseCollisions, comparePaths, parentOf,
  encodeManifest, decodeManifest, encodeHeader, decodeHeader, endRecord, checkEndRecord,
  corrupt, unsafePath,
};
