'use strict';

// The file functions given paths that misbehave: an output that is one of the
// inputs (refused before anything is written, the input kept as it was),
// missing files, a full device, directories, unreadable and unwritable paths. Each fails with its message,
// synchronously and through the callback alike, and leaves no descriptor open.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const z = require('..');
const { bytes } = require('./helpers/bytes.js');
const { pair } = require('./helpers/pairs.js');
const { fileError, codedError, failsBothWays, symlinksWork } = require('./helpers/files.js');
const { printsEngineLines } = require('./helpers/engine_lines.js');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltamend-faults-'));
test.after(() => {
  fs.chmodSync(file('no search'), 0o700);
  fs.rmSync(dir, { recursive: true, force: true });
});
const file = (name) => path.join(dir, name);

// Each function with its second input, the messages of its opens and what
// writing to a full device ends with.
const diffFailures = {
  secondOpen: 'open new file failed.', outOpen: 'open diff file for write failed.',
  fullDevice: 'TDiffStream::pushBack() write stream error!',
};
const patchFailures = { secondOpen: 'open diff file failed.', outOpen: 'open new file for write failed.' };
const functions = [
  { name: 'diffSingleStream', second: 'new', ...diffFailures },
  { name: 'diffStream', second: 'new', ...diffFailures },
  { name: 'diffWindow', second: 'new', ...diffFailures },
  { name: 'patchSingleStream', second: 'single diff', ...patchFailures, fullDevice: 'patch_single_stream() failed!' },
  { name: 'patchStream', second: 'compressed diff', ...patchFailures, fullDevice: 'patch_decompress() failed!' },
];

const { oldData, newData } = pair(60000, 7);
fs.writeFileSync(file('old'), oldData);
fs.writeFileSync(file('new'), Buffer.concat([newData, bytes(5000, 8)]));
z.diffSingleStream(file('old'), file('new'), file('single diff'));
z.diffStream(file('old'), file('new'), file('compressed diff'));
fs.mkdirSync(file('a directory'));
fs.mkdirSync(file('no search'), { mode: 0o600 });
fs.writeFileSync(file('no access'), oldData, { mode: 0 });
fs.writeFileSync(file('read only'), '', { mode: 0o444 });

const fails = (name, args, expected) => failsBothWays(z[name], args, expected, [dir, '/dev/full']);
const outputIsInput = codedError('Output file is also an input file.', 'ZELTAMEND_OUTPUT_IS_INPUT');

// Other names of the file at p: itself, spelled with ./, a hard link, a symbolic link.
const spellings = [
  ['the same path', (p) => p],
  ['a ./ spelling', (p) => `${path.dirname(p)}/./${path.basename(p)}`],
  ['a relative path', (p) => path.relative(process.cwd(), p)],
  ['a hard link', (p) => link(fs.linkSync, p, file('hard link'))],
  ['a symbolic link', (p) => link(fs.symlinkSync, p, file('symbolic link'))],
].filter(([spelling]) => spelling !== 'a symbolic link' || symlinksWork());
function link(make, target, at) {
  fs.rmSync(at, { force: true });
  make(target, at);
  return at;
}

test('an output that is one of the inputs is refused and the input kept', async (t) => {
  for (const f of functions) {
    await t.test(f.name, async () => {
      for (const input of ['old', f.second]) {
        const before = fs.readFileSync(file(input));
        for (const [spelling, spell] of spellings) {
          const out = spell(file(input));
          await fails(f.name, [file('old'), file(f.second), out], outputIsInput);
          assert.ok(fs.readFileSync(file(input)).equals(before), `${f.name}: ${input} as ${spelling} changed`);
        }
      }
      // Another file with the same content is a different file.
      fs.copyFileSync(file('old'), file('copy'));
      assert.strictEqual(z[f.name](file('old'), file(f.second), file('copy')), file('copy'));
    });
  }
});

test('missing files and a full device', ...printsEngineLines(__filename, async (t) => {
  const missing = path.join(dir, 'no-such-dir', 'file');
  for (const f of functions) {
    await t.test(f.name, async () => {
      const absent = (message) => fileError(message, 'ENOENT', 'open', missing);
      await fails(f.name, [missing, file(f.second), file('out')], absent('open old file failed.'));
      await fails(f.name, [file('old'), missing, file('out')], absent(f.secondOpen));
      await fails(f.name, [file('old'), file(f.second), missing], absent(f.outOpen));
      if (process.platform === 'win32') return;  // which has no full device
      await fails(f.name, [file('old'), file(f.second), '/dev/full'],
        fileError(f.fullDevice, 'ENOSPC', 'write', '/dev/full'));
    });
  }
}));

test('directories given as files', async (t) => {
  for (const f of functions) {
    await t.test(f.name, async () => {
      // An input is read, an output opened for writing: EISDIR from read or open, as fs says.
      const inDir = file('a directory');
      const isDir = (message, syscall) => fileError(message, 'EISDIR', syscall, inDir);
      await fails(f.name, [inDir, file(f.second), file('out')], isDir('open old file failed.', 'read'));
      await fails(f.name, [file('old'), inDir, file('out')], isDir(f.secondOpen, 'read'));
      await fails(f.name, [file('old'), file(f.second), inDir], isDir(f.outOpen, 'open'));
    });
  }
});

const root = process.getuid && process.getuid() === 0;
// Windows keeps of the permission bits only a read-only flag: a read-only
// output is refused there with EPERM, as fs refuses to open it for writing.
test('a read-only output on Windows', { skip: process.platform !== 'win32' && 'on Windows only' }, async (t) => {
  for (const f of functions) {
    await t.test(f.name, async () => {
      const readOnly = file('read only');
      await fails(f.name, [file('old'), file(f.second), readOnly], fileError(f.outOpen, 'EPERM', 'access', readOnly));
      assert.strictEqual(fs.statSync(readOnly).size, 0);
    });
  }
});

test('unreadable and unwritable paths', {
  skip: (root && 'running as root, whom file permissions do not bind') ||
    (process.platform === 'win32' && 'Windows has no permission bits to deny reading or searching'),
}, async (t) => {
  for (const f of functions) {
    await t.test(f.name, async () => {
      const [noAccess, readOnly, unsearchable] = [file('no access'), file('read only'), path.join(file('no search'), 'out')];
      const denied = (message, syscall, at) => fileError(message, 'EACCES', syscall, at);
      await fails(f.name, [noAccess, file(f.second), file('out')], denied('open old file failed.', 'open', noAccess));
      await fails(f.name, [file('old'), noAccess, file('out')], denied(f.secondOpen, 'open', noAccess));
      // A read-only file is not replaced, as a plain open for writing would refuse it.
      await fails(f.name, [file('old'), file(f.second), readOnly], denied(f.outOpen, 'access', readOnly));
      await fails(f.name, [file('old'), file(f.second), unsearchable], denied(f.outOpen, 'open', unsearchable));
      assert.strictEqual(fs.statSync(file('read only')).size, 0);
    });
  }
});
