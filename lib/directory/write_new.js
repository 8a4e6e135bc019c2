'use strict';

const fs = require('node:fs');

const kReadNoFollow = fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW;
const kCreateNew = fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL;

// The file creation mask, read once: a mode it leaves whole needs no chmod
// after the open. (The new tree's files are made in a directory only its
// owner can enter, so one is never seen with its mode but without its data.)
const umask = (() => {
  try {
    return process.umask();
  } catch {
    return 0o777;
  }
})();

// A file created anew (O_EXCL: never through a link) with data and mode.
function writeNewSync(file, data, mode) {
  const fd = fs.openSync(file, kCreateNew, mode);
  try {
    for (let off = 0; off < data.length;) off += fs.writeSync(fd, data, off, data.length - off);
    if ((mode & umask) !== 0) fs.fchmodSync(fd, mode);
  } finally {
    fs.closeSync(fd);
  }
}

// size bytes of a file (not through a link) from start (0 by default) into
// buf: fewer if it shrank meanwhile, which its checksum then tells.
function readExactSync(file, buf, size, start = 0) {
  const fd = fs.openSync(file, kReadNoFollow);
  let got = 0;
  try {
    while (got < size) {
      const n = fs.readSync(fd, buf, got, size - got, start + got);
      if (n === 0) break;
      got += n;
    }
  } finally {
    fs.closeSync(fd);
  }
  return buf.subarray(0, got);
}

module.exports = { writeNewSync, readExactSync, kReadNoFollow };
