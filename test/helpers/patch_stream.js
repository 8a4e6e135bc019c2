'use strict';

// createPatchStream(old) fed the diff in pieces of 3001 bytes: the new data.
const { pipeline, Readable, Writable } = require('node:stream');
const z = require('../..');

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

module.exports = { streamPatch };
