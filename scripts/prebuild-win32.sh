#!/usr/bin/env bash
# Builds prebuilds/win32-x64/zeltamend.napi.node, and zeltamend-patch.exe in
# build-prebuild-win32-x64/programs/, cross-compiled with Debian's mingw-w64
# (g++-mingw-w64-x86-64-posix, libz-mingw-w64-dev; cmake/x86_64-w64-mingw32.cmake)
# against liblzma, libxxhash and libdivsufsort cross-built by
# scripts/win32-deps.sh. Everything is linked statically: checks that both
# need nothing but Windows' own DLLs (and the addon node.exe, whose Node-API
# functions it calls).
set -euo pipefail
cd "$(dirname "$0")/.."

out=prebuilds/win32-x64
build=build-prebuild-win32-x64
addon="$out/zeltamend.napi.node"
program="$build/programs/zeltamend-patch.exe"
tools=x86_64-w64-mingw32-

command -v ${tools}g++-posix >/dev/null ||
  { echo "prebuild: the win32-x64 build needs g++-mingw-w64-x86-64-posix and libz-mingw-w64-dev" >&2; exit 1; }
prefix=$(bash scripts/win32-deps.sh)

mkdir -p "$build"
# compile configures only a new build folder
[ ! -f "$build/CMakeCache.txt" ] || cmake "$build" -DZELTAMEND_DIVSUFSORT_DIR="$prefix" >/dev/null
npx cmake-js compile -O "$build" --CDCMAKE_TOOLCHAIN_FILE="$PWD/cmake/x86_64-w64-mingw32.cmake" \
  --CDZELTAMEND_WIN32_PREFIX="$prefix" --CDZELTAMEND_STATIC_DEPS=ON --CDZELTAMEND_TESTS=OFF \
  --CDZELTAMEND_DIVSUFSORT_DIR="$prefix" \
  --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" >"$build/prebuild.log" 2>&1 ||
  { cat "$build/prebuild.log" >&2; echo "prebuild: the win32-x64 build failed" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
cp "$build/zeltamend.node" "$addon"
${tools}strip --strip-unneeded "$addon" "$program"

# Windows' own DLLs only (node.exe for the addon).
check() {
  local file=$1 allowed=$2 unexpected
  unexpected=$(${tools}objdump -p "$file" | sed -n 's/^\s*DLL Name: //p' | grep -viE "^($allowed)$" || true)
  [ -z "$unexpected" ] || { echo "prebuild: $file needs $(echo $unexpected)" >&2; exit 1; }
}
system='KERNEL32\.dll|msvcrt\.dll|bcrypt\.dll|ADVAPI32\.dll|ntdll\.dll'
check "$addon" "$system|node\.exe"
check "$program" "$system"
echo "prebuild: $addon ($(stat -c %s "$addon") bytes), $program ($(stat -c %s "$program") bytes)"
