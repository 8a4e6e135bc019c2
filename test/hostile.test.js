'use strict';

// Input meant to end the process, and callers' code that misbehaves: each
// must end in an Error with a code, or the call's own result, and the
// process must live. Cases that need an address-space limit run in a child
// under `ulimit -v`.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { spawnSync } = require('node:child_process');
const z = require('..');
const { pair } = require('./helpers/pairs.js');
const { header } = require('./helpers/single_diff.js');

const child = path.join(__dirname, 'helpers', 'hostile_child.js');
const kLimitKiB = 4 * 1024 * 1024;

// The sanitizers' shadow memory does not fit under an address-space limit,
// which is set with bash's ulimit.
const windows = process.platform === 'win32';
const sanitized = (/asan/.test(process.env.LD_PRELOAD ?? '') &&
  'under the sanitizers, whose shadow memory no address-space limit holds') ||
  (windows && 'no address-space limit on Windows') ||
  // V8 reserves a WebAssembly memory's whole address space (and guard pages) up front.
  (z.backend === 'wasm' && 'on the WebAssembly engine, whose memory reserves more address space than the limit');

function inChild(limit, ...args) {
  // Without a limit, no shell (Windows has none).
  const r = limit
    ? spawnSync('bash', ['-c', `ulimit -v ${kLimitKiB} && exec "$0" "$@"`, process.execPath, child, ...args],
      { encoding: 'utf8', timeout: 60000 })
    : spawnSync(process.execPath, [child, ...args], { encoding: 'utf8', timeout: 60000 });
  assert.strictEqual(r.signal, null, `${args.join(' ')} ended by ${r.signal}: ${r.stderr}`);
  assert.strictEqual(r.status, 0, `${args.join(' ')} exited ${r.status}: ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}
const underLimit = (...args) => inChild(true, ...args);

test('a header whose new data size no body could make, or no memory could hold', { skip: sanitized }, async (t) => {
  const cases = [
    ['impossible', 'ZELTAMEND_INVALID_DIFF'],
    ['plausible', 'ZELTAMEND_OUT_OF_MEMORY'],
    ['recordMismatch', 'ZELTAMEND_CORRUPT_DIFF'],
  ];
  for (const [what, code] of cases) {
    for (const mode of ['sync', 'callback', 'promise']) {
      await t.test(`${what}, ${mode}`, () => {
        const r = underLimit(what, mode);
        assert.deepStrictEqual([r.settled, r.code], ['error', code]);
      });
    }
  }
});

test('createPatchStream throws an Error with a code when no thread can start', { skip: sanitized }, () => {
  const r = underLimit('threads', '400');
  assert.strictEqual(r.settled, 'error');
  assert.strictEqual(r.code, 'EAGAIN');
  assert.match(r.message, /thread/);
});

test('an onProgress that throws is reported as uncaught, and the call still settles', async (t) => {
  for (const form of ['promise', 'callback', 'stream']) {
    await t.test(form, () => {
      const r = inChild(false, 'progress', form);
      assert.deepStrictEqual([r.settled, r.correct], ['ok', true]);
      assert.ok(r.uncaught > 0);
    });
  }
});

test('createPatchStream refuses a signal that only looks like an AbortSignal', () => {
  const lookAlike = { aborted: false, addEventListener() {}, removeEventListener() {} };
  assert.throws(() => z.createPatchStream(Buffer.alloc(1), { signal: lookAlike }),
    { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE', message: 'Invalid signal: expected an AbortSignal.' });
  assert.throws(() => z.patch(Buffer.alloc(1), Buffer.alloc(8), { signal: lookAlike }, () => {}),
    { code: 'ERR_INVALID_ARG_TYPE', message: 'Invalid signal: expected an AbortSignal.' });
});

// Every patcher, called on files or buffers as it takes them, settling in a
// promise: the callback form, and the synchronous one where there is one.
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltamend-hostile-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const file = (name) => path.join(dir, name);
const { oldData, newData } = pair(300000, 11);
fs.writeFileSync(file('old'), oldData);
fs.writeFileSync(file('new'), newData);

function streamPatch(old, diff, options) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let s;
    try {
      s = z.createPatchStream(old, options);
    } catch (e) {
      reject(e);
      return;
    }
    s.on('data', (c) => chunks.push(c)).on('error', reject).on('end', () => resolve(Buffer.concat(chunks)));
    s.end(diff);
  });
}
const callback = (fn, ...args) => new Promise((resolve, reject) => fn(...args, (e, r) => (e ? reject(e) : resolve(r))));
const onFiles = (fn) => async (diff, options) => {
  fs.writeFileSync(file('diff'), diff);
  fs.rmSync(file('out'), { force: true });
  await callback(fn, file('old'), file('diff'), file('out'), options);
  return fs.readFileSync(file('out'));
};
const patchers = {
  'patch, sync': async (diff, options) => z.patch(oldData, diff, options),
  'patch, callback': (diff, options) => callback(z.patch, oldData, diff, options),
  patchSingleStream: onFiles(z.patchSingleStream),
  'patchSingleStream, sync': async (diff, options) => {
    fs.writeFileSync(file('diff'), diff);
    z.patchSingleStream(file('old'), file('diff'), file('out'), options);
    return fs.readFileSync(file('out'));
  },
  createPatchStream: (diff, options) => streamPatch(oldData, diff, options),
  'createPatchStream, old file': (diff, options) => streamPatch(file('old'), diff, options),
};

const checked = z.diff(oldData, newData, { checksum: true });
const recordAt = checked.lastIndexOf(Buffer.from('ZELTASUM'));
const flipped = Buffer.from(checked);
flipped[recordAt] ^= 2;
const stripped = checked.subarray(0, recordAt);

test('requireChecksum: a diff without a sound record is refused, one with it applies', async (t) => {
  const cases = [
    ['checked', checked, null],
    ['record magic flipped', flipped, 'ZELTAMEND_NO_CHECKSUM'],
    ['record stripped', stripped, 'ZELTAMEND_NO_CHECKSUM'],
  ];
  for (const [name, patcher] of Object.entries(patchers)) {
    await t.test(name, async () => {
      for (const [what, diff, code] of cases) {
        if (code === null) assert.ok((await patcher(diff, { requireChecksum: true })).equals(newData), what);
        else await assert.rejects(patcher(diff, { requireChecksum: true }), { code }, what);
        // Not required: unchecked diffs apply as before.
        assert.ok((await patcher(diff, { requireChecksum: false })).equals(newData), what);
      }
    });
  }
  await t.test('patchStream: its format has no room for a record', async () => {
    z.diffStream(file('old'), file('new'), file('compressed'));
    const compressed = fs.readFileSync(file('compressed'));
    await assert.rejects(onFiles(z.patchStream)(compressed, { requireChecksum: true }),
      { code: 'ZELTAMEND_NO_CHECKSUM', message: 'Checksum record required!' });
    assert.ok((await onFiles(z.patchStream)(compressed, {})).equals(newData));
  });
  await t.test('no output is left behind by a refusal', () => {
    fs.writeFileSync(file('diff'), stripped);
    fs.writeFileSync(file('kept'), 'before');
    assert.throws(() => z.patchSingleStream(file('old'), file('diff'), file('kept'), { requireChecksum: true }),
      { code: 'ZELTAMEND_NO_CHECKSUM' });
    assert.strictEqual(fs.readFileSync(file('kept'), 'utf8'), 'before');
    assert.deepStrictEqual(fs.readdirSync(dir).filter((f) => f.endsWith('.tmp')), []);
  });
});

test('maxMemory: a diff is refused with what it needs, and applies with exactly that', async (t) => {
  const dictionary = z.diff(oldData, newData, { dictionary: true });
  for (const [name, patcher] of Object.entries(patchers)) {
    await t.test(name, async () => {
      for (const diff of [checked, dictionary]) {
        let need;
        await assert.rejects(patcher(diff, { maxMemory: 1000 }), (e) => {
          assert.strictEqual(e.code, 'ZELTAMEND_MEMORY_LIMIT');
          need = +/needs (\d+) bytes/.exec(e.message)[1];
          assert.match(e.message, /more than maxMemory \(1000 bytes\)/);
          return true;
        });
        // The old data is held once more in a dictionary diff's decoder.
        if (diff === dictionary) assert.ok(need > oldData.length, `${need}`);
        await assert.rejects(patcher(diff, { maxMemory: need - 1 }), { code: 'ZELTAMEND_MEMORY_LIMIT' });
        assert.ok((await patcher(diff, { maxMemory: need })).equals(newData));
      }
    });
  }
  await t.test('patchStream', async () => {
    z.diffStream(file('old'), file('new'), file('compressed'));
    const compressed = fs.readFileSync(file('compressed'));
    await assert.rejects(onFiles(z.patchStream)(compressed, { maxMemory: 0 }), { code: 'ZELTAMEND_MEMORY_LIMIT' });
    assert.ok((await onFiles(z.patchStream)(compressed, { maxMemory: 64 * 2 ** 20 })).equals(newData));
  });
  await t.test('a dictionary diff of a few bytes against a large old file', async () => {
    // The header names a 4 GiB dictionary over 1 GiB of (sparse) old data.
    const size = 2 ** 30;
    const fd = fs.openSync(file('large old'), 'w');
    fs.ftruncateSync(fd, size);
    fs.closeSync(fd);
    const body = Buffer.from([40, 0xff, 0xff, 0xff, 0xff]);
    const diff = Buffer.concat([header({ newDataSize: 10, oldDataSize: size, coverCount: 1, stepMemSize: 12,
      uncompressedSize: 12, compressedSize: body.length, compressType: 'lzma2dict' }), body]);
    fs.writeFileSync(file('dict diff'), diff);
    const expected = { code: 'ZELTAMEND_MEMORY_LIMIT', message: /needs \d{10} bytes/ };
    assert.throws(() => z.patchSingleStream(file('large old'), file('dict diff'), file('out'), { maxMemory: 2 ** 26 }),
      expected);
    await assert.rejects(streamPatch(file('large old'), diff, { maxMemory: 2 ** 26 }), expected);
  });
});

test('maxMemory and requireChecksum are checked as the other options are', async (t) => {
  const bad = [
    [{ maxMemory: -1 }, 'ERR_OUT_OF_RANGE', 'Invalid maxMemory: expected a non-negative integer.'],
    [{ maxMemory: 1.5 }, 'ERR_OUT_OF_RANGE', 'Invalid maxMemory: expected a non-negative integer.'],
    [{ maxMemory: '1' }, 'ERR_INVALID_ARG_TYPE', 'Invalid maxMemory: expected a non-negative integer.'],
    [{ maxMemory: undefined }, 'ERR_INVALID_ARG_TYPE', 'Invalid maxMemory: expected a non-negative integer.'],
    [{ requireChecksum: 1 }, 'ERR_INVALID_ARG_TYPE', 'Invalid requireChecksum: expected a boolean.'],
  ];
  const calls = {
    patch: (o) => z.patch(oldData, checked, o),
    patchSingleStream: (o) => z.patchSingleStream(file('old'), file('diff'), file('out'), o),
    patchStream: (o) => z.patchStream(file('old'), file('diff'), file('out'), o),
    createPatchStream: (o) => z.createPatchStream(oldData, o),
  };
  for (const [name, call] of Object.entries(calls)) {
    await t.test(name, () => {
      for (const [options, code, message] of bad) assert.throws(() => call(options), { name: 'TypeError', code, message });
    });
  }
});

// A FIFO as the output: every file function writes it strictly forward, and
// its reader gets the whole output. The reader is a child process, since the
// synchronous calls hold this thread.
test('an output that is a FIFO gets the whole output, written strictly forward',
  { skip: windows && 'no FIFOs on Windows' }, async (t) => {
  const { spawn } = require('node:child_process');
  const fifo = file('fifo');
  spawnSync('mkfifo', [fifo]);
  z.diffSingleStream(file('old'), file('new'), file('single'));
  z.diffStream(file('old'), file('new'), file('compressed'));
  const through = (write) => new Promise((resolve, reject) => {
    const reader = spawn('cat', [fifo]);
    const chunks = [];
    reader.stdout.on('data', (c) => chunks.push(c));
    reader.on('exit', () => resolve(Buffer.concat(chunks)));
    // cat has the FIFO open for reading once it is spawned; a moment more is harmless.
    reader.on('spawn', () => setTimeout(() => {
      try {
        write();
      } catch (e) {
        reader.kill();
        reject(e);
      }
    }, 50));
  });
  const patched = (got) => assert.ok(got.equals(newData));
  const aDiff = (got) => assert.ok(z.patch(oldData, got).equals(newData));
  const cases = [
    ['patchSingleStream', () => z.patchSingleStream(file('old'), file('single'), fifo), patched],
    ['patchStream', () => z.patchStream(file('old'), file('compressed'), fifo), patched],
    ['diffSingleStream', () => z.diffSingleStream(file('old'), file('new'), fifo, { checksum: true }), aDiff],
    ['diffWindow', () => z.diffWindow(file('old'), file('new'), fifo), aDiff],
    ['diffStream', () => z.diffStream(file('old'), file('new'), fifo), (got) => {
      fs.writeFileSync(file('from fifo'), got);
      z.patchStream(file('old'), file('from fifo'), file('out'));
      assert.ok(fs.readFileSync(file('out')).equals(newData));
    }],
    ['the command\'s patch', () => {
      const r = spawnSync(process.execPath, [path.join(__dirname, '..', 'bin', 'zeltamend.js'), 'patch',
        '--no-require-checksum', file('old'), file('single'), fifo], { encoding: 'utf8' });
      assert.strictEqual(r.status, 0, r.stderr);
    }, patched],
  ];
  for (const [name, write, check] of cases) {
    await t.test(name, async () => check(await through(write)));
  }
  assert.deepStrictEqual(fs.readdirSync(dir).filter((f) => f.endsWith('.tmp')), []);
});

// Killed at any point, a file function leaves the previous output or the
// complete new one at its path, and nothing else beside it.
test('a file patch killed at random points leaves the previous output or the new one, nothing else',
  { skip: (windows && 'no unnamed files on Windows: a killed process may leave its temporary file') ||
    (z.backend === 'wasm' && 'no unnamed files through the WebAssembly engine\'s file system: a killed process may leave its temporary file') },
  async (t) => {
  const { spawn } = require('node:child_process');
  const big = pair(8 << 20, 5);
  const kdir = fs.mkdtempSync(path.join(dir, 'killed-'));
  const k = (name) => path.join(kdir, name);
  fs.writeFileSync(k('old'), big.oldData);
  fs.writeFileSync(k('new'), big.newData);
  z.diffSingleStream(k('old'), k('new'), k('single'));
  z.diffStream(k('old'), k('new'), k('compressed'));
  const inputs = ['old', 'new', 'single', 'compressed', 'out'];
  const script = (fn, diffName) =>
    `require(${JSON.stringify(path.join(__dirname, '..'))}).${fn}(${JSON.stringify(k('old'))}, ` +
    `${JSON.stringify(k(diffName))}, ${JSON.stringify(k('out'))})`;
  // A seeded sequence of delays, so that a failing run can be repeated.
  let seed = 12345;
  const random = () => { seed = (seed * 1103515245 + 12345) % 2 ** 31; return seed / 2 ** 31; };
  // The command lets the library write OUT itself where that gives the new
  // file the old file's permissions, as here.
  const command = (diffName) => [path.join(__dirname, '..', 'bin', 'zeltamend.js'), 'patch', '-q', '--no-require-checksum', k('old'),
    k(diffName), k('out')];
  const runs = [
    ['patchSingleStream', ['-e', script('patchSingleStream', 'single')], 200],
    ['patchStream', ['-e', script('patchStream', 'compressed')], 200],
    ['zeltamend patch, a single compressed diff', command('single'), 500],
    ['zeltamend patch, a compressed diff', command('compressed'), 500],
  ];
  for (const [fn, args, span] of runs) {
    await t.test(fn, async () => {
      const seen = { previous: 0, new: 0, named: 0 };
      for (let i = 0; i < 12; i++) {
        fs.writeFileSync(k('out'), 'previous');
        const child = spawn(process.execPath, args, { stdio: 'ignore' });
        const exited = new Promise((resolve) => child.on('exit', resolve));
        // Node starts in about 40 ms, the command in some tens more; the patch
        // itself takes some tens more.
        await new Promise((resolve) => setTimeout(resolve, 20 + random() * span));
        child.kill('SIGKILL');
        await exited;
        // Over an existing output the complete file is linked under a
        // temporary name and renamed over it: a kill between the two, a few
        // system calls wide, leaves that name holding the new data.
        for (const name of fs.readdirSync(kdir).filter((n) => !inputs.includes(n))) {
          assert.match(name, /^\.out\.[0-9a-f]{16}\.tmp$/, `kill ${i}: ${name} left`);
          assert.ok(fs.readFileSync(k(name)).equals(big.newData), `kill ${i}: ${name} is not the whole new file`);
          fs.unlinkSync(k(name));
          seen.named++;
        }
        assert.deepStrictEqual(fs.readdirSync(kdir).sort(), [...inputs].sort(), `kill ${i}`);
        const out = fs.readFileSync(k('out'));
        if (out.equals(Buffer.from('previous'))) seen.previous++;
        else if (out.equals(big.newData)) seen.new++;
        else assert.fail(`kill ${i}: an output of ${out.length} bytes that is neither`);
      }
      t.diagnostic(`${fn}: ${seen.previous} previous, ${seen.new} new, ${seen.named} named but not renamed`);
    });
  }
});
