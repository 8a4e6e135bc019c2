'use strict';

// The archive option on compressed archives, beside the peers, in one run:
// npm's .tgz of three packages, the tar of one of them gzipped again by GNU
// gzip -6 and -9, pigz and zopfli, and zips of one package's two trees made
// by Node's zlib, Info-ZIP's zip -9 and -6, Python's zipfile and 7-Zip. For each pair: the
// diff with archive: true, the plain diff, the diff of the same pair stored
// uncompressed (the .tar, a stored zip) and its patch plus a zlib deflate of
// the new data at level 6 and at the level of the new archive's streams (what
// rebuilding the archive after such a patch costs at least), bsdiff, xdelta3 and zstd --patch-from on the compressed files; the
// deflate streams of each new archive rebuilt and copied. Every patched
// archive is compared with the new one, the archive diff's through every patcher.
//
//   node bench/run.js --archives [--runs 3] [--markdown FILE]
const { execFileSync, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');

const TGZ = [
  { name: 'lodash', pkg: 'lodash', from: '4.17.20', to: '4.17.21' },
  { name: 'react-dom', pkg: 'react-dom', from: '18.2.0', to: '18.3.1' },
  { name: 'typescript', pkg: 'typescript', from: '5.3.3', to: '5.4.5' },
];
// The tree the zip pairs are made of.
const ZIP_TREE = { pkg: 'react-dom', from: '18.2.0', to: '18.3.1' };

function cacheDir() {
  const base = process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache');
  return path.join(base, 'zeltamend-bench', 'archives');
}

// npm's own .tgz of pkg@version, kept, and its tree unpacked beside it.
function fetchTgz(pkg, version) {
  const dir = path.join(cacheDir(), `${pkg.replace(/[@/]/g, '_')}-${version}`);
  const done = path.join(dir, 'package.tgz');
  if (!fs.existsSync(done)) {
    fs.mkdirSync(dir, { recursive: true });
    const out = execFileSync('npm', ['pack', `${pkg}@${version}`, '--silent'], { cwd: dir, encoding: 'utf8' });
    fs.renameSync(path.join(dir, out.trim().split('\n').pop()), done);
    execFileSync('tar', ['-xzf', done], { cwd: dir });
  }
  return { tgz: done, tree: path.join(dir, 'package') };
}

function files(root) {
  const out = [];
  const walk = (rel) => {
    for (const e of fs.readdirSync(path.join(root, rel), { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
      const r = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory()) walk(r);
      else out.push(r);
    }
  };
  walk('');
  return out;
}

// A zip of the tree's files with Node's zlib (raw deflate, its default level).
function nodeZip(root, out) {
  const parts = [];
  const cd = [];
  let offset = 0;
  const names = files(root);
  for (const name of names) {
    const data = fs.readFileSync(path.join(root, name));
    const code = zlib.deflateRawSync(data);
    const crc = zlib.crc32(data);
    const n = Buffer.from(name);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt16LE(8, 8);
    local.writeUInt32LE(crc, 14); local.writeUInt32LE(code.length, 18); local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(n.length, 26);
    parts.push(local, n, code);
    const c = Buffer.alloc(46);
    c.writeUInt32LE(0x02014b50, 0); c.writeUInt16LE(20, 4); c.writeUInt16LE(20, 6); c.writeUInt16LE(8, 10);
    c.writeUInt32LE(crc, 16); c.writeUInt32LE(code.length, 20); c.writeUInt32LE(data.length, 24);
    c.writeUInt16LE(n.length, 28); c.writeUInt32LE(offset, 42);
    cd.push(c, n);
    offset += 30 + n.length + code.length;
  }
  const dir = Buffer.concat(cd);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(names.length, 8); end.writeUInt16LE(names.length, 10);
  end.writeUInt32LE(dir.length, 12); end.writeUInt32LE(offset, 16);
  fs.writeFileSync(out, Buffer.concat([...parts, dir, end]));
}

function pythonZip(root, out, stored) {
  execFileSync('python3', ['-c', `
import os, sys, zipfile
root, out, method = sys.argv[1], sys.argv[2], zipfile.ZIP_STORED if sys.argv[3] == '1' else zipfile.ZIP_DEFLATED
with zipfile.ZipFile(out, 'w', method) as z:
    for name in sys.argv[4:]:
        info = zipfile.ZipInfo(name, (1985, 10, 26, 8, 15, 0))
        info.compress_type = method
        with open(os.path.join(root, name), 'rb') as f:
            z.writestr(info, f.read())
`, root, out, stored ? '1' : '0', ...files(root)]);
}

function infoZip(level) {
  return (root, out) => {
    fs.rmSync(out, { force: true });
    execFileSync('zip', [level, '-X', '-D', '-q', path.resolve(out), ...files(root)], { cwd: root, maxBuffer: 64 << 20 });
  };
}

function sevenZip(root, out) {
  fs.rmSync(out, { force: true });
  execFileSync('7zz', ['a', '-tzip', '-mx=9', path.resolve(out), ...files(root)], { cwd: root, stdio: 'ignore', maxBuffer: 64 << 20 });
}

// A gzip of a tar by a command that writes to standard output.
function gzipBy(cmd, args) {
  return (tar, out) => fs.writeFileSync(out, execFileSync(cmd, [...args, tar], { maxBuffer: 256 << 20 }));
}

function have(cmd) {
  return spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;
}

function sha(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

// The streams of a file that the archive transform rebuilds and copies (bench/native/archive_bench).
function streamsOf(file) {
  const program = execFileSync('sh', ['-c', '. bench/lib.sh && bench_program archive_bench'],
    { cwd: path.join(__dirname, '..'), encoding: 'utf8' }).trim();
  return JSON.parse(execFileSync(path.join(__dirname, '..', program), [file], { encoding: 'utf8' }));
}

function pairs() {
  const out = [];
  for (const p of TGZ) {
    const [a, b] = [fetchTgz(p.pkg, p.from), fetchTgz(p.pkg, p.to)];
    const tar = (tgz) => {
      const t = `${tgz}.tar`;
      if (!fs.existsSync(t)) fs.writeFileSync(t, zlib.gunzipSync(fs.readFileSync(tgz)));
      return t;
    };
    out.push({ name: `${p.name} .tgz (npm)`, old: a.tgz, new: b.tgz, plainOld: tar(a.tgz), plainNew: tar(b.tgz) });
    if (p.name !== ZIP_TREE.pkg) continue;
    for (const [label, cmd, args] of [['GNU gzip -6', 'gzip', ['-6nc']], ['GNU gzip -9', 'gzip', ['-9nc']],
      ['pigz -6', 'pigz', ['-6nc']], ['zopfli', 'zopfli', ['-c']]]) {
      if (!have(cmd)) continue;
      const make = gzipBy(cmd, args);
      const [o, n] = [`${a.tgz}.${cmd}${args[0]}.gz`, `${b.tgz}.${cmd}${args[0]}.gz`];
      if (!fs.existsSync(o)) make(tar(a.tgz), o);
      if (!fs.existsSync(n)) make(tar(b.tgz), n);
      out.push({ name: `${p.name} .tar.gz (${label})`, old: o, new: n, plainOld: tar(a.tgz), plainNew: tar(b.tgz) });
    }
  }
  const [a, b] = [fetchTgz(ZIP_TREE.pkg, ZIP_TREE.from), fetchTgz(ZIP_TREE.pkg, ZIP_TREE.to)];
  const dir = path.join(cacheDir(), 'zips');
  fs.mkdirSync(dir, { recursive: true });
  const make = (tag, fn) => {
    const [o, n] = [path.join(dir, `old-${tag}.zip`), path.join(dir, `new-${tag}.zip`)];
    fn(a.tree, o);
    fn(b.tree, n);
    return [o, n];
  };
  if (!have('python3')) throw new Error('bench --archives: python3 makes the stored zips');
  const [so, sn] = make('stored', (r, o) => pythonZip(r, o, true));
  const zips = [["Node's zlib", nodeZip], ['Python zipfile', (r, o) => pythonZip(r, o, false)]];
  if (have('zip')) zips.splice(1, 0, ['Info-ZIP zip -9', infoZip('-9')], ['Info-ZIP zip -6', infoZip('-6')]);
  if (have('7zz')) zips.push(['7-Zip deflate -mx=9', sevenZip]);
  for (const [label, fn] of zips) {
    const [o, n] = make(label.replace(/\W+/g, '-'), fn);
    out.push({ name: `${ZIP_TREE.pkg} zip (${label})`, old: o, new: n, plainOld: so, plainNew: sn });
  }
  return out;
}

function archives({ runs, measure, secs, node, tool, patchProgram, markdownPath }) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltamend-bench-archives-'));
  const z = (fn, ...rest) => [node, tool, fn, ...rest];
  const TOOLS = [
    { name: 'zeltamend diff, archive: true', diff: (o, n, d) => z('diff', o, n, d, '--archive'), patch: (o, d, n) => z('patch', o, d, n),
      // the same diff through every other patcher
      others: [
        ['patchSingleStream', (o, d, n) => z('patchSingleStream', o, d, n)],
        ['createPatchStream', (o, d, n) => z('createPatchStream', o, d, n)],
        ...(fs.existsSync(patchProgram) ? [['zeltamend-patch', (o, d, n) => [patchProgram, o, d, n]]] : []),
      ] },
    { name: 'zeltamend diff', diff: (o, n, d) => z('diff', o, n, d), patch: (o, d, n) => z('patch', o, d, n) },
    { name: 'zeltamend diff of the uncompressed pair', plain: true, diff: (o, n, d) => z('diff', o, n, d), patch: (o, d, n) => z('patch', o, d, n) },
    { name: 'bsdiff', needs: 'bsdiff', diff: (o, n, d) => ['bsdiff', o, n, d], patch: (o, d, n) => ['bspatch', o, n, d] },
    // -D: on the compressed bytes, as the others (xdelta3 would otherwise inflate gzip itself and recompress differently)
    { name: 'xdelta3 -9 -D', needs: 'xdelta3', diff: (o, n, d) => ['xdelta3', '-9', '-D', '-f', '-e', '-s', o, n, d], patch: (o, d, n) => ['xdelta3', '-D', '-f', '-d', '-s', o, d, n] },
    { name: 'zstd -19 --long --patch-from', needs: 'zstd', diff: (o, n, d) => ['zstd', '-q', '-f', '-19', '--long', `--patch-from=${o}`, n, '-o', d], patch: (o, d, n) => ['zstd', '-q', '-f', '-d', '--long', `--patch-from=${o}`, d, '-o', n] },
  ];
  const lines = [`Medians of ${runs} runs of the whole process (for zeltamend: starting Node; the library call alone in brackets).`, ''];
  const results = [];
  try {
    for (const pair of pairs()) {
      const streams = streamsOf(pair.new);
      const title = `${pair.name}: ${fs.statSync(pair.old).size} -> ${fs.statSync(pair.new).size} bytes ` +
        `(uncompressed ${fs.statSync(pair.plainNew).size}); new archive's deflate streams: ${streams.rebuilt} rebuilt by zlib settings, ` +
        `${streams.traced} from a trace (${streams.traceBytes} bytes beside the data; ${streams.corrections} of ${streams.tokens} tokens recorded, ` +
        `${streams.explicitHeaders} headers written out), ${streams.copied} copied` +
        (streams.oldTraces ? `; its own view would hold ${streams.oldTraces} bytes of traces` : '');
      console.log(title);
      lines.push(`**${title}**`, '', '| tool | diff size | vs uncompressed | diff time | patch time | patch memory |', '|---|---:|---:|---:|---:|---:|');
      const rows = {};
      for (const t of TOOLS) {
        if (t.needs && !have(t.needs)) continue;
        const [o, n] = t.plain ? [pair.plainOld, pair.plainNew] : [pair.old, pair.new];
        const d = path.join(work, 'diff');
        const out = path.join(work, 'out');
        const dm = measure(t.diff(o, n, d));
        const size = fs.statSync(d).size;
        const pm = measure(t.patch(o, d, out));
        const ok = sha(out) === sha(n);
        rows[t.name] = { size, dm, pm, ok };
        console.log(`  ${t.name}: ${size} bytes, diff ${secs(dm)}, patch ${secs(pm)} ${(pm.rssKiB / 1024).toFixed(0)} MiB${ok ? '' : ', OUTPUT DIFFERS'}`);
        for (const [name, patch] of t.others || []) {
          const m = measure(patch(o, d, out));
          const same = sha(out) === sha(n);
          rows[`${t.name}, ${name}`] = { size, dm, pm: m, ok: same };
          console.log(`    ${name}: patch ${secs(m)} ${(m.rssKiB / 1024).toFixed(0)} MiB${same ? '' : ', OUTPUT DIFFERS'}`);
        }
      }
      const deflate = measure(z('deflate', pair.plainNew, '6', path.join(work, 'deflated')));
      // The level whose settings rebuild the new archive's first stream, or whose
      // matcher traced it (9 for encoders no level reproduces: the matcher closest to theirs).
      const level = streams.level >= 0 ? streams.level : 9;
      const deflateAtLevel = level === 6 ? deflate : measure(z('deflate', pair.plainNew, String(level), path.join(work, 'deflated')));
      const base = rows['zeltamend diff of the uncompressed pair'];
      for (const [name, r] of Object.entries(rows)) {
        lines.push(`| ${name} | ${r.size.toLocaleString('en-US')}${r.ok ? '' : ' (wrong output!)'} | ${(r.size / base.size).toFixed(3)} | ` +
          `${secs(r.dm)} | ${secs(r.pm)} | ${(r.pm.rssKiB / 1024).toFixed(0)} MiB |`);
      }
      const mine = rows['zeltamend diff, archive: true'];
      const call = (m) => m.callSeconds ?? m.seconds;
      const summary = `size ${(mine.size / base.size).toFixed(3)} of the uncompressed pair's; ` +
        `vs peers: ${TOOLS.filter((t) => t.needs && rows[t.name]).map((t) => `${t.name} ${(mine.size / rows[t.name].size).toFixed(3)}`).join(', ')}; ` +
        `diff time ${(call(mine.dm) / call(base.dm)).toFixed(2)}x the uncompressed pair's; ` +
        `patch time ${(call(mine.pm) / (call(base.pm) + call(deflate))).toFixed(2)}x its patch plus a zlib deflate -6 (${call(deflate).toFixed(2)} s), ` +
        `${(call(mine.pm) / (call(base.pm) + call(deflateAtLevel))).toFixed(2)}x its patch plus a deflate at the stream's level ${level} (${call(deflateAtLevel).toFixed(2)} s)`;
      console.log(`  ${summary}\n`);
      lines.push('', summary, '');
      results.push({ pair: pair.name, streams, rows, deflate, deflateAtLevel, level });
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  if (markdownPath) fs.writeFileSync(markdownPath, `${lines.join('\n')}\n`);
  return results;
}

module.exports = { archives };
