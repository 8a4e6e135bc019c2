'use strict';

// A file output that never lies: the data goes to a new file beside the
// output, created exclusively under a name nobody can guess, which is synced
// and renamed over the output only once it is complete. Until then a file
// already at the output path is left as it was.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { promisify } = require('node:util');

const [open, fsync, close] = [fs.open, fs.fsync, fs.close].map((f) => promisify(f));

async function createOutput(file) {
  const tempPath = path.join(path.dirname(file), `.${path.basename(file)}.${crypto.randomBytes(8).toString('hex')}.tmp`);
  let fd = await open(tempPath, 'wx');
  const closeOnce = async () => {
    const was = fd;
    fd = null;
    if (was !== null) await close(was);
  };
  return {
    // The descriptor stays open after the stream finishes, for commit's sync.
    stream: () => fs.createWriteStream(null, { fd, autoClose: false }),
    async commit() {
      await fsync(fd);
      await closeOnce();
      await fs.promises.rename(tempPath, file);
    },
    async discard() {
      await closeOnce().catch(() => {});
      await fs.promises.rm(tempPath, { force: true });
    },
  };
}

module.exports = { createOutput };
