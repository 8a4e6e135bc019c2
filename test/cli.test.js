'use strict';

// The zeltamend command, run as a child process.
const test = require('node:test');
const assert = require('node:assert');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { main, parseSize, progressBar } = require('../lib/cli.js');
const { bytes, text } = require('./helpers/bytes.js');
const { pair } = require('./helpers/pairs.js');
const { singleDiff } = require('./helpers/single_diff.js');
const { compressedDiff } = require('./helpers/compressed_diff.js');
const { notBuilt } = require('./helpers/drivers.js');
const { tempDir } = require('./helpers/files.js');
const z = require('..');

const bin = path.join(__dirname, '..', 'bin', 'zeltamend.js');
const { file } = tempDir('cli');

function run(...args) {
  return new Promise((resolve) => {
    execFile(process.execPath, [bin, ...args], (err, stdout, stderr) =>
      resolve({ status: err ? err.code : 0, stdout, stderr }));
  });
}

const { oldData, newData, covers } = pair(60000, 7);
fs.writeFileSync(file('old'), oldData);
fs.writeFileSync(file('new'), newData);

test('--help and --version', async () => {
  const help = await run('--help');
  assert.strictEqual(help.status, 0);
  assert.match(help.stdout, /^Usage:\n {2}zeltamend diff OLD NEW OUT/);
  assert.strictEqual(help.stderr, '');
  const version = await run('--version');
  assert.strictEqual(version.status, 0);
  assert.strictEqual(version.stdout, `${require('../package.json').version}\n`);
});

test('usage errors exit with 2 and say what is wrong', async () => {
  const o = file('old');
  const cases = [
    [[], 'no command given'],
    [['merge', o, o, o], 'unknown command merge'],
    [['diff', o, o], 'diff takes three files, got 2'],
    [['patch', o, o, o, o], 'patch takes three files, got 4'],
    [['diff', o, o, o, '--format', 'zip'], 'unknown --format zip (single, compressed or window)'],
    [['diff', o, o, o, '--format'], '--format needs a value'],
    [['diff', o, o, o, '--threads', '3'], '--threads must be 1 or 2, not 3'],
    [['diff', o, o, o, '--format=window', '--window', '2X'], 'invalid --window size: 2X'],
    [['diff', o, o, o, '--format=window', '--window', '63'], '--window must be 0 or at least 64 bytes: 63'],
    [['diff', o, o, o, '--format', 'single', '--window', '2M'], '--window goes with --format window only'],
    [['diff', o, o, o, '--max-memory', 'lots'], 'invalid --max-memory size: lots'],
    ...['--format=window', '--stream', '--window=4K', '--best'].map((flag) =>
      [['diff', o, o, o, flag, '--max-memory', '1G'],
        '--max-memory chooses the search; it goes without --format, --stream, --window and --best']),
    [['diff', o, o, o, '--format', 'compressed', '--stream'], '--stream goes with --format single only'],
    [['diff', o, o, o, '--best', '--stream'], '--best goes with --format single only, without --stream or --window'],
    [['diff', o, o, o, '--format=window', '--best'], '--best goes with --format single only, without --stream or --window'],
    [['diff', o, o, o, '--best=yes'], '--best takes no value'],
    [['patch', o, o, o, '--best'], '--best is an option of diff; patch reads the format from the diff'],
    [['patch', o, o, o, '--threads', '2'], '--threads is an option of diff; patch reads the format from the diff'],
    [['patch', o, o, o, '--format', 'single'], '--format is an option of diff; patch reads the format from the diff'],
    [['diff', o, o, o, '--fast'], 'unknown option --fast'],
    [['patch', o, o, o, '--no-checksum'], '--no-checksum is an option of diff; patch reads the format from the diff'],
    [['diff', o, o, o, '--no-checksum=yes'], '--no-checksum takes no value'],
    [['info', o, o], 'info takes one file, got 2'],
    [['info', o, '--format', 'single'], '--format is an option of diff; info reads the diff as it is'],
    [['diff', o, o, o, '--json'], '--json goes with info only'],
  ];
  const runs = await Promise.all(cases.map(([args]) => run(...args)));
  for (const [i, [args, message]] of cases.entries()) {
    const r = runs[i];
    assert.strictEqual(r.status, 2, args.join(' '));
    assert.strictEqual(r.stderr, `zeltamend: ${message}\nTry 'zeltamend --help'.\n`);
    assert.strictEqual(r.stdout, '');
  }
});

test('the output may not be one of the inputs', async () => {
  fs.linkSync(file('old'), file('old-link'));
  const cases = [
    [['patch', file('old'), file('new'), file('old-link')], file('old')],
    [['diff', file('old'), file('new'), file('new')], file('new')],
  ];
  for (const [args, input] of cases) {
    const r = await run(...args);
    assert.strictEqual(r.status, 2);
    assert.strictEqual(r.stderr, `zeltamend: the output ${args[3]} is the input ${input}\nTry 'zeltamend --help'.\n`);
  }
  assert.ok(fs.readFileSync(file('old')).equals(oldData) && fs.readFileSync(file('new')).equals(newData));
});

test('window sizes take binary suffixes', () => {
  const good = [['4096', 4096], ['0', 0], ['512k', 512 << 10], ['2M', 2 << 20], ['2MiB', 2 << 20], ['3mb', 3 << 20],
    ['1G', 1 << 30], ['1T', 2 ** 40]];
  for (const [text, size] of good) assert.strictEqual(parseSize(text), size, text);
  for (const text of ['', '2X', '-1', '1.5M', 'M', '2 M', '99999999999999999999']) {
    assert.throws(() => parseSize(text), { message: `invalid --window size: ${text}` });
  }
});

test('diff without --format picks the search by the memory it needs, and says so on a terminal', async () => {
  // Every 32nd byte changed: no 64-byte block is left as it was, so the
  // windowed search finds nothing to match and only diff()'s search makes
  // the diff small; which of the two wrote a file shows in its size.
  const old = bytes(16384, 5);
  const edited = Buffer.from(old);
  for (let i = 7; i < edited.length; i += 32) edited[i] ^= 0x55;
  const [o, n] = [file('choice-old'), file('choice-new')];
  fs.writeFileSync(o, old);
  fs.writeFileSync(n, edited);
  const byDiff = z.diff(old, edited, { checksum: true });
  z.diffWindow(o, n, file('choice-window'), 0, { checksum: true });
  const byWindow = fs.readFileSync(file('choice-window'));
  assert.ok(byDiff.length * 4 < byWindow.length);
  const inMemory = (budget) =>
    new RegExp(`^zeltamend: in-memory search \\(about 94(\\.\\d+)? MiB of the ${budget} budget\\)\n$`);
  const windowed = (need, budget) => new RegExp('^zeltamend: window search \\(the in-memory search would need ' +
    `about ${need}(\\.\\d+)? MiB, over the ${budget} budget`);
  const cases = [
    [[], byDiff, inMemory('512 MiB')],
    [['--max-memory', '64M'], byWindow, windowed(94, '64 MiB')],
    [['--max-memory=1G'], byDiff, inMemory('1 GiB')],
    // the compressor's memory counts once per thread
    [['--threads', '2', '--max-memory', '150M'], byWindow, windowed(188, '150 MiB')],
    [['--window', '4K'], byWindow, /^$/],
  ];
  for (const [flags, expected, said] of cases) {
    for (const isTTY of [true, false]) {
      const written = [];
      const stderr = { isTTY, write: (s) => written.push(s) };
      const out = file('choice.diff');
      // --quiet: no progress bar beside the line told
      assert.strictEqual(await main(['diff', o, n, out, '--quiet', ...flags], { stderr }), 0, flags.join(' '));
      assert.ok(fs.readFileSync(out).equals(expected), flags.join(' '));
      assert.match(written.join(''), isTTY ? said : /^$/, flags.join(' '));
    }
  }
});

test('patch applies either format, recognised by its magic', async () => {
  const diffs = {
    single: singleDiff(oldData, newData, [covers.slice(0, 2), covers.slice(2)], { compress: true }),
    compressed: compressedDiff(oldData, newData, covers),
  };
  for (const [name, diff] of Object.entries(diffs)) {
    fs.writeFileSync(file(`${name}.diff`), diff);
    const r = await run('patch', '--no-require-checksum', file('old'), file(`${name}.diff`), file(`${name}.out`));
    assert.deepStrictEqual(r, { status: 0, stdout: '', stderr: '' }, name);
    assert.ok(fs.readFileSync(file(`${name}.out`)).equals(newData), name);
  }
});

test('a failed patch exits with 1 and the error on standard error', async () => {
  fs.writeFileSync(file('text.diff'), 'not a diff at all');
  fs.writeFileSync(file('window.diff'), Buffer.from('ZELTAW26\0\0'));
  fs.writeFileSync(file('short.diff'), 'ZELT');
  fs.writeFileSync(file('good.diff'), singleDiff(oldData, newData, [covers]));
  const cases = [
    [[file('old'), file('text.diff')], `${file('text.diff')}: not a zeltamend diff`],
    [[file('old'), file('short.diff')], `${file('short.diff')}: not a zeltamend diff`],
    [[file('old'), file('window.diff')], `${file('window.diff')}: window diffs (ZELTAW26) cannot be applied here`],
    [[file('new'), file('good.diff')], 'patch_single_stream() failed!'],
    // a file that fails: what fs would say of it
    [[file('missing'), file('good.diff')],
      `open old file failed. (ENOENT: no such file or directory, open '${file('missing')}')`],
  ];
  for (const [args, message] of cases) {
    const r = await run('patch', ...args, file('failed.out'));
    assert.strictEqual(r.status, 1, message);
    assert.ok(r.stderr.endsWith(`zeltamend: ${message}\n`), r.stderr);
  }
  const missingDiff = await run('patch', file('old'), file('missing.diff'), file('failed.out'));
  assert.strictEqual(missingDiff.status, 1);
  assert.match(missingDiff.stderr, /^zeltamend: ENOENT: no such file or directory/);
});

test('diff and patch round trips in every format, with a checksum record by default', async (t) => {
  const cases = [
    [[], 'diff', 'ZELTASF20', 'ok'],
    [['--threads', '2', '--no-checksum'], 'diff', 'ZELTASF20', 'none'],
    [['--stream'], 'diffSingleStream', 'ZELTASF20', 'ok'],
    [['--best'], 'diff', 'ZELTASF20', 'ok'],
    [['--format', 'compressed'], 'diffStream', 'ZELTA13&', 'none'],
    [['--format=window', '--window=4K'], 'diffWindow', 'ZELTASF20', 'ok'],
  ];
  for (const [i, [flags, fn, magic, checksum]] of cases.entries()) {
    await t.test(['diff', ...flags].join(' '), { skip: notBuilt(fn) }, async () => {
      const d = file(`round-${i}.diff`);
      const made = await run('diff', file('old'), file('new'), d, ...flags);
      assert.deepStrictEqual(made, { status: 0, stdout: '', stderr: '' });
      assert.strictEqual(fs.readFileSync(d).subarray(0, magic.length).toString('latin1'), magic);
      // A single diff without a record is refused unless the patch says it may go unchecked.
      const unchecked = checksum === 'none' && magic === 'ZELTASF20';
      if (unchecked) {
        const refused = await run('patch', file('old'), d, file(`round-${i}.out`));
        assert.strictEqual(refused.status, 1);
        assert.match(refused.stderr, /^zeltamend: Checksum record required! .*--no-require-checksum applies it unchecked/);
      }
      const applied = await run('patch', ...(unchecked ? ['--no-require-checksum'] : []), file('old'), d,
        file(`round-${i}.out`));
      assert.deepStrictEqual(applied, { status: 0, stdout: '', stderr: '' });
      assert.ok(fs.readFileSync(file(`round-${i}.out`)).equals(newData));
      const info = await run('info', d, '--json');
      assert.strictEqual(info.status, 0);
      assert.strictEqual(JSON.parse(info.stdout).checksum.status, checksum);
    });
  }
});

test('diff --best keeps the diff compressed with OLD as dictionary where it is smaller, and info says so', async () => {
  // New data of short pieces of the old data, which pay for no cover.
  const old = Buffer.alloc(200000);
  for (let i = 0; i < old.length; i++) old[i] = (i * 7919 + (i >> 9) * 104729) % 251;
  const pieces = [];
  for (let i = 0; i < 5000; i++) {
    const at = (i * 2654435761) % (old.length - 8);
    pieces.push(old.subarray(at, at + 7), Buffer.from([i & 0xff]));
  }
  fs.writeFileSync(file('pieces-old'), old);
  fs.writeFileSync(file('pieces-new'), Buffer.concat(pieces));
  const plain = await run('diff', file('pieces-old'), file('pieces-new'), file('pieces-plain.diff'));
  const best = await run('diff', file('pieces-old'), file('pieces-new'), file('pieces-best.diff'), '--best');
  assert.deepStrictEqual([plain.status, best.status], [0, 0]);
  assert.ok(fs.statSync(file('pieces-best.diff')).size < fs.statSync(file('pieces-plain.diff')).size);
  const info = await run('info', file('pieces-best.diff'));
  assert.match(info.stdout, /^compressor: {3}lzma2dict, LZMA2 with the old data as its dictionary \(body of /m);
  const applied = await run('patch', file('pieces-old'), file('pieces-best.diff'), file('pieces.out'));
  assert.strictEqual(applied.status, 0);
  assert.ok(fs.readFileSync(file('pieces.out')).equals(Buffer.concat(pieces)));
});

test('patch of a checksummed diff refuses a wrong old file of the right size', async () => {
  const wrong = Buffer.from(oldData);
  wrong[100] ^= 1;
  fs.writeFileSync(file('wrong-old'), wrong);
  await run('diff', file('old'), file('new'), file('sealed.diff'));
  const r = await run('patch', file('wrong-old'), file('sealed.diff'), file('wrong.out'));
  assert.strictEqual(r.status, 1);
  assert.ok(r.stderr.endsWith('zeltamend: Old data checksum mismatch!\n'), r.stderr);
});

test('info tells what a diff is, as text or as JSON', async () => {
  const d = file('info.diff');
  fs.writeFileSync(d, z.diff(oldData, newData, { checksum: true }));
  const json = await run('info', d, '--json');
  assert.strictEqual(json.status, 0);
  const info = JSON.parse(json.stdout);
  const { checksum } = info;
  assert.match(checksum.old, /^[0-9a-f]{32}$/);
  assert.match(checksum.new, /^[0-9a-f]{32}$/);
  assert.notStrictEqual(checksum.old, checksum.new);
  assert.deepStrictEqual(info, {
    format: 'single',
    magic: 'ZELTASF20',
    diffSize: fs.statSync(d).size,
    oldSize: oldData.length,
    newSize: newData.length,
    compressor: info.compressor,
    coverCount: info.coverCount,
    stepMemSize: info.stepMemSize,
    bodySize: info.bodySize,
    storedBodySize: info.storedBodySize,
    trailingBytes: 0,
    checksum: { status: 'ok', algorithm: 'xxh3-128', old: checksum.old, new: checksum.new },
  });
  assert.ok(info.coverCount >= 4 && info.stepMemSize > 0 && info.storedBodySize <= info.bodySize);
  const text = await run('info', d);
  assert.strictEqual(text.status, 0);
  const body = info.storedBodySize === info.bodySize
    ? `body of ${info.bodySize} bytes stored plain` : `body of ${info.bodySize} bytes stored in ${info.storedBodySize}`;
  assert.strictEqual(text.stdout, [
    'format:       single compressed diff (ZELTASF20)',
    `diff size:    ${info.diffSize} bytes`,
    `old size:     ${oldData.length} bytes`,
    `new size:     ${newData.length} bytes`,
    `compressor:   ${info.compressor || 'none'} (${body})`,
    `covers:       ${info.coverCount}`,
    `step memory:  ${info.stepMemSize} bytes`,
    'checksum:     xxh3-128',
    `old checksum: ${checksum.old}`,
    `new checksum: ${checksum.new}`,
    '',
  ].join('\n'));

  // A damaged record is reported, with exit status 1; other bytes are counted.
  const sealed = fs.readFileSync(d);
  sealed[sealed.length - 1] ^= 1;
  fs.writeFileSync(file('damaged.diff'), sealed);
  const damaged = await run('info', file('damaged.diff'));
  assert.strictEqual(damaged.status, 1);
  assert.match(damaged.stdout, /^checksum: {5}damaged record$/m);
  const plain = z.diff(oldData, newData);
  fs.writeFileSync(file('trailer.diff'), Buffer.concat([plain, Buffer.from('signed by me')]));
  const trailer = await run('info', file('trailer.diff'));
  assert.strictEqual(trailer.status, 0);
  assert.match(trailer.stdout,
    /^checksum: {5}none \(the bytes after the body are not a checksum record\)\nother bytes: {2}12 after the body, ignored\n$/m);
  fs.writeFileSync(file('plain.diff'), plain);
  assert.match((await run('info', file('plain.diff'))).stdout, /^checksum: {5}none\n(?!other)/m);

  fs.writeFileSync(file('compressed.diff'), compressedDiff(oldData, newData, covers));
  const compressed = JSON.parse((await run('info', file('compressed.diff'), '--json')).stdout);
  assert.strictEqual(compressed.format, 'compressed');
  assert.strictEqual(compressed.coverCount, covers.length);
  const missing = `open diff file failed. (ENOENT: no such file or directory, open '${file('missing')}')`;
  for (const [bad, message] of [[file('old'), 'Unknown diff format.'], [file('missing'), missing]]) {
    const r = await run('info', bad);
    assert.strictEqual(r.status, 1);
    assert.strictEqual(r.stdout, '');
    assert.ok(r.stderr.endsWith(`zeltamend: ${message}\n`), r.stderr);
  }
});

test('a failed diff exits with 1 and the error on standard error', { skip: notBuilt('diffStream') }, async () => {
  const r = await run('diff', file('missing'), file('new'), file('failed.diff'), '--format', 'compressed');
  assert.strictEqual(r.status, 1);
  assert.ok(r.stderr.endsWith(
    `zeltamend: open old file failed. (ENOENT: no such file or directory, open '${file('missing')}')\n`), r.stderr);
});

test('the progress bar shows stage, percent and throughput on a terminal only', () => {
  const written = [];
  const tty = { isTTY: true, write: (s) => written.push(s) };
  let now = 0;
  const bar = progressBar(tty, false, () => now);
  bar.onProgress({ phase: 'matching', done: 0, total: 4 << 20 });
  now = 1000;
  bar.onProgress({ phase: 'matching', done: 3 << 20, total: 4 << 20 });
  now = 1500;
  bar.onProgress({ phase: 'verifying', done: 1 << 20, total: 1 << 20 });
  bar.end();
  assert.deepStrictEqual(written, [
    '\r\x1b[Kzeltamend: matching [........................] 0%',
    '\r\x1b[Kzeltamend: matching [##################......] 75% 3 MiB/s',
    '\r\x1b[Kzeltamend: verifying [########################] 100%',
    '\r\x1b[K',
  ]);
  for (const [stream, quiet] of [[{ isTTY: false }, false], [tty, true]]) {
    const none = progressBar(stream, quiet);
    assert.strictEqual(none.onProgress, undefined);
    none.end();
  }
  assert.strictEqual(written.length, 4);
});

// Runs the command with input on standard input; stdout comes back as bytes.
function runPiped(input, ...args) {
  return new Promise((resolve) => {
    const child = execFile(process.execPath, [bin, ...args], { encoding: 'buffer' }, (err, stdout, stderr) =>
      resolve({ status: err ? err.code : 0, stdout, stderr: stderr.toString() }));
    child.stdin.end(input);
  });
}

const leftovers = () => fs.readdirSync(path.dirname(file('x'))).filter((n) => n.endsWith('.tmp'));

test('patch reads the diff from standard input and writes standard output', async () => {
  const single = singleDiff(oldData, newData, [covers.slice(0, 2), covers.slice(2)], { compress: true });
  fs.writeFileSync(file('pipe.diff'), single);
  fs.writeFileSync(file('pipe13.diff'), compressedDiff(oldData, newData, covers));
  const cases = [
    ['stdin to a file', single, ['-', file('pipe.out')]],
    ['a file to stdout', '', [file('pipe.diff'), '-']],
    ['stdin to stdout', single, ['-', '-']],
    ['a compressed diff file to stdout', '', [file('pipe13.diff'), '-']],
  ];
  for (const [name, input, [diffArg, outArg]] of cases) {
    const r = await runPiped(input, 'patch', '--no-require-checksum', file('old'), diffArg, outArg);
    assert.strictEqual(r.stderr, '', name);
    assert.strictEqual(r.status, 0, name);
    const out = outArg === '-' ? r.stdout : fs.readFileSync(outArg);
    assert.ok(out.equals(newData), name);
  }
  assert.deepStrictEqual(leftovers(), []);
});

test('a failed patch from standard input keeps the file at OUT', async () => {
  const single = singleDiff(oldData, newData, [covers]);
  fs.writeFileSync(file('kept'), 'already here');
  const cases = [
    [single.subarray(0, single.length - 5), 'patch_single_stream() failed!'],
    [Buffer.alloc(0), 'standard input: not a single compressed diff (only those can be read from a pipe)'],
    [compressedDiff(oldData, newData, covers),
      'standard input: not a single compressed diff (only those can be read from a pipe)'],
  ];
  for (const [input, message] of cases) {
    const r = await runPiped(input, 'patch', file('old'), '-', file('kept'));
    assert.strictEqual(r.status, 1, message);
    assert.ok(r.stderr.endsWith(`zeltamend: ${message}\n`), r.stderr);
  }
  assert.strictEqual(fs.readFileSync(file('kept'), 'utf8'), 'already here');
  assert.deepStrictEqual(leftovers(), []);
});

test('patch refuses to write binary data to a terminal', async () => {
  const written = [];
  const stderr = { write: (s) => written.push(s) };
  const status = await main(['patch', file('old'), file('pipe.diff'), '-'], { stdout: { isTTY: true }, stderr });
  assert.strictEqual(status, 2);
  assert.match(written.join(''), /^zeltamend: standard output is a terminal/);
});

test('--quiet is taken by diff and patch', async () => {
  const made = await run('diff', file('old'), file('new'), file('quiet.diff'), '--quiet');
  assert.deepStrictEqual(made, { status: 0, stdout: '', stderr: '' });
  const applied = await run('patch', file('old'), file('quiet.diff'), file('quiet.out'), '--quiet');
  assert.deepStrictEqual(applied, { status: 0, stdout: '', stderr: '' });
  assert.ok(fs.readFileSync(file('quiet.out')).equals(newData));
  const info = await run('info', file('quiet.diff'), '--quiet');
  assert.strictEqual(info.status, 2);
  assert.match(info.stderr, /--quiet goes with diff and patch only/);
});

// Whether the process catches SIGINT yet (bin/zeltamend.js does before its
// work begins): until then Ctrl-C would end it as any process, and a slow
// start (under the sanitizers, say) outlasts any fixed wait.
function catchesSigint(pid) {
  const caught = /^SigCgt:\s*([0-9a-f]+)$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return caught !== null && (BigInt(`0x${caught[1]}`) & 2n) !== 0n;
}

test('Ctrl-C removes the output being written and exits with 130', async () => {
  const single = singleDiff(oldData, newData, [covers]);
  // Fresh text, which a diff takes seconds to compress.
  fs.writeFileSync(file('big new'), text(8 << 20, 21));
  const tempFileMade = () => leftovers().length > 0;
  const cases = [
    // patch from a pipe, waiting for the rest of the diff; a file driver
    ['patch', [file('old'), '-', file('interrupted')], tempFileMade],
    // a file driver, whose output has no name until it is complete where the
    // file system allows it: given time to be well into its work
    ['diff', [file('old'), file('big new'), file('interrupted'), '--format', 'window'],
      (caught) => tempFileMade() || Date.now() - caught > 500],
    // the in-memory diff writes its output only at the end
    ['diff', [file('old'), file('big new'), file('interrupted')], (caught) => Date.now() - caught > 500],
  ];
  for (const [command, args, ready] of cases) {
    const name = [command, ...args].join(' ');
    const child = execFile(process.execPath, [bin, command, ...args]);
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    if (args[1] === '-') child.stdin.write(single.subarray(0, 100));
    while (!catchesSigint(child.pid)) await new Promise((resolve) => setTimeout(resolve, 10));
    const caught = Date.now();
    while (!ready(caught)) await new Promise((resolve) => setTimeout(resolve, 10));
    child.kill('SIGINT');
    assert.deepStrictEqual(await exited, { code: 130, signal: null }, name);
    assert.ok(!fs.existsSync(file('interrupted')), name);
    assert.deepStrictEqual(leftovers(), [], name);
  }
});

test('patch: --max-memory refuses a diff that needs more, --no-require-checksum goes with patch only', async () => {
  const d = file('limits.diff');
  assert.strictEqual((await run('diff', file('old'), file('new'), d)).status, 0);
  const refused = await run('patch', '--max-memory', '1K', file('old'), d, file('limits.out'));
  assert.strictEqual(refused.status, 1);
  assert.match(refused.stderr, /^zeltamend: The diff needs \d+ bytes of memory, more than maxMemory \(1024 bytes\)\.\n$/);
  const piped = await runPiped(fs.readFileSync(d), 'patch', '--max-memory=1K', file('old'), '-', file('limits.out'));
  assert.strictEqual(piped.status, 1);
  assert.match(piped.stderr, /more than maxMemory/);
  const applied = await run('patch', '--max-memory', '64M', file('old'), d, file('limits.out'));
  assert.deepStrictEqual(applied, { status: 0, stdout: '', stderr: '' });
  assert.ok(fs.readFileSync(file('limits.out')).equals(newData));
  for (const args of [['diff', '--no-require-checksum', file('old'), file('new'), d], ['info', '--max-memory=1M', d]]) {
    const r = await run(...args);
    assert.strictEqual(r.status, 2, args.join(' '));
  }
});
