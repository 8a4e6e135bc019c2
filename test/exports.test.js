'use strict';

// The addon file exports the engine's entry points under their own names
// (the window diff's too, which no JavaScript function reaches) and nothing
// of its internals or of the libraries linked into it.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const { addonPath } = require('../lib/addon.js');

function exported() {
  const out = execFileSync('nm', ['-D', '--defined-only', '-C', addonPath()], { encoding: 'utf8' });
  // "address type name": C names as they are, C++ names with their parameters.
  return out.split('\n').filter(Boolean).map((line) => line.replace(/^\S+ \S+ /, ''));
}

test('the engine entry points are exported by name', (t) => {
  let names;
  try {
    names = exported();
  } catch (e) {
    t.skip(`nm is not available: ${e.message}`);
    return;
  }
  const has = (name) => names.some((n) => n === name || n.startsWith(`${name}(`));
  for (const name of [
    'napi_register_module_v1',
    // header readers and patchers of the three formats
    'getSingleCompressedDiffInfo', '_patch_single_stream_mt', 'getCompressedDiffInfo', 'patch_decompress',
    'getWindowDiffInfo', 'patch_window_diff',
    // writers, matchers, checks
    'create_single_compressed_diff', 'create_compressed_diff_stream', 'create_window_diff', 'check_window_diff',
    'check_single_compressed_diff', 'get_match_covers_by_sstring', 'get_match_covers_by_window',
    // streams, packed integers, fast hashes, plug-ins
    'zmend_TFileStreamInput_open', 'zmend_packUIntWithTag', 'fast_adler64_append', 'lzma2DecompressPlugin',
  ]) assert.ok(has(name), `${name} is not exported`);

  const internal = names.filter((n) =>
    /^(std::|zelta_private::|zeltamendNode::|Napi::|lzma_|XXH|divsufsort|crc32$|_patch_single_stream_loop|zelta\(|zmend\()/.test(n));
  assert.deepStrictEqual(internal, [], 'internal names are exported');
});

// What lib/surface.js takes from a backend (lib/backend.js lists it), and
// constants that are the engine's: the magics are those its diffs start with.
test('the backend has every member and the engine\'s constants', () => {
  const { backend, backendMembers } = require('../lib/backend.js');
  const b = backend();
  for (const name of backendMembers) assert.ok(name in b, `the backend has no ${name}`);
  const z = require('..');
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltamend-magics-'));
  try {
    const [o, n] = ['old', 'new'].map((name, i) => {
      fs.writeFileSync(path.join(dir, name), Buffer.from(`the ${name} data, ${'x'.repeat(i * 10)}`));
      return path.join(dir, name);
    });
    const head = (file) => fs.readFileSync(file).toString('latin1');
    const { magics, codes } = b.constants;
    assert.ok(z.diff(fs.readFileSync(o), fs.readFileSync(n)).toString('latin1').startsWith(magics.single));
    assert.ok(head(z.diffStream(o, n, path.join(dir, 'c'))).startsWith(magics.compressed));
    assert.ok(head(z.diffWindow(o, n, path.join(dir, 'w'))).startsWith(magics.single));
    assert.throws(() => z.patch(Buffer.alloc(4), Buffer.from('not a diff')), (e) => e.code === codes.ZELTAMEND_INVALID_DIFF);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
