'use strict';

// Paths between the host and the engine. The engine's file system (its C
// library and emscripten's NODERAWFS) knows POSIX paths only: "/" parts,
// and absolute where they begin with "/". On Windows a path therefore
// reaches the engine resolved, as /C:/dir/name (\\server\share\name as
// //server/share/name), and every call the engine makes to Node's fs gets
// it back as C:\dir\name. Elsewhere paths pass as they are.
const fs = require('node:fs');
const nodePath = require('node:path');

function toEngine(p, path = nodePath) {
  if (path.sep !== '\\') return p;
  const posix = path.resolve(p).replace(/\\/g, '/');
  return posix.startsWith('//') ? posix : `/${posix}`;
}

function fromEngine(p, path = nodePath) {
  if (path.sep !== '\\' || typeof p !== 'string') return p;
  return (/^\/[A-Za-z]:/.test(p) ? p.slice(1) : p).replace(/\//g, '\\');
}

// A link's text as the engine follows it: absolute ones in the engine's
// form, relative ones with its separator.
function linkToEngine(text, path = nodePath) {
  return path.isAbsolute(text) && /^(?:[A-Za-z]:|[\\/]{2})/.test(text) ? toEngine(text, path)
    : text.replace(/\\/g, '/');
}

// The fs calls NODERAWFS makes with paths, by how many leading arguments are paths.
const kPathCalls = {
  openSync: 1, statSync: 1, lstatSync: 1, readlinkSync: 1, renameSync: 2, unlinkSync: 1, mkdirSync: 1,
  rmdirSync: 1, readdirSync: 1, chmodSync: 1, chownSync: 1, truncateSync: 1, utimesSync: 1, symlinkSync: 2,
  writeFileSync: 1, existsSync: 1, accessSync: 1, realpathSync: 1,
};

// Node's fs as the engine should call it on this host: fs itself off Windows.
function engineFs(path = nodePath, base = fs) {
  if (path.sep !== '\\') return base;
  const wrapped = Object.create(base);
  const wrap = (f, name, count) => (...args) => {
    for (let i = 0; i < count && i < args.length; i++) {
      if (typeof args[i] === 'string') args[i] = fromEngine(args[i], path);
    }
    const r = f(...args);
    if (typeof r !== 'string') return r;
    if (name === 'readlinkSync') return linkToEngine(r, path);
    return name === 'realpathSync' ? toEngine(r, path) : r;
  };
  for (const [name, count] of Object.entries(kPathCalls)) wrapped[name] = wrap(base[name], name, count);
  // The system's own lookup, links followed, for where the output goes.
  if (base.realpathSync?.native) wrapped.realpathSync.native = wrap(base.realpathSync.native, 'realpathSync', 1);
  return wrapped;
}

module.exports = { toEngine, fromEngine, engineFs };
