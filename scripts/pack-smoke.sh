#!/usr/bin/env bash
# Packs the module as npm would publish it, installs the tarball into an empty
# project (which builds the addon there) and uses it: a diff and a patch from
# JavaScript, the promise forms, the zeltamend command and the declarations.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

tarball="$(cd "$repo" && npm pack --silent --pack-destination "$work" | tail -n 1)"
tar -tzf "$work/$tarball" | sort > "$work/contents"
for needed in package/CMakeLists.txt package/index.js package/index.d.ts package/promises.js \
              package/promises.d.ts package/lib/cli.js package/bin/zeltamend.js package/src/binding/node_module.cpp; do
  grep -qx "$needed" "$work/contents" || { echo "pack-smoke: $needed missing from $tarball" >&2; exit 1; }
done
if grep -E '^package/(test|bench|build|node_modules|scripts)/' "$work/contents" >&2; then
  echo "pack-smoke: $tarball holds files a user does not need" >&2
  exit 1
fi

mkdir "$work/app"
cd "$work/app"
npm init -y > /dev/null
npm install --no-audit --no-fund "$work/$tarball"

# The native tests are not part of a user's build.
if [ -e node_modules/zeltamend/build/test ]; then
  echo "pack-smoke: the install built the native tests" >&2
  exit 1
fi

node "$repo/scripts/pack-smoke.js" "$work/app"

# The declarations resolve through the package's "types", as in a user's project.
cat > check.ts <<'TS'
import { diff, patch } from 'zeltamend';
import * as zp from 'zeltamend/promises';
const d: Buffer = diff(Buffer.from('old'), Buffer.from('new'));
const n: Buffer = patch(Buffer.from('old'), d);
const p: Promise<Buffer> = zp.patch(Buffer.from('old'), d);
void [n, p];
TS
"$repo/node_modules/.bin/tsc" --noEmit --strict --module commonjs --target es2020 \
  --types node --typeRoots "$repo/node_modules/@types" check.ts
# ... and through its "exports" from an ES module.
cp check.ts check.mts
"$repo/node_modules/.bin/tsc" --noEmit --strict --module nodenext --target es2022 \
  --types node --typeRoots "$repo/node_modules/@types" check.mts

# ES modules import the functions by name from both entries.
node --input-type=module -e "
  import { diff, patch } from 'zeltamend';
  import { patch as patchLater } from 'zeltamend/promises';
  const a = Buffer.from('old'), b = Buffer.from('new'), d = diff(a, b);
  if (!patch(a, d).equals(b) || !(await patchLater(a, d)).equals(b)) throw new Error('ES module round trip');
"

echo "pack-smoke: $tarball installs, builds and works"
