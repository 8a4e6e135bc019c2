'use strict';

// Reading a directory diff strictly forward, from a file or as a writer
// gives it: the header, the manifest, then each body as it comes, every
// byte also going into the checksum that the end record must match.
const fs = require('node:fs');
const native = require('../backend.js').backend();
const format = require('./format.js');
const { scanTree } = require('./tree.js');

const kChunk = 64 << 10;

const patchAsync = (oldData, diff) => new Promise((resolve, reject) =>
  native.patch(oldData, diff, { maxLength: require('node:buffer').constants.MAX_LENGTH }, (err, d) => (err ? reject(err) : resolve(d))));

// A container's bytes from a file, read where the reading has got to.
class FileSource {
  constructor(fh, size) {
    this.fh = fh;
    this.size = size;
    this.pos = 0;
  }

  // The next n bytes, or null when fewer are left (then nothing is taken:
  // what the file cannot hold is refused before any memory is).
  async take(n) {
    if (n > this.size - this.pos) return null;
    const buf = Buffer.allocUnsafe(n);
    let got = 0;
    while (got < n) {
      const { bytesRead } = await this.fh.read(buf, got, n - got, this.pos + got);
      if (bytesRead === 0) break;
      got += bytesRead;
    }
    this.pos += got;
    return got < n ? null : buf;
  }

  async atEnd() {
    const { bytesRead } = await this.fh.read(Buffer.alloc(1), 0, 1, this.pos);
    return bytesRead === 0;
  }

  close() {
    return this.fh.close();
  }
}

// A container's bytes as a writer gives them: push(chunk, cb) queues a
// chunk, end() says no more follow. cb comes at once while the queue holds
// at most kQueueBytes, else once the reading has taken it below that (or
// waits for more than it holds): what holds the writer back. Memory grows
// only as bytes arrive, whatever a header announces.
const kQueueBytes = 1 << 20;

class StreamSource {
  constructor() {
    this.chunks = [];
    this.queued = 0;
    this.held = [];
    this.ended = false;
    this.wake = null;
  }

  push(chunk, cb) {
    this.chunks.push(chunk);
    this.queued += chunk.length;
    if (this.queued <= kQueueBytes) cb();
    else this.held.push(cb);
    this.notify();
  }

  end() {
    this.ended = true;
    this.notify();
  }

  notify() {
    const w = this.wake;
    this.wake = null;
    w?.();
  }

  release() {
    for (const cb of this.held.splice(0)) cb();
  }

  async fill(n) {
    while (this.queued < n && !this.ended) {
      this.release();
      await new Promise((resolve) => { this.wake = resolve; });
    }
  }

  async take(n) {
    await this.fill(n);
    if (this.queued < n) return null;
    const parts = [];
    for (let left = n; left > 0;) {
      const head = this.chunks[0];
      if (head.length <= left) {
        this.chunks.shift();
        parts.push(head);
        left -= head.length;
      } else {
        parts.push(head.subarray(0, left));
        this.chunks[0] = head.subarray(left);
        left = 0;
      }
    }
    this.queued -= n;
    if (this.queued <= kQueueBytes) this.release();
    return parts.length === 1 ? parts[0] : Buffer.concat(parts, n);
  }

  async atEnd() {
    await this.fill(1);
    return this.queued === 0;
  }

  close() {
    // Whatever is still queued is let go, so that its writer is not held.
    this.chunks = [];
    this.queued = 0;
    this.ended = true;
    this.release();
    this.notify();
  }
}

class Container {
  constructor(source) {
    this.source = source;
    this.checksum = new native.Checksum128();
  }

  static async open(file) {
    const fh = await fs.promises.open(file, 'r');
    try {
      return new Container(new FileSource(fh, (await fh.stat()).size));
    } catch (e) {
      await fh.close();
      throw e;
    }
  }

  async read(n, what, { hash = true } = {}) {
    const buf = await this.source.take(n);
    if (buf === null) throw format.corrupt(`${what} cut short`);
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

  // The header, read once: what the manifest's reading starts with. It is
  // read a byte at a time (a few dozen at most), so that a wrong magic is
  // told as such however short the input.
  async header() {
    if (!this.decoded) {
      let head = Buffer.alloc(0);
      for (;;) {
        const h = head.length ? format.decodeHeader(head) : null;
        if (h !== null) {
          this.checksum.update(head);
          this.decoded = h;
          break;
        }
        const more = await this.source.take(1);
        if (more === null) throw format.corrupt('header cut short');
        head = Buffer.concat([head, more]);
      }
    }
    return this.decoded;
  }

  // oldDir: the old tree, whose listing an exact container's manifest is
  // a diff of; without it such a manifest cannot be read. Of an exact one,
  // oldTree: the old tree's files as scanned for the listing, by path.
  async manifest(oldDir) {
    const h = await this.header();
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
    if (!(await this.source.atEnd())) throw format.corrupt('bytes after the end record');
  }

  close() {
    return this.source.close();
  }
}

module.exports = { Container, StreamSource, patchAsync };
