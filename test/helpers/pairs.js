'use strict';

// Old and new data for round trips: new data made of pieces of the old one
// (a byte changed in each) between stretches of fresh text, with the covers
// that describe it, so hand-built diffs and real ones can be made of it.
const { bytes } = require('./bytes.js');

function pair(size, seed) {
  const oldData = bytes(size, seed);
  const parts = [];
  const covers = [];
  let newPos = 0;
  const pieces = 4;
  for (let i = 0; i < pieces; i++) {
    const fresh = Buffer.from(`-- seed ${seed}, piece ${i} --`.repeat(1 + (i % 3)));
    parts.push(fresh);
    newPos += fresh.length;
    // Pieces in a shuffled order, so that covers move backwards in old data too.
    const oldPos = Math.floor((((i * 3 + seed) % pieces) * size) / pieces);
    const length = Math.floor(size / pieces / 2) + i;
    const piece = Buffer.from(oldData.subarray(oldPos, oldPos + length));
    piece[length >> 1] ^= 0x5a;
    parts.push(piece);
    covers.push({ oldPos, newPos, length });
    newPos += length;
  }
  parts.push(Buffer.from('the end'));
  return { oldData, newData: Buffer.concat(parts), covers };
}

module.exports = { pair };
