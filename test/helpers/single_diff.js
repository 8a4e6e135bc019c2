'use strict';

// Builds single compressed diffs ("ZELTASF20") by hand, so that the patch()
// tests do not depend on diff(). Compressed bodies come from xz's raw LZMA2
// encoder behind the LZMA2 dictionary property byte.
const { execFileSync } = require('node:child_process');

// Packed unsigned integer: 7-bit groups, most significant first; the first
// byte carries tagBits tag bits above its continuation bit.
function packUInt(value, tag = 0, tagBits = 0) {
  const v = BigInt(value);
  const firstBits = BigInt(7 - tagBits);
  let k = 0n;
  while ((v >> (7n * k)) >> firstBits) k++;
  let first = Number(v >> (7n * k));
  if (tagBits) first |= tag << (8 - tagBits);
  if (k > 0n) first |= 1 << (7 - tagBits);
  const out = [first];
  for (let i = k - 1n; i >= 0n; i--) out.push(Number((v >> (7n * i)) & 0x7fn) | (i > 0n ? 0x80 : 0));
  return out;
}

function header({ newDataSize, oldDataSize, coverCount, stepMemSize, uncompressedSize, compressedSize = 0,
  compressType = '' }) {
  return Buffer.from([
    ...Buffer.from(`ZELTASF20&${compressType}\0`, 'latin1'),
    ...packUInt(newDataSize), ...packUInt(oldDataSize), ...packUInt(coverCount),
    ...packUInt(stepMemSize), ...packUInt(uncompressedSize), ...packUInt(compressedSize),
  ]);
}

// Zero runs and raw runs alternating, starting with a zero run.
function rle0(diffs) {
  const code = [];
  let i = 0;
  while (i < diffs.length) {
    let z = i;
    while (z < diffs.length && diffs[z] === 0) z++;
    code.push(...packUInt(z - i));
    let r = z;
    while (r < diffs.length && diffs[r] !== 0) r++;
    if (r > z) code.push(...packUInt(r - z), ...diffs.slice(z, r));
    i = r;
  }
  if (diffs.length === 0) code.push(0);
  return code;
}

function lzma2Section(data) {
  const raw = execFileSync('xz', ['--format=raw', '--lzma2=preset=6,dict=64KiB', '-c'], { input: data });
  return Buffer.concat([Buffer.from([8]), raw]); // 8: the property byte of a 64 KiB dictionary
}

// A diff of newData against oldData whose steps hold the given covers
// ({ oldPos, newPos, length }, in new order); a final zero-length cover takes
// the bytes after the last cover. compress: store the body as LZMA2.
function singleDiff(oldData, newData, steps, { compress = false } = {}) {
  steps = steps.map((s) => s.slice());
  const all = steps.flat();
  const last = all[all.length - 1];
  const coveredEnd = last ? last.newPos + last.length : 0;
  if (all.length === 0 || coveredEnd < newData.length) {
    if (steps.length === 0) steps.push([]);
    steps[steps.length - 1].push({ oldPos: last ? last.oldPos + last.length : 0, newPos: newData.length, length: 0 });
  }
  const body = [];
  let oldEnd = 0;
  let newEnd = 0;
  let coverCount = 0;
  let stepMemSize = 0;
  for (const step of steps) {
    const covers = [];
    const diffs = [];
    const newBytes = [];
    for (const c of step) {
      if (c.oldPos < oldEnd) covers.push(...packUInt(oldEnd - c.oldPos, 1, 1));
      else covers.push(...packUInt(c.oldPos - oldEnd, 0, 1));
      covers.push(...packUInt(c.newPos - newEnd), ...packUInt(c.length));
      newBytes.push(...newData.subarray(newEnd, c.newPos));
      for (let k = 0; k < c.length; k++) diffs.push((newData[c.newPos + k] - oldData[c.oldPos + k]) & 0xff);
      oldEnd = c.oldPos + c.length;
      newEnd = c.newPos + c.length;
      coverCount++;
    }
    const code = step.length ? rle0(diffs) : [];
    body.push(...packUInt(covers.length), ...packUInt(code.length), ...covers, ...code, ...newBytes);
    stepMemSize = Math.max(stepMemSize, covers.length + code.length);
  }
  const plain = Buffer.from(body);
  const fields = {
    newDataSize: newData.length, oldDataSize: oldData.length, coverCount, stepMemSize, uncompressedSize: plain.length,
  };
  if (!compress) return Buffer.concat([header(fields), plain]);
  const packed = lzma2Section(plain);
  return Buffer.concat([header({ ...fields, compressedSize: packed.length, compressType: 'lzma2' }), packed]);
}

// An LZMA2 section (property byte propByte) of chunkCount * 2 MiB zero bytes
// and then the bytes of tail: xz codes one 2 MiB chunk of zeros, which is
// repeated with a state reset in front of each copy, so gigabytes cost a
// fraction of a second.
function zerosSection(propByte, chunkCount, tail = Buffer.alloc(0)) {
  const xz = execFileSync('xz', ['--format=raw', '--lzma2=preset=6,dict=8MiB', '-c'], { input: Buffer.alloc(2 << 20) });
  const chunk = xz.subarray(0, xz.length - 1); // control 0xFF: dictionary reset, new properties, 2 MiB
  if (chunk[0] !== 0xff) throw new Error('xz wrote more than one chunk for 2 MiB of zeros');
  const again = Buffer.concat([Buffer.from([0xbf]), chunk.subarray(1, 5), chunk.subarray(6)]); // state reset only
  const parts = [Buffer.from([propByte]), chunk];
  for (let i = 1; i < chunkCount; i++) parts.push(again);
  for (let at = 0; at < tail.length; at += 65536) {
    const piece = tail.subarray(at, at + 65536); // uncompressed chunks
    parts.push(Buffer.from([0x02, (piece.length - 1) >> 8, (piece.length - 1) & 0xff]), piece);
  }
  parts.push(Buffer.from([0]));
  return Buffer.concat(parts);
}

// The packed integers of the header after the compress type: the transform
// block's, then the six of the body.
function readPacked(buf, pos) {
  let v = 0n;
  for (;;) {
    const b = buf[pos++];
    v = (v << 7n) | BigInt(b & 0x7f);
    if (!(b & 0x80)) return [v, pos];
  }
}
const packed = (v) => Buffer.from(packUInt(v));
// The diff with a program transform block's integers changed by change(ints) (file sizes first).
function withBlock(diff, change) {
  const name = /\+(x86\w*|a64\w*)\0/.exec(diff.toString('latin1'));
  let pos = name.index + name[0].length;
  const start = pos;
  let length;
  [length, pos] = readPacked(diff, pos);
  const end = pos + Number(length);
  const ints = [];
  while (pos < end) {
    let v;
    [v, pos] = readPacked(diff, pos);
    ints.push(v);
  }
  const block = Buffer.concat(change(ints).map(packed));
  return Buffer.concat([diff.subarray(0, start), packed(BigInt(block.length)), block, diff.subarray(end)]);
}

module.exports = { packUInt, header, rle0, lzma2Section, zerosSection, singleDiff, withBlock };
