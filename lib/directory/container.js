'use strict';

// Reading a directory diff strictly forward from a file: the header, the
// manifest, then each body as it comes, every byte also going into the
// checksum that the end record must match.
const fs = require('node:fs');
const native = require('../backend.js').backend();
const format = require('./format.js');
const { scanTree } = require('./tree.js');

const kChunk = 64 << 10;

const patchAsync = (oldData, diff) => new Promise((resolve, reject) =>
  native.patch(oldData, diff, { maxLength: require('node:buffer').constants.MAX_LENGTH }, (err, d) => (err ? reject(err) : resolve(d))));

class Container {
  constructor(fh, file) {
    this.fh = fh;
    this.file = file;
    this.pos = 0;
    this.checksum = new native.Checksum128();
  }

  static async open(file) {
    const fh = await fs.promises.open(file, 'r');
    const c = new Container(fh, file);
    try {
      c.size = (await fh.stat()).size;
    } catch (e) {
      await fh.close();
      throw e;
    }
    return c;
  }

  async read(n, what, { hash = true } = {}) {
    // What the file cannot hold is refused before any memory is taken.
    if (n > this.size - this.pos) throw format.corrupt(`${what} cut short`);
    const buf = Buffer.allocUnsafe(n);
    let got = 0;
    while (got < n) {
      const { bytesRead } = await this.fh.read(buf, got, n - got, this.pos + got);
      if (bytesRead === 0) break;
      got += bytesRead;
    }
    this.pos += got;
    if (got < n) throw format.corrupt(`${what} cut short`);
    if (hash) this.checksum.update(buf);
    return buf;
  }

  // The next n bytes in pieces, for a body patched as it is read.
  async* chunks(n, what) {
    for (let left = n; left > 0;) {
      const piece = await this.read(Math.min(kChunk, left), what);
      left -= piece.length;
      yield piece;
    }
  }

  // The header, read once: what the manifest's reading starts with.
  async header() {
    if (!this.decoded) {
      const head = Buffer.allocUnsafe(32);
      const { bytesRead } = await this.fh.read(head, 0, 32, 0);
      const h = format.decodeHeader(head.subarray(0, bytesRead));
      if (h === null) throw format.corrupt('header cut short');
      this.decoded = h;
    }
    return this.decoded;
  }

  // oldDir: the old tree, whose listing an exact container's manifest is
  // a diff of; without it such a manifest cannot be read. Of an exact one,
  // oldTree: the old tree's files as scanned for the listing, by path.
  async manifest(oldDir) {
    const h = await this.header();
    await this.read(h.headerSize, 'header');
    const stored = await this.read(h.storedSize, 'manifest');
    let bytes;
    let listing = Buffer.alloc(0);
    let oldTree;
    if (h.exact) {
      if (oldDir === undefined) return { header: h };
      const tree = await scanTree(oldDir, { strict: false });
      listing = format.listingOf(tree);
      oldTree = new Map(tree.filter((e) => e.type === 'file').map((e) => [e.path, e]));
    }
    try {
      bytes = await patchAsync(listing, stored);
    } catch (e) {
      if (h.exact && (e.code === 'ZELTAMEND_OLD_DATA_MISMATCH' || e.code === 'ZELTAMEND_OLD_SIZE_MISMATCH')) {
        throw Object.assign(new Error(`Old tree mismatch: ${oldDir} lists other entries than the tree the diff was made from.`),
          { code: 'ZELTAMEND_OLD_DATA_MISMATCH', path: oldDir, cause: e });
      }
      throw Object.assign(format.corrupt(`manifest unreadable (${e.message})`), { cause: e });
    }
    if (bytes.length !== h.manifestSize) throw format.corrupt('manifest of another size than its header says');
    return { header: h, bytes, oldTree, ...format.decodeManifest(bytes) };
  }

  async end() {
    const digest = this.checksum.digest();
    const record = await this.read(format.kEndRecordSize, 'end record', { hash: false });
    format.checkEndRecord(record, digest);
    const { bytesRead } = await this.fh.read(Buffer.alloc(1), 0, 1, this.pos);
    if (bytesRead !== 0) throw format.corrupt('bytes after the end record');
  }

  close() {
    return this.fh.close();
  }
}

module.exports = { Container, patchAsync };
