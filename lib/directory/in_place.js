'use strict';

// patchDirectory with inPlace: the old tree becomes the new one. Every file
// the new tree needs that is not already at its path is staged, checked,
// beside the tree (".NAME.zeltamend-update"); then a journal says so, and
// from there on the tree is changed by steps that a later run of the same
// call repeats safely: remove what the new tree does not have, create
// directories and links, move the staged files in, set modes. A crash
// before the journal leaves the old tree untouched (the next run stages
// again); one after it leaves a tree the next run finishes.
const fs = require('node:fs');
const path = require('node:path');
const format = require('./format.js');
const { makeFiles, refuseCollisions, rmTree, syncDir, setModes } = require('./patch.js');

// Tests make a step throw, as a crash would stop the run there.
const hooks = { step() {} };

const kJournalVersion = 1;

async function identityOf(diffPath) {
  const fh = await fs.promises.open(diffPath, 'r');
  try {
    const { size } = await fh.stat();
    const tail = Buffer.alloc(format.kEndRecordSize);
    await fh.read(tail, 0, tail.length, Math.max(0, size - tail.length));
    return `${size}:${tail.toString('hex')}`;
  } finally {
    await fh.close();
  }
}

async function readJournal(file) {
  let text;
  try {
    text = await fs.promises.readFile(file, 'utf8');
  } catch (e) {
    if (e.code === 'ENOENT') return null;
    throw e;
  }
  const j = JSON.parse(text);
  return j && j.version === kJournalVersion ? j : null;
}

async function writeJournal(staging, journal) {
  const tmp = path.join(staging, 'journal.tmp');
  const fh = await fs.promises.open(tmp, 'w', 0o600);
  try {
    await fh.writeFile(JSON.stringify(journal));
    await fh.sync();
  } finally {
    await fh.close();
  }
  await fs.promises.rename(tmp, path.join(staging, 'journal'));
  await syncDir(staging);
}

const kindOf = (st) => (st.isDirectory() ? 'dir' : st.isSymbolicLink() ? 'symlink' : 'file');
const ignore = (...codes) => (e) => {
  if (!codes.includes(e.code)) throw e;
};

// Removes, bottom up, what the new tree does not have at its path or has as
// another kind, a link to another target, or a hard link (made again);
// directories it keeps are opened to their owner until modes are set.
async function removeOthers(root, want) {
  const walk = async (rel) => {
    const names = await fs.promises.readdir(rel ? path.join(root, rel) : root);
    for (const name of names) {
      const p = rel ? `${rel}/${name}` : name;
      const full = path.join(root, p);
      const st = await fs.promises.lstat(full);
      const e = want.get(p);
      const wanted = e ? (e.type === 'hardlink' ? 'file' : e.type) : null;
      const kind = kindOf(st);
      if (kind === 'dir' && wanted === 'dir') {
        hooks.step();
        await fs.promises.chmod(full, 0o700);
        await walk(p);
      } else if (kind !== wanted || e.type === 'hardlink' ||
          (kind === 'symlink' && (await fs.promises.readlink(full)) !== e.target)) {
        hooks.step();
        if (kind === 'dir') await rmTree(full);
        else await fs.promises.unlink(full);
      }
    }
  };
  await fs.promises.chmod(root, 0o700);
  await walk('');
}

async function commit(root, staging, manifest) {
  const { entries } = manifest;
  await removeOthers(root, new Map(entries.map((e) => [e.path, e])));
  for (let i = 0; i < entries.length; i++) {
    const e = entries[i];
    const full = path.join(root, e.path);
    hooks.step();
    if (e.type === 'dir') {
      await fs.promises.mkdir(full, { mode: 0o700 }).catch(ignore('EEXIST'));
    } else if (e.type === 'symlink') {
      await fs.promises.symlink(e.target, full).catch(ignore('EEXIST'));
    } else if (e.type === 'file') {
      // Gone from the staging area: moved in by an earlier run.
      await fs.promises.rename(path.join(staging, 'files', String(i)), full).catch(ignore('ENOENT'));
    } else {
      await fs.promises.link(path.join(root, entries[e.link].path), full).catch(ignore('EEXIST'));
    }
  }
  hooks.step();
  await setModes(root, manifest);
  await syncDir(root);
}

// The manifest a journal was written for: kept beside it, since the tree
// it was read against is being changed.
async function journalManifest(staging, journal) {
  const bytes = await fs.promises.readFile(path.join(staging, 'manifest'));
  if (format.checksum([bytes]).toString('hex') !== journal.manifest) {
    throw Object.assign(new Error(`The journal of ${staging} is damaged: remove it and restore the tree.`),
      { code: 'ZELTAMEND_CORRUPT_DIFF', path: staging });
  }
  return format.decodeManifest(bytes);
}

async function inPlace(oldDir, diffPath, container, { signal, report }) {
  const root = path.resolve(oldDir);
  const staging = path.join(path.dirname(root), `.${path.basename(root).slice(0, 200)}.zeltamend-update`);
  const identity = await identityOf(diffPath);
  let journal = await readJournal(path.join(staging, 'journal'));
  const resumed = journal !== null;
  if (journal && journal.identity !== identity) {
    throw Object.assign(new Error(`Another update of ${root} is unfinished: run it to the end, or remove ${staging}.`),
      { code: 'ZELTAMEND_UPDATE_IN_PROGRESS', path: staging });
  }
  let manifest;
  if (journal) {
    manifest = await journalManifest(staging, journal);
  } else {
    manifest = await container.manifest(root);
    await rmTree(staging);
    await fs.promises.mkdir(path.join(staging, 'files'), { recursive: true, mode: 0o700 });
    await refuseCollisions(manifest, staging);
    const index = new Map(manifest.entries.map((e, i) => [e, i]));
    const kept = (e) => manifest.olds[e.old].path === e.path;
    const target = (e) => {
      hooks.step();
      return path.join(staging, 'files', String(index.get(e)));
    };
    try {
      await makeFiles({ oldDir: root, container, manifest, target, skip: kept, signal, report });
    } catch (e) {
      // Nothing in the tree was touched: nothing to finish.
      await rmTree(staging);
      throw e;
    }
    signal?.throwIfAborted();
    hooks.step();
    const fh = await fs.promises.open(path.join(staging, 'manifest'), 'wx', 0o600);
    try {
      await fh.writeFile(manifest.bytes);
      await fh.sync();
    } finally {
      await fh.close();
    }
    journal = { version: kJournalVersion, identity, manifest: format.checksum([manifest.bytes]).toString('hex') };
    await writeJournal(staging, journal);
  }
  // From here the call finishes, signal or not: stopping half-way would
  // leave the tree half updated until the next run.
  await commit(root, staging, manifest);
  await rmTree(staging);
}

module.exports = { inPlace, hooks };
