'use strict';

// Diffs of about 200 KB per gigabyte of body that make nothing, against 1000
// bytes of old data: a single compressed diff whose body is steps without
// covers or code (then the final step), and a compressed diff whose covers
// section is covers of length 0 (three zero bytes each). Their bodies are
// chunkCount * 2 MiB zero bytes coded by zerosSection.
const { header, packUInt, zerosSection } = require('./single_diff.js');

const kChunk = 2 << 20;
const kOldSize = 1000;

function emptyStepsDiff(propByte, chunkCount, newDataSize) {
  const body = zerosSection(propByte, chunkCount, Buffer.from([3, 1, 0, 0, 0, 0]));
  return Buffer.concat([header({ newDataSize, oldDataSize: kOldSize, coverCount: 1, stepMemSize: 4,
    uncompressedSize: chunkCount * kChunk + 6, compressedSize: body.length, compressType: 'lzma2' }), body]);
}

// chunkCount must be a multiple of 3, so that the covers fill the section.
function emptyCoversCount(chunkCount) {
  return (chunkCount * kChunk) / 3;
}

function emptyCoversDiff(propByte, chunkCount, newDataSize) {
  const covers = zerosSection(propByte, chunkCount);
  const sizes = [chunkCount * kChunk, covers.length, 0, 0, 0, 0, 0, 0].flatMap((n) => packUInt(n));
  return Buffer.concat([Buffer.from('ZELTA13&lzma2\0', 'latin1'),
    Buffer.from([...packUInt(newDataSize), ...packUInt(kOldSize), ...packUInt(emptyCoversCount(chunkCount)), ...sizes]),
    covers]);
}

module.exports = { kOldSize, emptyStepsDiff, emptyCoversDiff, emptyCoversCount };
