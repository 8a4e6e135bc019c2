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

module.exports = { bytes };
