'use strict';

// npm's install step. Keeps the prebuilt addon when it loads and works here;
// otherwise the module runs the WebAssembly engine the package carries, and
// nothing compiles. "npm rebuild", "--build-from-source", a package without
// the WebAssembly engine and a checkout of the repository (which builds its
// native tests too) build the addon from source with cmake-js.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const target = `${process.platform}-${process.arch}`;

function fromSource() {
  if (process.env.npm_command === 'rebuild') return 'npm rebuild';
  if (process.env.npm_config_build_from_source === 'true') return '--build-from-source';
  if (fs.existsSync(path.join(root, 'test', 'native'))) return 'a checkout of the repository';
  return '';
}

// In a child process, so that a prebuilt addon that crashes cannot end the install.
function tryPrebuilt() {
  const probe = `
    const { addonPath } = require(${JSON.stringify(path.join(__dirname, 'addon.js'))});
    const file = addonPath();
    const z = require(file);
    const a = Buffer.from('zeltamend '.repeat(64)), b = Buffer.from('zeltamend! '.repeat(64));
    if (!z.patch(a, z.diff(a, b)).equals(b)) throw new Error(file + ': diff and patch disagree');
    process.stdout.write(file);`;
  const env = { ...process.env, PREBUILDS_ONLY: '1' };
  delete env.ZELTAMEND_ADDON;
  const r = spawnSync(process.execPath, ['-e', probe], { env, encoding: 'utf8' });
  return r.status === 0 ? { file: r.stdout } : { reason: (r.stderr || r.error?.message || '').trim() };
}

function build() {
  const cmakeJs = require.resolve('cmake-js/bin/cmake-js');
  const r = spawnSync(process.execPath, [cmakeJs, 'compile'], { cwd: root, stdio: 'inherit' });
  if (r.status !== 0) {
    console.error('zeltamend: building the addon from source failed. It needs CMake, a C++17 compiler, make ' +
      'or ninja, and the development files of liblzma, libdivsufsort, libxxhash and zlib (see the README).');
  }
  return r.status ?? 1;
}

function main() {
  const why = fromSource();
  if (!why) {
    const prebuilt = tryPrebuilt();
    if (prebuilt.file) {
      console.log(`zeltamend: using the prebuilt addon ${path.relative(root, prebuilt.file)}`);
      return 0;
    }
    const line = prebuilt.reason.split('\n').find((l) => /Error|error/.test(l)) || prebuilt.reason.split('\n')[0];
    if (fs.existsSync(path.join(root, 'prebuilds', 'wasm', 'zeltamend.wasm'))) {
      console.log(`zeltamend: no prebuilt addon works on ${target} (${line}); using the WebAssembly engine ` +
        '("npm rebuild zeltamend" builds the native addon)');
      return 0;
    }
    console.log(`zeltamend: no prebuilt addon works on ${target} (${line}); building from source`);
  } else {
    console.log(`zeltamend: building the addon from source (${why})`);
  }
  return build();
}

process.exitCode = main();
