'use strict';

// executable: true: two builds of an x86-64 program diffed through their
// labelled forms and rebuilt byte for byte by every patcher; data that is no
// such program, or whose transform does not pay, gets the diff made without
// it; damaged transform blocks, bodies and old programs are refused.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const z = require('..');
const { bytes, text } = require('./helpers/bytes.js');
const { tempDir } = require('./helpers/files.js');
const { streamPatch, checkFilePatchers } = require('./helpers/patchers.js');
const program = require('./helpers/program.js');
const { withBlock } = require('./helpers/single_diff.js');

const { file } = tempDir('executable');

// A program of many small functions that call each other and read globals,
// version 2 with one more function in front and one changed: nearly every
// call and address in it moves.
function source(version) {
  const n = 400;
  const lines = ['#include <stdio.h>', `static volatile int g[${n}];`];
  for (let i = 0; i < n; i++) lines.push(`__attribute__((noinline)) int f${i}(int x);`);
  if (version === 2) lines.push('__attribute__((noinline)) int extra(int x) { g[1] += x; return x * 3 + g[2]; }');
  for (let i = 0; i < n; i++) {
    const a = (i * 7 + 3) % n;
    const b = (i * 13 + 5) % n;
    // a longer body in the middle: what follows moves on either machine
    const step = version === 2 && i === 200 ? 'x * 5 + g[3] * g[4]' : 'x + 1';
    lines.push(`int f${i}(int x) { g[${i}] += ${step}; if (x > ${i} || x < 0) return g[${(i + 1) % n}];` +
      ` return f${a}(x + 1) + f${b}(x + 2) + g[${a}]; }`);
  }
  lines.push(`int main(int argc, char** argv) { printf("%d\\n", f0(argc)${version === 2 ? ' + extra(argc)' : ''}); return 0; }`);
  return lines.join('\n');
}

function compile(version, compiler = 'cc', suffix = '', flags = []) {
  const src = file(`v${version}.c`);
  const out = file(`v${version}${suffix}`);
  fs.writeFileSync(src, source(version));
  try {
    execFileSync(compiler, ['-O1', ...flags, '-o', out, src], { stdio: 'ignore' });
  } catch {
    return null;
  }
  return out;
}
const oldProgram = compile(1);
const newProgram = oldProgram && compile(2);
const needsCc = { skip: newProgram ? false : 'no C compiler' };
// Without relocations, a frame index or symbols to code by rows: the plain "+x86".
const plainFlags = ['-no-pie', '-Wl,--no-eh-frame-hdr', '-s'];
const oldPlain = oldProgram && compile(1, 'cc', '-plain', plainFlags);
const newPlain = oldPlain && compile(2, 'cc', '-plain', plainFlags);
// The same program for Windows, a PE image.
const mingw = 'x86_64-w64-mingw32-gcc';
const oldImage = compile(1, mingw, '.exe', ['-s']);
const newImage = oldImage && compile(2, mingw, '.exe', ['-s']);
const needsMingw = { skip: newImage ? false : `no ${mingw}` };
// And for arm64 Linux.
const aarch64 = 'aarch64-linux-gnu-gcc';
const oldArm = compile(1, aarch64, '.arm64');
const newArm = oldArm && compile(2, aarch64, '.arm64');
const needsAarch64 = { skip: newArm ? false : `no ${aarch64}` };

// Every patcher gives newData from old (a path) and diff.
async function checkAllPatchers(oldFile, diff, newData, tag) {
  const oldData = fs.readFileSync(oldFile);
  assert.deepStrictEqual(z.patch(oldData, diff), newData);
  assert.deepStrictEqual(await streamPatch(oldData, diff), newData);
  assert.deepStrictEqual(await streamPatch(oldFile, diff), newData);
  const diffFile = file(`${tag}.diff`);
  fs.writeFileSync(diffFile, diff);
  checkFilePatchers(oldFile, diffFile, file(`${tag}.out`), newData);
}

test('two builds of a program: the labelled diff is smaller and every patcher rebuilds it', needsCc, async () => {
  const oldData = fs.readFileSync(oldProgram);
  const newData = fs.readFileSync(newProgram);
  const plain = z.diff(oldData, newData);
  const diff = z.diff(oldData, newData, { executable: true, checksum: true });
  assert.ok(diff.includes('+x86tables\0'), 'made through the transform, with its relocations and frame index coded by rows');
  assert.ok(diff.length < plain.length * 0.8, `${diff.length} against ${plain.length}`);
  await checkAllPatchers(oldProgram, diff, newData, 'build');
  // maxMemory counts the old form's targets and the new form's labels
  const needOf = (d) => {
    try {
      z.patch(oldData, d, { maxMemory: 1000 });
    } catch (e) {
      assert.strictEqual(e.code, 'ZELTAMEND_MEMORY_LIMIT');
      return +/needs (\d+) bytes/.exec(e.message)[1];
    }
    assert.fail('not refused');
  };
  const need = needOf(diff);
  assert.ok(need > needOf(plain) + 64 * 1024, `${need} against ${needOf(plain)}`);
  assert.throws(() => z.patch(oldData, diff, { maxMemory: need - 1 }), { code: 'ZELTAMEND_MEMORY_LIMIT' });
  assert.deepStrictEqual(z.patch(oldData, diff, { maxMemory: need }), newData);
  // the file diffs make it too, and their patches rebuild it
  for (const make of [
    (out) => z.diffSingleStream(oldProgram, newProgram, out, { executable: true, checksum: true }),
    (out) => z.diffWindow(oldProgram, newProgram, out, 0, { executable: true }),
  ]) {
    const out = file('made.diff');
    make(out);
    const made = fs.readFileSync(out);
    assert.ok(made.includes('+x86tables\0'));
    await checkAllPatchers(oldProgram, made, newData, 'made');
  }
});

test('two builds of a Windows program: its code sections are labelled and every patcher rebuilds it', needsMingw,
  async () => {
    const oldData = fs.readFileSync(oldImage);
    const newData = fs.readFileSync(newImage);
    const plain = z.diff(oldData, newData);
    const diff = z.diff(oldData, newData, { executable: true, checksum: true });
    assert.ok(diff.includes('+x86tables\0'), 'made through the transform, with the exception table');
    assert.ok(diff.length < plain.length * 0.8, `${diff.length} against ${plain.length}`);
    await checkAllPatchers(oldImage, diff, newData, 'image');
    // headers that do not hold together: no transform
    const e_lfanew = oldData.readUInt32LE(0x3c);
    for (const [what, change] of [
      ['e_lfanew past the end', (b) => b.writeUInt32LE(b.length + 8, 0x3c)],
      ['a section past the end', (b) => b.writeUInt32LE(0xfffff000, e_lfanew + 24 + b.readUInt16LE(e_lfanew + 20) + 20)],
      ['another machine', (b) => b.writeUInt16LE(0x14c, e_lfanew + 4)],
    ]) {
      const broken = Buffer.from(newData);
      change(broken);
      assert.deepStrictEqual(z.diff(oldData, broken, { executable: true }), z.diff(oldData, broken), what);
    }
  });

test('a program with bytes of its code scrambled is rebuilt exactly, whatever decodes', needsCc, async () => {
  // The new build with runs of random bytes through its code: cut and
  // undecodable instructions, fields pointing anywhere.
  const oldData = fs.readFileSync(oldProgram);
  const newData = Buffer.from(fs.readFileSync(newProgram));
  const noise = bytes(4000, 31);
  for (let at = 0x1100, i = 0; at + 40 < newData.length / 2 && i + 40 <= noise.length; at += 997, i += 40) {
    noise.copy(newData, at, i, i + 40);
  }
  const diff = z.diff(oldData, newData, { executable: true });
  assert.ok(diff.includes('+x86tables\0'), 'made through the transform, with its relocations and frame index coded by rows');
  await checkAllPatchers(oldProgram, diff, newData, 'scrambled');
});

test('data that is no x86-64 program gets the diff made without the transform', needsCc, () => {
  const oldText = text(50000, 3);
  const newText = text(50000, 4);
  assert.deepStrictEqual(z.diff(oldText, newText, { executable: true }), z.diff(oldText, newText));
  const program1 = fs.readFileSync(oldProgram);
  // an ELF old program against data that is none, and the other way round
  assert.deepStrictEqual(z.diff(program1, newText, { executable: true }), z.diff(program1, newText));
  assert.deepStrictEqual(z.diff(newText, program1, { executable: true }), z.diff(newText, program1));
  // a section table that does not hold together: no transform
  const broken = Buffer.from(program1);
  broken.writeBigUInt64LE(BigInt(broken.length) * 2n, 40);
  assert.deepStrictEqual(z.diff(program1, broken, { executable: true }), z.diff(program1, broken));
  // the same program: the transform cannot pay, so the plain diff
  assert.deepStrictEqual(z.diff(program1, program1, { executable: true }), z.diff(program1, program1));
  assert.throws(() => z.diff(program1, program1, { executable: 1 }), { code: 'ERR_INVALID_ARG_TYPE' });
  assert.throws(() => z.diffStream(oldProgram, newProgram, file('c'), { executable: true }),
    { code: 'ERR_INVALID_ARG_VALUE' });
});

test('damaged transform blocks, bodies and old programs are refused', needsCc, () => {
  const oldData = fs.readFileSync(oldPlain);
  const newData = fs.readFileSync(newPlain);
  const diff = z.diff(oldData, newData, { executable: true });
  assert.ok(diff.includes('+x86\0'));
  assert.deepStrictEqual(z.patch(oldData, withBlock(diff, (v) => v)), newData, 'the block as it is read');
  // block: fileNewSize, fileOldSize, fieldCount, newRangeCount, newLabelCount, rangeCount, ranges...
  const cases = [
    ['an unknown transform', Buffer.from(diff.toString('latin1').replace('+x86\0', '+x87\0'), 'latin1'),
      'ZELTAMEND_UNKNOWN_TRANSFORM'],
    ['another field count', withBlock(diff, (v) => [...v.slice(0, 2), v[2] + 1n, ...v.slice(3)]),
      'ZELTAMEND_OLD_SIZE_MISMATCH'],
    ['more fields than code can hold', withBlock(diff, (v) => [...v.slice(0, 2), 1n << 40n, ...v.slice(3)]),
      'ZELTAMEND_CORRUPT_DIFF'],
    ['more ranges than a block holds', withBlock(diff, (v) => [...v.slice(0, 5), 100000n, ...v.slice(6)]),
      'ZELTAMEND_CORRUPT_DIFF'],
    ['a range past the old file', withBlock(diff, (v) => [...v.slice(0, 6), BigInt(oldData.length), ...v.slice(7)]),
      'ZELTAMEND_CORRUPT_DIFF'],
    ['a block cut short', withBlock(diff, (v) => v.slice(0, v.length - 1)), 'ZELTAMEND_CORRUPT_DIFF'],
    ['a block with more after its ranges', withBlock(diff, (v) => [...v, 0n]), 'ZELTAMEND_CORRUPT_DIFF'],
    ['too few labels for the new form', withBlock(diff, (v) => [...v.slice(0, 4), 0n, ...v.slice(5)]),
      'ZELTAMEND_CORRUPT_DIFF'],
  ];
  const oldFile = file('hostile.old');
  fs.writeFileSync(oldFile, oldData);
  for (const [what, bad, code] of cases) {
    assert.throws(() => z.patch(oldData, bad), (e) => e.code === code, `${what}: ${code}`);
    const diffFile = file('hostile.diff');
    const out = file('hostile.out');
    fs.writeFileSync(diffFile, bad);
    fs.rmSync(out, { force: true });
    assert.throws(() => z.patchSingleStream(oldFile, diffFile, out), (e) => e.code === code, `${what}: ${code}`);
    if (fs.existsSync(program)) {
      const r = spawnSync(program, [oldFile, diffFile, out], { encoding: 'utf8' });
      assert.strictEqual(r.status, 1, what);
      assert.ok(!fs.existsSync(out), what);
    }
  }
  // an old program of the same size with other code
  const other = Buffer.from(oldData);
  bytes(64, 9).copy(other, 0x1200);
  assert.throws(() => z.patch(other, diff), (e) => /^ZELTAMEND_(OLD_SIZE_MISMATCH|CORRUPT_DIFF)$/.test(e.code));
  // a damaged body
  for (const at of [diff.length - 20, diff.length >> 1]) {
    const damaged = Buffer.from(diff);
    damaged[at] ^= 0x55;
    assert.throws(() => z.patch(oldData, damaged), (e) => /^ZELTAMEND_/.test(e.code));
  }
});

test('damaged address tables of a transform block are refused', needsMingw, () => {
  const oldData = fs.readFileSync(oldImage);
  const newData = fs.readFileSync(newImage);
  const diff = z.diff(oldData, newData, { executable: true });
  // block: fileNewSize, fileOldSize, fieldCount, newRangeCount, newLabelCount, rangeCount, ranges...,
  // oldTableCount, tables..., newTableCount, tables... (offset, size, stride)
  const tablesAt = (v) => 6 + 3 * Number(v[5]);
  const edit = (at, value) => (v) => {
    const w = [...v];
    w[at(w)] = value(w);
    return w;
  };
  assert.deepStrictEqual(z.patch(oldData, withBlock(diff, (v) => v)), newData, 'the block as it is read');
  const cases = [
    ['an old table past the old file', edit((v) => tablesAt(v) + 1, () => BigInt(oldData.length))],
    ['an old table of a part of a row', edit((v) => tablesAt(v) + 2, (v) => v[tablesAt(v) + 2] + 4n)],
    ['a stride too large', edit((v) => tablesAt(v) + 3, () => 1000n)],
    ['a stride of 6', edit((v) => tablesAt(v) + 3, () => 6n)],
    ['more old tables than a block holds', edit(tablesAt, () => 17n)],
    ['a new table past the new file', edit((v) => tablesAt(v) + 5, () => BigInt(newData.length))],
    ['no count of new tables', (v) => v.slice(0, tablesAt(v) + 4)],
  ];
  for (const [what, change] of cases) {
    assert.throws(() => z.patch(oldData, withBlock(diff, change)), { code: 'ZELTAMEND_CORRUPT_DIFF' }, what);
  }
});

test('two builds of an arm64 program: its branches and addresses are labelled and every patcher rebuilds it',
  needsAarch64, async () => {
    const oldData = fs.readFileSync(oldArm);
    const newData = fs.readFileSync(newArm);
    // Few fields of this small program move (its data stays on its pages):
    // the gain is small, but taken.
    const plain = z.diff(oldData, newData, { checksum: true });
    const diff = z.diff(oldData, newData, { executable: true, checksum: true });
    assert.ok(diff.includes('+a64\0'), 'made through the transform');
    assert.ok(diff.length < plain.length, `${diff.length} against ${plain.length}`);
    await checkAllPatchers(oldArm, diff, newData, 'arm64');
    // the old form is held whole: maxMemory counts it
    assert.throws(() => z.patch(oldData, diff, { maxMemory: oldData.length }), { code: 'ZELTAMEND_MEMORY_LIMIT' });
    // an x86-64 program against an arm64 one: no transform pays, the smaller diff is kept and applies
    if (oldProgram) {
      const mixed = z.diff(fs.readFileSync(oldProgram), newData, { executable: true });
      assert.deepStrictEqual(z.patch(fs.readFileSync(oldProgram), mixed), newData);
    }
    // block: fileNewSize, fileOldSize, fieldCount, newRangeCount, newLabelCount, rangeCount, ranges...
    const cases = [
      ['another field count', (v) => [...v.slice(0, 2), v[2] + 1n, ...v.slice(3)], 'ZELTAMEND_OLD_SIZE_MISMATCH'],
      ['more fields than words of code', (v) => [...v.slice(0, 2), 1n << 40n, ...v.slice(3)], 'ZELTAMEND_CORRUPT_DIFF'],
      ['a range past the old file', (v) => [...v.slice(0, 6), BigInt(oldData.length), ...v.slice(7)],
        'ZELTAMEND_CORRUPT_DIFF'],
      ['too few labels for the new form', (v) => [...v.slice(0, 4), 0n, ...v.slice(5)], 'ZELTAMEND_CORRUPT_DIFF'],
      ['a block with more after its ranges', (v) => [...v, 0n], 'ZELTAMEND_CORRUPT_DIFF'],
    ];
    for (const [what, change, code] of cases) {
      assert.throws(() => z.patch(oldData, withBlock(diff, change)), { code }, what);
    }
    // an old program of the same size with other code, the diff without checksums
    const unchecked = z.diff(oldData, newData, { executable: true });
    const other = Buffer.from(oldData);
    bytes(64, 9).copy(other, 0x800);
    assert.throws(() => z.patch(other, unchecked), (e) => /^ZELTAMEND_(OLD_SIZE_MISMATCH|CORRUPT_DIFF)$/.test(e.code));
  });

test('the command: diff --best makes the labelled diff, info names it and patch applies it', needsCc, () => {
  const bin = require.resolve('../bin/zeltamend.js');
  const out = file('best.diff');
  execFileSync(process.execPath, [bin, 'diff', oldProgram, newProgram, out, '--best']);
  assert.ok(fs.readFileSync(out).includes('+x86tables\0'));
  const info = execFileSync(process.execPath, [bin, 'info', out], { encoding: 'utf8' });
  assert.match(info, /^compressor: .*\+x86/m);
  execFileSync(process.execPath, [bin, 'patch', oldProgram, out, file('best.out')]);
  assert.deepStrictEqual(fs.readFileSync(file('best.out')), fs.readFileSync(newProgram));
});

test('diffDirectory with executable: true diffs a program of the tree through its labelled form', needsCc, async () => {
  const zp = require('../promises');
  const trees = {};
  for (const [name, prog] of [['old-dir', oldProgram], ['new-dir', newProgram]]) {
    const root = file(name);
    fs.mkdirSync(path.join(root, 'bin'), { recursive: true });
    fs.copyFileSync(prog, path.join(root, 'bin', 'tool'));
    fs.writeFileSync(path.join(root, 'notes.txt'), `notes of ${name}\n`);
    trees[name] = root;
  }
  await zp.diffDirectory(trees['old-dir'], trees['new-dir'], file('dir-exe.zdir'), { executable: true });
  await zp.diffDirectory(trees['old-dir'], trees['new-dir'], file('dir-plain.zdir'));
  const [withExe, plain] = ['dir-exe.zdir', 'dir-plain.zdir'].map((n) => fs.statSync(file(n)).size);
  assert.ok(withExe < plain, `${withExe} against ${plain}`);
  await zp.patchDirectory(trees['old-dir'], file('dir-exe.zdir'), file('dir-out'));
  for (const n of ['bin/tool', 'notes.txt'])
    assert.deepStrictEqual(fs.readFileSync(path.join(file('dir-out'), n)), fs.readFileSync(path.join(trees['new-dir'], n)));
  await assert.rejects(zp.diffDirectory(trees['old-dir'], trees['new-dir'], file('x.zdir'), { executable: 'yes' }),
    { code: 'ERR_INVALID_ARG_TYPE' });
});
