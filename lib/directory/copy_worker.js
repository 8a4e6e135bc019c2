'use strict';

// Copies small old files into the new tree and checksums them, on a thread
// of its own: patch.js gives each of a few workers a share of a large tree's
// copies, whose system calls would otherwise queue on one thread.
const fs = require('node:fs');
const { parentPort, workerData } = require('node:worker_threads');
const { Checksum128 } = require('../backend.js').backend();
const { writeNewSync } = require('./write_new.js');

const flag = fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW;
const hashes = [];
let sinceReport = 0;
try {
  for (const { from, to, mode } of workerData.items) {
    const data = fs.readFileSync(from, { flag });
    hashes.push(new Checksum128().update(data).digest());
    if (to !== null) writeNewSync(to, data, mode);
    sinceReport += data.length;
    if (sinceReport >= 1 << 20) {
      parentPort.postMessage({ bytes: sinceReport });
      sinceReport = 0;
    }
  }
  parentPort.postMessage({ bytes: sinceReport, hashes });
} catch (e) {
  parentPort.postMessage({ error: { message: e.message, code: e.code, errno: e.errno, syscall: e.syscall, path: e.path } });
}
