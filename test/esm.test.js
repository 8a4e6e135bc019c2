'use strict';

// The package seen from an ES module: named imports of the seven functions,
// createPatchStream and the directory functions from the main entry and from the promises entry,
// through its "exports".
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const path = require('node:path');

test('ES modules import the functions by name from both entries', () => {
  const script = `
    import z, { diff, patch, diffStream, patchStream, diffSingleStream, diffWindow, patchSingleStream,
      createPatchStream } from 'zeltamend';
    import * as zp from 'zeltamend/promises';
    import { createPatchStream as fromPromises, diffDirectory as dd, patchDirectory as pd } from 'zeltamend/promises';
    import { diffDirectory, patchDirectory, createDirectoryPatchStream } from 'zeltamend';
    import { createDirectoryPatchStream as dirStreamFromPromises } from 'zeltamend/promises';
    const named = [diff, patch, diffStream, patchStream, diffSingleStream, diffWindow, patchSingleStream];
    const a = Buffer.from('the old version of some data'), b = Buffer.from('the new version of some data');
    const viaPromises = await zp.patch(a, await zp.diff(a, b));
    console.log(JSON.stringify({
      named: named.map((f, i) => f === Object.values(z)[i]),
      promises: Object.keys(zp).filter((k) => !['default', 'createPatchStream', 'diffDirectory', 'patchDirectory', 'createDirectoryPatchStream'].includes(k)).sort(),
      roundTrip: patch(a, diff(a, b)).equals(b) && viaPromises.equals(b),
      patchStream: createPatchStream === z.createPatchStream && fromPromises === createPatchStream,
      directory: diffDirectory === z.diffDirectory && patchDirectory === z.patchDirectory &&
        dd === z.promises.diffDirectory && pd === z.promises.patchDirectory && dd !== diffDirectory &&
        createDirectoryPatchStream === z.createDirectoryPatchStream && dirStreamFromPromises === createDirectoryPatchStream,
    }));`;
  // run inside the package, where its own name resolves to it
  const out = execFileSync(process.execPath, ['--input-type=module', '-e', script],
    { cwd: path.join(__dirname, '..'), encoding: 'utf8' });
  assert.deepStrictEqual(JSON.parse(out), {
    named: [true, true, true, true, true, true, true],
    promises: ['diff', 'diffSingleStream', 'diffStream', 'diffWindow', 'patch', 'patchSingleStream', 'patchStream'],
    roundTrip: true,
    patchStream: true,
    directory: true,
  });
});
