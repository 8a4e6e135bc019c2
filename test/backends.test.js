'use strict';

// The WebAssembly engine writes the native addon's bytes: the same diffs
// for the same inputs and options, in every format, the same new data from
// them, and the same errors for the same faults.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { bytes, text, edit } = require('./helpers/bytes.js');
const { pair } = require('./helpers/pairs.js');
const { tempDir } = require('./helpers/files.js');

// The module's functions over each backend.
const { forms } = require('../lib/surface.js');

function loadBoth() {
  let native;
  try {
    native = forms(require('../lib/addon.js').load()).calls;
  } catch (e) {
    return { skip: `the native addon does not load here (${e.code}), so there is nothing to compare with` };
  }
  if (!fs.existsSync(path.join(__dirname, '..', 'prebuilds', 'wasm', 'zeltamend.wasm'))) {
    return { skip: 'the WebAssembly engine is not built (scripts/wasm-build.sh)' };
  }
  return { native, wasm: forms(require('../lib/wasm/backend.js')).calls };
}
const { native, wasm, skip } = loadBoth();
const { file } = tempDir('backends');

// Real files of this repository, and edited copies of them.
const root = path.join(__dirname, '..');
const real = (name) => fs.readFileSync(path.join(root, name));

const pairs = [
  ['empty to empty', Buffer.alloc(0), Buffer.alloc(0)],
  ['empty to random', Buffer.alloc(0), bytes(5000, 1)],
  ['random to empty', bytes(5000, 2), Buffer.alloc(0)],
  ['random, unrelated', bytes(70000, 3), bytes(60000, 4)],
  ['random, edited', ...(() => { const o = bytes(300000, 5); return [o, edit(o, 6, 40)]; })()],
  ['moved pieces', ...(() => { const p = pair(200000, 7); return [p.oldData, p.newData]; })()],
  ['text, edited', ...(() => { const o = text(400000, 8); return [o, edit(o, 9, 200)]; })()],
  // Node's zlib is not the engines': its streams are traced under archive: true
  ['gzips of text by Node\'s zlib, edited', ...(() => {
    const o = text(200000, 12);
    return [require('node:zlib').gzipSync(o), require('node:zlib').gzipSync(edit(o, 13, 50))];
  })()],
  ['text, beyond two blocks of the two-thread encoder', ...(() => { const o = text(3 << 20, 10); return [o, edit(o, 11, 300)]; })()],
  ['source files', real('src/diff/cover_search.cpp'), real('src/diff/window_search.cpp')],
  ['a source file, edited', real('lib/cli.js'), edit(real('lib/cli.js'), 12, 30)],
  ['the two WebAssembly modules', ...(() => {
    const dir = path.join(root, 'prebuilds', 'wasm');
    return fs.existsSync(dir) ? [real('prebuilds/wasm/zeltamend-patch.wasm'), real('prebuilds/wasm/zeltamend.wasm')] : [Buffer.alloc(0), Buffer.alloc(0)];
  })()],
];

const memoryOptions = [{}, { checksum: true }, { dictionary: true }, { dictionary: true, checksum: true },
  { compressionThreads: 2 }, { compressionThreads: 2, checksum: true }, { archive: true }];
const fileDiffs = [
  ['diffSingleStream', [{}, { checksum: true }, { compressionThreads: 2 }], 'patchSingleStream'],
  ['diffStream', [{}, { compressionThreads: 2 }], 'patchStream'],
  ['diffWindow', [{}, { checksum: true }, { windowSize: 1 << 16 }, { windowSize: 1 << 16, compressionThreads: 2 }],
    'patchSingleStream'],
];

test('diff() writes the same bytes on both engines, and both patch them back', { skip }, () => {
  for (const [name, oldData, newData] of pairs) {
    for (const options of memoryOptions) {
      const what = `${name}, ${JSON.stringify(options)}`;
      const d = native.diff(oldData, newData, options);
      assert.ok(wasm.diff(oldData, newData, options).equals(d), what);
      assert.ok(wasm.patch(oldData, d).equals(newData), what);
    }
  }
});

test('the directory diff\'s sampleChanges writes the same bytes on both engines', { skip }, () => {
  // Edits within one 64 KiB region of 4 MiB, which evenly spread samples miss.
  const oldData = text(4 << 20, 10);
  const region = edit(oldData.subarray(100000, 100000 + (1 << 16)), 11, 60);
  const newData = Buffer.concat([oldData.subarray(0, 100000), region, oldData.subarray(100000 + (1 << 16))]);
  const engines = [require('../lib/addon.js').load(), require('../lib/wasm/backend.js')];
  const [sampled, alsoSampled] = engines.map((e) => e.diff(oldData, newData, { dictionary: true, sampleChanges: true }));
  assert.ok(!sampled.equals(engines[0].diff(oldData, newData, { dictionary: true })), 'the fixture shows no effect of the option');
  assert.ok(alsoSampled.equals(sampled));
  assert.ok(wasm.patch(oldData, sampled).equals(newData));
});

test('the file diffs write the same bytes on both engines, and both patch them back', { skip }, () => {
  for (const [name, oldData, newData] of pairs.filter(([n]) => !n.startsWith('text, beyond'))) {
    fs.writeFileSync(file('old'), oldData);
    fs.writeFileSync(file('new'), newData);
    for (const [fn, optionSets, patchFn] of fileDiffs) {
      for (const options of optionSets) {
        const what = `${fn}: ${name}, ${JSON.stringify(options)}`;
        native[fn](file('old'), file('new'), file('native.diff'), options);
        wasm[fn](file('old'), file('new'), file('wasm.diff'), options);
        assert.ok(fs.readFileSync(file('wasm.diff')).equals(fs.readFileSync(file('native.diff'))), what);
        wasm[patchFn](file('old'), file('native.diff'), file('patched'));
        assert.ok(fs.readFileSync(file('patched')).equals(newData), what);
      }
    }
  }
});

test('both engines fail alike on the same faults', { skip }, () => {
  const oldData = bytes(50000, 20);
  const newData = edit(oldData, 21, 20);
  const d = native.diff(oldData, newData, { checksum: true });
  fs.writeFileSync(file('fault old'), oldData);
  fs.writeFileSync(file('fault diff'), d);
  const flipped = Buffer.from(d);
  flipped[flipped.length >> 1] ^= 0xff;
  const wrongOld = Buffer.from(oldData);
  wrongOld[100] ^= 1;
  const cases = [
    ['a diff cut short', (z) => z.patch(oldData, d.subarray(0, d.length >> 1))],
    ['a damaged body', (z) => z.patch(oldData, flipped)],
    ['other old data', (z) => z.patch(wrongOld, d)],
    ['old data of another size', (z) => z.patch(oldData.subarray(1), d)],
    ['not a diff', (z) => z.patch(oldData, Buffer.from('not a diff at all'))],
    ['a missing old file', (z) => z.patchSingleStream(file('missing'), file('fault diff'), file('out'))],
    ['a directory as output', (z) => z.patchSingleStream(file('fault old'), file('fault diff'), path.dirname(file('x')))],
    ['a compressed diff read as single', (z) => z.patchStream(file('fault old'), file('fault diff'), file('out'))],
  ];
  const failure = (f) => {
    try {
      f();
    } catch (e) {
      return { message: e.message, code: e.code, errno: e.errno, syscall: e.syscall, path: e.path };
    }
    return null;
  };
  for (const [name, f] of cases) {
    const expected = failure(() => f(native));
    assert.notStrictEqual(expected, null, `${name}: the addon did not fail`);
    assert.deepStrictEqual(failure(() => f(wasm)), expected, name);
  }
});

test('both engines print the same diagnostic line for a failed system call', { skip }, () => {
  const { spawnSync } = require('node:child_process');
  fs.writeFileSync(file('line old'), bytes(3000, 30));
  fs.writeFileSync(file('line diff'), native.diff(bytes(3000, 30), bytes(3000, 31)));
  // The engine's line goes to the process's standard error, so each runs alone.
  const lineOf = (backend, args) => {
    const script = `try { require(${JSON.stringify(root)}).patchSingleStream(...${JSON.stringify(args)}); } catch {}`;
    const r = spawnSync(process.execPath, ['-e', script], { env: { ...process.env, ZELTAMEND_BACKEND: backend }, encoding: 'utf8' });
    return r.stderr.split('\n').filter((l) => l.startsWith('call import system api error!'));
  };
  for (const [name, args] of [['a missing old file', [file('missing'), file('line diff'), file('out')]],
    ['a file as a directory', [path.join(file('line old'), 'x'), file('line diff'), file('out')]]]) {
    const expected = lineOf('native', args);
    assert.notStrictEqual(expected.length, 0, `${name}: the addon printed no line`);
    assert.deepStrictEqual(lineOf('wasm', args), expected, name);
  }
});

// On Windows the engine's file system sees a path as /C:/dir/name; every
// call it makes to fs gets the Windows form back (also checked for real by
// the suite under Wine).
test('Windows paths reach the engine in its form and fs in theirs', () => {
  const hostFs = require('../lib/wasm/host_fs.js');
  const win = path.win32;
  for (const [host, engine] of [['C:\\dir\\naïve name', '/C:/dir/naïve name'], ['d:/mixed\\sep/', '/d:/mixed/sep'],
    ['\\\\server\\share\\f', '//server/share/f'], ['\\\\.\\nul', '//./nul']]) {
    assert.strictEqual(hostFs.toEngine(host, win), engine, host);
    assert.strictEqual(hostFs.fromEngine(engine, win), win.normalize(host).replace(/\\$/, ''), engine);
  }
  const calls = [];
  const base = {
    renameSync: (...args) => calls.push(args),
    readlinkSync: (p) => (p.endsWith('abs') ? 'C:\\target' : '..\\other\\target'),
    realpathSync: Object.assign(() => assert.fail('not the system\'s lookup'),
      { native: (p) => (p === 'C:\\dir\\link' ? 'D:\\files\\target' : p) }),
  };
  const wrapped = hostFs.engineFs(win, base);
  // Where an output goes: the system follows the links, the engine gets its form.
  assert.strictEqual(wrapped.realpathSync.native('/C:/dir/link'), '/D:/files/target');
  wrapped.renameSync('/C:/a/.b.tmp', '/C:/a/b');
  assert.deepStrictEqual(calls, [['C:\\a\\.b.tmp', 'C:\\a\\b']]);
  assert.strictEqual(wrapped.readlinkSync('/C:/link abs'), '/C:/target');
  assert.strictEqual(wrapped.readlinkSync('/C:/link rel'), '../other/target');
  // Elsewhere nothing changes.
  assert.strictEqual(hostFs.engineFs(path.posix, base), base);
  assert.strictEqual(hostFs.toEngine('rel/x', path.posix), 'rel/x');
});
