'use strict';

// Run by scripts/ci/runtimes.sh in a project that installed the packed
// module, under each runtime (Node.js 18, 20 and 22, Bun, Deno) and with
// ZELTAMEND_BACKEND native and wasm:   <runtime> runtime-smoke.cjs <backend>
// Every function once in its three forms, createPatchStream, an abort, a
// failure's code, and the diffs of both backends to the byte.
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pipeline } = require('node:stream/promises');

const expected = process.argv[2];
const z = require('zeltamend');
const zp = require('zeltamend/promises');

async function main() {
  assert.strictEqual(z.backend, expected);
  assert.deepStrictEqual(Object.keys(z), ['diff', 'patch', 'diffStream', 'patchStream', 'diffSingleStream',
    'diffWindow', 'patchSingleStream']);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltamend-runtime-'));
  const f = (n) => path.join(dir, n);
  try {
    const oldData = Buffer.from('The quick brown fox jumps over the lazy dog. '.repeat(3000));
    const newData = Buffer.from(oldData.toString().replace(/lazy/g, 'sleepy').replace(/fox/, 'cat'));
    fs.writeFileSync(f('old'), oldData);
    fs.writeFileSync(f('new'), newData);
    const same = (name) => assert.ok(fs.readFileSync(f(name)).equals(newData), name);

    const d = z.diff(oldData, newData, { checksum: true });
    assert.ok(z.patch(oldData, d).equals(newData));
    assert.ok((await zp.diff(oldData, newData, { checksum: true })).equals(d));
    assert.ok((await zp.patch(oldData, d)).equals(newData));
    await new Promise((resolve, reject) => z.diff(oldData, newData, { checksum: true }, (err, out) =>
      (err ? reject(err) : resolve(assert.ok(out.equals(d))))));
    fs.writeFileSync(f('diff'), d);

    z.diffSingleStream(f('old'), f('new'), f('single'));
    z.patchSingleStream(f('old'), f('single'), f('out1'));
    same('out1');
    await zp.diffStream(f('old'), f('new'), f('stream'));
    await zp.patchStream(f('old'), f('stream'), f('out2'));
    same('out2');
    await zp.diffWindow(f('old'), f('new'), f('window'), 1 << 16);
    await zp.patchSingleStream(f('old'), f('window'), f('out3'));
    same('out3');

    await pipeline(fs.createReadStream(f('diff')), z.createPatchStream(oldData), fs.createWriteStream(f('out4')));
    same('out4');
    await pipeline(fs.createReadStream(f('diff')), z.createPatchStream(f('old')), fs.createWriteStream(f('out5')));
    same('out5');

    await assert.rejects(zp.patchSingleStream(f('missing'), f('diff'), f('out6')), { code: 'ENOENT', syscall: 'open' });
    assert.throws(() => z.patch(oldData.subarray(1), d), { code: 'ZELTAMEND_OLD_SIZE_MISMATCH' });
    const controller = new AbortController();
    controller.abort();
    await assert.rejects(zp.diff(oldData, newData, { signal: controller.signal }), { name: 'AbortError' });

    // Both backends, in this runtime, write the same bytes.
    const pkg = path.dirname(require.resolve('zeltamend/package.json'));
    const { forms } = require(path.join(pkg, 'lib', 'surface.js'));
    const theirs = forms(expected === 'wasm' ? require(path.join(pkg, 'lib', 'addon.js')).load()
      : require(path.join(pkg, 'lib', 'wasm', 'backend.js'))).calls;
    assert.ok(theirs.diff(oldData, newData, { checksum: true }).equals(d), 'the other backend writes other bytes');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then(() => {
  console.log(`runtime-smoke: ${process.versions.bun ? `Bun ${process.versions.bun}` : process.versions.deno ? `Deno ${process.versions.deno}` : `Node.js ${process.version}`}, ${expected}: ok`);
  process.exit(0);
}, (e) => {
  console.error(e);
  process.exit(1);
});
