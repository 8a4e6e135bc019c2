'use strict';

// The zeltamend command: diff and patch between files.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pipeline } = require('node:stream/promises');
const crypto = require('node:crypto');
const { createOutput, writeOutput, followLinks } = require('./output.js');
const { explain } = require('./cli_messages.js');
const { systemErrorOf } = require('./system_error.js');
const { treeCommand, runTree } = require('./directory/cli.js');

// The addon is loaded only for work, so that --help and --version answer
// where it cannot load.
const lib = () => require('./promises.js');

// The memory budget of --max-memory in the engine's own figures, wrapped as
// the help's other entries; in words where no addon loads.
function budgetText() {
  let parts = 'the search\'s index of OLD and each compressor thread\'s memory';
  try {
    const { memory } = require('./backend.js').backend().constants;
    const wideFrom = memory.suffixArrayWideFrom / 2 ** 30;
    parts = `${memory.suffixArrayEntry} bytes a byte of OLD (${memory.suffixArrayWideEntry} from ` +
      `${Number.isInteger(wideFrom) ? `${wideFrom} GiB` : `${memory.suffixArrayWideFrom} bytes`}) and ` +
      `${Math.round(memory.encoderThread / 2 ** 20)} MiB a compressor thread`;
  } catch {}
  const words = `the budget of that choice: both files, ${parts} must fit in SIZE for single; default 512M`.split(' ');
  const lines = [];
  for (const word of words) {
    const indent = lines.length ? 21 : 19;
    if (lines.length && indent + lines[lines.length - 1].length + 1 + word.length <= 78) {
      lines[lines.length - 1] += ` ${word}`;
    } else {
      lines.push(word);
    }
  }
  return lines.map((line, i) => `${' '.repeat(i ? 21 : 19)}${line}`).join('\n');
}

function usage() {
  return `Usage:
  zeltamend diff OLD NEW OUT [options]   write a diff that turns OLD into NEW
  zeltamend patch OLD DIFF OUT [-q]      apply DIFF to OLD, writing the new
                                         file; OUT may be OLD (replaced once
                                         the new file is complete)
  zeltamend info DIFF [--json]           tell what DIFF is: format, sizes,
                                         compressor, checksums
  zeltamend diff OLD_DIR NEW_DIR OUT [--loose]
                                         write a directory diff; --loose
                                         names every entry, so that patch
                                         takes an old tree with other
                                         entries besides those it reads
  zeltamend patch OLD_DIR DIFF OUT_DIR   rebuild the new tree in OUT_DIR (in
                                         place when OUT_DIR is OLD_DIR)
  zeltamend info DIFF [OLD_DIR] [--json] of a directory diff, every entry
                                         (read against OLD_DIR unless made
                                         with --loose)
  zeltamend --help | --version

A file given as - is standard input (one input at most) or standard output.

Options of diff and patch:
  -q, --quiet      no progress bar and no summary (both shown on standard
                   error when it is a terminal)

Options of patch:
  --max-memory SIZE
                   refuse a diff whose patch needs more memory than SIZE
                     (told from its header, before anything is read)
  --no-require-checksum
                   apply a single or window diff that carries no checksum
                     record; without it such a diff is refused

Options of diff:
  --format single|compressed|window
                   single: a single compressed diff, found by searching every
                     position of OLD held in memory with NEW; with --stream,
                     by matching 64-byte blocks without loading the files
                   compressed: a compressed diff (four sections compressed
                     apart), by matching 64-byte blocks
                   window: a single compressed diff too (what patch and
                     zeltamend-patch apply), found by block matching and then
                     the in-memory search within windows of OLD; for files too
                     large to hold in memory
                   without --format: single when its search fits the memory
                     budget, window above it (told on a terminal)
  --max-memory SIZE
${budgetText()}
  --stream         with --format single: never load the files whole
  --best           the single format's search, also compressing with OLD as
                   the dictionary, keeping the smaller diff (smaller on text,
                   bundles and sources; slower, more memory while diffing,
                   and patching such a diff holds OLD in memory once more);
                   for a gzip or zip NEW, diffs what is inside (archive:
                   true) and rebuilds its exact bytes; for x86-64 (ELF,
                   PE) and arm64 (ELF) programs, also diffs their labelled
                   forms (executable: true)
  --threads 1|2    LZMA2 encoder threads (default 1)
  --search-threads N
                   threads of the single and window formats' search, 1 to
                   64 (default: the machine's cores, at most 4); the diff
                   is the same
  --window SIZE    window of old data for --format window, in bytes or with
                   a suffix K, M, G or T (powers of 1024); 0 or at least 64;
                   default 2M
  --no-checksum    leave out the checksum record (XXH3-128 of OLD and NEW)
                   that single and window diffs carry by default, and by
                   which patch refuses a wrong OLD or a wrong result;
                   compressed diffs never carry one

patch reads the format from the diff itself; from standard input it takes
single compressed diffs only, and patches while the diff arrives. The new
file gets OLD's permissions.
Ctrl-C or SIGTERM removes the output being written and exits with 130 or 143.
Exit status: 0 on success, 1 when the work fails, 2 on a usage error.
`;
}

class UsageError extends Error {}

const units = { '': 1, k: 1024, m: 1024 ** 2, g: 1024 ** 3, t: 1024 ** 4 };

// "4096", "512K", "2M", "2MiB", "1g": a whole number of bytes.
function parseSize(text, flag = '--window') {
  const m = /^(\d+)([kmgt]?)(i?b)?$/i.exec(text);
  const size = m ? Number(m[1]) * units[m[2].toLowerCase()] : NaN;
  if (!Number.isSafeInteger(size)) throw new UsageError(`invalid ${flag} size: ${text}`);
  return size;
}

const diffFlags = ['--format', '--stream', '--best', '--threads', '--search-threads', '--window', '--no-checksum', '--loose'];
// How many files each command takes.
const fileCounts = { diff: 3, patch: 3, info: 1 };
const fileWords = { 1: 'one file', 3: 'three files' };

function parseArgs(argv) {
  const opts = {
    format: undefined, stream: false, best: false, threads: undefined, searchThreads: undefined, window: undefined,
    maxMemory: undefined,
    checksum: true, requireChecksum: true, json: false, quiet: false, loose: false,
  };
  const given = new Set();
  const positional = [];
  const valueOf = (i, flag) => {
    if (i >= argv.length) throw new UsageError(`${flag} needs a value`);
    return argv[i];
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const eq = arg.startsWith('--') ? arg.indexOf('=') : -1;
    const flag = eq > 0 ? arg.slice(0, eq) : arg;
    const inline = eq > 0 ? arg.slice(eq + 1) : undefined;
    const value = () => (inline !== undefined ? inline : valueOf(++i, flag));
    if (diffFlags.includes(flag)) given.add(flag);
    switch (flag) {
      case '--help':
      case '-h':
        return { help: true };
      case '--version':
      case '-V':
        return { version: true };
      case '--format':
        opts.format = value();
        if (!['single', 'compressed', 'window'].includes(opts.format)) {
          throw new UsageError(`unknown --format ${opts.format} (single, compressed or window)`);
        }
        break;
      case '--stream':
      case '--best':
        if (inline !== undefined) throw new UsageError(`${flag} takes no value`);
        opts[flag.slice(2)] = true;
        break;
      case '--threads': {
        const t = value();
        if (t !== '1' && t !== '2') throw new UsageError(`--threads must be 1 or 2, not ${t}`);
        opts.threads = Number(t);
        break;
      }
      case '--search-threads': {
        const t = value();
        if (!/^[0-9]+$/.test(t) || Number(t) < 1 || Number(t) > 64) {
          throw new UsageError(`--search-threads must be from 1 to 64, not ${t}`);
        }
        opts.searchThreads = Number(t);
        break;
      }
      case '--window': {
        const text = value();
        opts.window = parseSize(text);
        if (opts.window > 0 && opts.window < 64) {
          throw new UsageError(`--window must be 0 or at least 64 bytes: ${text}`);
        }
        break;
      }
      case '--max-memory':
        opts.maxMemory = parseSize(value(), flag);
        break;
      case '--no-checksum':
      case '--no-require-checksum':
      case '--loose':
      case '--json':
      case '--quiet':
      case '-q':
        if (inline !== undefined) throw new UsageError(`${flag} takes no value`);
        if (flag === '--no-checksum') opts.checksum = false;
        else if (flag === '--no-require-checksum') opts.requireChecksum = false;
        else if (flag === '-q') opts.quiet = true;
        else opts[flag.slice(2)] = true;
        break;
      case '--':
        positional.push(...argv.slice(i + 1));
        i = argv.length;
        break;
      default:
        if (arg.startsWith('-') && arg !== '-') throw new UsageError(`unknown option ${arg}`);
        positional.push(arg);
    }
  }
  const [command, ...files] = positional;
  if (!Object.hasOwn(fileCounts, command)) {
    throw new UsageError(command === undefined ? 'no command given' : `unknown command ${command}`);
  }
  const count = fileCounts[command];
  const treeInfo = command === 'info' && files.length === 2;  // a directory diff and its old tree
  if (files.length !== count && !treeInfo) throw new UsageError(`${command} takes ${fileWords[count]}, got ${files.length}`);
  if (command !== 'diff' && given.size) {
    const why = command === 'patch' ? 'patch reads the format from the diff' : 'info reads the diff as it is';
    throw new UsageError(`${[...given][0]} is an option of diff; ${why}`);
  }
  if (files.slice(0, command === 'info' ? 1 : 2).filter((f) => f === '-').length > 1) {
    throw new UsageError('only one input can be standard input (-)');
  }
  if (opts.json && command !== 'info') throw new UsageError('--json goes with info only');
  if (!opts.requireChecksum && command !== 'patch') throw new UsageError('--no-require-checksum goes with patch only');
  if (opts.maxMemory !== undefined && command === 'info') throw new UsageError('--max-memory goes with diff and patch only');
  if (opts.quiet && command === 'info') throw new UsageError('--quiet goes with diff and patch only');
  if (opts.stream && (opts.format ?? 'single') !== 'single') {
    throw new UsageError('--stream goes with --format single only');
  }
  if (opts.best && ((opts.format ?? 'single') !== 'single' || opts.stream || opts.window !== undefined)) {
    throw new UsageError('--best goes with --format single only, without --stream or --window');
  }
  if (opts.window !== undefined && (opts.format ?? 'window') !== 'window') {
    throw new UsageError('--window goes with --format window only');
  }
  if (opts.maxMemory !== undefined &&
      (opts.format !== undefined || opts.stream || opts.window !== undefined || opts.best)) {
    throw new UsageError('--max-memory chooses the search; it goes without --format, --stream, --window and --best');
  }
  return { command, files, opts };
}

// The engine's constants, loaded with it on first use; the magic at the
// start of each diff this package writes, and the function that applies it.
const constants = () => require('./backend.js').backend().constants;
const magics = () => [
  { magic: constants().magics.single, apply: 'patchSingleStream' },
  { magic: constants().magics.compressed, apply: 'patchStream' },
];
const windowMagic = () => constants().magics.window;

const coded = (code, message, extra) => Object.assign(new Error(message), { code, ...extra });

// An Error as fs makes them, for a failure the command finds itself.
function systemError(code, syscall, file, role) {
  const { errno, text } = systemErrorOf(code);
  return Object.assign(new Error(`${code}: ${text}, ${syscall} '${file}'`),
    { code, errno, syscall, path: file, role });
}

async function readHead(file, n) {
  const fd = await fs.promises.open(file, 'r');
  try {
    const { buffer, bytesRead } = await fd.read(Buffer.alloc(n), 0, n, 0);
    return buffer.subarray(0, bytesRead);
  } finally {
    await fd.close();
  }
}

function diffKind(diffFile, head) {
  const known = magics().find(({ magic }) => head.startsWith(magic));
  if (known) return known;
  if (head.startsWith(windowMagic())) throw coded('ZELTAMEND_WINDOW_DIFF', `${diffFile}: window diffs cannot be applied here`);
  throw coded('ZELTAMEND_INVALID_DIFF', `${diffFile}: not a zeltamend diff`);
}

// A folder of the command's own, for standard input kept as a file and
// outputs made before they go to standard output; removed at the end.
function scratch() {
  let dir = null;
  return {
    async file(name) {
      dir ??= await fs.promises.mkdtemp(path.join(os.tmpdir(), 'zeltamend-'));
      return path.join(dir, name);
    },
    async remove() {
      if (dir !== null) await fs.promises.rm(dir, { recursive: true, force: true });
    },
  };
}

// Standard input as a file, for what must be read at more than one place.
async function spool(stdin, file, signal) {
  await pipeline(stdin, fs.createWriteStream(file), { signal });
  return file;
}

// An input that cannot be read fails here, in the command's terms, before
// the work begins (a directory opens, but is no file to read).
async function checkInput(file, role) {
  const fd = await fs.promises.open(file, 'r').catch((e) => Promise.reject(Object.assign(e, { role })));
  try {
    if ((await fd.stat()).isDirectory()) throw systemError('EISDIR', 'read', file, role);
  } finally {
    await fd.close();
  }
}

// Whether the library, writing OUT itself, gives the new file the old
// file's permissions and owner: it gives those of the file it replaces, or
// a plain create's. It then writes OUT unnamed until complete, so that a
// process killed at any point leaves nothing beside OUT.
async function libraryGivesOldAccess(target, st, oldFile) {
  if (oldFile === null) return true;  // OLD from standard input: nothing to give
  if (!process.geteuid) return false;  // Windows: no owners nor modes to compare
  const old = await fs.promises.stat(oldFile);
  if (st && st.dev === old.dev && st.ino === old.ino) return false;  // in place, which the library refuses
  if ((old.mode & 0o7777) !== (old.mode & 0o777)) return false;  // setuid, setgid, sticky: not copied
  if (st) return (st.mode & 0o777) === (old.mode & 0o777) && st.uid === old.uid && st.gid === old.gid;
  const dir = await fs.promises.stat(path.dirname(target));
  const group = dir.mode & 0o2000 ? dir.gid : process.getegid();
  return (old.mode & 0o777) === (0o666 & ~process.umask()) && old.uid === process.geteuid() && old.gid === group;
}

// The patched file, given the old file's permissions (and owner where the
// process may set it): written by the library straight to OUT where that
// gives them, else to a file of its own beside OUT, which gets them and is
// then renamed over OUT: so OUT may be OLD, which stays whole until the new
// file replaces it. A device or a pipe at OUT is written as it is.
async function stagedOutput(out, oldFile) {
  const target = await followLinks(out);
  const st = await fs.promises.stat(target).catch((e) => (e.code === 'ENOENT' ? null : Promise.reject(e)));
  if (st && st.isDirectory()) throw systemError('EISDIR', 'open', out, 'out');
  if (st && !st.isFile()) return { path: out, async commit() {}, async discard() {} };
  // Refused as the library refuses an output: a file the process may not
  // write, or a directory it may not create a file in.
  const denied = (e) => Promise.reject(Object.assign(e, { path: out, role: 'out' }));
  if (st) await fs.promises.access(target, fs.constants.W_OK).catch(denied);
  const dir = path.dirname(target);
  await fs.promises.access(dir, fs.constants.W_OK).catch(denied);
  if (await libraryGivesOldAccess(target, st, oldFile)) return { path: out, async commit() {}, async discard() {} };
  const staged = path.join(dir, `.${path.basename(target).slice(0, 200)}.${crypto.randomBytes(8).toString('hex')}.new`);
  return {
    path: staged,
    async commit() {
      const old = oldFile === null ? null : await fs.promises.stat(oldFile);
      if (old) {
        // Windows has no owners to give (nor process.geteuid).
        if (process.geteuid && (old.uid !== process.geteuid() || old.gid !== process.getegid())) {
          await fs.promises.chown(staged, old.uid, old.gid).catch(() => {});  // only a privileged process may
        }
        await fs.promises.chmod(staged, old.mode & 0o7777);
      }
      await fs.promises.rename(staged, target);
    },
    discard: () => fs.promises.rm(staged, { force: true }),
  };
}

// DIFF or OUT is "-": the single compressed diff flows through
// createPatchStream, from standard input or the file, to standard output or
// a temporary file renamed over OUT once the patch has succeeded.
async function streamPatch(oldFile, diffFile, outFile, oldMode, io) {
  const { stdin, stdout, control, temp } = io;
  const { signal, onProgress } = control;
  const z = lib();
  let source = stdin;
  if (diffFile !== '-') {
    const known = diffKind(diffFile, (await readHead(diffFile, 16)).toString('latin1'));
    if (known.apply !== 'patchSingleStream') {
      // Read at four places at once: patched to a temporary file, then copied out.
      const out = await temp.file('new');
      await z[known.apply](oldFile, diffFile, out, patchOptions(known, io));
      await pipeline(fs.createReadStream(out), stdout, { signal });
      return;
    }
    source = fs.createReadStream(diffFile);
  }
  const out = outFile === '-' ? null : await createOutput(outFile, { mode: oldMode });
  try {
    const counted = async function* (chunks) {
      for await (const chunk of chunks) {
        io.received += chunk.length;
        yield chunk;
      }
    };
    const { maxMemory, requireChecksum } = patchOptions({ apply: 'patchSingleStream' }, io);
    const limits = maxMemory === undefined ? { requireChecksum } : { maxMemory, requireChecksum };
    await pipeline(source, counted, z.createPatchStream(oldFile, { onProgress, ...limits }), out ? out.stream() : stdout,
      { signal });
    if (out) await out.commit();
  } catch (e) {
    if (out) await out.discard();
    if (diffFile === '-' && e.code === constants().codes.ZELTAMEND_INVALID_DIFF) {
      throw new Error('standard input: not a single compressed diff (only those can be read from a pipe)');
    }
    throw e;
  }
}

// What the patch is given: the work's control and the command's limits; a
// compressed diff has no room for a checksum record, so none is required of it.
function patchOptions(known, { control, limits }) {
  if (known.apply === 'patchSingleStream') return { ...control, ...limits };
  const { requireChecksum, ...others } = limits;
  return { ...control, ...others };
}

async function runPatch(files, io) {
  const [oldArg, diffFile, outFile] = files;
  const oldFile = oldArg === '-' ? await spool(io.stdin, await io.temp.file('old'), io.control.signal) : oldArg;
  await checkInput(oldFile, 'old');
  if (diffFile !== '-') await checkInput(diffFile, 'diff');
  if (diffFile === '-' || outFile === '-') {
    const oldMode = (await fs.promises.stat(oldFile)).mode & 0o7777;
    return streamPatch(oldFile, diffFile, outFile, oldMode, io);
  }
  const known = diffKind(diffFile, (await readHead(diffFile, 16)).toString('latin1'));
  const out = await stagedOutput(outFile, oldArg === '-' ? null : oldFile);
  io.staged.set(out.path, 'out');
  try {
    await lib()[known.apply](oldFile, diffFile, out.path, patchOptions(known, io));
    await out.commit();
  } finally {
    await out.discard();
  }
}

const defaultMaxMemory = 512 * 1024 ** 2;
// The largest file fs reads whole into one Buffer.
const maxReadSize = 2 ** 31 - 1;

// What diff() holds at its peak: both files, the suffix array of OLD and
// the LZMA2 encoder of each thread.
function diffMemory(oldSize, newSize, threads) {
  const { memory } = constants();
  const entry = oldSize >= memory.suffixArrayWideFrom ? memory.suffixArrayWideEntry : memory.suffixArrayEntry;
  return oldSize + newSize + entry * oldSize + threads * memory.encoderThread;
}

function formatSize(bytes) {
  const [unit, size] = [['GiB', 1024 ** 3], ['MiB', 1024 ** 2], ['KiB', 1024]].find(([, n]) => bytes >= n) ?? ['B', 1];
  return `${Number((bytes / size).toPrecision(3))} ${unit}`;
}

// Without --format: the in-memory search when it fits the budget, the
// windowed one above it.
async function chooseFormat(oldFile, newFile, opts, stderr) {
  if (opts.format !== undefined || opts.stream || opts.best) return opts.format ?? 'single';
  if (opts.window !== undefined) return 'window';
  const sizes = await Promise.all([oldFile, newFile].map(async (f) => (await fs.promises.stat(f)).size));
  const budget = opts.maxMemory ?? defaultMaxMemory;
  const need = diffMemory(...sizes, opts.threads ?? 1);
  const fits = need <= budget && sizes.every((size) => size <= maxReadSize);
  if (stderr.isTTY) {
    stderr.write(fits
      ? `zeltamend: in-memory search (about ${formatSize(need)} of the ${formatSize(budget)} budget)\n`
      : `zeltamend: window search (the in-memory search would need about ${formatSize(need)}, ` +
        `over the ${formatSize(budget)} budget of --max-memory)\n`);
  }
  return fits ? 'single' : 'window';
}

// What a diff was made with, for the summary line.
function searchWords(format, opts) {
  if (format === 'compressed') return 'compressed diff, block matching';
  const checksum = opts.checksum ? 'with checksum record' : 'without checksum record';
  if (format === 'window') {
    return `single compressed diff ${checksum}, window search (${formatSize(opts.window ?? 2 * 1024 ** 2)} windows)`;
  }
  if (opts.stream) return `single compressed diff ${checksum}, block matching (--stream)`;
  return `single compressed diff ${checksum}, in-memory search${opts.best ? ' (--best)' : ''}`;
}

async function runDiff(files, opts, io) {
  const { stderr, stdout, control, temp } = io;
  const z = lib();
  const [oldArg, newArg, outFile] = files;
  const input = async (arg, role) => {
    const file = arg === '-' ? await spool(io.stdin, await temp.file(role), control.signal) : arg;
    await checkInput(file, role);
    return file;
  };
  const oldFile = await input(oldArg, 'old');
  const newFile = await input(newArg, 'new');
  const options = opts.threads === undefined ? { ...control } : { ...control, compressionThreads: opts.threads };
  if (opts.searchThreads !== undefined) options.searchThreads = opts.searchThreads;
  const format = await chooseFormat(oldFile, newFile, opts, stderr);
  const out = outFile === '-' ? await temp.file('diff') : outFile;
  // Standard output carries the diff: nothing else may go there.
  if (outFile === '-') require('./backend.js').backend().noticesToStderr(true);
  if (format === 'compressed') await z.diffStream(oldFile, newFile, out, options);
  else {
    options.checksum = opts.checksum;
    if (format === 'window') await z.diffWindow(oldFile, newFile, out, opts.window ?? 0, options);
    else if (opts.stream) await z.diffSingleStream(oldFile, newFile, out, options);
    else {
      if (opts.best) Object.assign(options, { dictionary: true, archive: true, executable: true });
      const read = (file) => fs.promises.readFile(file, { signal: control.signal });
      io.bar.step('reading the files');
      const [oldData, newData] = await Promise.all([read(oldFile), read(newFile)]);
      // Matching is told at 0 before the suffix sort of OLD, which reports
      // nothing for seconds on large files: that time is the sort's.
      const told = control.onProgress;
      if (told) {
        options.onProgress = (r) => (r.phase === 'matching' && r.done === 0 ? io.bar.step('indexing the old file') : told(r));
      }
      const made = await z.diff(oldData, newData, options);
      if (outFile === '-') await pipeline(async function* () { yield made; }, stdout, { signal: control.signal });
      else await writeFile(outFile, made);
      return { size: made.length, newSize: newData.length, words: searchWords(format, opts) };
    }
  }
  const size = (await fs.promises.stat(out)).size;
  if (outFile === '-') await pipeline(fs.createReadStream(out), stdout, { signal: control.signal });
  return { size, newSize: (await fs.promises.stat(newFile)).size, words: searchWords(format, opts) };
}

// Bytes to OUT: by the backend where it writes files as its file functions
// do (unnamed until complete), else through a named temporary file.
async function writeFile(file, data) {
  const { writeFile: write } = require('./backend.js').backend();
  if (write) write(file, data);
  else await writeOutput(file, data);
}

// Writing the output over one of the inputs would destroy that input while
// it is still being read; only patch's OLD may be replaced, once the new
// file is complete.
async function sameFile(command, [a, b, out]) {
  const id = async (file) => {
    try {
      const st = await fs.promises.stat(file);
      return `${st.dev}:${st.ino}`;
    } catch {
      return null;
    }
  };
  const outId = out === '-' ? null : await id(out);
  if (outId === null) return null;
  for (const input of command === 'patch' ? [b] : [a, b]) {
    if (input !== '-' && (await id(input)) === outId) return `the output ${out} is the input ${input}`;
  }
  return null;
}

// On a terminal, unless quiet, a bar for the stage the work is in, with its
// percent and throughput, fed by the functions' onProgress; end() clears it.
// The bar never goes back: a stage whose total grows once it was done (the
// second compression of --best) starts a new pass, and a stage that is done
// while the work goes on says so, with the seconds since, instead of
// sitting at 100%. step(label) names work that reports no progress (reading
// the files, indexing OLD), with the seconds it has taken, until the next
// report.
function progressBar(stream, quiet, { now = Date.now, every = setInterval, stop = clearInterval } = {}) {
  if (quiet || !stream.isTTY) return { onProgress: undefined, step() {}, end() {} };
  const width = 24;
  let phase = null;
  let pass = 1;
  let base = 0;          // done at the start of this pass
  let shownShare = 0;
  let last = null;       // the last report of this phase
  let start = 0;
  let doneAt = 0;
  let timer = null;
  let stepLabel = null;
  let shown = false;
  const write = (line) => {
    stream.write(`\r\x1b[Kzeltamend: ${line}`);
    shown = true;
  };
  const name = () => (pass > 1 ? `${phase} (pass ${pass})` : phase);
  const waiting = () => write(`${name()} done, finishing (${Math.floor((now() - doneAt) / 1000)} s)`);
  const clearTimer = () => {
    if (timer !== null) stop(timer);
    timer = null;
  };
  const tick = (show, showNow) => {
    if (showNow) show();
    timer = every(show, 1000);
    timer.unref?.();
  };
  return {
    step(label) {
      if (phase === null && label === stepLabel) return;
      clearTimer();
      [phase, stepLabel] = [null, label];
      const since = now();
      tick(() => write(`${label} (${Math.floor((now() - since) / 1000)} s)`), true);
    },
    onProgress(report) {
      const t = now();
      if (report.phase !== phase) {
        [phase, pass, base, shownShare, start, stepLabel] = [report.phase, 1, 0, 0, t, null];
      } else if (last && last.done === last.total && report.total > last.total) {
        [pass, base, shownShare, start] = [pass + 1, last.total, 0, t];
      }
      last = report;
      clearTimer();
      const span = report.total - base;
      const share = Math.max(shownShare, span > 0 ? (report.done - base) / span : 1);
      shownShare = share;
      const filled = Math.floor(width * share);
      const seconds = (t - start) / 1000;
      const rate = seconds > 0 && share < 1 ? ` ${formatSize((report.done - base) / seconds)}/s` : '';
      write(`${name()} [${'#'.repeat(filled)}${'.'.repeat(width - filled)}] ${Math.floor(share * 100)}%${rate}`);
      if (report.done === report.total) {
        doneAt = t;
        tick(waiting);
      }
    },
    end() {
      clearTimer();
      if (shown) stream.write('\r\x1b[K');
    },
  };
}

// What the command looks up after a failure to tell it in detail.
async function factsOf(e, { command, files: { old: oldFile, diff: diffFile } }) {
  const facts = {};
  if (command === 'diff' || !/^ZELTAMEND_(OLD_SIZE|CORRUPT|INVALID|UNKNOWN_COMPRESSOR)/.test(e.code ?? '')) return facts;
  if (oldFile !== undefined && oldFile !== '-') facts.oldSize = await fs.promises.stat(oldFile).then((st) => st.size, () => undefined);
  if (diffFile === '-') return facts;
  facts.size = await fs.promises.stat(diffFile).then((st) => st.size, () => undefined);
  const head = await readHead(diffFile, 16).then((b) => b.toString('latin1'), () => '');
  facts.magic = [...magics().map((m) => m.magic), windowMagic()].find((m) => head.startsWith(m));
  try {
    facts.info = require('./backend.js').backend().diffInfo(diffFile);
  } catch {
    facts.info = null;
  }
  return facts;
}

// The context the messages read: the files by role, and which role an
// Error's path (the user's, or one of the command's own files) stands for.
function messageContext(command, files, staged) {
  const named = command === 'info' ? { diff: files[0] }
    : command === 'diff' ? { old: files[0], new: files[1], out: files[2] }
      : { old: files[0], diff: files[1], out: files[2] };
  return {
    command,
    files: named,
    facts: {},
    roleOf(e) {
      if (e.role) return e.role;
      const found = Object.entries(named).find(([, f]) => f === e.path);
      if (found) return found[0];
      if (staged.has(e.path)) return staged.get(e.path);
      // The library's temporary file beside an output is that output.
      const outputs = [named.out, ...staged.keys()].filter((f) => f && f !== '-');
      const beside = (f) => typeof e.path === 'string' && path.dirname(e.path) === path.dirname(f) &&
        path.basename(e.path).startsWith(`.${path.basename(f)}.`);
      return outputs.some(beside) ? 'out' : undefined;
    },
  };
}

// 128 and the number of the signal that stopped the work: 130 for Ctrl-C,
// 143 for SIGTERM.
function interruptedStatus(signal) {
  const name = signal.reason?.signal;
  return 128 + (os.constants.signals[name] ?? os.constants.signals.SIGINT);
}

// Resolves with the exit status; writes only to the streams given. A signal
// that aborts (Ctrl-C or SIGTERM, from bin/zeltamend.js, its reason's
// `signal` naming which) stops the work, removes what it was writing and
// gives 130 or 143.
async function main(argv, { stdin = process.stdin, stdout = process.stdout, stderr = process.stderr, signal } = {}) {
  let parsed;
  try {
    parsed = parseArgs(argv);
  } catch (e) {
    if (!(e instanceof UsageError)) throw e;
    stderr.write(`zeltamend: ${e.message}\nTry 'zeltamend --help'.\n`);
    return 2;
  }
  if (parsed.help) {
    stdout.write(usage());
    return 0;
  }
  if (parsed.version) {
    stdout.write(`${require(path.join(__dirname, '..', 'package.json')).version}\n`);
    return 0;
  }
  const { command, files, opts } = parsed;
  const tree = await treeCommand(command, files, opts);
  if (tree) return runTree(tree, { stdout, stderr, signal, quiet: opts.quiet, progressBar, interruptedStatus });
  const clash = command === 'info' ? null : await sameFile(command, files);
  const misuse = clash || (command !== 'info' && files[2] === '-' && stdout.isTTY &&
    'standard output is a terminal; give OUT a file name or redirect it');
  if (misuse) {
    stderr.write(`zeltamend: ${misuse}\nTry 'zeltamend --help'.\n`);
    return 2;
  }
  const temp = scratch();
  const staged = new Map();
  const bar = progressBar(stderr, opts.quiet || command === 'info');
  const control = { onProgress: bar.onProgress, signal };
  const started = Date.now();
  // What the patch took from standard input, for its message.
  const limits = { requireChecksum: opts.requireChecksum };
  if (opts.maxMemory !== undefined) limits.maxMemory = opts.maxMemory;
  const io = { stdin, stdout, control, limits, temp, staged, received: 0 };
  try {
    if (command === 'info') {
      const diffFile = files[0] === '-' ? await spool(stdin, await temp.file('diff'), signal) : files[0];
      staged.set(diffFile, 'diff');
      await checkInput(diffFile, 'diff');
      const { runInfo } = require('./info.js');
      const info = runInfo(diffFile, opts, stdout);
      // What patch would refuse: a body cut short, a damaged checksum record.
      if (info.missingBytes > 0) {
        throw coded('ZELTAMEND_CORRUPT_DIFF', 'truncated diff', { damaged: 'body', info });
      }
      if (info.checksum.status === 'damaged') {
        throw coded('ZELTAMEND_CORRUPT_DIFF', 'Checksum record damaged!', { damaged: 'checksumRecord', info });
      }
      return 0;
    }
    if (command === 'diff') {
      const made = await runDiff(files, opts, { stdin, stdout, stderr, control, temp, bar });
      bar.end();
      if (stderr.isTTY && !opts.quiet) {
        const ratio = made.newSize > 0 ? `, ${Number((100 * made.size / made.newSize).toPrecision(3))}% of the new file` : '';
        const where = files[2] === '-' ? 'standard output' : files[2];
        stderr.write(`zeltamend: wrote ${where}: ${made.size} bytes${ratio}, in ` +
          `${((Date.now() - started) / 1000).toFixed(1)} s (${made.words})\n`);
      }
    } else {
      await runPatch(files, io);
    }
    return 0;
  } catch (e) {
    if (signal && signal.aborted) return interruptedStatus(signal);
    bar.end();
    const ctx = messageContext(command, files, staged);
    ctx.facts = e.info ? { info: e.info } : { ...await factsOf(e, ctx), received: io.received };
    stderr.write(explain(e, ctx));
    return 1;
  } finally {
    bar.end();
    await temp.remove();
  }
}

module.exports = { main, parseSize, progressBar };
