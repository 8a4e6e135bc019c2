'use strict';

// When no addon loads, the module runs the WebAssembly engine; made to take
// the addon, it says for which platform, where it looked, why the file it
// found failed, and how to build one.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir } = require('./helpers/files.js');

const index = path.join(__dirname, '..', 'index.js');
const { dir, file } = tempDir('loader');

// Loads the module in a child that sees only the prebuilt addons of
// prebuildDir, with ZELTAMEND_BACKEND as backend says (unset when null).
function loadWith(prebuildDir, backend = 'native') {
  const env = { ...process.env, PREBUILDS_ONLY: '1', ZELTAMEND_PREBUILD: prebuildDir };
  delete env.ZELTAMEND_ADDON;
  delete env.ZELTAMEND_BACKEND;
  if (backend !== null) env.ZELTAMEND_BACKEND = backend;
  const probe = `try { const z = require(${JSON.stringify(index)}); ` +
    'const d = z.diff(Buffer.from("old data"), Buffer.from("new data")); ' +
    'console.log(JSON.stringify({ backend: z.backend, patched: z.patch(Buffer.from("old data"), d).toString() })); ' +
    '} catch (e) { console.log(JSON.stringify({ code: e.code, message: e.message })); }';
  const r = spawnSync(process.execPath, ['-e', probe], { env, encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

const target = `${process.platform}-${process.arch}`;

test('a failed load names the platform, where it looked and the command that builds the addon', async (t) => {
  await t.test('no addon for this platform', () => {
    const e = loadWith(file('nothing-here'));
    assert.strictEqual(e.code, 'ZELTAMEND_NO_ADDON');
    assert.match(e.message, new RegExp(`no native addon loads on ${target} \\(Node\\.js ${process.version}`));
    assert.match(e.message, /Looked for a build from source in .*build.Release and a prebuilt addon in .*prebuilds/);
    assert.match(e.message, /No native build was found for platform=/);
    assert.match(e.message, /Build it from source with "npm rebuild zeltamend"/);
  });
  await t.test('a prebuilt addon that does not load', () => {
    const broken = path.join(dir, 'broken', 'prebuilds', target);
    fs.mkdirSync(broken, { recursive: true });
    fs.writeFileSync(path.join(broken, 'zeltamend.napi.glibc.node'), 'not a shared object');
    const e = loadWith(path.join(dir, 'broken'));
    assert.strictEqual(e.code, 'ZELTAMEND_NO_ADDON');
    assert.match(e.message, /zeltamend\.napi\.glibc\.node failed to load: .*(invalid ELF header|file too short|not a valid Win32 application|Bad EXE format)/);
    assert.match(e.message, /npm rebuild zeltamend/);
  });
});

// npm pack builds the engine (scripts/ci/wasm.sh runs this file again with it).
const noWasm = !fs.existsSync(path.join(__dirname, '..', 'prebuilds', 'wasm', 'zeltamend.wasm')) &&
  'the WebAssembly engine is not built (scripts/wasm-build.sh)';

test('without an addon that loads, the module runs the WebAssembly engine', { skip: noWasm }, () => {
  assert.deepStrictEqual(loadWith(file('nothing-here-either'), null), { backend: 'wasm', patched: 'new data' });
  assert.deepStrictEqual(loadWith(file('nothing-here-either'), 'wasm'), { backend: 'wasm', patched: 'new data' });
  const e = loadWith(file('nothing-here-either'), 'other');
  assert.strictEqual(e.code, 'ERR_INVALID_ARG_VALUE');
  assert.match(e.message, /ZELTAMEND_BACKEND must be "native" or "wasm"/);
});
