'use strict';

// Copies small old files into the new tree and checksums them, on a thread
// of its own: patch.js starts a few of these before it knows the copies (a
// thread takes tens of milliseconds to load), then gives each a share of a
// large tree's copies, whose system calls would otherwise queue on one
// thread. Each file is read once into one buffer, checksummed from there
// and written from there.
const fs = require('node:fs');
const { parentPort } = require('node:worker_threads');
const { Checksum128 } = require('../backend.js').backend();
const { readExactSync, writeNewSync } = require('./write_new.js');

parentPort.once('message', ({ names, sizes, modes }) => {
  // names: from and to of each item, NUL-separated (an empty to: only read).
  const parts = sizes.length ? names.split('\0') : [];
  const hashes = new Uint8Array(16 * sizes.length);
  let sinceReport = 0;
  let buf = Buffer.allocUnsafe(1 << 16);
  try {
    for (let i = 0; i < sizes.length; i++) {
      const size = sizes[i];
      if (size > buf.length) buf = Buffer.allocUnsafe(size);
      const data = readExactSync(parts[2 * i], buf, size);
      hashes.set(new Checksum128().update(data).digest(), 16 * i);
      if (modes[i] >= 0) writeNewSync(parts[2 * i + 1], data, modes[i]);
      sinceReport += data.length;
      if (sinceReport >= 1 << 20) {
        parentPort.postMessage({ bytes: sinceReport });
        sinceReport = 0;
      }
    }
    parentPort.postMessage({ bytes: sinceReport, hashes }, [hashes.buffer]);
  } catch (e) {
    parentPort.postMessage({ error: { message: e.message, code: e.code, errno: e.errno, syscall: e.syscall, path: e.path } });
  }
});
parentPort.postMessage({ ready: true });
