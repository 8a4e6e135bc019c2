'use strict';

// Patchers the transform tests run on every diff.
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const { pipeline, Readable, Writable } = require('node:stream');
const z = require('../..');
const program = require('./program.js');

// createPatchStream(old) fed the diff in pieces of 3001 bytes: the new data.
function streamPatch(old, diff) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const sink = new Writable({ write(c, e, cb) { chunks.push(c); cb(); } });
    const pieces = [];
    for (let i = 0; i < diff.length; i += 3001) pieces.push(diff.subarray(i, i + 3001));
    pipeline(Readable.from(pieces), z.createPatchStream(old), sink,
      (err) => (err ? reject(err) : resolve(Buffer.concat(chunks))));
  });
}

// patchSingleStream and zeltamend-patch (when built) write newData to out.
function checkFilePatchers(oldFile, diffFile, out, newData) {
  fs.rmSync(out, { force: true });
  z.patchSingleStream(oldFile, diffFile, out);
  assert.deepStrictEqual(fs.readFileSync(out), newData);
  if (fs.existsSync(program)) {
    fs.rmSync(out, { force: true });
    execFileSync(program, [oldFile, diffFile, out]);
    assert.deepStrictEqual(fs.readFileSync(out), newData);
  }
}

module.exports = { streamPatch, checkFilePatchers };
