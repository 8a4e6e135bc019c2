'use strict';

// The TypeScript declarations accept typed use of the package and refuse misuse.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const root = path.join(__dirname, '..');

// The declarations are the same everywhere; tsc's native build in
// node_modules is this machine's, which Windows cannot run under Wine.
test('a typed usage file compiles against index.d.ts and promises.d.ts', {
  skip: process.platform === 'win32' && 'checked where npm installed tsc (Linux)',
}, () => {
  const tsc = path.join(root, 'node_modules', '.bin', 'tsc');
  try {
    execFileSync(tsc, ['-p', path.join(__dirname, 'types', 'tsconfig.json')], { encoding: 'utf8' });
  } catch (e) {
    assert.fail(`tsc found errors:\n${e.stdout}${e.stderr}`);
  }
});
