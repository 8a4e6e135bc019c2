'use strict';

// Old and new data for round trips: new data made of pieces of the old one
// (a byte changed in each) between stretches of fresh text, with the covers
// that describe it, so hand-built diffs and real ones can be made of it.
const { bytes } = require('./bytes.js');

// pieces: [oldPos, length] in new order; fresh(i): the text before piece i.
function edited(oldData, pieces, fresh = (i) => `-- edit ${i} --`) {
  const parts = [];
  const covers = [];
  let newPos = 0;
  for (const [i, [oldPos, length]] of pieces.entries()) {
    const text = Buffer.from(fresh(i));
    parts.push(text);
    newPos += text.length;
    const piece = Buffer.from(oldData.subarray(oldPos, oldPos + length));
    piece[length >> 1] ^= 0x5a;
    parts.push(piece);
    covers.push({ oldPos, newPos, length });
    newPos += length;
  }
  parts.push(Buffer.from('the end'));
  return { newData: Buffer.concat(parts), covers };
}

// size bytes of old data and four pieces of it in a shuffled order, so that
// covers move backwards in old data too.
function pair(size, seed) {
  const oldData = bytes(size, seed);
  const pieces = [0, 1, 2, 3].map((i) => [Math.floor((((i * 3 + seed) % 4) * size) / 4), Math.floor(size / 8) + i]);
  return { oldData, ...edited(oldData, pieces, (i) => `-- seed ${seed}, piece ${i} --`.repeat(1 + (i % 3))) };
}

module.exports = { edited, pair };
