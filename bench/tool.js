'use strict';

// One benchmark step in its own process, so that /usr/bin/time measures it alone.
// Usage: node bench/tool.js <function> <in1> <in2> <out> [threads] [windowSize] [--checksum] [--dictionary]
//   diff / patch:            files are read into Buffers and the result written out
//   --checksum:              the diff functions append a checksum record
//   --dictionary:            diff with its dictionary option
//   --archive:               the diff functions with the archive option
//   --executable:            the diff functions with the executable option
//   --one-search-thread:     the diff functions with searchThreads: 1
//   deflate <in> <level> <out>: zlib's deflate of a file (raw, one call), the
//                            recompression a patch of the uncompressed pair needs
//   diffSingleStream, ...:   the file function runs on the paths directly
//   createPatchStream:       the diff file piped through it into the new file,
//                            old given as its path; createPatchStreamBuffer:
//                            old read into a Buffer first (not timed)
// Prints "call seconds: S" on standard error: the library call alone, without
// starting Node and, for diff/patch, without reading and writing the files.
// "refused:<function>": the call is expected to fail; its message is printed
// on standard error ("refused: ..."), or that it succeeded.
const fs = require('node:fs');
const path = require('node:path');
const { pipeline } = require('node:stream/promises');
const z = require(path.join(__dirname, '..'));

const argv = process.argv.slice(2);
const [step, a, b, out, threads, windowSize] = argv.filter((x) => !x.startsWith('--'));
const mustFail = step.startsWith('refused:');
const fn = mustFail ? step.slice('refused:'.length) : step;
const options = threads ? { compressionThreads: Number(threads) } : {};
if (argv.includes('--checksum')) options.checksum = true;
if (argv.includes('--dictionary')) options.dictionary = true;
if (argv.includes('--archive')) options.archive = true;
if (argv.includes('--executable')) options.executable = true;
if (argv.includes('--one-search-thread')) options.searchThreads = 1;

async function timedCall(f) {
  const start = process.hrtime.bigint();
  let result;
  try {
    result = await f();
  } catch (e) {
    if (!mustFail) throw e;
    console.error(`call seconds: ${Number(process.hrtime.bigint() - start) / 1e9}`);
    console.error(`refused: ${e.message}`);
    process.exit(0);
  }
  console.error(`call seconds: ${Number(process.hrtime.bigint() - start) / 1e9}`);
  if (mustFail) console.error('refused: no, the call succeeded');
  return result;
}

async function run() {
  switch (fn) {
    case 'diff': {
      const [o, n] = [fs.readFileSync(a), fs.readFileSync(b)];
      fs.writeFileSync(out, await timedCall(() => z.diff(o, n, options)));
      break;
    }
    case 'patch': {
      const [o, d] = [fs.readFileSync(a), fs.readFileSync(b)];
      fs.writeFileSync(out, await timedCall(() => z.patch(o, d)));
      break;
    }
    case 'diffSingleStream':
    case 'diffStream':
      await timedCall(() => z[fn](a, b, out, options));
      break;
    case 'diffWindow':
      await timedCall(() => z.diffWindow(a, b, out, Number(windowSize || 0), options));
      break;
    case 'patchSingleStream':
    case 'patchStream':
      await timedCall(() => z[fn](a, b, out));
      break;
    case 'createPatchStream':
    case 'createPatchStreamBuffer': {
      const old = fn === 'createPatchStream' ? a : fs.readFileSync(a);
      await timedCall(() => pipeline(fs.createReadStream(b), z.createPatchStream(old), fs.createWriteStream(out)));
      break;
    }
    case 'deflate': {
      const data = fs.readFileSync(a);
      const zlib = require('node:zlib');
      fs.writeFileSync(out, await timedCall(() => zlib.deflateRawSync(data, { level: Number(b) })));
      break;
    }
    case 'idle':
      break;
    default:
      throw new Error(`unknown function ${fn}`);
  }
}

run().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
