'use strict';

// A file output that never lies, by the rules the native functions follow
// (src/core/replace_file.h): the data goes to a new file beside the
// output, created exclusively under a name nobody can guess, which is synced
// and renamed over the output only once it is complete. Until then a file
// already at the output path is left as it was. The output path is followed
// through symbolic links; an output that exists and is not a regular file (a
// device, a pipe) is written in place; a directory, or a file the process may
// not write, is refused as a plain open for writing would refuse it. The new
// file keeps the permission bits of the file it replaces (and its owner and
// group where the process may set them).
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { systemErrorOf } = require('./system_error.js');

const kMaxLinks = 40;
const kMaxBaseInTempName = 200;

// file with its symbolic links followed to what they name, existing or not.
async function followLinks(file) {
  let p = file;
  for (let i = 0; i < kMaxLinks; i++) {
    let link;
    try {
      if (!(await fs.promises.lstat(p)).isSymbolicLink()) return p;
      link = await fs.promises.readlink(p);
    } catch {
      return p;  // nothing there, or changed meanwhile: the open will tell
    }
    p = path.isAbsolute(link) ? link : path.join(path.dirname(p), link);
  }
  const { errno } = systemErrorOf('ELOOP');
  return Promise.reject(Object.assign(new Error(`ELOOP: too many symbolic links encountered, open '${file}'`),
    { code: 'ELOOP', errno, syscall: 'open', path: file }));
}

async function statOrNull(file) {
  try {
    return await fs.promises.stat(file);
  } catch (e) {
    if (e.code === 'ENOENT') return null;
    throw e;
  }
}

// mode, when given, is the new file's permission bits in place of those of
// the file it replaces.
async function createOutput(file, { mode } = {}) {
  const target = await followLinks(file);
  const st = await statOrNull(target);
  let handle;
  let tempPath = null;
  if (st && !st.isFile()) {
    // A device or a pipe: nothing to replace, so written as it is (a
    // directory fails here as a plain open fails, with EISDIR).
    handle = await fs.promises.open(target, 'w');
  } else {
    if (st) await fs.promises.access(target, fs.constants.W_OK);
    const base = path.basename(target).slice(0, kMaxBaseInTempName);
    tempPath = path.join(path.dirname(target), `.${base}.${crypto.randomBytes(8).toString('hex')}.tmp`);
    handle = await fs.promises.open(tempPath, 'wx');
    try {
      // Windows has no owners to give (nor process.geteuid).
      if (st && process.geteuid && (st.uid !== process.geteuid() || st.gid !== process.getegid())) {
        await handle.chown(st.uid, st.gid).catch(() => {});  // only a privileged process may give a file away
      }
      if (mode !== undefined) await handle.chmod(mode);
      else if (st) await handle.chmod(st.mode & 0o777);
    } catch (e) {
      await handle.close();
      await fs.promises.rm(tempPath, { force: true });
      throw e;
    }
  }
  let open = true;
  const closeOnce = async () => {
    if (open) {
      open = false;
      await handle.close();
    }
  };
  return {
    // The handle stays open after the stream finishes, for commit's sync.
    stream: () => fs.createWriteStream(null, { fd: handle.fd, autoClose: false }),
    write: (data) => handle.writeFile(data),
    async commit() {
      if (tempPath === null) return closeOnce();
      await handle.sync();
      await closeOnce();
      await fs.promises.rename(tempPath, target);
      tempPath = null;
      // The rename itself outlives a crash only once the directory is synced.
      const dir = await fs.promises.open(path.dirname(target), 'r').catch(() => null);
      if (dir) await dir.sync().catch(() => {}).finally(() => dir.close());
    },
    async discard() {
      await closeOnce().catch(() => {});
      if (tempPath !== null) await fs.promises.rm(tempPath, { force: true });
    },
  };
}

// Writes data to file by the same rules.
async function writeOutput(file, data) {
  const out = await createOutput(file);
  try {
    await out.write(data);
    await out.commit();
  } catch (e) {
    await out.discard();
    throw e;
  }
}

module.exports = { createOutput, writeOutput, followLinks };
