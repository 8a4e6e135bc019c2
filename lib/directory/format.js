'use strict';

// The directory diff container ("ZELTADIR1", docs/directory-diff.md): a
// header, the manifest (the new tree's entries, the old files they come
// from, the bodies) stored as a single compressed diff of empty old data,
// the bodies, and an end record. This file only encodes and decodes; it
// touches no file, so a hostile container is refused here before anything
// is written.
const { Checksum128 } = require('../backend.js').backend();

// Node's own check where it has one (18.14 on); else the round trip.
const isUtf8 = require('node:buffer').isUtf8 ?? ((b) => Buffer.from(b.toString('utf8'), 'utf8').equals(b));

const { kMagic } = require('./magic.js');
const kEndMagic = 'ZELTADEND';
// Version 2 adds files made by several bodies (parts); a manifest without
// them is still written as version 1.
const kVersion = 1;
const kPartsVersion = 2;
// A file is made by at most this many parts.
const kMaxParts = 64;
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

// The XXH3-128 of the parts one after another.
function checksum(parts) {
  const c = new Checksum128();
  for (const p of parts) c.update(p);
  return c.digest();
}

// Packed integers as the single compressed diff has them: big-endian groups
// of 7 bits, the top bit set while another byte follows.
class Writer {
  constructor() {
    this.buf = Buffer.allocUnsafe(4096);
    this.size = 0;
  }

  room(n) {
    if (this.size + n <= this.buf.length) return;
    const grown = Buffer.allocUnsafe(Math.max(this.buf.length * 2, this.size + n));
    this.buf.copy(grown, 0, 0, this.size);
    this.buf = grown;
  }

  bytes(b) {
    this.room(b.length);
    this.buf.set(b, this.size);
    this.size += b.length;
  }

  uint(v) {
    if (!Number.isSafeInteger(v) || v < 0) throw new RangeError(`not a packed integer: ${v}`);
    let n = 1;
    for (let x = Math.floor(v / 128); x > 0; x = Math.floor(x / 128)) n++;
    this.room(n);
    for (let i = n - 1; i >= 0; i--) {
      this.buf[this.size + i] = (v % 128) | (i < n - 1 ? 0x80 : 0);
      v = Math.floor(v / 128);
    }
    this.size += n;
  }

  string(s) {
    const n = Buffer.byteLength(s, 'utf8');
    this.uint(n);
    this.room(n);
    this.size += this.buf.write(s, this.size, 'utf8');
  }

  finish() {
    return Buffer.from(this.buf.subarray(0, this.size));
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
    if (!isUtf8(b)) throw corrupt(`${what} is not UTF-8`);
    return b.toString('utf8');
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

// A name that checkRelativePath takes below a checked parent (or at the top).
const safeName = (name, top) => name !== '' && name !== '.' && name !== '..' && !name.includes('\0') &&
  !name.includes('\\') && !(top && /^[A-Za-z]:/.test(name));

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

// How a file entry is made: the old file at its path, unchanged; an old
// file elsewhere, moved or copied; or a body's data.
const SOURCES = ['unchanged', 'moved', 'body', 'parts'];
// What a body file's data was diffed against.
const BASE = { none: 0, same: 1, other: 2 };

// The entries as a tree, depth first: each directory's entry is followed
// by the number of its children and then by them, each named by its last
// component. Trees laid out alike (dist/cjs, dist/esm, ...) so give the same
// bytes, which the compressor takes as one long match.
function encodeManifest({ rootMode, olds, entries, bodies }, { listing = false } = {}) {
  const w = new Writer();
  w.uint(entries.some((e) => e.parts) ? kPartsVersion : kVersion);
  w.uint(rootMode);
  const children = new Map([['', 0]]);
  for (const e of entries) {
    const parent = parentOf(e.path);
    children.set(parent, (children.get(parent) ?? 0) + 1);
    if (e.type === 'dir') children.set(e.path, children.get(e.path) ?? 0);
  }
  w.uint(children.get(''));
  const copies = [];
  for (const e of entries) {
    w.string(e.path.slice(e.path.lastIndexOf('/') + 1));
    w.uint(TYPE[e.type]);
    if (e.type === 'dir' || e.type === 'file') w.uint(e.mode);
    if (e.type === 'dir') {
      w.uint(children.get(e.path));
    } else if (e.type === 'file' && e.source === 'copy') {
      const from = olds[e.old].path;
      w.uint(from === e.path ? 0 : 1);
      if (from !== e.path) w.string(from);
      copies.push(e.hash);
    } else if (e.type === 'file') {
      w.uint(e.parts ? 3 : 2);
      w.uint(e.body);
      if (e.parts) w.uint(e.parts.length);
      w.uint(e.size);
      w.bytes(e.hash);
      const base = e.base === null ? null : olds[e.base].path;
      w.uint(base === null ? BASE.none : base === e.path ? BASE.same : BASE.other);
      if (base !== null && base !== e.path) w.string(base);
      for (const p of e.parts ?? []) {
        w.uint(p.newSize);
        if (base !== null) {
          w.uint(p.oldStart);
          w.uint(p.oldSize);
        }
      }
    } else if (e.type === 'symlink') {
      w.string(e.target);
    } else if (e.type === 'hardlink') {
      w.uint(e.link);
    }
  }
  if (listing) return w.finish();
  w.uint(bodies.length);
  for (const b of bodies) w.uint(b.storedSize);
  for (const b of bodies) if (b.olds.length) w.bytes(b.oldHash);
  if (copies.length) w.bytes(checksum(copies));
  return w.finish();
}

// A tree as a manifest would list it if nothing had changed: the old data
// of an exact container's manifest, so that the entries the new tree keeps
// cost a cover, not their names.
function listingOf(tree) {
  const olds = [];
  const entries = tree.map((e) => {
    if (e.type !== 'file') return e;
    olds.push({ path: e.path });
    return { path: e.path, type: 'file', mode: e.mode, source: 'copy', old: olds.length - 1, hash: null };
  });
  return encodeManifest({ rootMode: tree.rootMode, olds, entries, bodies: [] }, { listing: true });
}

// Every rule a patcher relies on is checked here: paths safe and unique,
// parents listed before children as directories (so no path goes through a
// symbolic link the diff made), indices in range, sizes adding up. Decoded,
// the old files a diff reads are listed once each (olds), each copy and
// each body naming them by index.
function decodeManifest(buf) {
  const r = new Reader(buf);
  const version = r.uint('version');
  if (version !== kVersion && version !== kPartsVersion) {
    throw Object.assign(new Error(`Unsupported directory diff version ${version}.`), { code: 'ZELTAMEND_INVALID_DIFF' });
  }
  const rootMode = r.uint('root mode');
  if (rootMode > 0o777) throw corrupt(`root mode ${rootMode.toString(8)} beyond permission bits`);
  const entries = [];
  const kinds = new Map();  // path -> type
  const olds = [];
  const oldIndex = new Map();
  const oldPath = (p) => {
    checkRelativePath(p);
    if (!oldIndex.has(p)) {
      oldIndex.set(p, olds.length);
      olds.push({ path: p });
    }
    return oldIndex.get(p);
  };
  // Directories still to be filled, innermost last: path, children left.
  const open = [{ path: '', left: r.count('entry count', 3) }];
  for (;;) {
    while (open.length && open[open.length - 1].left === 0) open.pop();
    if (open.length === 0) break;
    const dir = open[open.length - 1];
    dir.left--;
    const name = r.string('name');
    if (name.includes('/')) throw unsafePath(name, 'a "/" in a name');
    const path = dir.path === '' ? name : `${dir.path}/${name}`;
    if (Buffer.byteLength(path) > kMaxPathBytes) throw corrupt(`a path longer than ${kMaxPathBytes} bytes`);
    // The parent's path was checked: its name alone is left (the whole
    // path once it fails, for the message).
    if (!safeName(name, dir.path === '')) checkRelativePath(path);
    if (kinds.has(path)) throw corrupt(`entry ${JSON.stringify(path)} listed twice`);
    const type = TYPE_NAMES[r.uint('type')];
    if (type === undefined) throw corrupt(`entry ${JSON.stringify(path)} has an unknown type`);
    const e = { path, type };
    if (type === 'dir' || type === 'file') {
      e.mode = r.uint('mode');
      if (e.mode > 0o777) throw corrupt(`mode ${e.mode.toString(8)} of ${JSON.stringify(path)} beyond permission bits`);
    }
    if (type === 'dir') {
      const n = r.count('children', 3);
      kinds.set(path, type);
      entries.push(e);
      open.push({ path, left: n });
      continue;
    }
    if (type === 'file') {
      const source = SOURCES[r.uint('source')];
      if (source === undefined || (source === 'parts' && version < kPartsVersion)) {
        throw corrupt(`entry ${JSON.stringify(path)} has an unknown source`);
      }
      if (source === 'body' || source === 'parts') {
        e.source = 'body';
        e.body = r.uint('body index');
        const count = source === 'parts' ? r.uint('part count') : 1;
        if (source === 'parts' && (count < 2 || count > kMaxParts)) {
          throw corrupt(`entry ${JSON.stringify(path)} has ${count} parts`);
        }
        e.size = r.uint('size');
        e.hash = r.bytes(kHashSize, 'checksum');
        const base = r.uint('base');
        if (base > BASE.other) throw corrupt(`entry ${JSON.stringify(path)} has an unknown base`);
        e.base = base === BASE.none ? null : oldPath(base === BASE.same ? path : r.string('base path'));
        if (source === 'parts') {
          e.parts = [];
          let at = 0;
          for (let i = 0; i < count; i++) {
            const p = { newStart: at, newSize: r.uint('part size') };
            if (e.base !== null) Object.assign(p, { oldStart: r.uint('part old start'), oldSize: r.uint('part old size') });
            at += p.newSize;
            e.parts.push(p);
          }
          if (at !== e.size) throw corrupt(`the parts of ${JSON.stringify(path)} do not add up to its size`);
        }
      } else {
        e.source = 'copy';
        e.old = oldPath(source === 'unchanged' ? path : r.string('old path'));
      }
    } else if (type === 'symlink') {
      e.target = r.string('link target');
      if (e.target === '' || e.target.includes('\0')) throw corrupt(`link ${JSON.stringify(path)} has an empty target or a NUL`);
    } else if (type === 'hardlink') {
      e.link = r.uint('link index');
      if (e.link >= entries.length || entries[e.link].type !== 'file') {
        throw corrupt(`hard link ${JSON.stringify(path)} names no earlier file`);
      }
    }
    kinds.set(path, type);
    entries.push(e);
  }
  const bodies = [];
  for (let i = 0, n = r.count('body count', 1); i < n; i++) bodies.push({ storedSize: r.uint('body size'), olds: [], files: [], newSize: 0 });
  for (const e of entries) {
    if (e.type !== 'file' || e.source !== 'body') continue;
    const count = e.parts ? e.parts.length : 1;
    if (e.body + count > bodies.length) throw corrupt(`entry ${JSON.stringify(e.path)} names body ${e.body + count - 1} of ${bodies.length}`);
    for (let i = 0; i < count; i++) {
      const b = bodies[e.body + i];
      // A part's body makes that part alone, from the part of the base it names.
      if (b.part || (e.parts && b.files.length)) throw corrupt(`body ${e.body + i} makes a part and another file`);
      b.files.push(e);
      if (e.parts) {
        b.part = e.parts[i];
        b.newSize = b.part.newSize;
      } else {
        b.newSize += e.size;
      }
      if (e.base !== null && !b.olds.includes(e.base)) b.olds.push(e.base);
    }
  }
  bodies.forEach((b, i) => {
    if (b.files.length === 0) throw corrupt(`body ${i} makes no file`);
  });
  // The checksums of the old data of the bodies that have any, in order.
  for (const b of bodies) if (b.olds.length) b.oldHash = r.bytes(kHashSize, 'old checksum');
  const copies = entries.filter((e) => e.type === 'file' && e.source === 'copy');
  const copiesHash = copies.length ? r.bytes(kHashSize, 'checksum of the copies') : null;
  if (r.pos !== buf.length) throw corrupt('bytes after the manifest');
  return { rootMode, olds, entries, bodies, copies, copiesHash };
}

// Header flags: the manifest is stored as a diff of the old tree's listing.
const kExact = 1;

function encodeHeader(manifestSize, storedManifest, { exact = false } = {}) {
  const w = new Writer();
  w.bytes(Buffer.from(kMagic, 'latin1'));
  w.uint(exact ? kExact : 0);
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
    const flags = r.uint('flags');
    if (flags & ~kExact) throw corrupt(`unknown flags ${flags}`);
    const manifestSize = r.uint('manifest size');
    const storedSize = r.uint('stored manifest size');
    if (manifestSize > kMaxManifestSize) throw corrupt(`manifest of ${manifestSize} bytes`);
    return { exact: (flags & kExact) !== 0, manifestSize, storedSize, headerSize: r.pos };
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
  kMagic, kVersion, kPartsVersion, kEndRecordSize, kHashSize, TYPE, TYPE_NAMES, Writer,
  checksum, checkRelativePath, caseCollisions, comparePaths, parentOf,
  encodeManifest, decodeManifest, listingOf, encodeHeader, decodeHeader, endRecord, checkEndRecord,
  corrupt, unsafePath,
};
