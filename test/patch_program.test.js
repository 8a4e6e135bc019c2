'use strict';

// zeltamend-patch, the C program over the patch library: it applies what the
// module's diff functions write, checks their checksum records, refuses what
// it cannot apply with a message and its exit status, and never leaves a
// half-written NEW or a temporary file behind.
const test = require('node:test');
const assert = require('node:assert');
const { execFile, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const z = require('..');
const { pair } = require('./helpers/pairs.js');
const { tempDir, symlinksWork } = require('./helpers/files.js');
const program = require('./helpers/program.js');

const { dir, file, missing } = tempDir('patch-program');

function run(...args) {
  return new Promise((resolve) => {
    execFile(program, args, (err, stdout, stderr) =>
      resolve({ status: err ? err.code : 0, stdout, stderr }));
  });
}

const { oldData, newData } = pair(200000, 11);
fs.writeFileSync(file('old'), oldData);
fs.writeFileSync(file('new'), newData);
const diffData = z.diff(oldData, newData);
fs.writeFileSync(file('diff'), diffData);
const checkedDiff = z.diff(oldData, newData, { checksum: true });

const leftovers = () => fs.readdirSync(dir).filter((n) => n.startsWith('.'));

test('the program is built, with nothing of the C++ runtime or the diff side', () => {
  assert.ok(fs.existsSync(program), `${program} is missing: npm ci builds it`);
  // scripts/prebuild-win32.sh checks the Windows build's imports.
  if (process.platform === 'win32') return;
  const needed = execFileSync('readelf', ['-d', program], { encoding: 'utf8' })
    .split('\n').map((l) => /\(NEEDED\).*\[(.*)\]/.exec(l)?.[1]).filter(Boolean);
  assert.deepStrictEqual(needed.filter((n) => /stdc\+\+|gcc_s|divsufsort|libz\./.test(n)), [], needed.join(' '));
});

test('applies the diffs of diff, diffSingleStream and diffWindow', async (t) => {
  const cases = [
    ['diff', () => fs.writeFileSync(file('d1'), diffData), newData],
    ['diff with a checksum record', () => fs.writeFileSync(file('d1'), checkedDiff), newData],
    ['diff to empty data', () => fs.writeFileSync(file('d1'), z.diff(oldData, Buffer.alloc(0))), Buffer.alloc(0)],
    ['diff of equal data', () => fs.writeFileSync(file('d1'), z.diff(oldData, oldData)), oldData],
    ['diffSingleStream', () => z.diffSingleStream(file('old'), file('new'), file('d1')), newData],
    ['diffWindow', () => z.diffWindow(file('old'), file('new'), file('d1'), 4096), newData],
  ];
  for (const [name, make, expected] of cases) {
    await t.test(name, async () => {
      make();
      fs.rmSync(file('out'), { force: true });
      const r = await run(file('old'), file('d1'), file('out'));
      assert.strictEqual(r.status, 0, r.stderr);
      assert.strictEqual(r.stderr, '');
      assert.ok(fs.readFileSync(file('out')).equals(expected));
      assert.deepStrictEqual(leftovers(), []);
    });
  }
  // Names beyond ASCII reach the program as they are (on Windows from the
  // wide-character command line).
  await t.test('paths with non-ASCII characters', async () => {
    const [o, d, n] = ['ancien-старий', 'différence-різниця', 'nouveau-新しい'].map(file);
    fs.copyFileSync(file('old'), o);
    fs.writeFileSync(d, diffData);
    const r = await run(o, d, n);
    assert.strictEqual(r.status, 0, r.stderr);
    assert.ok(fs.readFileSync(n).equals(newData));
  });
});

test('replaces an existing NEW and keeps its mode', async () => {
  fs.writeFileSync(file('out'), 'an older version');
  fs.chmodSync(file('out'), 0o750);
  const r = await run(file('old'), file('diff'), file('out'));
  assert.strictEqual(r.status, 0, r.stderr);
  assert.ok(fs.readFileSync(file('out')).equals(newData));
  // Windows keeps of a mode only a read-only flag.
  if (process.platform !== 'win32') assert.strictEqual(fs.statSync(file('out')).mode & 0o777, 0o750);
});

test('failures: the message, the exit status, and NEW left as it was', async (t) => {
  const cut = diffData.subarray(0, diffData.length - 40);
  const flipped = Buffer.from(diffData);
  flipped[flipped.length >> 1] ^= 0xff;
  fs.writeFileSync(file('cut'), cut);
  fs.writeFileSync(file('flipped'), flipped);
  fs.writeFileSync(file('short-old'), oldData.subarray(1));
  fs.writeFileSync(file('not-a-diff'), 'hello, this is text');
  z.diffStream(file('old'), file('new'), file('compressed'));
  const otherOld = Buffer.from(oldData);
  otherOld[1000] ^= 1;
  fs.writeFileSync(file('other-old'), otherOld);
  fs.writeFileSync(file('checked'), checkedDiff);
  const damagedRecord = Buffer.from(checkedDiff);
  damagedRecord[damagedRecord.length - 1] ^= 1;
  fs.writeFileSync(file('damaged-record'), damagedRecord);
  const cases = [
    ['a diff cut short', ['old', 'cut'], 1, /patch_single_stream\(\) failed!/],
    ['a flipped byte', ['old', 'flipped'], 1, /patch_single_stream\(\) failed!/],
    ['old data of another size', ['short-old', 'diff'], 1, /Old data size mismatch! \(the diff is for 200000 bytes, the file has 199999\)/],
    ['other old data of the same size, with a checksum record', ['other-old', 'checked'], 1, /Old data checksum mismatch!/],
    ['a damaged checksum record', ['old', 'damaged-record'], 1, /Checksum record damaged!/],
    ['not a diff', ['old', 'not-a-diff'], 1, /invalid diff data!/],
    ['a compressed diff', ['old', 'compressed'], 1, /a compressed diff \(ZELTA13\): apply it with patchStream/],
    ['a missing old file', [missing, 'diff'], 1, /open old file failed\. No such file or directory/],
    ['a missing diff', ['old', missing], 1, /open diff file failed\. No such file or directory/],
    ['no checksum record, --require-checksum', ['old', 'diff'], 1, /diff: Checksum record required!/,
      ['--require-checksum']],
    ['more memory than --max-memory', ['old', 'checked'], 1,
      /The diff needs \d+ bytes of memory, more than --max-memory \(1024 bytes\)/, ['--max-memory=1K']],
  ];
  for (const [name, [oldName, diffName], status, message, options = []] of cases) {
    await t.test(name, async () => {
      fs.writeFileSync(file('out'), 'kept');
      const r = await run(...options, path.resolve(dir, oldName), path.resolve(dir, diffName), file('out'));
      assert.strictEqual(r.status, status);
      assert.match(r.stderr, message);
      assert.strictEqual(fs.readFileSync(file('out'), 'utf8'), 'kept');
      assert.deepStrictEqual(leftovers(), []);
    });
  }
});

test('--require-checksum and --max-memory let a diff through that meets them', async () => {
  fs.writeFileSync(file('checked'), checkedDiff);
  for (const args of [['--require-checksum'], ['--max-memory', '64M'], ['--max-memory=67108864', '--require-checksum']]) {
    fs.rmSync(file('out'), { force: true });
    const r = await run(...args, file('old'), file('checked'), file('out'));
    assert.strictEqual(r.status, 0, r.stderr);
    assert.ok(fs.readFileSync(file('out')).equals(newData));
  }
});

test('NEW in a missing directory', async () => {
  const r = await run(file('old'), file('diff'), missing);
  assert.strictEqual(r.status, 1);
  assert.match(r.stderr, /open new file for write failed\. No such file or directory/);
});

test('usage errors exit with 2', async (t) => {
  await t.test('NEW names an input, by another path too', async () => {
    const links = symlinksWork();
    if (links) fs.symlinkSync(file('old'), file('old-link'));
    for (const out of [file('old'), ...(links ? [file('old-link')] : []), file('diff')]) {
      const r = await run(file('old'), file('diff'), out);
      assert.strictEqual(r.status, 2);
      assert.match(r.stderr, /Output file is also an input file\./);
    }
    assert.ok(fs.readFileSync(file('old')).equals(oldData));
    assert.ok(fs.readFileSync(file('diff')).equals(diffData));
  });
  await t.test('wrong arguments, --help, --version', async () => {
    const few = await run(file('old'), file('diff'));
    assert.strictEqual(few.status, 2);
    assert.match(few.stderr, /^usage: zeltamend-patch .*OLD DIFF NEW/);
    const help = await run('--help');
    assert.strictEqual(help.status, 0);
    assert.match(help.stdout, /^usage: zeltamend-patch .*OLD DIFF NEW/);
    for (const args of [['--max-memory=12X'], ['--max-memory='], ['--bogus']]) {
      const r = await run(...args, file('old'), file('diff'), file('out'));
      assert.strictEqual(r.status, 2, args.join(' '));
    }
    const version = await run('--version');
    assert.strictEqual(version.stdout.trim(), `zeltamend-patch ${require('../package.json').version}`);
  });
});
