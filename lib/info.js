'use strict';

// The command's info: what a diff is, as text for people or JSON for programs.
const { backend } = require('./backend.js');

const formats = {
  single: 'single compressed diff',
  compressed: 'compressed diff',
  window: 'window diff',
};

// Sizes beyond 2^53 come as BigInts: JSON gets their exact decimal text.
const toJSON = (info) => JSON.stringify(info, (key, v) => (typeof v === 'bigint' ? v.toString() : v), 2);

function describe(info) {
  const lines = [
    ['format', `${formats[info.format]} (${info.magic})`],
    ['diff size', `${info.diffSize} bytes`],
    ['old size', `${info.oldSize} bytes`],
    ['new size', `${info.newSize} bytes`],
  ];
  let compressor = info.compressor || 'none';
  const [codec, transform] = compressor.split('+');
  if (codec === 'lzma2dict') compressor += ', LZMA2 with the old data as its dictionary';
  if (transform === 'archive') compressor += ', through the archive transform (the body makes what is inside a gzip or zip)';
  if (transform === 'archive2' || transform === 'archive3' || transform === 'archive4') compressor += ', through the archive transform with traces (the body makes what is inside a gzip or zip; streams re-encoded from what their decoder saw)';
  if (transform === 'x86') compressor += ', through the x86 transform (the body makes the labelled form of a program)';
  if (transform === 'x86tables') {
    compressor += ', through the x86 transform with address tables (the body makes the labelled form of a program)';
  }
  if (transform === 'a64') compressor += ', through the arm64 transform (the body makes the labelled form of a program)';
  if (info.bodySize !== undefined) {
    compressor += info.storedBodySize === info.bodySize
      ? ` (body of ${info.bodySize} bytes stored plain)`
      : ` (body of ${info.bodySize} bytes stored in ${info.storedBodySize})`;
  }
  lines.push(['compressor', compressor], ['covers', `${info.coverCount}`]);
  if (info.stepMemSize !== undefined) lines.push(['step memory', `${info.stepMemSize} bytes`]);
  if (info.windowCount !== undefined) lines.push(['windows', `${info.windowCount}`]);
  const { status, algorithm } = info.checksum;
  const checksum = {
    none: 'none',
    ok: algorithm,
    damaged: 'damaged record',
    unsupported: `unsupported record (${algorithm ?? 'another version'})`,
  }[status];
  // Bytes in the record's place that are not one: a record whose magic was
  // damaged reads so too, and a patch that requires a record refuses it.
  const notARecord = status === 'none' && info.trailingBytes ? ' (the bytes after the body are not a checksum record)' : '';
  lines.push(['checksum', checksum + notARecord]);
  if (info.checksum.old !== undefined) {
    lines.push(['old checksum', info.checksum.old], ['new checksum', info.checksum.new]);
  }
  if (info.trailingBytes) lines.push(['other bytes', `${info.trailingBytes} after the body, ignored`]);
  if (info.missingBytes) lines.push(['truncated', `${info.missingBytes} bytes of the body missing`]);
  return lines.map(([name, value]) => `${`${name}:`.padEnd(14)}${value}\n`).join('');
}

// Writes what the diff at file is, and returns it.
function runInfo(file, { json }, stdout) {
  const info = backend().diffInfo(file);
  stdout.write(json ? `${toJSON(info)}\n` : describe(info));
  return info;
}

module.exports = { runInfo };
