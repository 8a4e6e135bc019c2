'use strict';

// The TypeScript declarations accept typed use of the package and refuse misuse.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const root = path.join(__dirname, '..');

test('a typed usage file compiles against index.d.ts and promises.d.ts', () => {
  const tsc = path.join(root, 'node_modules', '.bin', 'tsc');
  try {
    execFileSync(tsc, ['-p', path.join(__dirname, 'types', 'tsconfig.json')], { encoding: 'utf8' });
  } catch (e) {
    assert.fail(`tsc found errors:\n${e.stdout}${e.stderr}`);
  }
});

// Every function of the module's table (lib/surface.js) is declared in each
// form, an explicit undefined where its options go included.
test('the declarations cover every function of the table in each form', () => {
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
      lines.push(
        `{ const r: ${result} = z.${fn.name}(${inputs}); void r; }`,
        `{ const r: ${result} = z.${fn.name}(${inputs}, undefined); void r; }`,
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
    config.files = ['table.ts'];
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
