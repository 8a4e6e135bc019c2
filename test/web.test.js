'use strict';

// zeltamend/web in a real browser: headless Chromium loads a page from a
// server on 127.0.0.1 that fetches an old file and a diff, patches them with
// patch() and with fetch(...).body.pipeThrough(createPatchStream(old)), in
// the page and in a Worker, makes a diff with diff(), and reports SHA-256
// hashes, which must be those of the new data and of the module's own diff.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { bytes, text, edit } = require('./helpers/bytes.js');

const root = path.join(__dirname, '..');
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';

function skipReason() {
  // Under Wine the Linux program answers to the same path but cannot be run.
  if (process.platform === 'win32') return 'the browser module is tested with Linux\'s Chromium, by the Linux run';
  if (!fs.existsSync(chromium)) return `no Chromium at ${chromium}`;
  try {
    require.resolve('puppeteer-core');
  } catch {
    return 'puppeteer-core is not installed';
  }
  if (!fs.existsSync(path.join(root, 'prebuilds', 'wasm', 'zeltamend-patch.wasm'))) {
    return 'the WebAssembly engine is not built (scripts/wasm-build.sh)';
  }
  return false;
}
const skip = skipReason();

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');

// What the page and the worker run: the same steps, reported as hashes.
const steps = `
  import { patch, diff, createPatchStream } from '/web/index.mjs';
  const hex = async (bytes) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))]
    .map((b) => b.toString(16).padStart(2, '0')).join('');
  const bytesOf = async (url) => new Uint8Array(await (await fetch(url)).arrayBuffer());
  export async function run(withDiff) {
    const old = await bytesOf('/data/old');
    const started = performance.now();
    const patched = await patch(old, await bytesOf('/data/diff'));
    const patchMs = performance.now() - started;
    const streamed = await new Response((await fetch('/data/diff')).body.pipeThrough(createPatchStream(old))).arrayBuffer();
    const out = { patched: await hex(patched), streamed: await hex(streamed), patchMs };
    // The diff in pieces of 512 bytes, each given only when the stream asks:
    // new data comes out before the diff has all been given.
    const diffBytes = await bytesOf('/data/diff');
    const piecewise = (bytes) => {
      const source = { given: 0 };
      source.stream = new ReadableStream({
        pull(c) {
          if (source.given === bytes.byteLength) return c.close();
          const n = Math.min(512, bytes.byteLength - source.given);
          c.enqueue(bytes.slice(source.given, source.given + n));
          source.given += n;
        },
      }, { highWaterMark: 0 });
      return source;
    };
    const source = piecewise(diffBytes);
    const reader = source.stream.pipeThrough(createPatchStream(old)).getReader();
    const pieces = [];
    out.outBeforeDiffEnd = 0;
    for (let r = await reader.read(); !r.done; r = await reader.read()) {
      pieces.push(r.value);
      if (source.given < diffBytes.byteLength) out.outBeforeDiffEnd += r.value.byteLength;
    }
    out.piecewise = await hex(await new Blob(pieces).arrayBuffer());
    // A signal aborted with the diff half given stops the stream.
    const ac = new AbortController();
    const halfway = piecewise(diffBytes);
    const stopped = halfway.stream.pipeThrough(createPatchStream(old, { signal: ac.signal })).getReader();
    try {
      for (let r = await stopped.read(); !r.done; r = await stopped.read()) {
        if (halfway.given > diffBytes.byteLength / 2) ac.abort();
      }
      out.aborted = 'no error';
    } catch (e) {
      out.aborted = { name: e.name, code: e.code, givenAll: halfway.given === diffBytes.byteLength };
    }
    // A diff of gzip files through the archive transform, in pieces too.
    const gz = piecewise(await bytesOf('/data/gz-diff'));
    out.archive = await hex(await new Response(gz.stream.pipeThrough(createPatchStream(await bytesOf('/data/gz-old'))))
      .arrayBuffer());
    // A cut diff and a damaged one fail the stream.
    for (const [name, bad] of [['cut', diffBytes.subarray(0, diffBytes.byteLength - 40)],
      ['damaged', diffBytes.map((b, i) => (i === diffBytes.byteLength >> 1 ? b ^ 0x55 : b))]]) {
      try {
        // Read here: a Response would report any stream error as its own.
        const r = piecewise(bad).stream.pipeThrough(createPatchStream(old)).getReader();
        while (!(await r.read()).done);
        out[name] = 'no error';
      } catch (e) {
        out[name] = { message: e.message, code: e.code };
      }
    }
    try {
      await patch(old.subarray(1), await bytesOf('/data/diff'));
    } catch (e) {
      out.error = { message: e.message, code: e.code };
    }
    if (withDiff) out.diff = await hex(await diff(old, await bytesOf('/data/new'), { checksum: true }));
    return out;
  }
`;
const page = `<!doctype html><meta charset="utf-8"><script type="module">
  import { run } from '/steps.mjs';
  window.results = (async () => {
    const inPage = await run(true);
    const worker = new Worker('/worker.mjs', { type: 'module' });
    const inWorker = await new Promise((resolve, reject) => {
      worker.onmessage = (e) => resolve(e.data);
      worker.onerror = (e) => reject(new Error(e.message));
    });
    return { inPage, inWorker };
  })().catch((e) => ({ failed: String(e && e.stack || e) }));
</script>`;
const worker = `import { run } from '/steps.mjs';
  run(false).then((r) => postMessage(r), (e) => postMessage({ failed: String(e && e.stack || e) }));`;

function serve(files) {
  const types = { '.mjs': 'text/javascript', '.wasm': 'application/wasm', '.html': 'text/html' };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let body = files[url.pathname];
    // The module and the engine, from the package's own files.
    if (body === undefined && /^\/(web|prebuilds\/wasm)\/[\w.-]+$/.test(url.pathname)) {
      const file = path.join(root, url.pathname);
      if (fs.existsSync(file)) body = fs.readFileSync(file);
    }
    if (body === undefined) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[path.extname(url.pathname)] || 'application/octet-stream' });
    res.end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

test('zeltamend/web patches in a page and in a Worker of headless Chromium', { skip, timeout: 120000 }, async () => {
  const z = require('..');
  const oldData = text(1 << 20, 40);
  // Bytes of their own in the middle, so that the diff is many pieces long.
  const edited = edit(oldData, 41, 400);
  const newData = Buffer.concat([edited.subarray(0, 1 << 19), bytes(64 << 10, 42), edited.subarray(1 << 19)]);
  const diffData = z.diff(oldData, newData, { checksum: true });
  const zlib = require('node:zlib');
  const gzOld = zlib.gzipSync(oldData);
  const gzNew = zlib.gzipSync(newData);
  const gzDiff = z.diff(gzOld, gzNew, { archive: true, checksum: true });
  const server = await serve({
    '/data/gz-old': gzOld, '/data/gz-diff': gzDiff,
    '/index.html': page, '/steps.mjs': steps, '/worker.mjs': worker,
    '/data/old': oldData, '/data/new': newData, '/data/diff': diffData,
  });
  const puppeteer = require('puppeteer-core');
  // The browser runs without the sanitizers' runtimes a test run of the
  // addon may preload into node.
  const env = { ...process.env };
  for (const k of ['LD_PRELOAD', 'ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']) delete env[k];
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    env,
    // Chromium refuses its sandbox to root.
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  try {
    const tab = await browser.newPage();
    await tab.goto(`http://127.0.0.1:${server.address().port}/index.html`);
    const results = await tab.evaluate(() => window.results);
    assert.strictEqual(results.failed, undefined, results.failed);
    // What the module's own patch stream says of a bad diff.
    const cut = diffData.subarray(0, diffData.length - 40);
    const damaged = Buffer.from(diffData);
    damaged[damaged.length >> 1] ^= 0x55;
    const streamError = async (bad) => {
      const { Readable, Writable } = require('node:stream');
      const { pipeline } = require('node:stream/promises');
      try {
        await pipeline(Readable.from([bad]), z.createPatchStream(oldData), new Writable({ write: (c, e, cb) => cb() }));
      } catch (e) {
        return { message: e.message, code: e.code };
      }
      return 'no error';
    };
    const expectedError = (() => {
      try {
        z.patch(oldData.subarray(1), diffData);
      } catch (e) {
        return { message: e.message, code: e.code };
      }
      return null;
    })();
    for (const [where, r] of Object.entries(results)) {
      assert.strictEqual(r.failed, undefined, `${where}: ${r.failed}`);
      assert.strictEqual(r.patched, sha(newData), `${where}: patch()`);
      assert.strictEqual(r.streamed, sha(newData), `${where}: createPatchStream()`);
      assert.deepStrictEqual(r.error, expectedError, `${where}: the error of old data of another size`);
      assert.strictEqual(r.piecewise, sha(newData), `${where}: createPatchStream() with the diff in pieces`);
      assert.strictEqual(r.archive, sha(gzNew), `${where}: createPatchStream() through the archive transform`);
      assert.deepStrictEqual(r.aborted, { name: 'AbortError', code: 'ABORT_ERR', givenAll: false }, `${where}: an abort`);
      assert.ok(r.outBeforeDiffEnd > 0, `${where}: no new data before the diff's end`);
      for (const name of ['cut', 'damaged']) {
        assert.deepStrictEqual(r[name], await streamError(name === 'cut' ? cut : damaged), `${where}: a ${name} diff`);
      }
    }
    assert.strictEqual(results.inPage.diff, sha(diffData), 'diff() in the page writes the module\'s bytes');
  } finally {
    await browser.close();
    server.close();
  }
});

test('the patcher a page loads (module, glue and patch-side engine) is at most 120 KB gzip-compressed', { skip }, () => {
  const zlib = require('node:zlib');
  const files = ['web/index.mjs', 'web/messages.mjs', 'prebuilds/wasm/zeltamend-patch.mjs',
    'prebuilds/wasm/zeltamend-patch.wasm'];
  const size = files.reduce((n, f) => n + zlib.gzipSync(fs.readFileSync(path.join(root, f)), { level: 9 }).length, 0);
  assert.ok(size <= 120 * 1024, `${size} bytes`);
});

test('the browser module\'s messages are the module\'s (web/messages.mjs as scripts/web-messages.js makes it)', () => {
  const { webMessages, target } = require('../scripts/web-messages.js');
  assert.strictEqual(fs.readFileSync(target, 'utf8'), webMessages(),
    'lib/messages.json changed: run node scripts/web-messages.js');
});
