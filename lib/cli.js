'use strict';

// The zeltamend command: diff and patch between files.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pipeline } = require('node:stream/promises');
const { getSystemErrorMap } = require('node:util');
const z = require('./promises.js');
const { runInfo } = require('./info.js');
const { createOutput, writeOutput } = require('./output.js');

const usage = `Usage:
  zeltamend diff OLD NEW OUT [options]   write a diff that turns OLD into NEW
  zeltamend patch OLD DIFF OUT           apply DIFF to OLD, writing the new file;
                                         DIFF - reads standard input, OUT -
                                         writes standard output
  zeltamend info DIFF [--json]           tell what DIFF is: format, sizes,
                                         compressor, covers, checksums
  zeltamend --help | --version

Options of diff and patch:
  --quiet          no progress bar (shown on standard error when it is a
                   terminal: stage, percent and throughput)

Options of patch:
  --max-memory SIZE
                   refuse a diff whose patch needs more memory than SIZE
                   (told from its header, before anything is read)
  --no-require-checksum
                   apply a single or window diff that carries no checksum
                   record; without it such a diff is refused

Options of diff:
  --format single|compressed|window
                   single: a single compressed diff found with a
                     suffix-array search over both files held in memory;
                     with --stream, from block digests without loading them
                   compressed: a compressed diff from block digests
                   window: a single compressed diff searched window by window,
                     for files too large to hold in memory
                   without --format: single when its search fits the memory
                     budget, window above it (told on a terminal)
  --max-memory SIZE
                   the budget of that choice: both files, 4 bytes a byte of
                     OLD (8 from 2 GiB) and 94 MiB a compressor thread must
                     fit in SIZE for single; default 512M
  --stream         with --format single: never load the files whole
  --best           the single format's search, also compressing with OLD as
                   the dictionary, keeping the smaller diff (smaller on text,
                   bundles and sources; slower, more memory while diffing,
                   and patching such a diff holds OLD in memory once more)
  --threads 1|2    LZMA2 encoder threads (default 1)
  --window SIZE    window of old data for --format window, in bytes or with
                   a suffix K, M, G or T (powers of 1024); 0 or at least 64;
                   default 2M
  --no-checksum    leave out the checksum record (XXH3-128 of OLD and NEW)
                   that single and window diffs carry by default, and by
                   which patch refuses a wrong OLD or a wrong result;
                   compressed diffs never carry one

patch reads the format from the diff itself; from standard input it takes
single compressed diffs only, and patches while the diff arrives.
Ctrl-C removes the output being written and exits with 130.
Exit status: 0 on success, 1 when the work fails, 2 on a usage error.
`;

class UsageError extends Error {}

const units = { '': 1, k: 1024, m: 1024 ** 2, g: 1024 ** 3, t: 1024 ** 4 };

// "4096", "512K", "2M", "2MiB", "1g": a whole number of bytes.
function parseSize(text, flag = '--window') {
  const m = /^(\d+)([kmgt]?)(i?b)?$/i.exec(text);
  const size = m ? Number(m[1]) * units[m[2].toLowerCase()] : NaN;
  if (!Number.isSafeInteger(size)) throw new UsageError(`invalid ${flag} size: ${text}`);
  return size;
}

const diffFlags = ['--format', '--stream', '--best', '--threads', '--window', '--no-checksum'];
// How many files each command takes.
const fileCounts = { diff: 3, patch: 3, info: 1 };
const fileWords = { 1: 'one file', 3: 'three files' };

function parseArgs(argv) {
  const opts = {
    format: undefined, stream: false, best: false, threads: undefined, window: undefined, maxMemory: undefined,
    checksum: true, requireChecksum: true, json: false, quiet: false,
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
      case '--json':
      case '--quiet':
        if (inline !== undefined) throw new UsageError(`${flag} takes no value`);
        if (flag === '--no-checksum') opts.checksum = false;
        else if (flag === '--no-require-checksum') opts.requireChecksum = false;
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
  if (files.length !== count) throw new UsageError(`${command} takes ${fileWords[count]}, got ${files.length}`);
  if (command !== 'diff' && given.size) {
    const why = command === 'patch' ? 'patch reads the format from the diff' : 'info reads the diff as it is';
    throw new UsageError(`${[...given][0]} is an option of diff; ${why}`);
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

// The magic at the start of each diff this package writes.
// A compressed diff has no room for a checksum record: only maxMemory applies.
const magics = [
  { magic: 'ZELTASF20', apply: z.patchSingleStream, options: (control) => control },
  { magic: 'ZELTA13', apply: z.patchStream, options: ({ requireChecksum, ...control }) => control },
];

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
  const known = magics.find(({ magic }) => head.startsWith(magic));
  if (known) return known;
  if (head.startsWith('ZELTAW26')) throw new Error(`${diffFile}: window diffs (ZELTAW26) cannot be applied here`);
  throw new Error(`${diffFile}: not a zeltamend diff`);
}

// DIFF or OUT is "-": the single compressed diff flows through
// createPatchStream, from standard input or the file, to standard output or
// a temporary file renamed over OUT once the patch has succeeded.
async function streamPatch(oldFile, diffFile, outFile, { stdin, stdout, control }) {
  const { signal, onProgress } = control;
  let source = stdin;
  if (diffFile !== '-') {
    const known = diffKind(diffFile, (await readHead(diffFile, 16)).toString('latin1'));
    if (known.apply !== z.patchSingleStream) {
      // Read at four places at once: patched to a temporary file, then copied out.
      const dir = await fs.promises.mkdtemp(path.join(os.tmpdir(), 'zeltamend-'));
      try {
        await known.apply(oldFile, diffFile, path.join(dir, 'new'), known.options(control));
        await pipeline(fs.createReadStream(path.join(dir, 'new')), stdout, { signal });
      } finally {
        await fs.promises.rm(dir, { recursive: true, force: true });
      }
      return;
    }
    source = fs.createReadStream(diffFile);
  }
  const out = outFile === '-' ? null : await createOutput(outFile);
  try {
    const { maxMemory, requireChecksum } = control;
    const limits = maxMemory === undefined ? { requireChecksum } : { maxMemory, requireChecksum };
    await pipeline(source, z.createPatchStream(oldFile, { onProgress, ...limits }), out ? out.stream() : stdout,
      { signal });
    if (out) await out.commit();
  } catch (e) {
    if (out) await out.discard();
    if (diffFile === '-' && e.message === 'getSingleCompressedDiffInfo() failed, invalid diff data!') {
      throw new Error('standard input: not a single compressed diff (only those can be read from a pipe)');
    }
    throw e;
  }
}

async function runPatch(oldFile, diffFile, outFile, io) {
  if (diffFile === '-' || outFile === '-') return streamPatch(oldFile, diffFile, outFile, io);
  const known = diffKind(diffFile, (await readHead(diffFile, 16)).toString('latin1'));
  await known.apply(oldFile, diffFile, outFile, known.options(io.control));
}

const defaultMaxMemory = 512 * 1024 ** 2;
// The largest file fs reads whole into one Buffer.
const maxReadSize = 2 ** 31 - 1;

// What diff() holds at its peak: both files, the suffix array of OLD and
// the LZMA2 encoder of each thread.
function diffMemory(oldSize, newSize, threads) {
  return oldSize + newSize + (oldSize >= 2 ** 31 ? 8 : 4) * oldSize + threads * 94 * 1024 ** 2;
}

function formatSize(bytes) {
  const [unit, size] = [['GiB', 1024 ** 3], ['MiB', 1024 ** 2], ['KiB', 1024]].find(([, n]) => bytes >= n) ?? ['B', 1];
  return `${Number((bytes / size).toPrecision(3))} ${unit}`;
}

// Without --format: the in-memory search when it fits the budget, the
// windowed one above it. Files that cannot be read are left to the
// in-memory search, which reports them as it always has.
async function chooseFormat(oldFile, newFile, opts, stderr) {
  if (opts.format !== undefined || opts.stream || opts.best) return opts.format ?? 'single';
  if (opts.window !== undefined) return 'window';
  let sizes;
  try {
    sizes = await Promise.all([oldFile, newFile].map(async (f) => (await fs.promises.stat(f)).size));
  } catch {
    return 'single';
  }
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

async function runDiff(oldFile, newFile, outFile, opts, stderr, control) {
  const options = opts.threads === undefined ? { ...control } : { ...control, compressionThreads: opts.threads };
  const format = await chooseFormat(oldFile, newFile, opts, stderr);
  if (format === 'compressed') return z.diffStream(oldFile, newFile, outFile, options);
  options.checksum = opts.checksum;
  if (format === 'window') return z.diffWindow(oldFile, newFile, outFile, opts.window ?? 0, options);
  if (opts.stream) return z.diffSingleStream(oldFile, newFile, outFile, options);
  if (opts.best) options.dictionary = true;
  const read = (file) => fs.promises.readFile(file, { signal: control.signal });
  const [oldData, newData] = await Promise.all([read(oldFile), read(newFile)]);
  await writeOutput(outFile, await z.diff(oldData, newData, options));
}

// Writing the output over one of the inputs would destroy that input while
// it is still being read.
async function sameFile([a, b, out]) {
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
  for (const input of [a, b]) {
    if (input !== '-' && (await id(input)) === outId) return `the output ${out} is the input ${input}`;
  }
  return null;
}

// On a terminal, unless quiet, a bar for the stage the work is in, with its
// percent and throughput, fed by the functions' onProgress; end() clears it.
function progressBar(stream, quiet, now = Date.now) {
  if (quiet || !stream.isTTY) return { onProgress: undefined, end() {} };
  const width = 24;
  let phase = null;
  let start = 0;
  let shown = false;
  return {
    onProgress(report) {
      const t = now();
      if (report.phase !== phase) [phase, start] = [report.phase, t];
      const share = report.total > 0 ? report.done / report.total : 1;
      const filled = Math.round(width * share);
      const seconds = (t - start) / 1000;
      const rate = seconds > 0 ? ` ${formatSize(report.done / seconds)}/s` : '';
      stream.write(`\r\x1b[Kzeltamend: ${phase} [${'#'.repeat(filled)}${'.'.repeat(width - filled)}] ` +
        `${Math.floor(share * 100)}%${rate}`);
      shown = true;
    },
    end() {
      if (shown) stream.write('\r\x1b[K');
    },
  };
}

// The message, and for a file that failed what fs would say of it.
function describe(e) {
  if (typeof e.errno === 'number' && e.syscall && typeof e.path === 'string') {
    const [name, text] = getSystemErrorMap().get(e.errno) ?? [e.code, 'unknown error'];
    const said = `${name}: ${text}, ${e.syscall} '${e.path}'`;
    return e.message.startsWith(`${name}:`) ? e.message : `${e.message} (${said})`;
  }
  if (e.code === 'ZELTAMEND_INPUT_CHANGED') return `${e.message} (${e.path} changed while it was read)`;
  if (e.code === 'ZELTAMEND_NO_CHECKSUM') {
    return `${e.message} (the diff carries no checksum record; --no-require-checksum applies it unchecked)`;
  }
  return e.message;
}

// Resolves with the exit status; writes only to the streams given. A signal
// that aborts (Ctrl-C, from bin/zeltamend.js) stops the work, removes what it
// was writing and gives 130.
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
    stdout.write(usage);
    return 0;
  }
  if (parsed.version) {
    stdout.write(`${require(path.join(__dirname, '..', 'package.json')).version}\n`);
    return 0;
  }
  const { command, files, opts } = parsed;
  if (command === 'info') {
    try {
      return runInfo(files[0], opts, stdout);
    } catch (e) {
      stderr.write(`zeltamend: ${describe(e)}\n`);
      return 1;
    }
  }
  const clash = await sameFile(files);
  const misuse = clash || (command === 'patch' && files[2] === '-' && stdout.isTTY &&
    'standard output is a terminal; give OUT a file name or redirect it');
  if (misuse) {
    stderr.write(`zeltamend: ${misuse}\nTry 'zeltamend --help'.\n`);
    return 2;
  }
  const bar = progressBar(stderr, opts.quiet);
  const control = { onProgress: bar.onProgress, signal };
  try {
    if (command === 'diff') await runDiff(...files, opts, stderr, control);
    else {
      const limits = { requireChecksum: opts.requireChecksum };
      if (opts.maxMemory !== undefined) limits.maxMemory = opts.maxMemory;
      await runPatch(...files, { stdin, stdout, control: { ...control, ...limits } });
    }
    return 0;
  } catch (e) {
    if (signal && signal.aborted) return 130;
    stderr.write(`zeltamend: ${describe(e)}\n`);
    return 1;
  } finally {
    bar.end();
  }
}

module.exports = { main, parseSize, progressBar };
