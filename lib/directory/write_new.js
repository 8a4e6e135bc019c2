'use strict';

const fs = require('node:fs');

// A file created anew (O_EXCL: never through a link) with data and mode.
function writeNewSync(file, data, mode) {
  const fd = fs.openSync(file, 'wx', 0o600);
  try {
    for (let off = 0; off < data.length;) off += fs.writeSync(fd, data, off, data.length - off);
    fs.fchmodSync(fd, mode);
  } finally {
    fs.closeSync(fd);
  }
}

module.exports = { writeNewSync };
