#!/usr/bin/env bash
# Packs the module as npm would publish it (prepack builds the prebuilt addon,
# scripts/prebuild.sh), checks the tarball's contents and installs it, with
# install scripts on, into two empty projects:
#   - with --build-from-source, where the install compiles the addon;
#   - inside a mount namespace in which liblzma, libdivsufsort, libxxhash,
#     zlib, cmake, the compilers, make and ninja are hidden by bind mounts,
#     where the install must keep the prebuilt addon, which must then work.
# In each, the project holds zeltamend and node-gyp-build alone (the build tools
# a source build fetches are gone once it ends), and pack-smoke.js uses every
# function, the command and worker threads; the declarations, ES-module
# imports and building zeltamend-patch from the package's sources are checked
# once.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
arch=$(node -p process.arch)

# An empty project that lets the tarball run its install script (npm 11 runs
# none of a dependency's unless allowScripts names it).
new_project() {
  printf '{ "name": "app", "version": "1.0.0", "private": true, "allowScripts": { "file:%s": true } }\n' "$1" >package.json
}

# What an install brought into the project: the packages, by name, and nothing
# left in the package beyond what it shipped and the addon it built.
installed_only() {
  local got
  got=$(npm ls --all --parseable 2>/dev/null | sed -n 's|.*/node_modules/||p' | sort | tr '\n' ' ')
  [ "$got" = "node-gyp-build zeltamend " ] ||
    { echo "pack-smoke: the install brought $got, not only zeltamend and node-gyp-build" >&2; exit 1; }
  [ ! -e node_modules/zeltamend/.build-tools ] && [ ! -e node_modules/zeltamend/node_modules ] ||
    { echo "pack-smoke: the build tools were left in the package" >&2; exit 1; }
}

if [ "${1:-}" = "--hidden" ]; then
  # Inside the namespace: hide, check that it is hidden, install, use.
  work=$2 tarball=$3
  : >"$work/nothing"
  chmod 000 "$work/nothing"
  hide=()
  for f in /usr/lib/*/liblzma.* /usr/lib/*/libdivsufsort* /usr/lib/*/libxxhash.* /usr/lib/*/libz.so* /usr/lib/*/libz.a; do
    [ -e "$f" ] && hide+=("$(readlink -f "$f")")
  done
  for tool in cmake ctest g++ gcc c++ cc clang clang++ make ninja ld; do
    path=$(command -v "$tool" || true)
    [ -n "$path" ] && hide+=("$(readlink -f "$path")")
  done
  printf '%s\n' "${hide[@]}" | sort -u | while read -r f; do mount --bind "$work/nothing" "$f"; done
  if cmake --version >/dev/null 2>&1 || g++ --version >/dev/null 2>&1 || [ -s "$(readlink -f /usr/lib/*/liblzma.so.5)" ]; then
    echo "pack-smoke: the build tools and libraries are not hidden" >&2
    exit 1
  fi
  mkdir "$work/hidden-app"
  cd "$work/hidden-app"
  new_project "$tarball"
  npm install --no-audit --no-fund --foreground-scripts "$tarball" >"$work/hidden-install.log" 2>&1 ||
    { cat "$work/hidden-install.log" >&2; exit 1; }
  grep -q "zeltamend: using the prebuilt addon prebuilds/linux-$arch/zeltamend.napi.glibc.node" "$work/hidden-install.log" ||
    { cat "$work/hidden-install.log" >&2; echo "pack-smoke: the install did not keep the prebuilt addon" >&2; exit 1; }
  installed_only
  cp "$repo/scripts/pack-smoke.js" smoke.js
  node smoke.js prebuilt
  echo "pack-smoke: the prebuilt addon works without ${#hide[@]} hidden libraries and tools"
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

tarball="$(cd "$repo" && npm pack --silent --pack-destination "$work" | tail -n 1)"
tar -tzf "$work/$tarball" | sort > "$work/contents"
for needed in CMakeLists.txt cmake/check_layers.cmake index.js index.d.ts promises.js promises.d.ts lib/cli.js \
              lib/addon.js lib/install.js bin/zeltamend.js src/node/node_module.cpp src/node/exports.map \
              prebuilds/linux-$arch/zeltamend.napi.glibc.node \
              prebuilds/win32-x64/zeltamend.napi.node programs/zeltamend_patch.c programs/CMakeLists.txt LICENSE \
              prebuilds/wasm/zeltamend.js prebuilds/wasm/zeltamend.wasm prebuilds/wasm/zeltamend-patch.mjs \
              prebuilds/wasm/zeltamend-patch.wasm; do
  grep -qx "package/$needed" "$work/contents" || { echo "pack-smoke: $needed missing from $tarball" >&2; exit 1; }
done
if grep -E '^package/(test|bench|build|node_modules|scripts)/' "$work/contents" >&2; then
  echo "pack-smoke: $tarball holds files a user does not need" >&2
  exit 1
fi

# Built from source at install.
mkdir "$work/app"
cd "$work/app"
new_project "$work/$tarball"
npm_config_build_from_source=true npm install --no-audit --no-fund --foreground-scripts "$work/$tarball" \
  >"$work/source-install.log" 2>&1 || { cat "$work/source-install.log" >&2; exit 1; }
grep -q "zeltamend: building the addon from source (--build-from-source)" "$work/source-install.log" ||
  { cat "$work/source-install.log" >&2; echo "pack-smoke: the install did not build from source" >&2; exit 1; }
installed_only
cp "$repo/scripts/pack-smoke.js" smoke.js
node smoke.js source

# zeltamend-patch, from the sources the package ships, as the README tells.
cmake -S node_modules/zeltamend -B patch-build -DZELTAMEND_TESTS=OFF >"$work/patch-build.log" 2>&1 &&
  cmake --build patch-build --target zeltamend-patch >>"$work/patch-build.log" 2>&1 ||
  { cat "$work/patch-build.log" >&2; echo "pack-smoke: zeltamend-patch does not build from the package" >&2; exit 1; }
node_modules/.bin/zeltamend diff old new app.diff --quiet
patch-build/programs/zeltamend-patch old app.diff patched
cmp patched new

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
echo "pack-smoke: $tarball installs, builds from source and works"

# The prebuilt addon on a machine without our libraries and build tools.
if [ "$(id -u)" -eq 0 ]; then
  unshare -m --propagation private bash "$repo/scripts/pack-smoke.sh" --hidden "$work" "$work/$tarball"
elif unshare -rm true 2>/dev/null; then
  unshare -rm --propagation private bash "$repo/scripts/pack-smoke.sh" --hidden "$work" "$work/$tarball"
else
  echo "pack-smoke: SKIPPED the install without build tools: unshare -m needs root or user namespaces"
fi
