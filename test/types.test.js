'use strict';

// The TypeScript declarations accept typed use of the package and refuse misuse.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const root = path.join(__dirname, '..');

// The declarations are the same everywhere; tsc's native build in
// node_modules is this machine's, which Windows cannot run under Wine.
const skip = process.platform === 'win32' && 'checked where npm installed tsc (Linux)';

// One compilation: the typed usage file, and every function of the module's
// table (lib/surface.js) in each form, an explicit undefined where its
// options go included.
test('a typed usage file and every function of the table compile against index.d.ts and promises.d.ts', { skip }, () => {
  const fs = require('node:fs');
  const os = require('node:os');
  const { functions } = require('../lib/surface.js');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltamend-types-'));
  try {
    const lines = [
      "import * as z from 'zeltamend';",
      "import * as zp from 'zeltamend/promises';",
      'const b: Buffer = Buffer.alloc(4);',
    ];
    for (const fn of functions) {
      const inputs = fn.inputs === 'bytes' ? 'b, b' : "'a', 'b', 'c'";
      const result = fn.inputs === 'bytes' ? 'Buffer' : 'string';
      // A layer's function has no synchronous form: without a callback, a promise.
      const direct = fn.layer ? `Promise<${result}>` : result;
      lines.push(
        `{ const r: ${direct} = z.${fn.name}(${inputs}); void r; }`,
        `{ const r: ${direct} = z.${fn.name}(${inputs}, undefined); void r; }`,
        `z.${fn.name}(${inputs}, undefined, (err, r: ${result}) => void [err, r]);`,
        `z.${fn.name}(${inputs}, (err, r: ${result}) => void [err, r]);`,
        `{ const r: Promise<${result}> = zp.${fn.name}(${inputs}, undefined); void r; }`);
    }
    fs.writeFileSync(path.join(dir, 'table.ts'), `${lines.join('\n')}\n`);
    const config = JSON.parse(fs.readFileSync(path.join(__dirname, 'types', 'tsconfig.json'), 'utf8'));
    config.compilerOptions.typeRoots = [path.join(root, 'node_modules', '@types')];
    config.compilerOptions.paths = {
      zeltamend: [path.join(root, 'index.d.ts')], 'zeltamend/promises': [path.join(root, 'promises.d.ts')],
    };
    config.files = [path.join(__dirname, 'types', 'usage.ts'), 'table.ts'];
    fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify(config));
    const tsc = path.join(root, 'node_modules', '.bin', 'tsc');
    try {
      execFileSync(tsc, ['-p', path.join(dir, 'tsconfig.json')], { encoding: 'utf8' });
    } catch (e) {
      assert.fail(`tsc found errors:\n${e.stdout}${e.stderr}`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
