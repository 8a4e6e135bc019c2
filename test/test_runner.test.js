'use strict';

// npm test itself (scripts/test.js and the reporter): a build without
// native tests fails and says why; passing suites take a line, failures
// come in full.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir } = require('./helpers/files.js');

const root = path.join(__dirname, '..');
const { file } = tempDir('runner');
// npm test runs where the native tests build, with ctest and sh; under Wine
// only its JavaScript tests run, through node --test.
const skip = process.platform === 'win32' && 'npm test runs ctest and sh, on the build machine';

// The environment of a run of its own, not a child of this test run.
function env(more) {
  const e = { ...process.env, ...more };
  delete e.NODE_TEST_CONTEXT;
  return e;
}

// scripts/test.js --native on the build folder given.
function runNative(build) {
  return spawnSync(process.execPath, [path.join(root, 'scripts', 'test.js'), '--native'],
    { cwd: root, encoding: 'utf8', env: env({ ZELTAMEND_TEST_BUILD: build, CTEST_PARALLEL_LEVEL: '2' }) });
}

// A CMake project of its own tests: each [name, shell command], configured
// into build with or without GoogleTest found.
function project(name, tests, { gtest }) {
  const src = file(`${name}-src`);
  fs.mkdirSync(src, { recursive: true });
  const lines = [
    'cmake_minimum_required(VERSION 3.16)', 'project(runner NONE)', 'enable_testing()',
    // what find_package(GTest) leaves in the cache, found or not
    `set(GTest_DIR ${gtest ? '/usr/lib/cmake/GTest' : 'GTest_DIR-NOTFOUND'} CACHE PATH "")`,
    ...tests.map(([test, command]) => `add_test(NAME ${test} COMMAND sh -c "${command}")`),
  ];
  fs.writeFileSync(path.join(src, 'CMakeLists.txt'), `${lines.join('\n')}\n`);
  const build = file(`${name}-build`);
  const r = spawnSync('cmake', ['-S', src, '-B', build], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  return build;
}

test('the native tests: none is a failure, passing ones take a line, failing ones come in full', { skip }, () => {
  const cases = [
    ['not configured', file('nothing'), 1, [/^npm test: .*nothing\/ is not configured; run npm ci first$/m]],
    ['no GoogleTest', project('nogtest', [], { gtest: false }), 1,
      [/no native test was built: CMake found no GoogleTest/, /apt-get install libgtest-dev/]],
    ['no test', project('notest', [], { gtest: true }), 1, [/ctest found no native test in/]],
    ['one fails', project('fails', [['Passes', 'echo all well'], ['Fails', 'echo the reason it failed; exit 3']],
      { gtest: true }), 1, [/Fails \.+\*\*\*Failed/, /the reason it failed/, /1 of 2 native tests failed/]],
    ['all pass', project('passes', [['One', 'true'], ['Two', 'true']], { gtest: true }), 0,
      [/^✔ native: 2 tests passed \(ctest, 2 at a time, [\d.]+ s\)$/m]],
  ];
  for (const [name, build, status, said] of cases) {
    const r = runNative(build);
    const out = r.stdout + r.stderr;
    assert.strictEqual(r.status, status, `${name}: ${out}`);
    for (const words of said) assert.match(out, words, name);
    assert.doesNotMatch(out, /Test\s+#\d+: (Passes|One|Two) .*Passed/, `${name}: a passing test's line`);
  }
});

test('the module tests: a line a file, failures in full, and what a file printed', { skip }, () => {
  fs.writeFileSync(file('sample.test.js'), `
    const test = require('node:test');
    const assert = require('node:assert');
    test('passes', () => {});
    test('a group', async (t) => {
      await t.test('passes too', () => {});
      await t.test('fails', () => assert.deepStrictEqual({ a: 1 }, { a: 2 }));
    });
    test('skipped', { skip: 'not here' }, () => {});
    process.stderr.write('a line of the file\\n');
  `);
  const r = spawnSync(process.execPath, ['--test', `--test-reporter=${path.join(root, 'test', 'helpers', 'reporter.mjs')}`,
    file('sample.test.js')], { cwd: root, encoding: 'utf8', env: env({}) });
  assert.strictEqual(r.status, 1);
  const shown = path.relative(root, file('sample.test.js'));
  assert.ok(r.stdout.includes(`✖ ${shown}: a group > fails\n`), r.stdout);
  assert.match(r.stdout, /Expected values to be strictly deep-equal/);
  assert.match(r.stdout, /- {3}a: 2/);
  assert.ok(r.stdout.includes(`${shown} wrote to stderr: a line of the file\n`), r.stdout);
  assert.ok(r.stdout.includes(`✖ ${shown}: 1 failed, 2 passed, 1 skipped (`), r.stdout);
  assert.match(r.stdout, /^node --test: 1 failed, 2 passed, 1 skipped, 1 files$/m);
  assert.doesNotMatch(r.stdout, /^ok \d|# Subtest/m);
});
