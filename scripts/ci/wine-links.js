'use strict';

// Run by scripts/ci/wine.sh under Windows, in a directory DIR where the Unix
// side made symbolic links (Windows programs under Wine can make none):
//   node wine-links.js DIR
// DIR/link -> target, DIR/chain -> link, DIR/sub/up -> ../other. Every file
// function writes through each link, and the file it names must hold the
// result. That the links are still links is for wine.sh to see: a Windows
// program under Wine sees a link as the file it names.
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const z = require('../..');

const dir = process.argv[2];
const f = (n) => path.join(dir, n);
const oldData = Buffer.from('The quick brown fox jumps over the lazy dog. '.repeat(3000));
const newData = Buffer.from(oldData.toString().replace(/lazy/g, 'sleepy'));
fs.writeFileSync(f('old'), oldData);
fs.writeFileSync(f('new'), newData);
z.diffSingleStream(f('old'), f('new'), f('single.diff'));
z.diffStream(f('old'), f('new'), f('compressed.diff'));

const writers = [
  ['patchSingleStream', (out) => z.patchSingleStream(f('old'), f('single.diff'), out), newData],
  ['patchStream', (out) => z.patchStream(f('old'), f('compressed.diff'), out), newData],
  ['diffSingleStream', (out) => z.diffSingleStream(f('old'), f('new'), out), fs.readFileSync(f('single.diff'))],
  ['diffStream', (out) => z.diffStream(f('old'), f('new'), out), fs.readFileSync(f('compressed.diff'))],
  ['diffWindow', (out) => z.diffWindow(f('old'), f('new'), out), null],
];
for (const [link, target] of [['link', 'target'], ['chain', 'target'], [path.join('sub', 'up'), 'other']]) {
  for (const [name, write, expected] of writers) {
    fs.writeFileSync(f(target), 'kept until replaced');
    write(f(link));
    if (expected) {
      assert.ok(fs.readFileSync(f(target)).equals(expected), `${name} through ${link}`);
    } else {
      z.patchSingleStream(f('old'), f(target), f('check'));
      assert.ok(fs.readFileSync(f('check')).equals(newData), `${name} through ${link}`);
    }
    assert.deepStrictEqual(fs.readdirSync(dir).filter((n) => n.endsWith('.tmp')), [], `${name}: files left`);
  }
}
console.log('wine-links: every file function replaced the file its link names');
