'use strict';

// Finds and loads the native addon: the file ZELTAMEND_ADDON names when it is
// set (.ci/run tests a build with the sanitizers this way), else a build from
// source (build/Release/), else the prebuilt addon of this platform and
// architecture (prebuilds/<platform>-<arch>/), as node-gyp-build chooses.
const path = require('node:path');
const nodeGypBuild = require('node-gyp-build');

const root = path.join(__dirname, '..');
const target = `${process.platform}-${process.arch}`;
const buildCommand = 'npm rebuild zeltamend';

function addonPath() {
  if (process.env.ZELTAMEND_ADDON) return path.resolve(process.env.ZELTAMEND_ADDON);
  return nodeGypBuild.resolve(root);
}

function libc() {
  if (process.platform !== 'linux') return '';
  const glibc = process.report.getReport().header.glibcVersionRuntime;
  return glibc ? `glibc ${glibc}` : 'not glibc';
}

function noAddon(cause, file) {
  const where = [`Node.js ${process.version}`, libc()].filter(Boolean).join(', ');
  const reason = file ? `${file} failed to load: ${cause.message}` : cause.message.trim();
  const err = new Error(
    `zeltamend: no native addon loads on ${target} (${where}).\n` +
    `Looked for a build from source in ${path.join(root, 'build', 'Release')} and a prebuilt addon in ` +
    `${path.join(root, 'prebuilds', target)}.\n${reason}\n` +
    `Build it from source with "${buildCommand}" (it needs CMake, a C++17 compiler and the development ` +
    'files of liblzma, libdivsufsort, libxxhash and zlib; see the README).',
    { cause });
  err.code = 'ZELTAMEND_NO_ADDON';
  return err;
}

function load() {
  if (process.env.ZELTAMEND_ADDON) return require(addonPath());
  let file;
  try {
    file = addonPath();
    return require(file);
  } catch (e) {
    throw noAddon(e, file);
  }
}

module.exports = { load, addonPath, buildCommand };
