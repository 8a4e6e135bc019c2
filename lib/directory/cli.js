'use strict';

// The command on directories: diff OLD_DIR NEW_DIR OUT, patch OLD_DIR DIFF
// OUT_DIR (in place when OUT_DIR is OLD_DIR), info of a directory diff.
const fs = require('node:fs');
const path = require('node:path');
// Loaded only for work, as the command loads the addon.
const lib = () => require('../promises.js');
const { kMagic } = require('./magic.js');

const isDirectory = (p) => fs.promises.stat(p).then((st) => st.isDirectory(), () => false);

async function isDirectoryDiff(file) {
  try {
    const fh = await fs.promises.open(file, 'r');
    try {
      const head = Buffer.alloc(kMagic.length);
      const { bytesRead } = await fh.read(head, 0, head.length, 0);
      return bytesRead === head.length && head.toString('latin1') === kMagic;
    } finally {
      await fh.close();
    }
  } catch {
    return false;
  }
}

// The file options of diff that a directory diff has no use for.
function fileOption(opts) {
  if (opts.format !== undefined) return '--format';
  if (opts.stream) return '--stream';
  if (opts.best) return '--best';
  if (opts.threads !== undefined) return '--threads';
  if (opts.window !== undefined) return '--window';
  if (opts.maxMemory !== undefined) return '--max-memory';
  if (!opts.checksum) return '--no-checksum';
  return null;
}

const entryKind = { dir: 'dir', file: 'file', symlink: 'link', hardlink: 'hard' };

function describeEntries(m, file) {
  const files = m.entries.filter((e) => e.type === 'file');
  const made = files.filter((e) => e.source === 'body');
  const madeSize = made.reduce((n, e) => n + e.size, 0);
  const collisions = require('./format.js').caseCollisions(m.entries.map((e) => e.path));
  const lines = [
    ['format', `directory diff (${kMagic})`],
    ['diff size', `${fs.statSync(file).size} bytes`],
    ['entries', `${m.entries.length} (${files.length} files, ${files.length - made.length} of them from old files)`],
    ['made', `${made.length} files, ${madeSize} bytes`],
    ['old files', `${m.olds.length} read`],
    ['bodies', `${m.bodies.length}`],
    ['collisions', collisions.length ? collisions.map(([a, b]) => `${a} / ${b}`).join(', ') : 'none'],
  ].map(([name, value]) => `${`${name}:`.padEnd(14)}${value}\n`);
  for (const e of m.entries) {
    const mode = e.mode === undefined ? '   ' : e.mode.toString(8).padStart(3, '0');
    let source = '';
    if (e.type === 'file') {
      source = e.source === 'copy'
        ? (m.olds[e.old].path === e.path ? 'unchanged' : `moved from ${m.olds[e.old].path}`)
        : e.base !== null ? `body ${e.body}, from ${m.olds[e.base].path}` : `body ${e.body}, stored`;
    }
    if (e.type === 'symlink') source = `-> ${e.target}`;
    if (e.type === 'hardlink') source = `= ${m.entries[e.link].path}`;
    const size = e.size === undefined ? '' : String(e.size);
    lines.push(`${entryKind[e.type].padEnd(5)}${mode} ${size.padStart(10)} ${e.path}${source ? `  (${source})` : ''}\n`);
  }
  return lines.join('');
}

function toJSON(m, file) {
  return JSON.stringify({
    format: 'directory',
    magic: kMagic,
    diffSize: fs.statSync(file).size,
    rootMode: m.rootMode,
    collisions: require('./format.js').caseCollisions(m.entries.map((e) => e.path)),
    entries: m.entries.map((e) => {
      const out = { path: e.path, type: e.type };
      if (e.mode !== undefined) out.mode = e.mode;
      if (e.type === 'file') {
        if (e.source === 'copy') {
          out.from = m.olds[e.old].path;
        } else {
          Object.assign(out, { size: e.size, checksum: e.hash.toString('hex'), body: e.body });
          if (e.base !== null) out.base = m.olds[e.base].path;
        }
      }
      if (e.type === 'symlink') out.target = e.target;
      if (e.type === 'hardlink') out.linkTo = m.entries[e.link].path;
      return out;
    }),
    bodies: m.bodies.map((b) => ({ size: b.storedSize, newSize: b.newSize, from: b.olds.map((i) => m.olds[i].path) })),
  }, null, 2);
}

// What the command does with these files when they are about directories:
// null when they are not, { usage } for a misuse, else { run }.
async function treeCommand(command, files, opts) {
  if (command === 'info') {
    const [file, oldDir] = files;
    if (!(await isDirectoryDiff(file))) return oldDir === undefined ? null : { usage: 'info takes one file, got 2' };
    if (opts.quiet) return { usage: '--quiet goes with diff and patch only' };
    return {
      async run({ stdout }) {
        const c = await require('./container.js').Container.open(file);
        try {
          const m = await c.manifest(oldDir);
          if (!m.entries) {
            stdout.write(`${`format:`.padEnd(14)}directory diff (${kMagic})\n` +
              `${'diff size:'.padEnd(14)}${fs.statSync(file).size} bytes\n` +
              `${'entries:'.padEnd(14)}stored against the old tree's listing: zeltamend info ${file} OLD_DIR\n`);
          } else {
            stdout.write(opts.json ? `${toJSON(m, file)}\n` : describeEntries(m, file));
          }
        } finally {
          await c.close();
        }
      },
    };
  }
  const [a, b, out] = files;
  // A patch is of directories when its diff is a directory diff: an old
  // directory with another diff is the file command's to refuse.
  // A diff of one directory and one file is the file command's to refuse.
  const dirs = command === 'diff' ? (await isDirectory(a)) && (await isDirectory(b))
    : b !== '-' && (await isDirectoryDiff(b));
  if (!dirs) return opts.loose ? { usage: '--loose goes with directories' } : null;
  if ([a, b, out].includes('-')) return { usage: 'directories cannot be read from or written to a pipe' };
  const option = command === 'diff' && fileOption(opts);
  if (option) return { usage: `${option} goes with files; a directory diff has its own format` };
  if (command === 'diff') return { run: ({ control }) => lib().diffDirectory(a, b, out, { ...control, exact: !opts.loose }) };
  const inPlace = path.resolve(a) === path.resolve(out);
  return { run: ({ control }) => lib().patchDirectory(a, b, out, { ...control, inPlace }) };
}

// Runs what treeCommand made, with the command's progress bar; resolves
// with the exit status.
async function runTree(tree, { stdout, stderr, signal, quiet, progressBar, interruptedStatus }) {
  if (tree.usage) {
    stderr.write(`zeltamend: ${tree.usage}\nTry 'zeltamend --help'.\n`);
    return 2;
  }
  const bar = progressBar(stderr, quiet);
  try {
    await tree.run({ stdout, control: { onProgress: bar.onProgress, signal } });
    return 0;
  } catch (e) {
    if (signal && signal.aborted) return interruptedStatus(signal);
    bar.end();
    stderr.write(`zeltamend: ${e.message}${e.code ? ` [${e.code}]` : ''}\n`);
    return 1;
  } finally {
    bar.end();
  }
}

module.exports = { treeCommand, runTree };
