'use strict';

// What the file tests share: a temporary directory of their own, removed
// after their tests, with names in it and a path whose directory does not
// exist; the count of open descriptors; a callback call as a promise.
const test = require('node:test');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function tempDir(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `zeltamend-${name}-`));
  test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return { dir, file: (n) => path.join(dir, n), missing: path.join(dir, 'no-such-dir', 'file') };
}

const fdCount = () => fs.readdirSync('/proc/self/fd').length;

const call = (fn, ...args) =>
  new Promise((resolve, reject) => fn(...args, (err, out) => (err ? reject(err) : resolve(out))));

module.exports = { tempDir, fdCount, call };
