'use strict';

// npm test: the native tests (ctest, in parallel), then the module's
// (node --test). Each says what ran in a line or two and every failure in
// full. A build without native tests fails: they are half of the suite, and
// their absence (CMake found no GoogleTest) would otherwise pass unseen.
//   node scripts/test.js [--native | test/NAME.test.js ...]
// ZELTAMEND_TEST_BUILD names another build folder than build/.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
const build = path.resolve(root, process.env.ZELTAMEND_TEST_BUILD || 'build');
const shownBuild = path.relative(root, build) || '.';

function fail(message) {
  console.error(`npm test: ${message}`);
  process.exit(1);
}

function native() {
  const cache = path.join(build, 'CMakeCache.txt');
  if (!fs.existsSync(cache)) fail(`${shownBuild}/ is not configured; run npm ci first`);
  const found = /^GTest_DIR:PATH=(.*)$/m.exec(fs.readFileSync(cache, 'utf8'));
  if (!found || found[1].endsWith('-NOTFOUND')) {
    fail(`no native test was built: CMake found no GoogleTest when it configured ${shownBuild}/. ` +
      `Install it (apt-get install libgtest-dev), then rebuild with npm ci (or npx cmake-js compile).`);
  }
  const jobs = process.env.CTEST_PARALLEL_LEVEL || String(os.availableParallelism());
  const started = Date.now();
  const r = spawnSync('ctest', ['--test-dir', build, '--no-tests=error', '--output-on-failure', '--parallel', jobs],
    { encoding: 'utf8', maxBuffer: 1 << 30 });
  if (r.error) fail(`ctest did not run: ${r.error.message} (install cmake)`);
  const out = r.stdout + r.stderr;
  if (/No tests were found/.test(out)) fail(`ctest found no native test in ${shownBuild}/`);
  const summary = /^(\d+)% tests passed, (\d+) tests failed out of (\d+)$/m.exec(out);
  if (r.status !== 0 || !summary) {
    // The passing tests' lines left out: what failed, in full, and the totals.
    const passed = /^\s*\d+\/\d+ Test\s+#\d+: .* Passed\s/;
    process.stdout.write(out.split('\n').filter((line) => !passed.test(line)).join('\n'));
    fail(summary ? `${summary[2]} of ${summary[3]} native tests failed` : 'ctest failed');
  }
  console.log(`✔ native: ${summary[3]} tests passed (ctest, ${jobs} at a time, ` +
    `${((Date.now() - started) / 1000).toFixed(1)} s)`);
}

function node(files) {
  const dir = path.join(root, 'test');
  const all = files.length ? files : fs.readdirSync(dir).filter((n) => n.endsWith('.test.js')).sort()
    .map((n) => path.join('test', n));
  const r = spawnSync(process.execPath, ['--test', `--test-reporter=${path.join(dir, 'helpers', 'reporter.mjs')}`,
    ...all], { cwd: root, stdio: 'inherit' });
  if (r.status !== 0) process.exit(r.status ?? 1);
}

const args = process.argv.slice(2);
if (args[0] === '--native') native();
else {
  if (!args.length) native();
  node(args);
}
