'use strict';

// Builds compressed diffs ("ZELTA13") by hand, all four sections stored
// plain, so that patchStream() can be tested without diffStream().
const { packUInt } = require('./single_diff.js');

// One difference byte per byte of new data (0 in the gaps), as runs of zeros
// (control tag 0) and runs of literal bytes taken from the code section (tag 3).
function byteRle(diffs) {
  const ctrl = [];
  const code = [];
  let i = 0;
  while (i < diffs.length) {
    const zero = diffs[i] === 0;
    let j = i;
    while (j < diffs.length && (diffs[j] === 0) === zero) j++;
    ctrl.push(...packUInt(j - i - 1, zero ? 0 : 3, 2));
    if (!zero) code.push(...diffs.slice(i, j));
    i = j;
  }
  return { ctrl, code };
}

// covers: { oldPos, newPos, length } in new order; compressType is named in the
// header even though nothing is compressed, as the patcher requires a known one.
function compressedDiff(oldData, newData, covers, { compressType = 'lzma2' } = {}) {
  const coverBytes = [];
  const diffs = new Array(newData.length).fill(0);
  const gaps = [];
  let oldEnd = 0;
  let newEnd = 0;
  for (const c of covers) {
    if (c.oldPos < oldEnd) coverBytes.push(...packUInt(oldEnd - c.oldPos, 1, 1));
    else coverBytes.push(...packUInt(c.oldPos - oldEnd, 0, 1));
    coverBytes.push(...packUInt(c.newPos - newEnd), ...packUInt(c.length));
    gaps.push(newData.subarray(newEnd, c.newPos));
    for (let k = 0; k < c.length; k++) diffs[c.newPos + k] = (newData[c.newPos + k] - oldData[c.oldPos + k]) & 0xff;
    oldEnd = c.oldPos + c.length;
    newEnd = c.newPos + c.length;
  }
  gaps.push(newData.subarray(newEnd));
  const { ctrl, code } = byteRle(diffs);
  const newBytes = Buffer.concat(gaps);
  const sizes = [coverBytes.length, ctrl.length, code.length, newBytes.length].flatMap((n) => [...packUInt(n), 0]);
  return Buffer.concat([
    Buffer.from(`ZELTA13&${compressType}\0`, 'latin1'),
    Buffer.from([...packUInt(newData.length), ...packUInt(oldData.length), ...packUInt(covers.length), ...sizes]),
    Buffer.from(coverBytes), Buffer.from(ctrl), Buffer.from(code), newBytes,
  ]);
}

module.exports = { compressedDiff };
