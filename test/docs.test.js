'use strict';

// Every code example of README.md and docs/*.md runs here, so that none can
// rot. A fenced block is labelled js (run by node: as an ES module when it
// has an import or export statement, else as CommonJS), ts (type-checked by
// the project's tsc, as an ES module or CommonJS by the same rule), sh (run
// by bash, -e and pipefail) or text (output, layouts: never run). Each runs
// in a directory of its own, as a user's project that installed zeltamend,
// holding a small old file app-1.0.bin, its new version app-1.1.bin and
// app.diff, a checksummed single compressed diff between them; zeltamend-patch
// is on the PATH. A block that cannot run here has, on the line right above
// its fence, <!-- not run: the reason -->, and is reported as skipped with it;
// its syntax is still checked.
// Relative links of the same files must name files and headings that exist.
const test = require('node:test');
const assert = require('node:assert');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const z = require('..');
const { tempDir } = require('./helpers/files.js');

const root = path.join(__dirname, '..');
const docs = ['README.md', ...fs.readdirSync(path.join(root, 'docs')).filter((f) => f.endsWith('.md'))
  .sort().map((f) => `docs/${f}`)];
const { file: work } = tempDir('docs');

// text blocks are output and layouts, never run.
const labels = ['js', 'ts', 'sh', 'text'];
const isModule = (code) => /^\s*(import|export)\b(?!\s*\()/m.test(code);

// The fenced blocks of a Markdown file: where each starts, its label, its
// code, and why it is not run when it says so.
function blocksOf(doc) {
  const lines = fs.readFileSync(path.join(root, doc), 'utf8').split('\n');
  const blocks = [];
  for (let i = 0; i < lines.length; i++) {
    const open = /^( *)(`{3,})(.*)$/.exec(lines[i]);
    if (!open) continue;
    const [, indent, fence, label] = open;
    const end = lines.findIndex((l, j) => j > i && l.trim() === fence);
    if (end < 0) throw new Error(`${doc}:${i + 1}: a code block that is never closed`);
    const skip = /^<!-- not run: (.+) -->$/.exec((lines[i - 1] || '').trim());
    blocks.push({
      where: `${doc}:${i + 1}`,
      label: label.trim(),
      code: `${lines.slice(i + 1, end).map((l) => l.slice(indent.length)).join('\n')}\n`,
      skip: skip ? skip[1] : null,
    });
    i = end;
  }
  return blocks;
}

// The old file and its new version: a few hundred lines, some of them changed.
const line = (i, version) => `${i}: version ${version} of the data${version !== '1.0' && i % 40 === 7 ? ', edited' : ''}\n`;
const lines = (version) => Buffer.from(Array.from({ length: 600 }, (_, i) => line(i, version)).join(''));
const oldData = lines('1.0');
const newData = lines('1.1');
const diffData = z.diff(oldData, newData, { checksum: true });

// A directory laid out as a project that ran "npm install zeltamend".
let projects = 0;
function project() {
  const dir = work(`project-${++projects}`);
  fs.mkdirSync(path.join(dir, 'node_modules', '.bin'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), '{ "name": "app", "version": "1.0.0", "private": true }\n');
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'zeltamend'));
  fs.symlinkSync(path.join(root, 'bin', 'zeltamend.js'), path.join(dir, 'node_modules', '.bin', 'zeltamend'));
  fs.writeFileSync(path.join(dir, 'app-1.0.bin'), oldData);
  fs.writeFileSync(path.join(dir, 'app-1.1.bin'), newData);
  fs.writeFileSync(path.join(dir, 'app.diff'), diffData);
  return dir;
}

function run(command, args, cwd, extraEnv = {}) {
  const env = {
    ...process.env,
    ...extraEnv,
    PATH: `${path.join(root, 'build', 'programs')}${path.delimiter}${process.env.PATH}`,
    npm_config_offline: 'true',
    npm_config_update_notifier: 'false',
  };
  // The examples run elsewhere: another build of the addon must be found from there too.
  if (env.ZELTAMEND_ADDON) env.ZELTAMEND_ADDON = path.resolve(env.ZELTAMEND_ADDON);
  return new Promise((resolve) => {
    execFile(command, args, { cwd, env, timeout: 120000, maxBuffer: 16 << 20 }, (err, stdout, stderr) =>
      resolve({ err, stdout, stderr }));
  });
}

// Under the sanitizers (.ci/run preloads them into every process), npx's own
// node process exits with V8 heap pages it never frees, which LeakSanitizer
// reports; the command's leaks are checked by cli.test.js, not here.
const shellEnv = /asan/.test(process.env.LD_PRELOAD || '')
  ? { ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':') } : {};

const tsc = path.join(root, 'node_modules', '.bin', 'tsc');
const typeRoots = path.join(root, 'node_modules', '@types');

// Runs a block, or with syntaxOnly only parses it (a ts block is never run:
// type-checking it is all there is).
async function runBlock({ label, code }, syntaxOnly = false) {
  const dir = project();
  const esm = isModule(code);
  let r;
  if (label === 'js') {
    const file = path.join(dir, esm ? 'example.mjs' : 'example.cjs');
    fs.writeFileSync(file, code);
    r = await run(process.execPath, syntaxOnly ? ['--check', file] : [file], dir);
  } else if (label === 'ts') {
    const file = path.join(dir, esm ? 'example.mts' : 'example.cts');
    fs.writeFileSync(file, code);
    r = await run(tsc, ['--noEmit', '--strict', '--module', 'nodenext', '--target', 'es2022', '--types', 'node',
      '--typeRoots', typeRoots, file], dir);
  } else {
    fs.writeFileSync(path.join(dir, 'example.sh'), code);
    r = await run('bash', syntaxOnly ? ['-n', 'example.sh'] : ['-e', '-o', 'pipefail', 'example.sh'], dir, shellEnv);
  }
  if (r.err) {
    assert.fail(`the example failed (${r.err.killed ? 'timed out' : `exit ${r.err.code}`}):\n${code}\n` +
      `stdout:\n${r.stdout}\nstderr:\n${r.stderr}`);
  }
}

// The examples are shell, TypeScript and JavaScript run in a project linked
// to this checkout; Windows (under Wine) has neither the shell nor the links.
const examplesSkip = process.platform === 'win32' && 'the examples run on Linux: they need bash and symbolic links';

for (const doc of docs) {
  test(`the examples of ${doc}`, { skip: examplesSkip }, async (t) => {
    for (const block of blocksOf(doc)) {
      if (!labels.includes(block.label)) {
        assert.fail(`${block.where}: a block labelled "${block.label}"; label it ${labels.join(', ')}`);
      }
      if (block.label === 'text') continue;
      if (block.skip) {
        await t.test(`${block.where} (${block.label})`, { skip: block.skip }, () => {});
        await t.test(`${block.where} (${block.label}, syntax)`, () => runBlock(block, true));
        continue;
      }
      await t.test(`${block.where} (${block.label})`, () => runBlock(block));
    }
  });
}

// The anchors of a Markdown file's headings, as GitHub makes them.
function anchorsOf(file) {
  const text = fs.readFileSync(file, 'utf8').replace(/^```[\s\S]*?^```/gm, '');
  return new Set([...text.matchAll(/^#+ (.*)$/gm)].map(([, heading]) =>
    heading.trim().toLowerCase().replace(/[^\p{L}\p{N}\s_-]/gu, '').replace(/\s/g, '-')));
}

test('relative links of the docs name files and headings that exist', () => {
  const broken = [];
  for (const doc of docs) {
    const text = fs.readFileSync(path.join(root, doc), 'utf8');
    for (const [, target] of text.matchAll(/\]\(([^)\s]+)\)/g)) {
      if (/^[a-z]+:/.test(target)) continue;
      const [name, anchor] = target.split('#');
      const file = name ? path.join(root, path.dirname(doc), name) : path.join(root, doc);
      if (!fs.existsSync(file)) broken.push(`${doc}: ${target}`);
      else if (anchor !== undefined && file.endsWith('.md') && !anchorsOf(file).has(anchor)) broken.push(`${doc}: ${target}`);
    }
  }
  assert.deepStrictEqual(broken, []);
});
