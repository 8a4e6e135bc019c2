#!/usr/bin/env bash
# Builds static libdivsufsort (with its 64-bit variant) from Debian's source
# package (scripts/deb-source.sh) with its OpenMP sort of the first pass on,
# for the addon to link (cmake -DZELTAMEND_DIVSUFSORT_DIR=PREFIX). The code
# calls a few entry points of the OpenMP runtime, which the engine itself
# provides (src/diff/sort_threads.cpp): the addon needs no runtime library.
# Installs into .cache/divsufsort-threads/<arch>/ (kept between runs) and
# prints that prefix.
#
#   scripts/divsufsort-build.sh [x64|arm64]   (default: this machine's)
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-$(node -p process.arch 2>/dev/null || uname -m)}
case "$arch" in x86_64) arch=x64 ;; aarch64) arch=arm64 ;; esac
prefix="$PWD/.cache/divsufsort-threads/$arch"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
cross=()
if [ "$arch" = arm64 ] && [ "$(uname -m)" != aarch64 ]; then
  cross=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake")
fi

if [ ! -f "$prefix/lib/libdivsufsort64.a" ] || [ ! -f "$prefix/lib/libdivsufsort.a" ]; then
  divsufsort=$(scripts/deb-source.sh libdivsufsort)
  b="$prefix/build"
  log="$prefix/build.log"
  rm -rf "$b" && mkdir -p "$b"
  run() { "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; echo "divsufsort-build: failed: $*" >&2; exit 1; }; }
  : >"$log"
  run cmake -S "$divsufsort" -B "$b" "${cross[@]}" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DIVSUFSORT64=ON \
    -DUSE_OPENMP=ON
  run cmake --build "$b" --parallel "$jobs"
  run cmake --install "$b"
  # The OpenMP sort is what this build is for: refuse one without it.
  undefined=$(nm "$prefix/lib/libdivsufsort.a")
  grep -q ' U GOMP_parallel$' <<<"$undefined" ||
    { rm -f "$prefix"/lib/libdivsufsort*.a; echo "divsufsort-build: $prefix/lib/libdivsufsort.a has no OpenMP sort" >&2; exit 1; }
fi
echo "$prefix"
