'use strict';

// Where the bytes of a directory diff go: node bench/dir_bytes.js DIFF [OLD_DIR]
// prints the header, the stored manifest and what its sections would take
// alone, each body's stored size with its own header, and the end record.
const fs = require('node:fs');
const path = require('node:path');
const { Container } = require('../lib/directory/container.js');

// A single compressed diff's header: its compressor and where its body starts.
function singleHeader(d) {
  let pos = d.indexOf(0x26) + 1;
  const end = d.indexOf(0, pos);
  const type = d.toString('latin1', pos, end);
  pos = end + 1;
  const packed = () => {
    let v = 0;
    for (;;) {
      const b = d[pos++];
      v = v * 128 + (b & 0x7f);
      if (!(b & 0x80)) return v;
    }
  };
  if (type.includes('+')) pos += packed();
  for (let i = 0; i < 6; i++) packed();
  return { type, size: pos };
}

async function main() {
  const [file, oldDir] = process.argv.slice(2);
  const c = await Container.open(file);
  const m = await c.manifest(oldDir);
  const total = fs.statSync(file).size;
  const rows = [['header', m.header.headerSize], ['stored manifest', m.header.storedSize]];
  let bodyHeaders = 0;
  let bodyBytes = 0;
  for (const [i, b] of m.bodies.entries()) {
    const d = await c.read(b.storedSize, 'body');
    const info = singleHeader(d);
    const head = info.size;
    bodyHeaders += head;
    bodyBytes += d.length;
    if (m.bodies.length <= 40) {
      console.log(`body ${i}: ${d.length} bytes (${head} of header, ${info.type || 'plain'}), ${b.files.length} files, ` +
        `${b.newSize} new bytes from ${b.olds.length} old files`);
    }
  }
  rows.push([`bodies (${m.bodies.length})`, bodyBytes], ['  of which their headers', bodyHeaders], ['end record', 25]);
  const files = m.entries.filter((e) => e.type === 'file');
  console.log(`manifest: ${m.header.manifestSize} bytes raw, ${files.length} files, ${files.filter((e) => e.source === 'body').length} made, ` +
    `checksums of made files ${16 * files.filter((e) => e.source === 'body').length} raw bytes`);
  for (const [k, v] of rows) console.log(`${k.padEnd(26)}${String(v).padStart(10)}`);
  console.log(`${'total'.padEnd(26)}${String(total).padStart(10)}`);
  await c.close();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
