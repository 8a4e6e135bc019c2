'use strict';

// Input meant to end the process, and callers' code that misbehaves: each
// must end in an Error with a code, or the call's own result, and the
// process must live. Cases that need an address-space limit run in a child
// under `ulimit -v`.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const z = require('..');

const child = path.join(__dirname, 'helpers', 'hostile_child.js');
const kLimitKiB = 4 * 1024 * 1024;

function underLimit(...args) {
  const r = spawnSync('bash', ['-c', `ulimit -v ${kLimitKiB} && exec "$0" "$@"`, process.execPath, child, ...args],
    { encoding: 'utf8', timeout: 60000 });
  assert.strictEqual(r.signal, null, `${args.join(' ')} ended by ${r.signal}: ${r.stderr}`);
  assert.strictEqual(r.status, 0, `${args.join(' ')} exited ${r.status}: ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

test('a header whose new data size no body could make, or no memory could hold', async (t) => {
  const cases = [
    ['impossible', 'ZELTAMEND_INVALID_DIFF'],
    ['plausible', 'ZELTAMEND_OUT_OF_MEMORY'],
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

test('createPatchStream throws an Error with a code when no thread can start', () => {
  const r = underLimit('threads', '400');
  assert.strictEqual(r.settled, 'error');
  assert.strictEqual(r.code, 'EAGAIN');
  assert.match(r.message, /thread/);
});

test('an onProgress that throws is reported as uncaught, and the call still settles', async (t) => {
  for (const form of ['promise', 'callback', 'stream']) {
    await t.test(form, () => {
      const r = underLimit('progress', form);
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
