'use strict';

// Run by pack-smoke.sh inside a project that installed the packed module.
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const app = process.argv[2];
const z = require(require.resolve('zeltamend', { paths: [app] }));
const zp = require(require.resolve('zeltamend/promises', { paths: [app] }));

async function main() {
  const oldData = Buffer.from('The quick brown fox jumps over the lazy dog. '.repeat(200));
  const newData = Buffer.from(oldData.toString().replace(/lazy/g, 'sleepy'));
  const d = z.diff(oldData, newData);
  assert.ok(z.patch(oldData, d).equals(newData), 'patch(diff) gives the new data back');
  assert.ok((await zp.patch(oldData, await zp.diff(oldData, newData))).equals(newData), 'promise forms');

  // The command, through the link npm made for it.
  const bin = path.join(app, 'node_modules', '.bin', 'zeltamend');
  fs.writeFileSync(path.join(app, 'old'), oldData);
  fs.writeFileSync(path.join(app, 'new'), newData);
  execFileSync(bin, ['diff', 'old', 'new', 'diff'], { cwd: app });
  execFileSync(bin, ['patch', 'old', 'diff', 'out'], { cwd: app });
  assert.ok(fs.readFileSync(path.join(app, 'out')).equals(newData), 'zeltamend diff + patch');
  const version = execFileSync(bin, ['--version'], { cwd: app, encoding: 'utf8' }).trim();
  assert.strictEqual(version, require(path.join(app, 'node_modules', 'zeltamend', 'package.json')).version);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
