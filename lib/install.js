'use strict';

// npm's install step. Keeps the prebuilt addon when it loads and works here;
// otherwise the module runs the WebAssembly engine the package carries, and
// nothing compiles. "npm rebuild", "--build-from-source", a package without
// the WebAssembly engine and a checkout of the repository (which builds its
// native tests too) build the addon from source with cmake-js. A user's
// install carries no build tools: when a build is needed they are fetched
// then, at the versions of the package's devDependencies, into a folder of
// the package removed after the build.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const target = `${process.platform}-${process.arch}`;
const buildTools = ['cmake-js', 'node-addon-api', 'node-api-headers'];
const checkout = fs.existsSync(path.join(root, 'test', 'native'));

function fromSource() {
  if (process.env.npm_command === 'rebuild') return 'npm rebuild';
  if (process.env.npm_config_build_from_source === 'true') return '--build-from-source';
  if (checkout) return 'a checkout of the repository';
  return '';
}

// In a child process, so that a prebuilt addon that crashes cannot end the
// install; through the module itself, as a user loads it.
function tryPrebuilt() {
  const probe = `
    const { addonPath } = require(${JSON.stringify(path.join(__dirname, 'addon.js'))});
    const file = addonPath();
    const z = require(${JSON.stringify(root)});
    const a = Buffer.from('zeltamend '.repeat(64)), b = Buffer.from('zeltamend! '.repeat(64));
    // The addon is a backend of checked plain values (lib/backend.js).
    const d = z.diff(a, b, {});
    if (!z.patch(a, d, { maxLength: require('node:buffer').constants.MAX_LENGTH }).equals(b)) {
      throw new Error(file + ': diff and patch disagree');
    }
    process.stdout.write(file);`;
  const env = { ...process.env, PREBUILDS_ONLY: '1' };
  delete env.ZELTAMEND_ADDON;
  const r = spawnSync(process.execPath, ['-e', probe], { env, encoding: 'utf8' });
  return r.status === 0 ? { file: r.stdout } : { reason: (r.stderr || r.error?.message || '').trim() };
}

const resolvable = (name, paths) => {
  try {
    require.resolve(`${name}/package.json`, { paths });
    return true;
  } catch {
    return false;
  }
};

// The npm that runs this script, else the one on PATH.
function npm(args, options) {
  const cli = process.env.npm_execpath;
  return cli && /\.[cm]?js$/.test(cli)
    ? spawnSync(process.execPath, [cli, ...args], options)
    : spawnSync(process.platform === 'win32' ? 'npm.cmd' : 'npm', args, { shell: process.platform === 'win32', ...options });
}

// Where cmake-js and the Node-API headers are found: the project's own
// node_modules (a checkout), or a folder they are installed into now.
function toolsFolder() {
  if (buildTools.every((name) => resolvable(name, [root]))) return { dir: null };
  const dir = path.join(root, '.build-tools');
  const { devDependencies } = require(path.join(root, 'package.json'));
  const specs = buildTools.map((name) => `${name}@${devDependencies[name]}`);
  console.log(`zeltamend: fetching the build tools (${specs.join(', ')})`);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'package.json'), '{ "private": true }\n');
  const r = npm(['install', '--no-save', '--no-package-lock', '--no-audit', '--no-fund', '--ignore-scripts',
    '--omit=dev', '--prefix', dir, ...specs], { stdio: 'inherit' });
  if (r.status !== 0) {
    fs.rmSync(dir, { recursive: true, force: true });
    return { error: `npm could not install ${specs.join(' ')}` };
  }
  return { dir };
}

function build() {
  const tools = toolsFolder();
  if (tools.error) {
    console.error(`zeltamend: building the addon from source needs cmake-js and the Node-API headers: ${tools.error}.`);
    return 1;
  }
  const modules = tools.dir && path.join(tools.dir, 'node_modules');
  const cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [modules ?? root] });
  // cmake-js finds node-addon-api from the project's folder, or through NODE_PATH.
  const env = modules ? { ...process.env, NODE_PATH: [modules, process.env.NODE_PATH].filter(Boolean).join(path.delimiter) }
    : process.env;
  // A user's build makes the addon alone; a checkout's its tests and programs too.
  const only = checkout ? [] : ['--CDZELTAMEND_TESTS=OFF', '--CDZELTAMEND_PROGRAMS=OFF'];
  const r = spawnSync(process.execPath, [cmakeJs, 'compile', ...only], { cwd: root, stdio: 'inherit', env });
  if (tools.dir) fs.rmSync(tools.dir, { recursive: true, force: true });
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
    const lines = prebuilt.reason.split('\n');
    const line = lines.find((l) => /^\w*Error\b/.test(l)) || lines.find((l) => /error/i.test(l)) || lines[0];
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
