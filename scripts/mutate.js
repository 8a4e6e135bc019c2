'use strict';

// The mutation campaign: diffs of every format and option, damaged in many
// ways (bits flipped, bytes set to extremes, cut, grown, packed integers of
// the header replaced by huge ones), applied by every patcher in every form
// in worker processes under an address-space limit. Every call must end in
// its result or an Error with a code; a process that dies, a call that
// never settles or an Error without a code is a finding.
//   node scripts/mutate.js [mutants per diff, default 400] [limit in KiB, default 2097152 (2 GiB)] [seed]
// Prints the outcomes by code and exits 1 on any finding.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');

// A seeded generator, so that a finding can be run again.
function generator(seed) {
  let x = seed >>> 0 || 1;
  return (n) => {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    return x % n;
  };
}

const pack = (v) => {
  const out = [];
  let k = 0n;
  const b = BigInt(v);
  while (b >> (7n * (k + 1n))) k++;
  for (let i = k; i >= 0n; i--) out.push(Number((b >> (7n * i)) & 127n) | (i ? 128 : 0));
  return Buffer.from(out);
};

function mutate(diff, rand) {
  const d = Buffer.from(diff);
  switch (rand(7)) {
    case 0: { // a few bits
      for (let i = 0, n = 1 + rand(4); i < n; i++) d[rand(d.length)] ^= 1 << rand(8);
      return d;
    }
    case 1: { // a byte to an extreme
      d[rand(d.length)] = [0, 0xff, 0x7f, 0x80, 0x01][rand(5)];
      return d;
    }
    case 2: return d.subarray(0, rand(d.length));  // cut
    case 3: { // bytes inserted
      const at = rand(d.length);
      return Buffer.concat([d.subarray(0, at), Buffer.alloc(1 + rand(64), rand(256)), d.subarray(at)]);
    }
    case 4: { // a packed integer of the header replaced by a huge one
      const start = d.indexOf(0) + 1;  // after the compressor's name
      if (start <= 0 || start >= d.length) return d;
      const at = start + rand(Math.min(12, d.length - start));
      const huge = pack([2n ** 32n, 2n ** 40n, 2n ** 62n, 2n ** 64n - 1n, 2n ** 31n - 1n][rand(5)]);
      return Buffer.concat([d.subarray(0, at), huge, d.subarray(at + 1)]);
    }
    case 5: { // a stretch of the body repeated
      const at = rand(d.length);
      const n = 1 + rand(Math.min(256, d.length - at));
      return Buffer.concat([d.subarray(0, at + n), d.subarray(at, at + n), d.subarray(at + n)]);
    }
    default: { // the tail replaced by a record-like trailer
      const at = d.lastIndexOf(Buffer.from('ZELTASUM'));
      if (at < 0) return Buffer.concat([d, Buffer.from('ZELTASUM'), Buffer.alloc(rand(60), rand(256))]);
      d[at + 8 + rand(Math.max(1, d.length - at - 8))] ^= 1 << rand(8);
      return d;
    }
  }
}

// Runs every patcher on each diff it is sent; answers one line per diff.
function worker() {
  const z = require(root);
  const [dir, ...oldFiles] = process.argv.slice(3);
  const olds = oldFiles.map((f) => fs.readFileSync(f));
  let old;
  let oldFile;
  const diffFile = path.join(dir, `diff-${process.pid}`);
  const outFile = path.join(dir, `out-${process.pid}`);
  const codeOf = (f) => {
    try {
      f();
      return 'ok';
    } catch (e) {
      return e.code ?? `NO CODE: ${e.message}`;
    }
  };
  const settled = (f) => new Promise((resolve) => {
    const timer = setTimeout(() => resolve('NEVER SETTLED'), 60000);
    const done = (e) => { clearTimeout(timer); resolve(e ? e.code ?? `NO CODE: ${e.message}` : 'ok'); };
    try {
      f(done);
    } catch (e) {
      done(e);  // refused before any work, as an argument is
    }
  });
  const stream = (diff, options) => settled((done) => {
    let s;
    try {
      s = z.createPatchStream(Buffer.from(old), options);
    } catch (e) {
      done(e);
      return;
    }
    s.on('data', () => {}).on('error', done).on('end', () => done(null)).end(diff);
  });
  let queue = Promise.resolve();
  let buffered = '';
  process.stdin.on('data', (chunk) => {
    buffered += chunk;
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, nl);
      buffered = buffered.slice(nl + 1);
      queue = queue.then(async () => {
        const [which, encoded] = line.split(' ');
        old = olds[+which];
        oldFile = oldFiles[+which];
        const diff = Buffer.from(encoded, 'base64');
        fs.writeFileSync(diffFile, diff);
        const limits = { maxMemory: 256 * 2 ** 20 };
        const results = [
          codeOf(() => z.patch(old, diff)),
          codeOf(() => z.patch(old, diff, { requireChecksum: true })),
          await settled((cb) => z.patch(old, diff, limits, cb)),
          await z.promises.patch(old, diff).then(() => 'ok', (e) => e.code ?? `NO CODE: ${e.message}`),
          codeOf(() => z.patchSingleStream(oldFile, diffFile, outFile)),
          await settled((cb) => z.patchSingleStream(oldFile, diffFile, outFile, limits, cb)),
          codeOf(() => z.patchStream(oldFile, diffFile, outFile)),
          await stream(diff, {}),
          await stream(diff, { requireChecksum: true }),
        ];
        process.stdout.write(`${results.join(',')}\n`);
      });
    }
  });
  process.stdin.on('end', () => queue.then(() => process.exit(0)));
}

async function campaign() {
  const perDiff = +(process.argv[2] || 400);
  const limitKiB = +(process.argv[3] || 2097152);
  const seed = +(process.argv[4] || 20270101);
  const z = require(root);
  const rand = generator(seed);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltamend-mutate-'));
  const oldData = Buffer.alloc(200000);
  for (let i = 0; i < oldData.length; i++) oldData[i] = (i * 7919 + (i >> 9) * 104729) % 251;
  const newData = Buffer.concat([oldData.subarray(0, 90000), Buffer.from('the new version'), oldData.subarray(95000),
    Buffer.alloc(3000, 7)]);
  const oldFile = path.join(dir, 'old');
  fs.writeFileSync(oldFile, oldData);
  fs.writeFileSync(path.join(dir, 'new'), newData);
  z.diffStream(oldFile, path.join(dir, 'new'), path.join(dir, 'compressed'));
  z.diffWindow(oldFile, path.join(dir, 'new'), path.join(dir, 'window'), { checksum: true });
  // A gzip stream of each, for the diffs of the archive transform.
  const zlib = require('node:zlib');
  const gzOld = zlib.gzipSync(oldData, { level: 6 });
  const gzFile = path.join(dir, 'old.gz');
  fs.writeFileSync(gzFile, gzOld);
  const oldFiles = [oldFile, gzFile];
  const bases = {
    single: [0, z.diff(oldData, newData)],
    checksum: [0, z.diff(oldData, newData, { checksum: true })],
    dictionary: [0, z.diff(oldData, newData, { dictionary: true, checksum: true })],
    window: [0, fs.readFileSync(path.join(dir, 'window'))],
    compressed: [0, fs.readFileSync(path.join(dir, 'compressed'))],
    stored: [0, z.diff(oldData, oldData)],
    archive: [1, z.diff(gzOld, zlib.gzipSync(newData, { level: 6 }), { archive: true, checksum: true })],
  };
  const mutants = [];
  for (const [name, [old, diff]] of Object.entries(bases)) {
    for (let i = 0; i < perDiff; i++) mutants.push({ name, old, diff: mutate(diff, rand) });
  }
  const workers = Math.max(1, Math.min(4, os.availableParallelism?.() ?? 2));
  const counts = {};
  const findings = [];
  const started = Date.now();
  let maxRssKiB = 0;
  await Promise.all(Array.from({ length: workers }, (_, w) => new Promise((resolve) => {
    const mine = mutants.filter((_, i) => i % workers === w);
    const child = spawn('bash', ['-c', `ulimit -v ${limitKiB} && exec "$0" "$@"`, process.execPath,
      __filename, '--worker', dir, ...oldFiles], { stdio: ['pipe', 'pipe', 'inherit'] });
    let got = '';
    let n = 0;
    child.stdout.on('data', (chunk) => {
      got += chunk;
      let nl;
      while ((nl = got.indexOf('\n')) >= 0) {
        const line = got.slice(0, nl);
        got = got.slice(nl + 1);
        const m = mine[n++];
        for (const r of line.split(',')) {
          counts[r] = (counts[r] ?? 0) + 1;
          if (/^(NO CODE|NEVER)/.test(r)) findings.push(`${m.name}: ${r} (${m.diff.toString('base64')})`);
        }
      }
    });
    child.on('exit', (code, signal) => {
      if (code !== 0 || n !== mine.length) {
        const m = mine[n];
        findings.push(`worker ${w} ended (${signal ?? code}) at ${m ? `${m.name} ${m.diff.toString('base64')}` : 'the end'}`);
      }
      resolve();
    });
    for (const m of mine) child.stdin.write(`${m.old} ${m.diff.toString('base64')}\n`);
    child.stdin.end();
  })));
  maxRssKiB = process.resourceUsage().maxRSS;
  fs.rmSync(dir, { recursive: true, force: true });
  const calls = Object.values(counts).reduce((a, b) => a + b, 0);
  console.log(`${mutants.length} mutants of ${Object.keys(bases).length} diffs, ${calls} calls (9 each) in ` +
    `${workers} workers under ulimit -v ${limitKiB} KiB, seed ${seed}: ${((Date.now() - started) / 1000).toFixed(1)} s`);
  for (const [code, n] of Object.entries(counts).sort((a, b) => b[1] - a[1])) console.log(`  ${String(n).padStart(7)}  ${code}`);
  if (findings.length) {
    console.log(`${findings.length} findings:`);
    for (const f of findings.slice(0, 20)) console.log(`  ${f}`);
    process.exit(1);
  }
  console.log(`no process ended, every call settled with a result or a coded Error (campaign's own peak RSS ${Math.round(maxRssKiB / 1024)} MiB)`);
}

if (process.argv[2] === '--worker') worker();
else campaign();
