'use strict';

// Directory trees for the directory diff tests: built from a plain object,
// read back into one, so that a rebuilt tree is compared whole (contents,
// types, link targets, permission bits, which files are hard links of which).
const fs = require('node:fs');
const path = require('node:path');

// layout: { 'a/b.txt': 'text' | Buffer | { data, mode } | { dir: true, mode } |
// { link: 'target' } | { hardlink: 'other/path' } }; parents are made as needed.
function build(root, layout) {
  fs.mkdirSync(root, { recursive: true });
  const modes = [];
  for (const [rel, v] of Object.entries(layout)) {
    const p = path.join(root, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    if (typeof v === 'string' || Buffer.isBuffer(v)) fs.writeFileSync(p, v);
    else if (v.dir) fs.mkdirSync(p, { recursive: true });
    else if (v.link !== undefined) fs.symlinkSync(v.link, p);
    else if (v.hardlink !== undefined) fs.linkSync(path.join(root, v.hardlink), p);
    else fs.writeFileSync(p, v.data);
    if (v.mode !== undefined) modes.push([p, v.mode]);
  }
  for (const [p, mode] of modes.reverse()) fs.chmodSync(p, mode);
  return root;
}

// The tree under root as { path: description }, the root's own mode as ''.
function read(root) {
  const out = { '': `dir ${(fs.statSync(root).mode & 0o777).toString(8)}` };
  const inodes = new Map();
  const walk = (rel) => {
    for (const name of fs.readdirSync(path.join(root, rel)).sort()) {
      const r = rel ? `${rel}/${name}` : name;
      const st = fs.lstatSync(path.join(root, r));
      const mode = (st.mode & 0o777).toString(8);
      if (st.isDirectory()) {
        out[r] = `dir ${mode}`;
        walk(r);
      } else if (st.isSymbolicLink()) {
        out[r] = `link ${fs.readlinkSync(path.join(root, r))}`;
      } else {
        const key = `${st.dev}:${st.ino}`;
        const data = fs.readFileSync(path.join(root, r)).toString('hex');
        out[r] = inodes.has(key) ? `hardlink of ${inodes.get(key)}` : `file ${mode} ${data.length > 64 ? `${data.length / 2} bytes ${require('node:crypto').createHash('sha256').update(data).digest('hex')}` : data}`;
        if (!inodes.has(key)) inodes.set(key, r);
      }
    }
  };
  walk('');
  return out;
}

module.exports = { build, read };
