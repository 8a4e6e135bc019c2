'use strict';

// Every function that writes a file writes a new file beside its output and
// renames it into place only once the result is complete and verified: a
// failure leaves a file already at the output exactly as it was and nothing
// beside it; a success replaces it, keeping its permission bits. A full disk
// is a small tmpfs mounted in a mount namespace of a child process.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const z = require('..');
const zp = require('../promises');
const { main } = require('../lib/cli.js');
const { bytes } = require('./helpers/bytes.js');
const { pair } = require('./helpers/pairs.js');
const { tempDir, openFilesUnder, symlinksWork, call, matches, codedError, fileError } = require('./helpers/files.js');

const { dir, file } = tempDir('outputs');
const { oldData, newData } = pair(200000, 5);
// Fresh bytes make the body long enough that the new file is written to
// before a cut or damaged body is noticed.
const newBig = Buffer.concat([newData, bytes(100000, 6)]);
fs.writeFileSync(file('old'), oldData);
fs.writeFileSync(file('new'), newBig);
fs.writeFileSync(file('short old'), oldData.subarray(1));
const wrongOld = Buffer.from(oldData);
wrongOld[1234] ^= 1;
fs.writeFileSync(file('wrong old'), wrongOld);
z.diffSingleStream(file('old'), file('new'), file('single'));
z.diffSingleStream(file('old'), file('new'), file('checksummed'), { checksum: true });
z.diffStream(file('old'), file('new'), file('compressed'));
for (const name of ['single', 'compressed']) {
  const d = fs.readFileSync(file(name));
  fs.writeFileSync(file(`${name} cut`), d.subarray(0, Math.floor(d.length * 0.6)));
}
const flipped = fs.readFileSync(file('checksummed'));
flipped[Math.floor(flipped.length / 2)] ^= 0x40;
fs.writeFileSync(file('flipped'), flipped);

const kept = 'already here';
// Windows keeps of a mode only whether the file is read-only.
const keptMode = process.platform === 'win32' ? 0o666 : 0o640;
const out = file('out');
function putKept() {
  fs.writeFileSync(out, kept);
  fs.chmodSync(out, keptMode);
}
const listing = () => fs.readdirSync(dir).sort();

// The three forms of a failing call each leave out, and the directory, as they were.
async function keepsOutput(name, args, check) {
  putKept();
  const before = listing();
  const forms = [
    () => new Promise((resolve, reject) => { try { z[name](...args); resolve(); } catch (e) { reject(e); } }),
    () => call(z[name], ...args),
    () => zp[name](...args),
  ];
  for (const form of forms) {
    await assert.rejects(form(), check);
    assert.strictEqual(fs.readFileSync(out, 'utf8'), kept, `${name}: output changed`);
    assert.strictEqual(fs.statSync(out).mode & 0o777, keptMode, `${name}: mode changed`);
    assert.deepStrictEqual(listing(), before, `${name}: files left beside the output`);
    assert.deepStrictEqual(await openFilesUnder(dir), [], `${name}: descriptors left`);
  }
}

test('a failed patch leaves the file at its output as it was', async () => {
  const single = 'patch_single_stream() failed!';
  // A flipped byte of an LZMA2 body either stops its decoder or decodes to
  // other bytes, which the checksum record then refuses.
  const damagedBody = (e) => {
    const either = [[single, 'ZELTAMEND_CORRUPT_DIFF'], ['New data checksum mismatch!', 'ZELTAMEND_NEW_DATA_MISMATCH']];
    assert.ok(either.some(([message, code]) => e.message === message && e.code === code), `${e.code}: ${e.message}`);
    return true;
  };
  const cases = [
    ['patchSingleStream', 'old', 'single cut', matches(codedError(single, 'ZELTAMEND_CORRUPT_DIFF'))],
    ['patchSingleStream', 'old', 'flipped', damagedBody],
    ['patchSingleStream', 'short old', 'single', matches(codedError(single, 'ZELTAMEND_OLD_SIZE_MISMATCH'))],
    ['patchSingleStream', 'wrong old', 'checksummed',
      matches(codedError('Old data checksum mismatch!', 'ZELTAMEND_OLD_DATA_MISMATCH'))],
    ['patchStream', 'old', 'compressed cut',
      matches(codedError('patch_decompress() failed!', 'ZELTAMEND_CORRUPT_DIFF'))],
    ['patchStream', 'short old', 'compressed',
      matches(codedError('Old data size mismatch!', 'ZELTAMEND_OLD_SIZE_MISMATCH'))],
  ];
  for (const [name, o, d, check] of cases) {
    await keepsOutput(name, [file(o), file(d), out], check);
  }
});

test('a success replaces the output, keeping its permission bits, and follows a link to it', async () => {
  const writers = [
    ['patchSingleStream', () => z.patchSingleStream(file('old'), file('checksummed'), out), newBig],
    ['patchStream', () => z.patchStream(file('old'), file('compressed'), out), newBig],
    ['diffSingleStream', () => z.diffSingleStream(file('old'), file('new'), out), fs.readFileSync(file('single'))],
    ['diffStream', () => z.diffStream(file('old'), file('new'), out), fs.readFileSync(file('compressed'))],
    ['diffWindow', () => z.diffWindow(file('old'), file('new'), out), null],
  ];
  const links = symlinksWork();
  fs.rmSync(file('link'), { force: true });
  if (links) fs.symlinkSync('out', file('link'));
  for (const [name, write, expected] of writers) {
    putKept();
    const before = listing();
    write();
    assert.strictEqual(fs.statSync(out).mode & 0o777, keptMode, name);
    if (expected) assert.ok(fs.readFileSync(out).equals(expected), name);
    assert.deepStrictEqual(listing(), before, `${name}: files left beside the output`);
  }
  // Through the link: the file it names is replaced, the link stays a link.
  if (links) {
    putKept();
    z.patchSingleStream(file('old'), file('single'), file('link'));
    assert.ok(fs.lstatSync(file('link')).isSymbolicLink());
    assert.ok(fs.readFileSync(out).equals(newBig));
  }
  // A new file gets what a plain create gives: 0666 less the umask.
  fs.rmSync(out);
  const mask = process.umask();
  z.patchStream(file('old'), file('compressed'), out);
  assert.strictEqual(fs.statSync(out).mode & 0o777, 0o666 & ~mask);
});

test('an output that is not a regular file is written in place', () => {
  assert.strictEqual(z.patchSingleStream(file('old'), file('single'), os.devNull), os.devNull);
  if (process.platform !== 'win32') assert.ok(fs.statSync(os.devNull).isCharacterDevice());
});

test('the command keeps the file at OUT when it fails, and replaces it when it succeeds', async () => {
  const stderr = { written: '', write(s) { this.written += s; } };
  putKept();
  const before = listing();
  assert.strictEqual(await main(['patch', file('old'), file('single cut'), out], { stderr }), 1);
  assert.strictEqual(fs.readFileSync(out, 'utf8'), kept);
  assert.deepStrictEqual(listing(), before);
  // --format single writes diff()'s Buffer from JavaScript, by the same rules.
  assert.strictEqual(await main(['diff', file('old'), file('new'), out, '--no-checksum'], { stderr }), 0);
  assert.ok(z.patch(oldData, fs.readFileSync(out)).equals(newBig));
  assert.strictEqual(fs.statSync(out).mode & 0o777, keptMode);
  assert.deepStrictEqual(listing(), before);
});

// Windows limits a plain path to 260 characters (MAX_PATH); longer ones
// must go through its \\?\ namespace, and the output's temporary name
// beside it is longer still.
test('paths longer than 260 characters, output and temporary file too', () => {
  const deep = path.join(dir, ...Array.from({ length: 6 }, (_, i) => `${'long directory name '.repeat(3)}${i}`));
  fs.mkdirSync(deep, { recursive: true });
  const [o, d, n] = ['old', 'diff', 'new'].map((name) => path.join(deep, name));
  assert.ok(n.length > 300, `${n.length} characters`);
  fs.copyFileSync(file('old'), o);
  fs.copyFileSync(file('single'), d);
  fs.writeFileSync(n, kept);
  assert.strictEqual(z.patchSingleStream(o, d, n), n);
  assert.ok(fs.readFileSync(n).equals(newBig));
  z.diffSingleStream(o, n, d);
  assert.ok(z.patch(oldData, fs.readFileSync(d)).equals(newBig));
  assert.deepStrictEqual(fs.readdirSync(deep).sort(), ['diff', 'new', 'old']);
});

// Paths as a user gives them: relative to the working directory, names
// not in ASCII, either separator on Windows; a missing file is named in the
// error as it was given.
test('relative paths and non-ASCII names, synchronously and through the workers', async () => {
  const folder = 'répertoire 😀';
  const [oldName, newName, diffName, outName] = ['ancien-старий', 'nouveau-新しい', 'différence-різниця', 'résultat-结果'];
  fs.mkdirSync(file(folder));
  fs.copyFileSync(file('old'), path.join(file(folder), oldName));
  fs.copyFileSync(file('new'), path.join(file(folder), newName));
  const spellings = [(name) => path.join(folder, name)];
  if (process.platform === 'win32') spellings.push((name) => `${folder}/${name}`);
  const cwd = process.cwd();
  process.chdir(dir);
  try {
    for (const at of spellings) {
      for (const [diffFn, patchFn] of [['diffSingleStream', 'patchSingleStream'], ['diffStream', 'patchStream'],
        ['diffWindow', 'patchSingleStream']]) {
        const what = `${diffFn}, ${at('')}`;
        assert.strictEqual(z[diffFn](at(oldName), at(newName), at(diffName)), at(diffName), what);
        assert.strictEqual(await call(z[patchFn], at(oldName), at(diffName), at(outName)), at(outName), what);
        assert.ok(fs.readFileSync(path.join(file(folder), outName)).equals(newBig), what);
      }
      const missing = at('manquant-відсутній');
      for (const form of [() => Promise.resolve().then(() => z.patchStream(missing, at(diffName), at(outName))),
        () => call(z.patchStream, missing, at(diffName), at(outName))]) {
        await assert.rejects(form(), matches(fileError('open old file failed.', 'ENOENT', 'open', missing)));
      }
    }
    assert.deepStrictEqual(fs.readdirSync(file(folder)).sort(), [oldName, newName, diffName, outName].sort());
  } finally {
    process.chdir(cwd);
  }
});

// The child runs the cases on the small tmpfs it mounted; see
// helpers/full_disk_child.js.
function fullDisk() {
  if (process.platform === 'win32') return { skip: 'Windows has no mount namespaces' };
  const child = path.join(__dirname, 'helpers', 'full_disk_child.js');
  const mnt = fs.mkdtempSync(path.join(dir, 'mnt-'));
  const asRoot = process.getuid() === 0;
  const script = 'mount -t tmpfs -o size=256k tmpfs "$1" && exec "$2" "$3" "$1" "$4"';
  const r = spawnSync('unshare', [...(asRoot ? [] : ['--map-root-user']), '--mount', 'sh', '-c', script, 'sh',
    mnt, process.execPath, child, dir], { encoding: 'utf8' });
  if (r.error || r.status !== 0 || !r.stdout.startsWith('[')) return { skip: (r.error && r.error.message) || r.stderr };
  return { findings: JSON.parse(r.stdout) };
}

const disk = fullDisk();
test('a full disk leaves the file at the output as it was', { skip: disk.skip && `no tmpfs of our own: ${disk.skip}` },
  () => {
    assert.deepStrictEqual(disk.findings.map((f) => f.name), [
      'diffSingleStream', 'diffStream', 'diffWindow', 'patchSingleStream', 'patchStream', 'zeltamend diff',
    ]);
    for (const f of disk.findings) {
      assert.strictEqual(f.code, 'ENOSPC', `${f.name}: ${f.message}`);
      assert.strictEqual(f.kept, true, `${f.name}: the output changed`);
      assert.deepStrictEqual(f.left, [], `${f.name}: files left beside the output`);
    }
  });
