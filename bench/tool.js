'use strict';

// One benchmark step in its own process, so that /usr/bin/time measures it alone.
// Usage: node bench/tool.js <function> <in1> <in2> <out> [threads] [windowSize]
//   diff / patch:            files are read into Buffers and the result written out
//   diffSingleStream, ...:   the file function runs on the paths directly
const fs = require('node:fs');
const path = require('node:path');
const z = require(path.join(__dirname, '..'));

const [fn, a, b, out, threads, windowSize] = process.argv.slice(2);
const options = threads ? { compressionThreads: Number(threads) } : {};

function run() {
  switch (fn) {
    case 'diff':
      fs.writeFileSync(out, z.diff(fs.readFileSync(a), fs.readFileSync(b), options));
      break;
    case 'patch':
      fs.writeFileSync(out, z.patch(fs.readFileSync(a), fs.readFileSync(b)));
      break;
    case 'diffSingleStream':
    case 'diffStream':
      z[fn](a, b, out, options);
      break;
    case 'diffWindow':
      z.diffWindow(a, b, out, Number(windowSize || 0), options);
      break;
    case 'patchSingleStream':
    case 'patchStream':
      z[fn](a, b, out);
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
