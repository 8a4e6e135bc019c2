'use strict';

// Child process of test/outputs.test.js, run in a mount namespace of its own
// with a small tmpfs mounted at MNT: `node full_disk_child.js MNT INPUTS`.
// Each file function, and the command's diff --format single, writes to MNT
// filled up to its last byte beside a file already at the output. Prints a
// JSON array of { name, code, message, kept, left }: the failure's code, and
// whether the output and the directory were left as they were.
const fs = require('node:fs');
const path = require('node:path');
const z = require('../..');
const { main } = require('../../lib/cli.js');

const [mnt, inputs] = process.argv.slice(2);
const input = (name) => path.join(inputs, name);
const out = path.join(mnt, 'out');
const filler = path.join(mnt, 'filler');
const kept = 'already here';

function fill() {
  const fd = fs.openSync(filler, 'w');
  const chunk = Buffer.alloc(4096, 1);
  try {
    for (;;) fs.writeSync(fd, chunk);
  } catch (e) {
    if (e.code !== 'ENOSPC') throw e;
  } finally {
    fs.closeSync(fd);
  }
}

async function run(name, call) {
  fs.writeFileSync(out, kept);
  fill();
  let code = null;
  let message = null;
  try {
    await call();
  } catch (e) {
    ({ code, message } = e);
  }
  const finding = {
    name,
    code,
    message,
    kept: fs.readFileSync(out, 'utf8') === kept,
    left: fs.readdirSync(mnt).filter((n) => n !== 'out' && n !== 'filler'),
  };
  fs.rmSync(filler);
  return finding;
}

// The command prints its error, with the code of the failed system call in brackets.
async function command(args) {
  let said = '';
  const status = await main(args, { stderr: { write: (s) => { said += s; } } });
  if (status !== 0) throw Object.assign(new Error(said.trim()), { code: (/\[(E[A-Z]+)\]/.exec(said) || [])[1] });
}

(async () => {
  const [o, n] = [input('old'), input('new')];
  const findings = [
    await run('diffSingleStream', () => z.diffSingleStream(o, n, out)),
    await run('diffStream', () => z.diffStream(o, n, out)),
    await run('diffWindow', () => z.diffWindow(o, n, out)),
    await run('patchSingleStream', () => z.patchSingleStream(o, input('single'), out)),
    await run('patchStream', () => z.patchStream(o, input('compressed'), out)),
    await run('zeltamend diff', () => command(['diff', o, n, out])),
  ];
  process.stdout.write(JSON.stringify(findings));
})();
