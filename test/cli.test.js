'use strict';

// The zeltamend command, run as a child process.
const test = require('node:test');
const assert = require('node:assert');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { main, parseSize, progressBar } = require('../lib/cli.js');
const { bytes, text } = require('./helpers/bytes.js');
const { pair } = require('./helpers/pairs.js');
const { singleDiff } = require('./helpers/single_diff.js');
const { compressedDiff } = require('./helpers/compressed_diff.js');
const { tempDir } = require('./helpers/files.js');
const z = require('..');

const bin = path.join(__dirname, '..', 'bin', 'zeltamend.js');
const { file } = tempDir('cli');

function runWith(env, ...args) {
  return new Promise((resolve) => {
    execFile(process.execPath, [bin, ...args], { env: { ...process.env, ...env } }, (err, stdout, stderr) =>
      resolve({ status: err ? err.code : 0, stdout, stderr }));
  });
}
const run = (...args) => runWith({}, ...args);

// Runs the command with input on standard input; stdout comes back as bytes.
function runPiped(input, ...args) {
  return new Promise((resolve) => {
    const child = execFile(process.execPath, [bin, ...args], { encoding: 'buffer' }, (err, stdout, stderr) =>
      resolve({ status: err ? err.code : 0, stdout, stderr: stderr.toString() }));
    child.stdin.end(input);
  });
}

// The command's and the library's files beside an output, which no run leaves behind.
const leftovers = () => fs.readdirSync(path.dirname(file('x'))).filter((n) => /^\..*\.[0-9a-f]{16}\.(tmp|new)$/.test(n));

const { oldData, newData, covers } = pair(60000, 7);
fs.writeFileSync(file('old'), oldData);
fs.writeFileSync(file('new'), newData);

test('--help and --version, also where no addon loads', async () => {
  // An addon named by ZELTAMEND_ADDON is the native backend's.
  const noAddon = { ZELTAMEND_ADDON: file('no-such-addon.node'), ZELTAMEND_BACKEND: 'native' };
  for (const env of [{}, noAddon]) {
    const help = await runWith(env, '--help');
    assert.strictEqual(help.status, 0);
    assert.match(help.stdout, /^Usage:\n {2}zeltamend diff OLD NEW OUT/);
    // in a user's words: what --format window writes, no engine terms
    assert.match(help.stdout, /window: a single compressed diff too/);
    assert.doesNotMatch(help.stdout, /covers|digests/);
    // the memory budget in the engine's figures where it loads, in words where it does not
    const budget = help.stdout.slice(help.stdout.indexOf('the budget of that choice')).replace(/\s+/g, ' ');
    const { memory } = require('../lib/backend.js').backend().constants;
    if (env.ZELTAMEND_ADDON) {
      assert.match(budget,
        /^the budget of that choice: both files, the search's index of OLD and each compressor thread's memory must/);
    } else {
      assert.ok(budget.startsWith(`the budget of that choice: both files, ${memory.suffixArrayEntry} bytes a byte of ` +
        `OLD (${memory.suffixArrayWideEntry} from 2 GiB) and ${Math.round(memory.encoderThread / 2 ** 20)} MiB a ` +
        'compressor thread must fit in SIZE for single; default 512M'), budget);
    }
    assert.ok(help.stdout.split('\n').every((line) => line.length <= 78), 'a line wider than 78 columns');
    assert.strictEqual(help.stderr, '');
    const version = await runWith(env, '-V');
    assert.deepStrictEqual(version, { status: 0, stdout: `${require('../package.json').version}\n`, stderr: '' });
  }
  // The work itself needs the addon, and says which file failed to load.
  const work = await runWith(noAddon, 'info', file('old'));
  assert.strictEqual(work.status, 1);
  assert.match(work.stderr, /^zeltamend: Cannot find module '.*no-such-addon\.node'/);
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
    [['diff', '-', '-', o], 'only one input can be standard input (-)'],
    [['patch', '-', '-', o], 'only one input can be standard input (-)'],
    [['info', o, '-q'], '--quiet goes with diff and patch only'],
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

test('the output may not be one of the inputs, but for patch\'s OLD', async () => {
  fs.linkSync(file('new'), file('new-link'));
  const cases = [
    [['patch', file('old'), file('new'), file('new-link')], file('new')],
    [['diff', file('old'), file('new'), file('new-link')], file('new')],
    [['diff', file('old'), file('new'), file('old')], file('old')],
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

// Every failure: exit status 1, nothing on standard output, and standard
// error saying what happened (with the user's path), and what to do, in
// the command's words alone: no line of the engine's, no temporary file.
test('a failure says what happened, to which file, and what to do', async () => {
  const sealed = z.diff(oldData, newData, { checksum: true });
  fs.writeFileSync(file('sealed.diff'), sealed);
  const plain = singleDiff(oldData, newData, [covers], { compress: true });
  fs.writeFileSync(file('plain.diff'), plain);
  fs.writeFileSync(file('cut.diff'), plain.subarray(0, plain.length - 20));
  fs.writeFileSync(file('head.diff'), plain.subarray(0, 20));
  const sections = compressedDiff(oldData, newData, covers);
  fs.writeFileSync(file('cut13.diff'), sections.subarray(0, sections.length - 7));
  fs.writeFileSync(file('text.diff'), 'not a diff at all');
  fs.writeFileSync(file('window.diff'), Buffer.from('ZELTAW26\0\0'));
  const damaged = Buffer.from(sealed);
  damaged[60] ^= 0xff;
  fs.writeFileSync(file('body-damaged.diff'), damaged);
  // The body of a diff to other new data of the same size, with this one's
  // checksum record: it decodes, into data the record does not name.
  const other = Buffer.from(newData);
  other[7] ^= 1;
  const recordSize = sealed.length - z.diff(oldData, newData).length;
  const otherBody = z.diff(oldData, other);
  fs.writeFileSync(file('replaced.diff'), Buffer.concat([otherBody, sealed.subarray(sealed.length - recordSize)]));
  const wrong = Buffer.from(oldData);
  wrong[100] ^= 1;
  fs.writeFileSync(file('wrong-old'), wrong);
  fs.writeFileSync(file('short-old'), oldData.subarray(0, 1000));
  fs.mkdirSync(file('a dir'), { recursive: true });
  fs.writeFileSync(file('kept'), 'already here');
  const [o, n, out] = [file('old'), file('new'), file('kept')];
  const missing = file('no-such-dir/file');
  const cases = [
    [['patch', file('short-old'), file('sealed.diff'), out], [file('short-old'),
      'is not the version the diff was made from', `the diff is for ${oldData.length} bytes, the file has 1000`,
      'get the whole new file']],
    [['patch', file('wrong-old'), file('sealed.diff'), out], [file('wrong-old'),
      'is not the version the diff was made from', 'right size but other content']],
    [['patch', o, file('cut.diff'), out], [file('cut.diff'), 'is truncated', '20 bytes of its body are missing',
      'fetch the diff again']],
    [['patch', o, file('head.diff'), out], [file('head.diff'), 'truncated or damaged', '(20 bytes)']],
    [['patch', o, file('text.diff'), out], [file('text.diff'), 'is not a zeltamend diff', 'check what was downloaded']],
    [['patch', o, file('window.diff'), out], [file('window.diff'), 'is a window diff']],
    [['patch', o, file('body-damaged.diff'), out], [file('body-damaged.diff'), 'is damaged',
      'does not make the new data it declares', 'fetch the diff again']],
    [['patch', o, file('replaced.diff'), out], [file('replaced.diff'), 'is not the new version',
      'damaged or replaced on the way', 'fetch the diff again']],
    [['patch', missing, file('sealed.diff'), out], ['cannot read the old file', missing, 'no such file or directory',
      'check the path']],
    [['patch', o, missing, out], ['cannot read the diff', missing, 'no such file or directory']],
    [['patch', file('a dir'), file('sealed.diff'), out], ['the old file', file('a dir'), '[EISDIR]',
      'name a file, not a directory']],
    [['patch', o, file('sealed.diff'), missing], ['cannot write the output', missing,
      'check that the directory of the output exists']],
    [['patch', o, file('sealed.diff'), file('a dir')], ['cannot write the output', file('a dir'), '[EISDIR]']],
    [['diff', o, missing, out], ['cannot read the new file', missing, 'check the path']],
    [['diff', file('a dir'), n, out, '--format', 'compressed'], ['the old file', file('a dir'), '[EISDIR]']],
    [['diff', o, n, missing, '--stream'], ['cannot write the output', missing]],
    [['info', file('cut.diff')], [file('cut.diff'), 'is truncated', '20 bytes of its body are missing']],
    [['info', file('text.diff')], [file('text.diff'), 'is not a zeltamend diff']],
    [['patch', o, file('cut13.diff'), out], [file('cut13.diff'), 'is truncated', '7 bytes of its body are missing']],
    [['info', file('cut13.diff')], [file('cut13.diff'), 'is truncated', '7 bytes of its body are missing']],
    [['info', missing], ['cannot read the diff', missing]],
  ];
  const runs = await Promise.all(cases.map(([args]) => run(...args)));
  for (const [i, [args, words]] of cases.entries()) {
    const r = runs[i];
    const name = args.join(' ');
    assert.strictEqual(r.status, 1, name);
    if (args[0] !== 'info') assert.strictEqual(r.stdout, '', name);
    for (const word of words) assert.ok(r.stderr.includes(word), `${name}: ${word} not in ${r.stderr}`);
    assert.match(r.stderr, /^(zeltamend: .*\n)+$/, name);
    assert.doesNotMatch(r.stderr, /call import system api error|\.tmp|\.new\b|failed!|failed\./, name);
  }
  assert.strictEqual(fs.readFileSync(out, 'utf8'), 'already here');
  assert.deepStrictEqual(leftovers(), []);
});

// A denied output, in the same words, naming the output and not the
// temporary file beside it: root is denied nothing, so the command runs as
// nobody there.
test('an output the process may not write is named as the user gave it', {
  skip: process.platform === 'win32' && 'Windows has no permission bits to lock a directory with',
}, async () => {
  const asRoot = process.getuid() === 0;
  const shared = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltamend-denied-'));
  try {
    fs.chmodSync(shared, 0o755);
    const f = (n) => path.join(shared, n);
    fs.writeFileSync(f('old'), oldData);
    fs.writeFileSync(f('app.diff'), z.diff(oldData, newData, { checksum: true }));
    fs.mkdirSync(f('locked'), { mode: 0o555 });
    fs.chmodSync(f('locked'), 0o555);
    fs.mkdirSync(f('open'), { mode: 0o777 });
    fs.chmodSync(f('open'), 0o777);
    fs.writeFileSync(f('open/kept'), 'already here', { mode: 0o444 });
    const cases = [
      [['patch', f('old'), f('app.diff'), f('locked/new')], f('locked/new')],
      [['diff', f('old'), f('old'), f('locked/app.diff'), '--stream'], f('locked/app.diff')],
      // in a directory it may write to, a file it may not
      [['patch', f('old'), f('app.diff'), f('open/kept')], f('open/kept')],
    ];
    for (const [args, out] of cases) {
      const r = await new Promise((resolve) => {
        execFile(process.execPath, [bin, ...args], asRoot ? { uid: 65534, gid: 65534 } : {}, (err, stdout, stderr) =>
          resolve({ status: err ? err.code : 0, stderr }));
      });
      assert.strictEqual(r.status, 1, args.join(' '));
      assert.ok(r.stderr.startsWith(`zeltamend: cannot write the output ${out}: permission denied [EACCES]\n` +
        'zeltamend: check the permissions of the output and its directory\n'), r.stderr);
    }
    assert.strictEqual(fs.readFileSync(f('open/kept'), 'utf8'), 'already here');
    assert.deepStrictEqual(fs.readdirSync(f('locked')), []);
    assert.deepStrictEqual(fs.readdirSync(f('open')), ['kept']);
  } finally {
    fs.rmSync(shared, { recursive: true, force: true });
  }
});

test('a failed patch from standard input says so and keeps the file at OUT', async () => {
  const single = singleDiff(oldData, newData, [covers]);
  const cases = [
    [single.subarray(0, single.length - 5), `truncated or damaged (${single.length - 5} bytes arrived)`],
    [Buffer.alloc(0), 'standard input: not a single compressed diff (only those can be read from a pipe)'],
    [compressedDiff(oldData, newData, covers),
      'standard input: not a single compressed diff (only those can be read from a pipe)'],
  ];
  for (const [input, words] of cases) {
    const r = await runPiped(input, 'patch', file('old'), '-', file('kept'));
    assert.strictEqual(r.status, 1, words);
    assert.ok(r.stderr.includes(words), r.stderr);
  }
  assert.strictEqual(fs.readFileSync(file('kept'), 'utf8'), 'already here');
  assert.deepStrictEqual(leftovers(), []);
});

test('- is standard input or output for every file', async () => {
  const sealed = z.diff(oldData, newData, { checksum: true });
  fs.writeFileSync(file('dash.diff'), sealed);
  const info = (await run('info', file('dash.diff'))).stdout;
  const cases = [
    // a diff on standard output is the diff the file output gets, and nothing else
    ['diff to stdout', '', ['diff', file('old'), file('new'), '-'], (r) => r.stdout.equals(sealed)],
    ['diff of stdin', oldData, ['diff', '-', file('new'), file('dash-in.diff')],
      () => fs.readFileSync(file('dash-in.diff')).equals(sealed)],
    ['diff of stdin to stdout', newData, ['diff', file('old'), '-', '-', '--stream'],
      (r) => z.patch(oldData, r.stdout).equals(newData)],
    ['patch of an old file on stdin', oldData, ['patch', '-', file('dash.diff'), file('dash.out')],
      () => fs.readFileSync(file('dash.out')).equals(newData)],
    ['info of stdin', sealed, ['info', '-'], (r) => r.stdout.toString() === info.replace(/^diff size: .*$/m,
      `diff size:    ${sealed.length} bytes`)],
  ];
  for (const [name, input, args, ok] of cases) {
    const r = await runPiped(input, ...args);
    assert.strictEqual(r.stderr, '', name);
    assert.strictEqual(r.status, 0, name);
    assert.ok(ok(r), name);
  }
  assert.ok(!fs.existsSync('-') && !fs.existsSync(file('-')));
  const bad = await runPiped(Buffer.from('not a diff'), 'info', '-');
  assert.strictEqual(bad.status, 1);
  assert.match(bad.stderr, /^zeltamend: standard input is not a zeltamend diff/);
});

// Where the library gives the new file what the command would, it writes OUT
// itself, unnamed until complete: a kill at any point leaves no file beside OUT.
test('diff and patch name no file beside a new OUT when the old file\'s permissions are a new file\'s', {
  skip: (process.platform === 'win32' && 'no unnamed files on Windows') ||
    (z.backend === 'wasm' && 'the WebAssembly engine\'s files have no unnamed form'),
}, async () => {
  const d = path.join(path.dirname(file('x')), 'watched.diff');
  fs.writeFileSync(d, z.diff(oldData, newData, { checksum: true }));
  const cases = [
    ['patch', [file('old'), d], newData],
    ['diff', [file('old'), file('new')], fs.readFileSync(d)],
  ];
  for (const [command, inputs, made] of cases) {
    const wdir = fs.mkdtempSync(path.join(path.dirname(file('x')), 'watched-'));
    const named = [];
    const watcher = fs.watch(wdir, (event, name) => named.push(name));
    try {
      const r = await run(command, ...inputs, path.join(wdir, 'out'));
      assert.deepStrictEqual([r.status, r.stderr], [0, ''], command);
      await new Promise((resolve) => setTimeout(resolve, 100));
    } finally {
      watcher.close();
    }
    assert.ok(fs.readFileSync(path.join(wdir, 'out')).equals(made), command);
    assert.strictEqual(fs.statSync(path.join(wdir, 'out')).mode & 0o777, fs.statSync(file('old')).mode & 0o777);
    // An unnamed file shows as "#" and its inode number: no entry of the directory.
    assert.deepStrictEqual([...new Set(named)].filter((name) => !/^#\d+$/.test(name)), ['out'], command);
  }
});

test('patch gives the new file the old file\'s permissions, and may replace the old file', async () => {
  const d = file('mode.diff');
  fs.writeFileSync(d, z.diff(oldData, newData, { checksum: true }));
  fs.writeFileSync(file('app'), oldData, { mode: 0o755 });
  fs.chmodSync(file('app'), 0o751);
  // Windows keeps of a mode only whether the file is read-only.
  const mode = process.platform === 'win32' ? 0o666 : 0o751;
  // Over a file of other permissions, the new file has the old file's.
  fs.writeFileSync(file('app.other'), 'private', { mode: 0o600 });
  fs.chmodSync(file('app.other'), 0o600);
  for (const [name, args] of [['a file', [d, file('app.new')]], ['from a pipe', ['-', file('app.piped')]],
    ['over a file of other permissions', [d, file('app.other')]]]) {
    const r = await runPiped(fs.readFileSync(d), 'patch', file('app'), ...args);
    assert.deepStrictEqual([r.status, r.stderr], [0, ''], name);
    assert.strictEqual(fs.statSync(args[1]).mode & 0o777, mode, name);
  }
  // In place: the old file is read until the new one replaces it.
  const inPlace = await run('patch', file('app'), d, file('app'));
  assert.deepStrictEqual(inPlace, { status: 0, stdout: '', stderr: '' });
  assert.ok(fs.readFileSync(file('app')).equals(newData));
  assert.strictEqual(fs.statSync(file('app')).mode & 0o777, mode);
  // Applied again, the checksum record refuses what is now the new version, and keeps it.
  const again = await run('patch', file('app'), d, file('app'));
  assert.strictEqual(again.status, 1);
  assert.match(again.stderr, /is not the version the diff was made from/);
  assert.ok(fs.readFileSync(file('app')).equals(newData));
  assert.deepStrictEqual(fs.readdirSync(path.dirname(d)).filter((f) => f.startsWith('.')), []);
});

test('on a terminal a diff ends with a line of what it made', async () => {
  const cases = [
    [[], /^zeltamend: in-memory search .*\nzeltamend: wrote (\S+): (\d+) bytes, ([\d.]+)% of the new file, in [\d.]+ s \(single compressed diff with checksum record, in-memory search\)\n$/],
    [['--format', 'window', '--no-checksum'], /^zeltamend: wrote (\S+): (\d+) bytes, ([\d.]+)% of the new file, in [\d.]+ s \(single compressed diff without checksum record, window search \(2 MiB windows\)\)\n$/],
    // -q leaves out the bar and the summary, not the choice of search
    [['-q'], /^zeltamend: in-memory search [^\n]*\n$/],
  ];
  for (const [flags, said] of cases) {
    const written = [];
    const stderr = { isTTY: true, write: (s) => { if (!s.startsWith('\r')) written.push(s); } };
    const out = file('summary.diff');
    assert.strictEqual(await main(['diff', file('old'), file('new'), out, ...flags], { stderr }), 0);
    const m = said.exec(written.join(''));
    assert.ok(m, written.join(''));
    if (m[1]) {
      const size = fs.statSync(out).size;
      assert.deepStrictEqual([m[1], Number(m[2])], [out, size]);
      assert.strictEqual(Number(m[3]), Number((100 * size / newData.length).toPrecision(3)));
    }
  }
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
    await t.test(['diff', ...flags].join(' '), async () => {
      const d = file(`round-${i}.diff`);
      const made = await run('diff', file('old'), file('new'), d, ...flags);
      assert.deepStrictEqual(made, { status: 0, stdout: '', stderr: '' });
      assert.strictEqual(fs.readFileSync(d).subarray(0, magic.length).toString('latin1'), magic);
      // A single diff without a record is refused unless the patch says it may go unchecked.
      const unchecked = checksum === 'none' && magic === 'ZELTASF20';
      if (unchecked) {
        const refused = await run('patch', file('old'), d, file(`round-${i}.out`));
        assert.strictEqual(refused.status, 1);
        assert.match(refused.stderr, /carries no checksum record.*\[ZELTAMEND_NO_CHECKSUM\]\n.*--no-require-checksum/);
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
    missingBytes: 0,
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
  assert.strictEqual(damaged.stderr, `zeltamend: ${file('damaged.diff')}: its checksum record is damaged ` +
    '[ZELTAMEND_CORRUPT_DIFF]\nzeltamend: fetch the diff again\n');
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
});

test('the progress bar shows stage, percent and throughput on a terminal only, and never goes back', () => {
  const written = [];
  const tty = { isTTY: true, write: (s) => written.push(s) };
  let now = 0;
  let tick = null;
  const timers = { now: () => now, every: (f) => (tick = f), stop: () => (tick = null) };
  const bar = progressBar(tty, false, timers);
  const steps = [
    // work that reports nothing, with its seconds
    [-2000, 'indexing the old file'],
    [-1000, 'tick'],
    [-500, 'indexing the old file'],
    [0, { phase: 'matching', done: 0, total: 4 << 20 }],
    [1000, { phase: 'matching', done: 3 << 20, total: 4 << 20 }],
    // done, while the work of the stage goes on: said so, with the seconds since
    [1200, { phase: 'matching', done: 4 << 20, total: 4 << 20 }],
    [3300, 'tick'],
    [3500, { phase: 'compressing', done: 1 << 20, total: 2 << 20 }],
    [4500, { phase: 'compressing', done: 2 << 20, total: 2 << 20 }],
    // a total that grows after the stage was done: a second pass, not a bar going back
    [5000, { phase: 'compressing', done: 2 << 20, total: 4 << 20 }],
    [6000, { phase: 'compressing', done: 3 << 20, total: 4 << 20 }],
    // a total that grows meanwhile: the bar stays where it was
    [6500, { phase: 'compressing', done: 3 << 20, total: 8 << 20 }],
    [7000, { phase: 'verifying', done: 1 << 20, total: 1 << 20 }],
  ];
  for (const [t, report] of steps) {
    now = t;
    if (report === 'tick') tick();
    else if (typeof report === 'string') bar.step(report);
    else bar.onProgress(report);
  }
  bar.end();
  assert.strictEqual(tick, null, 'the timer is stopped');
  assert.deepStrictEqual(written, [
    '\r\x1b[Kzeltamend: indexing the old file (0 s)',
    '\r\x1b[Kzeltamend: indexing the old file (1 s)',
    '\r\x1b[Kzeltamend: matching [........................] 0%',
    '\r\x1b[Kzeltamend: matching [##################......] 75% 3 MiB/s',
    '\r\x1b[Kzeltamend: matching [########################] 100%',
    '\r\x1b[Kzeltamend: matching done, finishing (2 s)',
    '\r\x1b[Kzeltamend: compressing [############............] 50%',
    '\r\x1b[Kzeltamend: compressing [########################] 100%',
    '\r\x1b[Kzeltamend: compressing (pass 2) [........................] 0%',
    '\r\x1b[Kzeltamend: compressing (pass 2) [############............] 50% 1 MiB/s',
    '\r\x1b[Kzeltamend: compressing (pass 2) [############............] 50% 683 KiB/s',
    '\r\x1b[Kzeltamend: verifying [########################] 100%',
    '\r\x1b[K',
  ]);
  for (const [stream, quiet] of [[{ isTTY: false }, false], [tty, true]]) {
    const none = progressBar(stream, quiet);
    assert.strictEqual(none.onProgress, undefined);
    none.step('reading the files');
    none.end();
  }
  assert.strictEqual(written.length, 13);
});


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

// Whether the process catches the signal yet (bin/zeltamend.js does before
// its work begins): until then it would end the process as any process, and
// a slow start (under the sanitizers, say) outlasts any fixed wait.
function catches(pid, signal) {
  const caught = /^SigCgt:\s*([0-9a-f]+)$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return caught !== null && (BigInt(`0x${caught[1]}`) & (1n << BigInt(os.constants.signals[signal] - 1))) !== 0n;
}

// On Windows a process gets Ctrl-C only from the console it shares, and
// child.kill() ends it outright, whatever the signal; under Wine,
// scripts/ci/wine-ctrl-c.js sends it from the Unix side.
test('Ctrl-C and SIGTERM remove the output being written and exit with 130 and 143', {
  skip: process.platform === 'win32' && 'no signal to send to a child process on Windows (scripts/ci/wine-ctrl-c.js)',
}, async () => {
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
  for (const [signal, status] of [['SIGINT', 130], ['SIGTERM', 143]]) {
  for (const [command, args, ready] of cases) {
    const name = [signal, command, ...args].join(' ');
    const child = execFile(process.execPath, [bin, command, ...args]);
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    if (args[1] === '-') child.stdin.write(single.subarray(0, 100));
    while (!catches(child.pid, signal)) await new Promise((resolve) => setTimeout(resolve, 10));
    const caught = Date.now();
    while (!ready(caught)) await new Promise((resolve) => setTimeout(resolve, 10));
    child.kill(signal);
    assert.deepStrictEqual(await exited, { code: status, signal: null }, name);
    assert.ok(!fs.existsSync(file('interrupted')), name);
    assert.deepStrictEqual(leftovers(), [], name);
  }
  }
});

test('patch: --max-memory refuses a diff that needs more, --no-require-checksum goes with patch only', async () => {
  const d = file('limits.diff');
  assert.strictEqual((await run('diff', file('old'), file('new'), d)).status, 0);
  const refused = await run('patch', '--max-memory', '1K', file('old'), d, file('limits.out'));
  assert.strictEqual(refused.status, 1);
  assert.match(refused.stderr, /^zeltamend: \S+limits.diff needs \d+ bytes of memory, more than --max-memory \(1024 bytes\) \[ZELTAMEND_MEMORY_LIMIT\]\nzeltamend: raise --max-memory/);
  const piped = await runPiped(fs.readFileSync(d), 'patch', '--max-memory=1K', file('old'), '-', file('limits.out'));
  assert.strictEqual(piped.status, 1);
  assert.match(piped.stderr, /more than --max-memory/);
  const applied = await run('patch', '--max-memory', '64M', file('old'), d, file('limits.out'));
  assert.deepStrictEqual(applied, { status: 0, stdout: '', stderr: '' });
  assert.ok(fs.readFileSync(file('limits.out')).equals(newData));
  for (const args of [['diff', '--no-require-checksum', file('old'), file('new'), d], ['info', '--max-memory=1M', d]]) {
    const r = await run(...args);
    assert.strictEqual(r.status, 2, args.join(' '));
  }
});
