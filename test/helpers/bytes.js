'use strict';

// n deterministic pseudo-random bytes (a linear congruential generator).
function bytes(n, seed) {
  const b = Buffer.alloc(n);
  let s = seed >>> 0;
  for (let i = 0; i < n; i++) {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    b[i] = s >>> 24;
  }
  return b;
}

// n bytes of text-like data from a small vocabulary, compressible as source code is.
function text(n, seed) {
  const words = ['const ', 'return ', 'function ', '(a, b) ', '{\n', '}\n', 'if ', 'value', '= ', '+ 1;'];
  const r = bytes(n, seed);
  const parts = [];
  for (let i = 0, size = 0; size < n; i++) {
    const w = words[r[i % n] % words.length];
    parts.push(w);
    size += w.length;
  }
  return Buffer.from(parts.join('').slice(0, n));
}

// A copy with bytes changed, inserted and deleted here and there.
function edit(src, seed, edits) {
  let b = Buffer.from(src);
  const r = bytes(edits * 3, seed);
  for (let e = 0; e < edits && b.length > 0; e++) {
    const at = ((r[3 * e] << 8) | r[3 * e + 1]) * 97 % b.length;
    switch (r[3 * e + 2] % 3) {
      case 0: b[at] ^= 0x5a; break;
      case 1: b = Buffer.concat([b.subarray(0, at), bytes(1 + (at % 50), at), b.subarray(at)]); break;
      default: b = Buffer.concat([b.subarray(0, at), b.subarray(Math.min(b.length, at + 1 + (at % 40)))]);
    }
  }
  return b;
}

module.exports = { bytes, text, edit };
