'use strict';

// One benchmark step in its own process, so that /usr/bin/time measures it alone.
// Usage: node bench/tool.js <function> <in1> <in2> <out> [threads] [windowSize]
//   diff / patch:            files are read into Buffers and the result written out
//   diffSingleStream, ...:   the file function runs on the paths directly
// Prints "call seconds: S" on standard error: the library call alone, without
// starting Node and, for diff/patch, without reading and writing the files.
const fs = require('node:fs');
const path = require('node:path');
const z = require(path.join(__dirname, '..'));

const [fn, a, b, out, threads, windowSize] = process.argv.slice(2);
const options = threads ? { compressionThreads: Number(threads) } : {};

function timedCall(f) {
  const start = process.hrtime.bigint();
  const result = f();
  console.error(`call seconds: ${Number(process.hrtime.bigint() - start) / 1e9}`);
  return result;
}

function run() {
  switch (fn) {
    case 'diff': {
      const [o, n] = [fs.readFileSync(a), fs.readFileSync(b)];
      fs.writeFileSync(out, timedCall(() => z.diff(o, n, options)));
      break;
    }
    case 'patch': {
      const [o, d] = [fs.readFileSync(a), fs.readFileSync(b)];
      fs.writeFileSync(out, timedCall(() => z.patch(o, d)));
      break;
    }
    case 'diffSingleStream':
    case 'diffStream':
      timedCall(() => z[fn](a, b, out, options));
      break;
    case 'diffWindow':
      timedCall(() => z.diffWindow(a, b, out, Number(windowSize || 0), options));
      break;
    case 'patchSingleStream':
    case 'patchStream':
      timedCall(() => z[fn](a, b, out));
      break;
    case 'idle':
      break;
    default:
      throw new Error(`unknown function ${fn}`);
  }
}

try {
  run();
} catch (e) {
  console.error(e.message);
  process.exit(1);
}
