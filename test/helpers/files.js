'use strict';

// What the file tests share: a temporary directory of their own, removed
// after their tests, with names in it and a path whose directory does not
// exist; the descriptors left open on a case's files; a call that must fail
// the same way synchronously and through its callback; a callback call as a
// promise.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');

function tempDir(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `zeltamend-${name}-`));
  test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return { dir, file: (n) => path.join(dir, n), missing: path.join(dir, 'no-such-dir', 'file') };
}

// The files under the given paths (directories, or files such as /dev/full)
// that this process holds open, read through the links of /proc/self/fd once
// pending closes have had their turn. Descriptors of anything else (the test
// runner's, a stream an earlier test is still closing) are left out: they
// come and go on their own.
// Windows has no such list (under Wine, /proc/self/fd would show Wine's own
// descriptors), so there nothing is found.
async function openFilesUnder(...paths) {
  if (process.platform === 'win32') return [];
  for (let i = 0; i < 3; i++) await new Promise((resolve) => setImmediate(resolve));
  const open = [];
  for (const fd of fs.readdirSync('/proc/self/fd')) {
    let target;
    try {
      target = fs.readlinkSync(path.join('/proc/self/fd', fd));
    } catch {
      continue;  // closed meanwhile, or the directory listing's own descriptor
    }
    if (paths.some((p) => target === p || target.startsWith(`${p}/`))) open.push(`${fd} -> ${target}`);
  }
  return open;
}

const call = (fn, ...args) =>
  new Promise((resolve, reject) => fn(...args, (err, out) => (err ? reject(err) : resolve(out))));

// What an Error must be: a message, or an object of the properties it must
// have ({ message, code, errno, syscall, path }); a property given as
// undefined must be absent.
function matches(expected) {
  const want = typeof expected === 'string' ? { message: expected } : expected;
  return (e) => {
    assert.ok(e instanceof Error && !(e instanceof TypeError), `not an Error but ${e}`);
    for (const [key, value] of Object.entries(want)) assert.strictEqual(e[key], value, `${want.message}: ${key}`);
    return true;
  };
}

// Whether symbolic links can be made here: Wine reports them made and
// makes nothing.
let linksMade;
function symlinksWork() {
  if (linksMade === undefined) {
    const d = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltamend-link-'));
    try {
      fs.writeFileSync(path.join(d, 'file'), '');
      fs.symlinkSync('file', path.join(d, 'link'));
      linksMade = fs.lstatSync(path.join(d, 'link')).isSymbolicLink();
    } catch {
      linksMade = false;
    } finally {
      fs.rmSync(d, { recursive: true, force: true });
    }
  }
  return linksMade;
}

// The errno fs gives with a code: libuv's number, the negated C library
// number on POSIX systems but not on Windows (ENOENT: -4058).
const errnoOf = (code) => [...util.getSystemErrorMap()].find(([, [name]]) => name === code)[0];

// The expected Error of a failing system call on a file (as fs has it), and
// of any other failure: its code and nothing about files.
const fileError = (message, code, syscall, file) => ({ message, code, errno: errnoOf(code), syscall, path: file });
const codedError = (message, code) => ({ message, code, errno: undefined, syscall: undefined, path: undefined });

// Runs fn synchronously and through the callback: both must fail as expected
// (see matches) and leave no descriptor open under paths.
async function failsBothWays(fn, args, expected, paths) {
  const check = matches(expected);
  assert.throws(() => fn(...args), check);
  assert.deepStrictEqual(await openFilesUnder(...paths), [], 'descriptors left after the synchronous call');
  await assert.rejects(call(fn, ...args), check);
  assert.deepStrictEqual(await openFilesUnder(...paths), [], 'descriptors left after the callback');
}

module.exports = { tempDir, openFilesUnder, symlinksWork, call, matches, errnoOf, fileError, codedError, failsBothWays };
