'use strict';

// executable: true on Mach-O programs: two builds of a made-up program of
// many small functions that call each other and address their data, for
// x86-64 and arm64, in a Mach-O container the test writes, diffed through
// the labelled form and rebuilt by every patcher; headers that do not hold
// together get the diff made without the transform. The benchmark's macOS
// builds, when an earlier `node bench/fetch.js` left them in its cache.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const z = require('..');
const { tempDir } = require('./helpers/files.js');
const { streamPatch, checkFilePatchers } = require('./helpers/patchers.js');
const { withBlock } = require('./helpers/single_diff.js');
const { cachedPairs } = require('../bench/fetch.js');

const { file } = tempDir('macho');

const CPU_X86_64 = 0x01000007;
const CPU_ARM64 = 0x0100000c;
const BASE = 0x100000000;
const CODE_AT = 0x1000;
const FUNCTION_SIZE = 32;

// The functions of a version: f(i) calls two others and takes the address of
// its own word of data; version 2 has one more function and word in the
// middle, so that every call and address across it moves.
function functions(version) {
  const n = 400;
  const list = [];
  for (let i = 0; i < n; i++) {
    if (version === 2 && i === n / 2) list.push({ id: n, calls: [3, 7], data: n });
    list.push({ id: i, calls: [(i * 7 + 3) % n, (i * 13 + 5) % n], data: i });
  }
  return list;
}

const le32 = (v) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(v >>> 0);
  return b;
};
const rel32 = (from, to) => {
  const b = Buffer.alloc(4);
  b.writeInt32LE(to - from);
  return b;
};

// One function's bytes at address at, given where functions and data words are.
const encoders = {
  [CPU_X86_64](f, at, place, word) {
    return Buffer.concat([
      Buffer.from([0x55, 0xe8]), rel32(at + 6, place(f.calls[0])), // push rbp; call
      Buffer.from([0x48, 0x8d, 0x05]), rel32(at + 13, word(f.data)), // lea rax, [rip + data]
      Buffer.from([0xe8]), rel32(at + 18, place(f.calls[1])), // call
      Buffer.from([0xb8]), le32(f.id), Buffer.from([0x5d, 0xc3]), // mov eax, id; pop rbp; ret
    ]);
  },
  [CPU_ARM64](f, at, place, word) {
    const bl = (pc, to) => 0x94000000 | (((to - pc) / 4) & 0x3ffffff);
    const target = word(f.data);
    const pages = Math.floor(target / 4096) - Math.floor((at + 4 * 2) / 4096);
    const adrp = 0x90000000 | ((pages & 3) << 29) | (((pages >> 2) & 0x7ffff) << 5);
    const add = 0x91000000 | ((target % 4096) << 10);
    return Buffer.concat([0xa9bf7bfd, bl(at + 4, place(f.calls[0])), adrp, add, 0x52800001 | (f.id << 5),
      bl(at + 20, place(f.calls[1])), 0xa8c17bfd, 0xd65f03c0].map(le32));
  },
};

// A code signature as the linker writes one: a code directory of the
// SHA-256 hashes of the file's 4 KiB pages up to the signature.
function sign(unsigned) {
  const at = Math.ceil(unsigned.length / 16) * 16;
  const pages = Math.ceil(at / 4096);
  const directory = 88 + 32 * pages;
  const out = Buffer.alloc(at + 20 + directory);
  unsigned.copy(out);
  [0xfade0cc0, 20 + directory, 1, 0, 20].forEach((v, i) => out.writeUInt32BE(v, at + 4 * i));
  const cd = at + 20;
  [0xfade0c02, directory, 0x20400, 0x20002, 88, 0, 0, pages, at].forEach((v, i) => out.writeUInt32BE(v, cd + 4 * i));
  out.set([32, 2, 0, 12], cd + 36);
  // the signature's command, after the others
  const commands = out.readUInt32LE(20);
  [0x1d, 16, at, out.length - at].forEach((v, i) => out.writeUInt32LE(v, 32 + commands + 4 * i));
  out.writeUInt32LE(out.readUInt32LE(16) + 1, 16);
  out.writeUInt32LE(commands + 16, 20);
  for (let p = 0; p < pages; p++) {
    crypto.createHash('sha256').update(out.subarray(p * 4096, Math.min(at, (p + 1) * 4096))).digest()
      .copy(out, cd + 88 + 32 * p);
  }
  return out;
}

// A Mach-O executable: __TEXT (headers, then __text at 0x1000) and __DATA
// (__data, a word per function). With tables, also an unwind info of a row
// per function after the code (its offset and an encoding).
function program(cpu, version, { tables = false } = {}) {
  const list = functions(version);
  const codeSize = list.length * FUNCTION_SIZE;
  const unwindSize = tables ? list.length * 8 : 0;
  const dataAt = CODE_AT + Math.ceil((codeSize + unwindSize) / 0x1000) * 0x1000;
  const dataSize = list.length * 8;
  const index = new Map(list.map((f, i) => [f.id, i]));
  const place = (id) => BASE + CODE_AT + index.get(id) * FUNCTION_SIZE;
  const word = (id) => BASE + dataAt + index.get(id) * 8;
  const out = Buffer.alloc(dataAt + dataSize);
  if (tables) {
    list.forEach((f, i) => {
      out.writeUInt32LE(place(f.id) - BASE, CODE_AT + codeSize + 8 * i);
      out.writeUInt32LE(0x04000000 | (f.id % 7), CODE_AT + codeSize + 8 * i + 4);
    });
  }
  list.forEach((f, i) => {
    const at = BASE + CODE_AT + i * FUNCTION_SIZE;
    const body = encoders[cpu](f, at, place, word);
    out.fill(cpu === CPU_X86_64 ? 0xcc : 0, CODE_AT + i * FUNCTION_SIZE, CODE_AT + (i + 1) * FUNCTION_SIZE);
    body.copy(out, CODE_AT + i * FUNCTION_SIZE);
    out.writeBigUInt64LE(BigInt(f.id * 1000), dataAt + i * 8);
  });
  let at = 32;
  const segment = (name, vm, vmSize, off, size, sections) => {
    out.writeUInt32LE(0x19, at);
    out.writeUInt32LE(72 + 80 * sections.length, at + 4);
    out.write(name, at + 8);
    out.writeBigUInt64LE(BigInt(vm), at + 24);
    out.writeBigUInt64LE(BigInt(vmSize), at + 32);
    out.writeBigUInt64LE(BigInt(off), at + 40);
    out.writeBigUInt64LE(BigInt(size), at + 48);
    out.writeUInt32LE(sections.length, at + 64);
    at += 72;
    for (const s of sections) {
      out.write(s.name, at);
      out.write(name, at + 16);
      out.writeBigUInt64LE(BigInt(BASE + s.offset), at + 32);
      out.writeBigUInt64LE(BigInt(s.size), at + 40);
      out.writeUInt32LE(s.offset, at + 48);
      out.writeUInt32LE(s.flags, at + 64);
      at += 80;
    }
  };
  const text = [{ name: '__text', offset: CODE_AT, size: codeSize, flags: 0x80000400 }];
  if (tables) text.push({ name: '__unwind_info', offset: CODE_AT + codeSize, size: unwindSize, flags: 0 });
  segment('__TEXT', BASE, dataAt, 0, dataAt, text);
  segment('__DATA', BASE + dataAt, 0x1000, dataAt, dataSize, [{ name: '__data', offset: dataAt, size: dataSize, flags: 0 }]);
  out.writeUInt32LE(0xfeedfacf, 0);
  out.writeUInt32LE(cpu, 4);
  out.writeUInt32LE(2, 12); // an executable
  out.writeUInt32LE(2, 16);
  out.writeUInt32LE(at - 32, 20);
  return out;
}

async function checkAllPatchers(oldData, diff, newData, tag) {
  assert.deepStrictEqual(z.patch(oldData, diff), newData);
  assert.deepStrictEqual(await streamPatch(oldData, diff), newData);
  const oldFile = file(`${tag}.old`);
  const diffFile = file(`${tag}.diff`);
  fs.writeFileSync(oldFile, oldData);
  fs.writeFileSync(diffFile, diff);
  assert.deepStrictEqual(await streamPatch(oldFile, diff), newData);
  checkFilePatchers(oldFile, diffFile, file(`${tag}.out`), newData);
}

for (const [cpu, machine, transform] of [[CPU_X86_64, 'x86-64', '+x86\0'], [CPU_ARM64, 'arm64', '+a64\0']]) {
  test(`two builds of a ${machine} Mach-O program: its code section is labelled and every patcher rebuilds it`,
    async () => {
      const oldData = program(cpu, 1);
      const newData = program(cpu, 2);
      const plain = z.diff(oldData, newData, { checksum: true });
      const diff = z.diff(oldData, newData, { executable: true, checksum: true });
      assert.ok(diff.includes(transform), 'made through the transform');
      assert.ok(diff.length < plain.length * 0.8, `${diff.length} against ${plain.length}`);
      await checkAllPatchers(oldData, diff, newData, machine);
      // the file diffs know the container by its first bytes
      const out = file(`${machine}.made`);
      const oldFile = file(`${machine}.old`);
      const newFile = file(`${machine}.new`);
      fs.writeFileSync(newFile, newData);
      for (const make of [
        () => z.diffSingleStream(oldFile, newFile, out, { executable: true }),
        () => z.diffWindow(oldFile, newFile, out, 0, { executable: true }),
      ]) {
        make();
        assert.ok(fs.readFileSync(out).includes(transform));
        await checkAllPatchers(oldData, fs.readFileSync(out), newData, `${machine}-made`);
      }

      // headers that do not hold together: no transform, the diff made without it
      const textSection = 32 + 72;
      for (const [what, change] of [
        ['load commands past the end', (b) => b.writeUInt32LE(b.length, 20)],
        ['a segment that lies about its size', (b) => b.writeUInt32LE(72 + 80 * 2, 36)],
        ['code outside its segment', (b) => b.writeUInt32LE(0xfffff000, textSection + 48)],
        ['data outside its segment', (b) => b.writeUInt32LE(CODE_AT + 8, textSection + 80 + 72 + 48)],
        ['another machine', (b) => b.writeUInt32LE(7, 4)],
      ]) {
        const broken = Buffer.from(newData);
        change(broken);
        assert.deepStrictEqual(z.diff(oldData, broken, { executable: true }), z.diff(oldData, broken), what);
      }
    });
}

test('an x86-64 Mach-O program\'s unwind info is coded by rows, and every patcher rebuilds it',
  async () => {
    const oldData = program(CPU_X86_64, 1, { tables: true });
    const newData = program(CPU_X86_64, 2, { tables: true });
    const diff = z.diff(oldData, newData, { executable: true, checksum: true });
    assert.ok(diff.includes('+x86tables\0'), 'made through the transform with tables');
    // the table named in the block: each side's count of tables, then offset, size and stride
    const tablesOf = (v) => {
      const oldCount = Number(v[6 + 3 * Number(v[5])]);
      return v.slice(7 + 3 * Number(v[5]) + 3 * oldCount + 1);
    };
    let newTables;
    withBlock(diff, (v) => (newTables = tablesOf(v), v));
    assert.deepStrictEqual(newTables, [BigInt(CODE_AT + 401 * FUNCTION_SIZE), 401n * 8n, 8n]);
    await checkAllPatchers(oldData, diff, newData, 'tables');
  });

test('a signed arm64 program: the page hashes are left out of the diff and every patcher puts them back',
  async () => {
    const oldData = sign(program(CPU_ARM64, 1));
    const newData = sign(program(CPU_ARM64, 2));
    const diff = z.diff(oldData, newData, { executable: true, checksum: true });
    assert.ok(diff.includes('+a64signed\0'), 'made through the transform that puts the hashes back');
    await checkAllPatchers(oldData, diff, newData, 'signed');
    // hashes that are not of the pages (the bytes changed after signing) are kept as bytes
    const stale = Buffer.from(newData);
    stale[CODE_AT] ^= 1;
    const kept = z.diff(oldData, stale, { executable: true, checksum: true });
    assert.ok(kept.includes('+a64\0'));
    assert.ok(diff.length < kept.length, `${diff.length} against ${kept.length}`);
    assert.deepStrictEqual(z.patch(oldData, kept), stale);
    // maxMemory counts the hashes held from their pages to their slots
    const need = (d) => {
      try {
        z.patch(oldData, d, { maxMemory: 1000 });
      } catch (e) {
        return +/needs (\d+) bytes/.exec(e.message)[1];
      }
      assert.fail('not refused');
    };
    const pages = Math.ceil(newData.readUInt32LE(32 + newData.readUInt32LE(20) - 8) / 4096);
    assert.ok(need(diff) >= need(kept) + 32 * pages, `${need(diff)} against ${need(kept)}`);
    // block: ..., slots' offset, code limit, page size's log2
    const size = BigInt(newData.length);
    for (const [what, change] of [
      ['slots past the end', (v) => [...v.slice(0, -3), size - 8n, ...v.slice(-2)]],
      ['slots before the code limit', (v) => [...v.slice(0, -2), v[v.length - 3] + 1n, v[v.length - 1]]],
      ['pages of 2 KiB', (v) => [...v.slice(0, -1), 11n]],
      ['pages of 2^40 bytes', (v) => [...v.slice(0, -1), 40n]],
      ['a block without its page size', (v) => v.slice(0, -1)],
    ]) {
      assert.throws(() => z.patch(oldData, withBlock(diff, change)), { code: 'ZELTAMEND_CORRUPT_DIFF' }, what);
    }
    // another code limit: the hashes are of other bytes, and the checksum says so
    assert.throws(() => z.patch(oldData, withBlock(diff, (v) => [...v.slice(0, -2), v[v.length - 2] - 4096n, v[v.length - 1]])),
      { code: 'ZELTAMEND_NEW_DATA_MISMATCH' });
  });

test('a universal file is diffed through the slice of one machine and rebuilt', async () => {
  // both slices, the second at 16 KiB past the first
  const universal = (version) => {
    const slices = [program(CPU_X86_64, version), program(CPU_ARM64, version)];
    const at = [0x4000, 0x4000 + Math.ceil(slices[0].length / 0x4000) * 0x4000];
    const out = Buffer.alloc(at[1] + slices[1].length);
    out.writeUInt32BE(0xcafebabe, 0);
    out.writeUInt32BE(2, 4);
    slices.forEach((s, i) => {
      out.writeUInt32BE(i === 0 ? CPU_X86_64 : CPU_ARM64, 8 + 20 * i);
      out.writeUInt32BE(at[i], 8 + 20 * i + 8);
      out.writeUInt32BE(s.length, 8 + 20 * i + 12);
      out.writeUInt32BE(14, 8 + 20 * i + 16);
      s.copy(out, at[i]);
    });
    return out;
  };
  const oldData = universal(1);
  const newData = universal(2);
  const plain = z.diff(oldData, newData);
  const diff = z.diff(oldData, newData, { executable: true });
  assert.ok(diff.includes('+a64\0'), 'the arm64 slice labelled');
  assert.ok(diff.length < plain.length, `${diff.length} against ${plain.length}`);
  await checkAllPatchers(oldData, diff, newData, 'universal');
});

// The benchmark's builds for macOS (esbuild: Go; biome: Rust), where present.
const pairs = cachedPairs(['esbuild-darwin', 'esbuild-darwin-arm64']);
test('the benchmark\'s macOS builds: labelled, smaller, and rebuilt by every patcher',
  { skip: pairs.length === 0 && 'no macOS pair in the benchmark\'s cache (node bench/fetch.js fetches them)' },
  async (t) => {
    for (const pair of pairs) {
      await t.test(pair.label, async () => {
        const oldData = fs.readFileSync(pair.old);
        const newData = fs.readFileSync(pair.new);
        const diff = z.diff(oldData, newData, { executable: true, checksum: true });
        // arm64 programs are signed: their page hashes are put back; esbuild's symbols code by rows
        assert.ok(diff.includes(pair.name.endsWith('arm64') ? '+a64signed\0' : '+x86tables\0'), 'made through a program transform');
        assert.ok(diff.length < z.diff(oldData, newData).length * 0.8);
        await checkAllPatchers(oldData, diff, newData, pair.name);
      });
    }
  });
