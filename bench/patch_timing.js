'use strict';

// Times patchSingleStream on files, in this process: the median of RUNS
// calls for each OLD DIFF pair, printed as JSON ({ name: seconds }). Run by
// bench/wine_patch.sh with Node.js on Linux and with Node.js for Windows
// under Wine, on the same files, to compare the two builds of the addon.
//   node bench/patch_timing.js RUNS OUT_DIR NAME OLD DIFF [NAME OLD DIFF ...]
const path = require('node:path');
const z = require('..');

const [runs, outDir, ...rest] = process.argv.slice(2);
const result = {};
for (let i = 0; i < rest.length; i += 3) {
  const [name, oldFile, diffFile] = rest.slice(i, i + 3);
  const out = path.join(outDir, `${name}.out`);
  const times = [];
  for (let r = 0; r < Number(runs); r++) {
    const start = process.hrtime.bigint();
    z.patchSingleStream(oldFile, diffFile, out);
    times.push(Number(process.hrtime.bigint() - start) / 1e9);
  }
  times.sort((a, b) => a - b);
  result[name] = times[times.length >> 1];
}
console.log(JSON.stringify(result));
