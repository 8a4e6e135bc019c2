#!/usr/bin/env bash
# Builds the prebuilt addons that the package carries:
# prebuilds/win32-x64/zeltamend.napi.node (scripts/prebuild-win32.sh) and
# prebuilds/linux-<arch>/zeltamend.napi.glibc.node, linked statically with
# liblzma, libxxhash, zlib, libstdc++ and libgcc, and with libdivsufsort
# built from Debian's source with its sort on several threads
# (scripts/divsufsort-build.sh). Checks that the addon needs nothing else but
# the C library, the math library and the loader.
#
#   scripts/prebuild.sh [x64|arm64|win32-x64 ...]
#       (default: this machine's architecture and win32-x64)
#
# arm64 on an x64 machine is a cross build (cmake/aarch64-linux-gnu.cmake):
# it needs g++-aarch64-linux-gnu and the arm64 -dev packages through multiarch.
# Then the WebAssembly engine, prebuilds/wasm/ (scripts/wasm-build.sh), which
# every platform without a prebuilt addon runs.
# Run by "npm run prebuild" and by npm pack (prepack), which leave the other
# architectures' folders as they are.
set -euo pipefail
cd "$(dirname "$0")/.."

host=$(node -p process.arch)
[ $# -gt 0 ] || set -- "$host" win32-x64

for arch in "$@"; do
  if [ "$arch" = win32-x64 ]; then
    bash scripts/prebuild-win32.sh
    continue
  fi
  out="prebuilds/linux-$arch"
  build="build-prebuild-$arch"
  addon="$out/zeltamend.napi.glibc.node"
  cross=() tools=""
  if [ "$arch" != "$host" ]; then
    [ "$arch" = arm64 ] || { echo "prebuild: no cross build for $arch" >&2; exit 1; }
    cross=(--CDCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake")
    tools=aarch64-linux-gnu-
  fi

  divsufsort=$(scripts/divsufsort-build.sh "$arch")
  mkdir -p "$build"
  # compile configures only a new build folder
  [ ! -f "$build/CMakeCache.txt" ] || cmake "$build" -DZELTAMEND_DIVSUFSORT_DIR="$divsufsort" >/dev/null
  npx cmake-js compile -O "$build" "${cross[@]}" --CDZELTAMEND_STATIC_DEPS=ON --CDZELTAMEND_TESTS=OFF \
    --CDZELTAMEND_PROGRAMS=OFF --CDZELTAMEND_DIVSUFSORT_DIR="$divsufsort" >"$build/prebuild.log" 2>&1 ||
    { cat "$build/prebuild.log" >&2; echo "prebuild: the $arch build failed" >&2; exit 1; }

  rm -rf "$out"
  mkdir -p "$out"
  cp "$build/Release/zeltamend.node" "$addon"
  "${tools}strip" --strip-unneeded "$addon"

  # Only the C library, the math library and the loader.
  needed=$(readelf -d "$addon" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  unexpected=$(echo "$needed" | grep -vE '^(libc\.so\.6|libm\.so\.6|ld-linux-(x86-64\.so\.2|aarch64\.so\.1))$' || true)
  if [ -n "$unexpected" ]; then
    echo "prebuild: $addon needs $(echo $unexpected)" >&2
    exit 1
  fi
  glibc=$(readelf --dyn-syms -W "$addon" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)
  echo "prebuild: $addon ($(stat -c %s "$addon") bytes, needs $glibc or later)"
done

bash scripts/wasm-build.sh
