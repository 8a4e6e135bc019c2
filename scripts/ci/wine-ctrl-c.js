'use strict';

// Ctrl-C in the command on Windows, under Wine: a SIGINT sent to the Unix
// process that runs node.exe reaches it as a console Ctrl-C (Wine runs the
// console's control handlers with CTRL_C_EVENT, as Windows does), which
// Node.js turns into its 'SIGINT'. The command must stop, leave neither OUT
// nor its temporary file, and exit with 130. Run on Linux by
// scripts/ci/wine.sh:
//   node scripts/ci/wine-ctrl-c.js WINE NODE_EXE ADDON DIR
// with WINEPREFIX set; ADDON is the Windows addon (a Windows path), DIR an
// empty directory. The diffs it needs are made here, with this checkout's
// Linux addon.
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { text } = require('../../test/helpers/bytes.js');
const z = require('../..');

const [wine, nodeExe, addon, dir] = process.argv.slice(2);
const winpath = (p) => `Z:${path.resolve(p).replace(/\//g, '\\')}`;
const f = (n) => path.join(dir, n);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const leftovers = () => fs.readdirSync(dir).filter((n) => /^\..*\.[0-9a-f]{16}\.(tmp|new)$/.test(n));

// What the process has open, as the Unix side sees it.
function opens(pid, file) {
  try {
    return fs.readdirSync(`/proc/${pid}/fd`).some((fd) => {
      try {
        return fs.readlinkSync(`/proc/${pid}/fd/${fd}`) === file;
      } catch {
        return false;
      }
    });
  } catch {
    return false;
  }
}

async function main() {
  const oldData = text(1 << 20, 31);
  fs.writeFileSync(f('old'), oldData);
  fs.writeFileSync(f('new'), Buffer.concat([oldData.subarray(0, 1 << 19), text(1 << 19, 32)]));
  // Fresh text, which a diff takes many seconds to compress, so that the
  // Ctrl-C comes well before its end on a fast machine too.
  fs.writeFileSync(f('big new'), text(32 << 20, 33));
  z.diffSingleStream(f('old'), f('new'), f('diff'));
  const diff = fs.readFileSync(f('diff'));
  const out = f('interrupted');
  const cases = [
    // a file driver well into its work
    ['diff', [f('old'), f('big new'), out, '--format', 'window'], () => leftovers().length > 0],
    // the in-memory diff, which writes its output only at the end: once it
    // has read the new file and worked a while
    ['diff', [f('old'), f('big new'), out], (pid, seen) => seen.opened && Date.now() - seen.opened > 1000],
  ];
  const bin = winpath(path.join(__dirname, '..', '..', 'bin', 'zeltamend.js'));
  for (const [command, args, ready] of cases) {
    const name = [command, ...args.map((a) => path.basename(a))].join(' ');
    // Standard input and output are files: Node.js for Windows under Wine
    // cannot open a pipe as either.
    const log = fs.openSync(f('log'), 'w');
    const input = fs.openSync(f('old'), 'r');
    const child = spawn(wine, [nodeExe, bin, command, ...args.map((a) => (path.isAbsolute(a) ? winpath(a) : a))], {
      stdio: [input, log, log],
      env: { ...process.env, ZELTAMEND_ADDON: addon },
    });
    fs.closeSync(log);
    fs.closeSync(input);
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    let done = false;
    exited.then(() => { done = true; });
    const seen = { opened: 0 };
    const start = Date.now();
    while (!done && !ready(child.pid, seen)) {
      if (!seen.opened && opens(child.pid, f('big new'))) seen.opened = Date.now();
      assert.ok(Date.now() - start < 120000, `${name}: not ready in 2 minutes`);
      await sleep(10);
    }
    assert.ok(!done, `${name}: ended before Ctrl-C: ${fs.readFileSync(f('log'), 'utf8')}`);
    process.kill(child.pid, 'SIGINT');
    const result = await exited;
    assert.deepStrictEqual(result, { code: 130, signal: null }, `${name}: ${fs.readFileSync(f('log'), 'utf8')}`);
    assert.ok(!fs.existsSync(out), `${name}: OUT left`);
    assert.deepStrictEqual(leftovers(), [], `${name}: temporary files left`);
  }
  console.log(`wine: Ctrl-C stops the command and leaves nothing (${cases.length} cases)`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
