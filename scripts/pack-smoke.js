'use strict';

// Copied by pack-smoke.sh (and, for Windows under Wine, scripts/ci/wine.sh)
// into a project that installed the packed module and run there (so that
// 'zeltamend' resolves to the installed package, not to this checkout):
//   node smoke.js prebuilt|source
// Checks which addon was chosen, then uses every function (sync, callback and
// promise forms), createPatchStream, a path with non-ASCII characters, an
// output replaced whole, an output that is an input refused, the zeltamend
// command (with absolute paths, which on Windows have a drive and
// backslashes), and the module in one worker thread and in two at once.
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pipeline } = require('node:stream/promises');
const { Worker } = require('node:worker_threads');

const expected = process.argv[2];
const app = __dirname;
const pkg = path.join(app, 'node_modules', 'zeltamend');
const z = require('zeltamend');
const zp = require('zeltamend/promises');

// Every function once, between files of dir; throws on a wrong result.
async function useAll(z, zp, dir) {
  const oldData = Buffer.from('The quick brown fox jumps over the lazy dog. '.repeat(2000));
  const newData = Buffer.from(oldData.toString().replace(/lazy/g, 'sleepy'));
  const f = (n) => path.join(dir, n);
  const same = (name, data) => {
    if (!fs.readFileSync(f(name)).equals(data)) throw new Error(`${name} is not the new data`);
  };
  const d = z.diff(oldData, newData);
  if (!z.patch(oldData, d).equals(newData)) throw new Error('diff + patch');
  fs.writeFileSync(f('old'), oldData);
  fs.writeFileSync(f('new'), newData);
  z.diffSingleStream(f('old'), f('new'), f('single.diff'));
  z.patchSingleStream(f('old'), f('single.diff'), f('single.out'));
  same('single.out', newData);
  await new Promise((resolve, reject) => z.diffStream(f('old'), f('new'), f('stream.diff'), (e) => (e ? reject(e) : resolve())));
  await new Promise((resolve, reject) => z.patchStream(f('old'), f('stream.diff'), f('stream.out'), (e) => (e ? reject(e) : resolve())));
  same('stream.out', newData);
  await zp.diffWindow(f('old'), f('new'), f('window.diff'), 4096);
  await zp.patchSingleStream(f('old'), f('window.diff'), f('window.out'));
  same('window.out', newData);
  if (!(await zp.patch(oldData, await zp.diff(oldData, newData))).equals(newData)) throw new Error('promise forms');
  await pipeline(fs.createReadStream(f('single.diff')), z.createPatchStream(f('old')), fs.createWriteStream(f('piped')));
  same('piped', newData);
  // A name in three scripts; an output already there replaced whole by a
  // shorter one; an output that is an input refused, the input kept.
  const named = f('données-дані-数据');
  fs.writeFileSync(named, oldData);
  fs.writeFileSync(f('replaced'), Buffer.concat([newData, newData]));
  z.patchSingleStream(named, f('single.diff'), f('replaced'));
  same('replaced', newData);
  let refused;
  try {
    z.patchSingleStream(named, f('single.diff'), named);
  } catch (e) {
    refused = e.code;
  }
  if (refused !== 'ZELTAMEND_OUTPUT_IS_INPUT') throw new Error(`output = input: ${refused}`);
  same(path.basename(named), oldData);
}

function inWorker(dir) {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const fs = require('node:fs'), path = require('node:path'), { pipeline } = require('node:stream/promises');
    const z = require(workerData.main), zp = require(workerData.promises);
    (${useAll})(z, zp, workerData.dir).then(() => parentPort.postMessage('ok'), (e) => parentPort.postMessage(String(e)));`;
  const workerData = { main: require.resolve('zeltamend'), promises: require.resolve('zeltamend/promises'), dir };
  return new Promise((resolve, reject) => {
    const w = new Worker(source, { eval: true, workerData });
    w.once('message', (m) => (m === 'ok' ? resolve() : reject(new Error(`worker: ${m}`))));
    w.once('error', reject);
  });
}

async function main() {
  // The addon the loader chose: the prebuilt one, or the one the install built.
  assert.strictEqual(path.dirname(require.resolve('zeltamend')), pkg);
  const { addonPath } = require(path.join(pkg, 'lib', 'addon.js'));
  const chosen = path.relative(pkg, addonPath());
  const prebuilt = process.platform === 'win32' ? 'zeltamend.napi.node' : 'zeltamend.napi.glibc.node';
  const wanted = expected === 'prebuilt' ? path.join('prebuilds', `${process.platform}-${process.arch}`, prebuilt)
    : path.join('build', 'Release', 'zeltamend.node');
  assert.strictEqual(chosen, wanted, `the ${expected} addon is not the one loaded`);
  if (expected === 'prebuilt') assert.ok(!fs.existsSync(path.join(pkg, 'build')), 'the install built the addon');
  // The native tests are never part of a user's build.
  assert.ok(!fs.existsSync(path.join(pkg, 'build', 'test')), 'the install built the native tests');

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltamend-smoke-'));
  try {
    const dir = (n) => {
      const d = path.join(work, n);
      fs.mkdirSync(d);
      return d;
    };
    await useAll(z, zp, dir('main'));
    await inWorker(dir('worker'));
    await Promise.all([inWorker(dir('worker-a')), inWorker(dir('worker-b')), useAll(z, zp, dir('main-again'))]);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }

  // The command, through the link npm made for it (on Windows, where npm's
  // link is a .cmd script, through node).
  const link = path.join(app, 'node_modules', '.bin', 'zeltamend');
  const command = process.platform === 'win32' ? process.execPath : link;
  const run = (args, opts) =>
    execFileSync(command, process.platform === 'win32' ? [path.join(pkg, 'bin', 'zeltamend.js'), ...args] : args,
      { cwd: app, ...opts });
  const oldData = Buffer.from('The quick brown fox jumps over the lazy dog. '.repeat(200));
  const newData = Buffer.from(oldData.toString().replace(/lazy/g, 'sleepy'));
  fs.writeFileSync(path.join(app, 'old'), oldData);
  fs.writeFileSync(path.join(app, 'new'), newData);
  run(['diff', 'old', 'new', 'diff']);
  run(['patch', 'old', 'diff', 'out']);
  assert.ok(fs.readFileSync(path.join(app, 'out')).equals(newData), 'zeltamend diff + patch');
  fs.rmSync(path.join(app, 'out'));
  run(['patch', path.resolve(app, 'old'), path.resolve(app, 'diff'), path.resolve(app, 'out')]);
  assert.ok(fs.readFileSync(path.join(app, 'out')).equals(newData), `zeltamend patch ${path.resolve(app, 'old')} ...`);
  const version = run(['--version'], { encoding: 'utf8' }).trim();
  assert.strictEqual(version, require(path.join(pkg, 'package.json')).version);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
