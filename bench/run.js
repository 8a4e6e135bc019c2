'use strict';

// Side-by-side benchmark of zeltamend against bsdiff, xdelta3 and zstd on real
// version pairs. Every step runs in its own process under /usr/bin/time -v;
// times are medians over --runs runs, memory is the largest peak RSS seen.
//
//   node bench/run.js [--pairs esbuild,typescript,node] [--tools a,b] [--runs 3]
//                     [--markdown bench/RESULTS.md]
//   node bench/run.js --archives [--runs 3] [--markdown FILE]
//     the gzip and zip pairs alone (bench/archive.js): the archive option
//     beside the plain diff, the uncompressed pair's diff and the peers;
//     without --archives they follow the trees (--archives-markdown FILE),
//     unless --no-archives
//   node bench/run.js --trees [--tree-pairs typescript-dir,rxjs-dir,libvips-dir] [--runs 3]
//                     [--trees-markdown FILE]
//     the directory pairs alone (bench/trees.js); without --trees they
//     follow the file pairs, unless --no-trees
//   node bench/run.js --bodies [--runs 3] [--markdown FILE]
//     diffs of about 200 KB whose gigabyte bodies make nothing (steps
//     without covers, covers of length 0), each refused by the patchers:
//     the time and peak memory that costs.
const { execFileSync, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { fetchPairs } = require('./fetch.js');

const args = parseArgs(process.argv.slice(2));
const RUNS = Number(args.runs || 3);
const TOOL = path.join(__dirname, 'tool.js');
const node = process.execPath;
const PATCH_PROGRAM = path.join(__dirname, '..', 'build', 'programs', 'zeltamend-patch');

// A tool makes a diff of (old, new) into out and applies (old, diff) into out.
const TOOLS = [
  { name: 'zeltamend diff/patch', needs: [], diff: (o, n, d) => [node, TOOL, 'diff', o, n, d], patch: (o, d, n) => [node, TOOL, 'patch', o, d, n] },
  { name: 'zeltamend diff/patch, 1 search thread', needs: [], diff: (o, n, d) => [node, TOOL, 'diff', o, n, d, '1', '0', '--one-search-thread'], patch: (o, d, n) => [node, TOOL, 'patch', o, d, n] },
  { name: 'zeltamend diff/patch, checksummed', needs: [], diff: (o, n, d) => [node, TOOL, 'diff', o, n, d, '1', '0', '--checksum'], patch: (o, d, n) => [node, TOOL, 'patch', o, d, n] },
  { name: 'zeltamend diff/patch, dictionary', needs: [], diff: (o, n, d) => [node, TOOL, 'diff', o, n, d, '1', '0', '--dictionary'], patch: (o, d, n) => [node, TOOL, 'patch', o, d, n] },
  { name: 'zeltamend diff/patch, executable', needs: [], diff: (o, n, d) => [node, TOOL, 'diff', o, n, d, '1', '0', '--dictionary', '--executable'], patch: (o, d, n) => [node, TOOL, 'patch', o, d, n] },
  { name: 'zeltamend diff executable, patchSingleStream', needs: [], diff: (o, n, d) => [node, TOOL, 'diff', o, n, d, '1', '0', '--dictionary', '--executable'], patch: (o, d, n) => [node, TOOL, 'patchSingleStream', o, d, n] },
  { name: 'zeltamend diff executable, createPatchStream', needs: [], diff: (o, n, d) => [node, TOOL, 'diff', o, n, d, '1', '0', '--dictionary', '--executable'], patch: (o, d, n) => [node, TOOL, 'createPatchStream', o, d, n] },
  { name: 'zeltamend diff dictionary, zeltamend-patch', needs: [PATCH_PROGRAM], diff: (o, n, d) => [node, TOOL, 'diff', o, n, d, '1', '0', '--dictionary'], patch: (o, d, n) => [PATCH_PROGRAM, o, d, n] },
  { name: 'zeltamend diff executable, zeltamend-patch', needs: [PATCH_PROGRAM], diff: (o, n, d) => [node, TOOL, 'diff', o, n, d, '1', '0', '--dictionary', '--executable'], patch: (o, d, n) => [PATCH_PROGRAM, o, d, n] },
  { name: 'zeltamend diff/patch (2 threads)', needs: [], diff: (o, n, d) => [node, TOOL, 'diff', o, n, d, '2'], patch: (o, d, n) => [node, TOOL, 'patch', o, d, n] },
  { name: 'zeltamend diffSingleStream', needs: [], diff: (o, n, d) => [node, TOOL, 'diffSingleStream', o, n, d], patch: (o, d, n) => [node, TOOL, 'patchSingleStream', o, d, n] },
  { name: 'zeltamend diffSingleStream, checksummed', needs: [], diff: (o, n, d) => [node, TOOL, 'diffSingleStream', o, n, d, '1', '0', '--checksum'], patch: (o, d, n) => [node, TOOL, 'patchSingleStream', o, d, n] },
  { name: 'zeltamend diffStream', needs: [], diff: (o, n, d) => [node, TOOL, 'diffStream', o, n, d], patch: (o, d, n) => [node, TOOL, 'patchStream', o, d, n] },
  { name: 'zeltamend diffWindow', needs: [], diff: (o, n, d) => [node, TOOL, 'diffWindow', o, n, d, '1', '0'], patch: (o, d, n) => [node, TOOL, 'patchSingleStream', o, d, n] },
  { name: 'zeltamend diffWindow, checksummed', needs: [], diff: (o, n, d) => [node, TOOL, 'diffWindow', o, n, d, '1', '0', '--checksum'], patch: (o, d, n) => [node, TOOL, 'patchSingleStream', o, d, n] },
  { name: 'zeltamend diffWindow 8 MiB', needs: [], diff: (o, n, d) => [node, TOOL, 'diffWindow', o, n, d, '1', String(8 << 20)], patch: (o, d, n) => [node, TOOL, 'patchSingleStream', o, d, n] },
  { name: 'zeltamend diffWindow 8 MiB, checksummed', needs: [], diff: (o, n, d) => [node, TOOL, 'diffWindow', o, n, d, '1', String(8 << 20), '--checksum'], patch: (o, d, n) => [node, TOOL, 'patchSingleStream', o, d, n] },
  { name: 'zeltamend diffWindow 8 MiB, createPatchStream', needs: [], diff: (o, n, d) => [node, TOOL, 'diffWindow', o, n, d, '1', String(8 << 20)], patch: (o, d, n) => [node, TOOL, 'createPatchStream', o, d, n] },
  { name: 'zeltamend diffWindow 8 MiB, createPatchStream (old in a Buffer)', needs: [], diff: (o, n, d) => [node, TOOL, 'diffWindow', o, n, d, '1', String(8 << 20)], patch: (o, d, n) => [node, TOOL, 'createPatchStreamBuffer', o, d, n] },
  // The WebAssembly engine (ZELTAMEND_BACKEND=wasm), the same calls.
  { name: 'zeltamend diff/patch, WebAssembly', needs: [], diff: (o, n, d) => wasm([node, TOOL, 'diff', o, n, d]), patch: (o, d, n) => wasm([node, TOOL, 'patch', o, d, n]) },
  { name: 'zeltamend diffSingleStream, WebAssembly', needs: [], diff: (o, n, d) => wasm([node, TOOL, 'diffSingleStream', o, n, d]), patch: (o, d, n) => wasm([node, TOOL, 'patchSingleStream', o, d, n]) },
  { name: 'zeltamend diffStream, WebAssembly', needs: [], diff: (o, n, d) => wasm([node, TOOL, 'diffStream', o, n, d]), patch: (o, d, n) => wasm([node, TOOL, 'patchStream', o, d, n]) },
  { name: 'zeltamend diffWindow 8 MiB, WebAssembly', needs: [], diff: (o, n, d) => wasm([node, TOOL, 'diffWindow', o, n, d, '1', String(8 << 20)]), patch: (o, d, n) => wasm([node, TOOL, 'patchSingleStream', o, d, n]) },
  { name: 'zeltamend diffWindow 8 MiB, createPatchStream, WebAssembly', needs: [], diff: (o, n, d) => wasm([node, TOOL, 'diffWindow', o, n, d, '1', String(8 << 20)]), patch: (o, d, n) => wasm([node, TOOL, 'createPatchStream', o, d, n]) },
  { name: 'bsdiff/bspatch', needs: ['bsdiff', 'bspatch'], diff: (o, n, d) => ['bsdiff', o, n, d], patch: (o, d, n) => ['bspatch', o, n, d] },
  { name: 'xdelta3 -9', needs: ['xdelta3'], diff: (o, n, d) => ['xdelta3', '-9', '-f', '-e', '-s', o, n, d], patch: (o, d, n) => ['xdelta3', '-f', '-d', '-s', o, d, n] },
  { name: 'zstd -19 --long --patch-from', needs: ['zstd'], diff: (o, n, d) => ['zstd', '-q', '-f', '-19', '--long', `--patch-from=${o}`, n, '-o', d], patch: (o, d, n) => ['zstd', '-q', '-f', '-d', '--long', `--patch-from=${o}`, d, '-o', n] },
  { name: 'zstd --ultra -22 --long --patch-from', needs: ['zstd'], diff: (o, n, d) => ['zstd', '-q', '-f', '--ultra', '-22', '--long', `--patch-from=${o}`, n, '-o', d], patch: (o, d, n) => ['zstd', '-q', '-f', '-d', '--long', `--patch-from=${o}`, d, '-o', n] },
];

// A step on the WebAssembly engine instead of the addon.
function wasm(cmd) {
  return ['env', 'ZELTAMEND_BACKEND=wasm', ...cmd];
}

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    if (argv[i].startsWith('--')) out[argv[i].slice(2)] = argv[i + 1] && !argv[i + 1].startsWith('--') ? argv[++i] : true;
  }
  return out;
}

function have(cmd) {
  return spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;
}

// Runs a command under /usr/bin/time -v; gives wall seconds and peak RSS in KiB.
function timed(cmd) {
  const r = spawnSync('/usr/bin/time', ['-v', ...cmd], { encoding: 'utf8', maxBuffer: 64 << 20 });
  const err = r.stderr || '';
  if (r.status !== 0) {
    const own = err.split('\tCommand being timed')[0].split('\n').filter((l) => l.trim() && !l.startsWith('Command exited')).slice(-2).join(' ');
    throw new Error(`${path.basename(cmd[0])} failed: ${own || `exit status ${r.status}`}`);
  }
  const wall = /Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)/.exec(err);
  const rss = /Maximum resident set size \(kbytes\): (\d+)/.exec(err);
  const seconds = (Number(wall[1] || 0) * 3600) + Number(wall[2]) * 60 + Number(wall[3]);
  const call = /^call seconds: ([\d.e-]+)$/m.exec(err);
  const refused = /^refused: (.*)$/m.exec(err);
  return { seconds, rssKiB: Number(rss[1]), callSeconds: call ? Number(call[1]) : null, refused: refused && refused[1] };
}

function measure(cmd) {
  const runs = [];
  for (let i = 0; i < RUNS; i++) runs.push(timed(cmd));
  const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const calls = runs.map((r) => r.callSeconds).filter((c) => c !== null);
  return {
    seconds: median(runs.map((r) => r.seconds)),
    callSeconds: calls.length ? median(calls) : null,
    rssKiB: Math.max(...runs.map((r) => r.rssKiB)),
    refused: runs[0].refused,
  };
}

// Wall time of the whole process; for our tools also the library call alone.
function secs(m) {
  return `${m.seconds.toFixed(2)} s` + (m.callSeconds !== null ? ` (call ${m.callSeconds.toFixed(3)} s)` : '');
}

function sha(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

function machine() {
  const cpus = os.cpus();
  return `${cpus[0].model.trim()}, ${cpus.length} cores, ${Math.round(os.totalmem() / 2 ** 30)} GiB RAM, ` +
    `${os.type()} ${os.release()}, Node.js ${process.version}`;
}

// The diffs of --bodies (test/helpers/bodies.js): name, file bytes, and the
// patchers that must refuse them.
function bodyDiffs() {
  const { emptyStepsDiff: emptySteps, emptyCoversDiff, emptyCoversCount } = require('../test/helpers/bodies.js');
  const emptyCovers = (newDataSize) => emptyCoversDiff(40, 510, newDataSize);
  const coverCount = emptyCoversCount(510);
  const single = ['patch', 'patchSingleStream', 'createPatchStream'];
  return [
    { name: '1 GiB of empty steps, 4 GiB dictionary, no new data', bytes: emptySteps(40, 512, 0), fns: single },
    { name: '1 GiB of empty steps, 8 MiB dictionary, no new data', bytes: emptySteps(22, 512, 0), fns: single },
    { name: '2 GiB of empty steps, no new data', bytes: emptySteps(40, 1024, 0), fns: single },
    { name: '1 GiB of empty steps, 1 GiB of new data declared', bytes: emptySteps(40, 512, 2 ** 30), fns: single },
    { name: '1020 MiB of zero-length covers, 4 GiB dictionary, no new data', bytes: emptyCovers(0), fns: ['patchStream'] },
    { name: '1020 MiB of zero-length covers, a new byte per cover', bytes: emptyCovers(coverCount), fns: ['patchStream'] },
  ];
}

function bodies() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltamend-bench-'));
  const old = path.join(work, 'old');
  const diff = path.join(work, 'diff');
  fs.writeFileSync(old, Buffer.alloc(require('../test/helpers/bodies.js').kOldSize));
  const idle = measure([node, TOOL, 'idle']);
  console.log(`machine: ${machine()}`);
  console.log(`idle Node process: ${(idle.rssKiB / 1024).toFixed(1)} MiB peak RSS; medians of ${RUNS} runs\n`);
  const lines = [
    `Machine: ${machine()}. Each call in its own Node process; wall time of the process (the call alone in brackets), ` +
      `median of ${RUNS} runs; memory is peak RSS (an idle Node process: ${(idle.rssKiB / 1024).toFixed(0)} MiB).`,
    '', '| diff | size | function | time | memory | message |', '|---|---:|---|---:|---:|---|',
  ];
  try {
    for (const d of bodyDiffs()) {
      fs.writeFileSync(diff, d.bytes);
      for (const fn of d.fns) {
        let m;
        let message = '';
        try {
          m = measure([node, TOOL, `refused:${fn}`, old, diff, path.join(work, 'new')]);
          message = m.refused;
        } catch (e) {
          message = `failed: ${e.message}`;
        }
        const cells = m ? [secs(m), `${(m.rssKiB / 1024).toFixed(0)} MiB`] : ['', ''];
        console.log(`${d.name} (${d.bytes.length} bytes), ${fn}: ${cells.join(', ')}, ${message}`);
        lines.push(`| ${d.name} | ${d.bytes.length.toLocaleString('en-US')} | ${fn} | ${cells.join(' | ')} | ${message} |`);
      }
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  if (args.markdown) {
    fs.writeFileSync(String(args.markdown), `${lines.join('\n')}\n`);
    console.log(`\nwrote ${args.markdown}`);
  }
}

function main() {
  if (!fs.existsSync('/usr/bin/time')) {
    console.error('bench: /usr/bin/time is missing (Debian package "time"); it measures peak memory.');
    process.exit(1);
  }
  const pairs = fetchPairs(args.pairs ? String(args.pairs).split(',') : undefined);
  const wanted = args.tools ? String(args.tools).split(',') : null;
  // A text starting with '=' picks the tool of exactly that name.
  const picks = (t, w) => (w.startsWith('=') ? t.name === w.slice(1) : t.name.includes(w));
  const tools = TOOLS.filter((t) => !wanted || wanted.some((w) => picks(t, w)));
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltamend-bench-'));
  const idle = measure([node, TOOL, 'idle']);
  const rows = [];
  console.log(`machine: ${machine()}`);
  console.log(`idle Node process: ${(idle.rssKiB / 1024).toFixed(1)} MiB peak RSS; medians of ${RUNS} runs\n`);
  try {
    for (const pair of pairs) {
      const newHash = sha(pair.new);
      const sizes = `${fs.statSync(pair.old).size} -> ${fs.statSync(pair.new).size} bytes`;
      console.log(`${pair.label} (${sizes})`);
      for (const tool of tools) {
        const missing = tool.needs.filter((c) => !have(c));
        if (missing.length) {
          console.log(`  ${tool.name}: skipped, ${missing.join(', ')} not installed`);
          rows.push({ pair: pair.name, tool: tool.name, missing: missing.join(', ') });
          continue;
        }
        const d = path.join(work, 'diff');
        const n = path.join(work, 'new');
        let row;
        try {
          const dm = measure(tool.diff(pair.old, pair.new, d));
          const size = fs.statSync(d).size;
          const pm = measure(tool.patch(pair.old, d, n));
          const ok = sha(n) === newHash;
          row = { pair: pair.name, tool: tool.name, size, diff: dm, patch: pm, ok };
          console.log(`  ${tool.name}: ${size} bytes, diff ${secs(dm)} ${(dm.rssKiB / 1024).toFixed(0)} MiB, ` +
            `patch ${secs(pm)} ${(pm.rssKiB / 1024).toFixed(0)} MiB${ok ? '' : ', OUTPUT DIFFERS'}`);
        } catch (e) {
          row = { pair: pair.name, tool: tool.name, error: e.message };
          console.log(`  ${tool.name}: failed: ${row.error}`);
        }
        rows.push(row);
        fs.rmSync(d, { force: true });
        fs.rmSync(n, { force: true });
      }
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  if (args.markdown) {
    fs.writeFileSync(String(args.markdown), markdown(rows, pairs, idle));
    console.log(`\nwrote ${args.markdown}`);
  }
}

function markdown(rows, pairs, idle) {
  const mib = (k) => (k / 1024).toFixed(0);
  const lines = [
    `Machine: ${machine()}. Times are medians of ${RUNS} runs of the whole process (for zeltamend: starting Node, ` +
      `reading and writing the files, and in brackets the library call alone); memory is peak RSS (an idle Node process: ${mib(idle.rssKiB)} MiB).`,
    '',
  ];
  for (const pair of pairs) {
    const mine = rows.filter((r) => r.pair === pair.name);
    const ref = mine.find((r) => r.tool.startsWith('bsdiff') && r.size);
    lines.push(`**${pair.label}** (${fs.statSync(pair.old).size} → ${fs.statSync(pair.new).size} bytes)`, '');
    lines.push('| tool | diff size | vs bsdiff | diff time | diff memory | patch time | patch memory |');
    lines.push('|---|---:|---:|---:|---:|---:|---:|');
    for (const r of mine) {
      if (r.missing) { lines.push(`| ${r.tool} | not installed (${r.missing}) | | | | | |`); continue; }
      if (r.error) { lines.push(`| ${r.tool} | failed: ${r.error.replace(/\|/g, '/')} | | | | | |`); continue; }
      const vs = ref ? (r.size / ref.size).toFixed(3) : '';
      lines.push(`| ${r.tool} | ${r.size.toLocaleString('en-US')}${r.ok ? '' : ' (wrong output!)'} | ${vs} | ` +
        `${secs(r.diff)} | ${mib(r.diff.rssKiB)} MiB | ${secs(r.patch)} | ${mib(r.patch.rssKiB)} MiB |`);
    }
    lines.push('');
  }
  return lines.join('\n');
}

// The directory pairs, after the file pairs unless --no-trees; alone with --trees.
function trees() {
  const names = args['tree-pairs'] ? String(args['tree-pairs']).split(',') : undefined;
  console.log(`\ndirectory pairs; machine: ${machine()}; medians of ${RUNS} runs\n`);
  const lines = require('./trees.js').runTrees({ runs: RUNS, names });
  if (args['trees-markdown']) {
    fs.writeFileSync(String(args['trees-markdown']), `${lines.join('\n')}\n`);
    console.log(`\nwrote ${args['trees-markdown']}`);
  }
}

function archives(markdownPath) {
  if (!fs.existsSync('/usr/bin/time')) throw new Error('bench: /usr/bin/time is missing (Debian package "time")');
  console.log(`\narchives; machine: ${machine()}\n`);
  require('./archive.js').archives({ runs: RUNS, measure, secs, node, tool: TOOL, patchProgram: PATCH_PROGRAM,
    markdownPath: markdownPath && String(markdownPath) });
}

if (args.bodies) {
  if (!fs.existsSync('/usr/bin/time')) throw new Error('bench: /usr/bin/time is missing (Debian package "time")');
  bodies();
} else if (args.trees) {
  trees();
} else if (args.archives) {
  archives(args.markdown);
} else {
  main();
  if (!args['no-trees']) trees();
  if (!args['no-archives']) archives(args['archives-markdown']);
}
