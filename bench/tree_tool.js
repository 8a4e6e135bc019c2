'use strict';

// One step of the directory benchmark in its own process, so that
// /usr/bin/time measures it alone. Usage: node bench/tree_tool.js STEP ...
//   dir-diff OLD_DIR NEW_DIR OUT        diffDirectory
//   dir-patch OLD_DIR DIFF OUT_DIR      patchDirectory into a new directory
//   tar-diff OLD_DIR NEW_DIR OUT        both trees tarred, diff(…, { dictionary: true }) of the tars
//   tar-patch OLD_DIR DIFF OUT_DIR      the old tree tarred, patched, the new tar extracted
//   zstd-diff OLD_DIR NEW_DIR OUT       both trees tarred, zstd --ultra -22 --long --patch-from
//   zstd-patch OLD_DIR DIFF OUT_DIR     the old tree tarred, zstd -d --patch-from, extracted
//   files-diff OLD_DIR NEW_DIR OUT_DIR  bsdiff for each changed file, xz -9e for each new one
//   extract TAR OUT_DIR                 tar -xf: what extracting the new tree takes
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const z = require(path.join(__dirname, '..'));

// The trees as tars with fixed names, owners, times and order, so that
// both differ only where their files do.
function tarOf(dir, out) {
  execFileSync('tar', ['--sort=name', '--owner=0', '--group=0', '--numeric-owner', '--mtime=@0', '-cf', out, '-C', dir, '.']);
  return out;
}

function scratch() {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltamend-tree-bench-'));
  process.on('exit', () => fs.rmSync(d, { recursive: true, force: true }));
  return d;
}

function files(root, rel = '') {
  const out = [];
  for (const e of fs.readdirSync(path.join(root, rel), { withFileTypes: true })) {
    const p = rel ? `${rel}/${e.name}` : e.name;
    if (e.isDirectory()) out.push(...files(root, p));
    else if (e.isFile()) out.push(p);
  }
  return out;
}

async function main() {
  const [step, a, b, out] = process.argv.slice(2);
  const tmp = () => scratch();
  switch (step) {
    case 'dir-diff':
      await z.promises.diffDirectory(a, b, out);
      break;
    case 'dir-patch':
      await z.promises.patchDirectory(a, b, out);
      break;
    case 'tar-diff': {
      const t = tmp();
      const d = z.diff(fs.readFileSync(tarOf(a, path.join(t, 'old.tar'))), fs.readFileSync(tarOf(b, path.join(t, 'new.tar'))),
        { dictionary: true });
      fs.writeFileSync(out, d);
      break;
    }
    case 'tar-patch': {
      const t = tmp();
      const newTar = path.join(t, 'new.tar');
      fs.writeFileSync(newTar, z.patch(fs.readFileSync(tarOf(a, path.join(t, 'old.tar'))), fs.readFileSync(b)));
      fs.mkdirSync(out);
      execFileSync('tar', ['-xf', newTar, '-C', out]);
      break;
    }
    case 'zstd-diff': {
      const t = tmp();
      execFileSync('zstd', ['-q', '-f', '--ultra', '-22', '--long', `--patch-from=${tarOf(a, path.join(t, 'old.tar'))}`,
        tarOf(b, path.join(t, 'new.tar')), '-o', out], { stdio: 'ignore' });
      break;
    }
    case 'zstd-patch': {
      const t = tmp();
      const newTar = path.join(t, 'new.tar');
      execFileSync('zstd', ['-q', '-f', '-d', '--long', `--patch-from=${tarOf(a, path.join(t, 'old.tar'))}`, b, '-o', newTar]);
      fs.mkdirSync(out);
      execFileSync('tar', ['-xf', newTar, '-C', out]);
      break;
    }
    case 'files-diff': {
      fs.mkdirSync(out);
      let n = 0;
      for (const f of files(b)) {
        const o = path.join(a, f);
        const nw = path.join(b, f);
        if (fs.existsSync(o) && fs.statSync(o).isFile()) {
          if (!fs.readFileSync(o).equals(fs.readFileSync(nw))) execFileSync('bsdiff', [o, nw, path.join(out, `${n++}.bsdiff`)]);
        } else {
          fs.writeFileSync(path.join(out, `${n++}.xz`), execFileSync('xz', ['-9e', '-c', nw], { maxBuffer: 1 << 30 }));
        }
      }
      break;
    }
    case 'extract':
      fs.mkdirSync(b);
      execFileSync('tar', ['-xf', a, '-C', b]);
      break;
    default:
      throw new Error(`unknown step ${step}`);
  }
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
