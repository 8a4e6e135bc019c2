'use strict';

// The directory benchmark: diffDirectory/patchDirectory beside the routes a
// release would otherwise take, on package trees from npm. Each step runs
// in its own process under /usr/bin/time -v; times are medians of the runs,
// memory the largest peak RSS. Run by bench/run.js after the file pairs, or
// alone with --trees (--tree-pairs a,b to choose).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { fetchVersion } = require('./fetch.js');

const TREE_PAIRS = [
  // a package of many files, a few large bundles that share code
  { name: 'typescript-dir', pkg: 'typescript', from: '5.3.3', to: '5.4.5' },
  // 2277 small files, 62 of them changed
  { name: 'rxjs-dir', pkg: 'rxjs', from: '7.8.0', to: '7.8.1' },
  // an application folder: a 16 MB shared library and its resources
  { name: 'libvips-dir', pkg: '@img/sharp-libvips-linux-x64', from: '1.0.0', to: '1.0.1' },
  // the same rxjs release with two folders moved, as a release that
  // reorganises its tree would have them
  { name: 'rxjs-moved-dir', pkg: 'rxjs', from: '7.8.0', to: '7.8.1',
    moves: [['dist/esm5', 'dist/legacy/esm5'], ['src/internal', 'src/core']] },
];

// The new tree of a pair, with its folders moved where the pair says
// (built once in the cache beside the package).
function newTreeOf(p) {
  const dir = path.dirname(fetchVersion(p.pkg, p.to, 'package.json'));
  if (!p.moves) return dir;
  const moved = `${path.dirname(dir)}-moved`;
  if (!fs.existsSync(moved)) {
    fs.cpSync(dir, `${moved}.tmp`, { recursive: true, verbatimSymlinks: true });
    for (const [from, to] of p.moves) {
      fs.mkdirSync(path.dirname(path.join(`${moved}.tmp`, to)), { recursive: true });
      fs.renameSync(path.join(`${moved}.tmp`, from), path.join(`${moved}.tmp`, to));
    }
    fs.renameSync(`${moved}.tmp`, moved);
  }
  return moved;
}

const TOOL = path.join(__dirname, 'tree_tool.js');
const node = process.execPath;

const ROUTES = [
  { name: 'zeltamend diffDirectory/patchDirectory', diff: 'dir-diff', patch: 'dir-patch' },
  { name: 'tar + diff(…, { dictionary: true })', diff: 'tar-diff', patch: 'tar-patch' },
  { name: 'tar + zstd --ultra -22 --long --patch-from', diff: 'zstd-diff', patch: 'zstd-patch', needs: ['zstd'] },
  { name: 'bsdiff per changed file + xz -9e per new file', diff: 'files-diff', needs: ['bsdiff', 'xz'] },
];

function timed(args) {
  const r = spawnSync('/usr/bin/time', ['-v', node, TOOL, ...args], { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`${args[0]} failed: ${(r.stderr || '').split('\tCommand being timed')[0].trim()}`);
  const wall = /Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)/.exec(r.stderr);
  const rss = /Maximum resident set size \(kbytes\): (\d+)/.exec(r.stderr);
  return { seconds: Number(wall[1] || 0) * 3600 + Number(wall[2]) * 60 + Number(wall[3]), rssKiB: Number(rss[1]) };
}

function measure(runs, args, before = () => {}) {
  const rs = [];
  for (let i = 0; i < runs; i++) {
    before();
    rs.push(timed(args));
  }
  const secs = rs.map((r) => r.seconds).sort((a, b) => a - b);
  return { seconds: secs[Math.floor(secs.length / 2)], rssKiB: Math.max(...rs.map((r) => r.rssKiB)) };
}

const sizeOf = (p) => (fs.statSync(p).isDirectory()
  ? fs.readdirSync(p).reduce((n, f) => n + sizeOf(path.join(p, f)), 0) : fs.statSync(p).size);

// Both trees alike, byte for byte: entries, types, modes, contents, link targets.
function sameTree(a, b) {
  const la = fs.readdirSync(a).sort();
  const lb = fs.readdirSync(b).sort();
  if (la.join('\0') !== lb.join('\0')) return false;
  return la.every((n) => {
    const x = fs.lstatSync(path.join(a, n));
    const y = fs.lstatSync(path.join(b, n));
    if ((x.mode & 0o170777) !== (y.mode & 0o170777)) return false;
    if (x.isDirectory()) return sameTree(path.join(a, n), path.join(b, n));
    if (x.isSymbolicLink()) return fs.readlinkSync(path.join(a, n)) === fs.readlinkSync(path.join(b, n));
    return fs.readFileSync(path.join(a, n)).equals(fs.readFileSync(path.join(b, n)));
  });
}

const have = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;
const mib = (k) => `${(k / 1024).toFixed(0)} MiB`;

function runTrees({ runs, names, log = console.log }) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltamend-trees-'));
  const lines = [];
  try {
    for (const p of TREE_PAIRS.filter((x) => !names || names.includes(x.name))) {
      const oldDir = path.dirname(fetchVersion(p.pkg, p.from, 'package.json'));
      const newDir = newTreeOf(p);
      const count = (d) => { let n = 0; const w = (x) => { for (const e of fs.readdirSync(x, { withFileTypes: true })) { if (e.isDirectory()) w(path.join(x, e.name)); else n++; } }; w(d); return n; };
      const moved = p.moves ? ` with ${p.moves.map(([a, b]) => `${a} moved to ${b}`).join(' and ')}` : '';
      const label = `${p.pkg} ${p.from} -> ${p.to}${moved}, the package tree (${count(oldDir)} -> ${count(newDir)} files, ` +
        `${sizeOf(oldDir)} -> ${sizeOf(newDir)} bytes)`;
      log(label);
      // What extracting the new tree takes: the yardstick of applying.
      const newTar = path.join(work, 'new.tar');
      spawnSync('tar', ['--sort=name', '--owner=0', '--group=0', '--numeric-owner', '--mtime=@0', '-cf', newTar, '-C', newDir, '.']);
      const outDir = path.join(work, 'out');
      const clear = () => fs.rmSync(outDir, { recursive: true, force: true });
      const extract = measure(runs, ['extract', newTar, outDir], clear);
      log(`  tar -xf of the new tree: ${extract.seconds.toFixed(2)} s, ${mib(extract.rssKiB)}`);
      const rows = [];
      for (const r of ROUTES) {
        const missing = (r.needs || []).filter((c) => !have(c));
        if (missing.length) {
          log(`  ${r.name}: skipped, ${missing.join(', ')} not installed`);
          continue;
        }
        const out = path.join(work, 'diff');
        const clearOut = () => fs.rmSync(out, { recursive: true, force: true });
        try {
          const d = measure(runs, [r.diff, oldDir, newDir, out], clearOut);
          const size = sizeOf(out);
          let pm = null;
          let ok = true;
          if (r.patch) {
            pm = measure(runs, [r.patch, oldDir, out, outDir], clear);
            ok = sameTree(outDir, newDir);
          }
          rows.push({ route: r.name, size, d, pm, ok });
          log(`  ${r.name}: ${size} bytes, diff ${d.seconds.toFixed(2)} s ${mib(d.rssKiB)}` +
            (pm ? `, patch ${pm.seconds.toFixed(2)} s ${mib(pm.rssKiB)}${ok ? '' : ', TREE DIFFERS'}` : ''));
        } catch (e) {
          log(`  ${r.name}: failed: ${e.message}`);
        } finally {
          clearOut();
          clear();
        }
      }
      const ours = rows[0];
      lines.push(`**${label}**; extracting the new tree's tar: ${extract.seconds.toFixed(2)} s, ${mib(extract.rssKiB)}`, '',
        '| route | size | zeltamend / route | diff time | diff memory | apply time | apply memory |',
        '|---|---:|---:|---:|---:|---:|---:|');
      for (const r of rows) {
        const ratio = ours && r !== ours ? (ours.size / r.size).toFixed(3) : '';
        lines.push(`| ${r.route} | ${r.size.toLocaleString('en-US')}${r.ok ? '' : ' (wrong tree!)'} | ${ratio} | ` +
          `${r.d.seconds.toFixed(2)} s | ${mib(r.d.rssKiB)} | ${r.pm ? `${r.pm.seconds.toFixed(2)} s` : ''} | ${r.pm ? mib(r.pm.rssKiB) : ''} |`);
      }
      lines.push('');
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  return lines;
}

module.exports = { TREE_PAIRS, runTrees };
