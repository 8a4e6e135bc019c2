'use strict';

// The browser patcher's time beside Node.js's: zeltamend/web's patch() in a
// page of headless Chromium, and patch() of the module on each engine in
// this process, on the benchmark pairs; medians of --runs calls, after one
// call to warm up (the engine compiled, its memory grown).
//
//   node bench/web.js [--pairs typescript,esbuild] [--runs 5]
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { fetchPairs } = require('./fetch.js');

const argv = process.argv.slice(2);
const arg = (name, dflt) => (argv.includes(`--${name}`) ? argv[argv.indexOf(`--${name}`) + 1] : dflt);
const RUNS = Number(arg('runs', 5));
const root = path.join(__dirname, '..');
const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function timeIt(f) {
  f();
  const ms = [];
  for (let i = 0; i < RUNS; i++) {
    const t = process.hrtime.bigint();
    f();
    ms.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  return median(ms);
}

const page = `<!doctype html><script type="module">
  import { patch } from '/web/index.mjs';
  const get = async (u) => new Uint8Array(await (await fetch(u)).arrayBuffer());
  window.run = async (runs) => {
    const [old, diff] = [await get('/old'), await get('/diff')];
    const first = await patch(old, diff);
    const ms = [];
    for (let i = 0; i < runs; i++) {
      const t = performance.now();
      await patch(old, diff);
      ms.push(performance.now() - t);
    }
    const hash = [...new Uint8Array(await crypto.subtle.digest('SHA-256', first))].map((b) => b.toString(16).padStart(2, '0')).join('');
    return { ms: ms.sort((a, b) => a - b)[Math.floor(runs / 2)], hash };
  };
</script>`;

async function inChromium(oldData, diffData) {
  const files = { '/index.html': page, '/old': oldData, '/diff': diffData };
  const server = http.createServer((req, res) => {
    const p = new URL(req.url, 'http://x').pathname;
    let body = files[p];
    if (body === undefined && /^\/(web|prebuilds\/wasm)\/[\w.-]+$/.test(p)) body = fs.readFileSync(path.join(root, p));
    const type = p.endsWith('.wasm') ? 'application/wasm' : p.endsWith('.mjs') ? 'text/javascript' : p.endsWith('.html') ? 'text/html' : 'application/octet-stream';
    res.writeHead(body === undefined ? 404 : 200, { 'content-type': type }).end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const puppeteer = require('puppeteer-core');
  const browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true,
    args: process.getuid() === 0 ? ['--no-sandbox'] : [] });
  try {
    const tab = await browser.newPage();
    await tab.goto(`http://127.0.0.1:${server.address().port}/index.html`);
    await tab.waitForFunction(() => typeof window.run === 'function');
    return await tab.evaluate((runs) => window.run(runs), RUNS);
  } finally {
    await browser.close();
    server.close();
  }
}

async function main() {
  const { forms } = require('../lib/surface.js');
  const native = forms(require('../lib/addon.js').load()).calls;
  const wasm = forms(require('../lib/wasm/backend.js')).calls;
  const pairs = fetchPairs(String(arg('pairs', 'typescript,esbuild')).split(','));
  console.log(`patch(), medians of ${RUNS} calls after one to warm up; the diff made by diff()`);
  for (const pair of pairs) {
    const [oldData, newData] = [fs.readFileSync(pair.old), fs.readFileSync(pair.new)];
    const diffData = native.diff(oldData, newData);
    const nativeMs = timeIt(() => native.patch(oldData, diffData));
    const wasmMs = timeIt(() => wasm.patch(oldData, diffData));
    const web = await inChromium(oldData, diffData);
    const ok = web.hash === crypto.createHash('sha256').update(newData).digest('hex');
    console.log(`${pair.label}: native ${nativeMs.toFixed(0)} ms, WebAssembly in Node.js ${wasmMs.toFixed(0)} ms ` +
      `(${(wasmMs / nativeMs).toFixed(2)}x), zeltamend/web in Chromium ${web.ms.toFixed(0)} ms ` +
      `(${(web.ms / nativeMs).toFixed(2)}x)${ok ? '' : ', WRONG OUTPUT'}`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
