'use strict';

// For a test whose calls fail a system call on purpose, where the engine
// prints its diagnostic line ("call import system api error! ...") on
// standard error:  test(name, ...printsEngineLines(__filename, [options,] body))
// It runs in a child process of its own (the same test file, with only that
// test), whose standard error is caught: the test passes when it passed
// there and the child printed that line, and nothing else.
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');

const only = 'ZELTAMEND_ONLY_TEST';
const engineLine = /^call import system api error! errno: \d+, errmsg: [^\n]*\.$/;

function printsEngineLines(file, options, body) {
  if (typeof options === 'function') [options, body] = [{}, options];
  if (process.env[only] !== undefined) {
    // The child: --test-only leaves out the file's other tests.
    return [{ ...options, only: true }, (t) => (t.name === process.env[only] ? body(t) : undefined)];
  }
  return [options, (t) => {
    const env = { ...process.env, [only]: t.name };
    delete env.NODE_TEST_CONTEXT;
    const r = spawnSync(process.execPath, ['--test-only', '--test-reporter=tap', file], { env, encoding: 'utf8' });
    assert.strictEqual(r.status, 0, `${t.name}, in a child process:\n${r.stdout}${r.stderr}`);
    assert.ok(r.stdout.split('\n').some((line) => /^ok \d+ - /.test(line) && line.endsWith(` - ${t.name}`)), r.stdout);
    const lines = r.stderr.split('\n').filter(Boolean);
    assert.ok(lines.some((line) => engineLine.test(line)), `the engine printed no diagnostic line:\n${r.stderr}`);
    // Under the sanitizers (preloaded into node) their reports at exit are node's, not the test's.
    if (!/asan/.test(process.env.LD_PRELOAD ?? '')) for (const line of lines) assert.match(line, engineLine);
  }];
}

module.exports = { printsEngineLines };
