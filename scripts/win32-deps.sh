#!/usr/bin/env bash
# Cross-builds the static libraries the win32-x64 addon links, from Debian's
# source packages (scripts/deb-source.sh): liblzma (xz-utils), libxxhash and
# libdivsufsort (with its 64-bit variant and its sort on several threads), with mingw-w64. zlib is Debian's
# libz-mingw-w64-dev. Installs into .cache/win32-x64/ (kept between runs)
# and prints that prefix. Also bin/xz.exe, which the JavaScript tests make
# their hand-built LZMA2 sections with under Windows.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="$PWD/.cache/win32-x64"
host=x86_64-w64-mingw32
cc=$host-gcc-posix
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
mkdir -p "$prefix/lib" "$prefix/include" "$prefix/build"
log="$prefix/build/deps.log"
: >"$log"

mapfile -t src < <(scripts/deb-source.sh xz-utils xxhash libdivsufsort)
xz=${src[0]} xxhash=${src[1]} divsufsort=${src[2]}

run() { "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; echo "win32-deps: failed: $*" >&2; exit 1; }; }

if [ ! -f "$prefix/lib/liblzma.a" ] || [ ! -f "$prefix/bin/xz.exe" ]; then
  b="$prefix/build/xz"
  rm -rf "$b" && mkdir -p "$b"
  (cd "$b" && run "$xz/configure" --host=$host CC=$cc --prefix="$prefix" --disable-shared --enable-static \
    --disable-xzdec --disable-lzmadec --disable-lzmainfo --disable-lzma-links --disable-scripts \
    --disable-doc --disable-nls --enable-threads=vista CFLAGS=-O2 &&
    run make -j"$jobs" -C src/liblzma && run make -C src/liblzma install &&
    run make -j"$jobs" -C src/xz && mkdir -p "$prefix/bin" && cp src/xz/xz.exe "$prefix/bin/")
fi

if [ ! -f "$prefix/lib/libxxhash.a" ]; then
  b="$prefix/build/xxhash"
  rm -rf "$b" && mkdir -p "$b"
  run $cc -O3 -c "$xxhash/xxhash.c" -o "$b/xxhash.o"
  run $host-ar rcs "$prefix/lib/libxxhash.a" "$b/xxhash.o"
  cp "$xxhash/xxhash.h" "$prefix/include/"
fi

# With its OpenMP sort, whose runtime calls the engine answers
# (src/diff/sort_threads.cpp); an earlier build without it is redone.
divsufsort_symbols=$($host-nm "$prefix/lib/libdivsufsort.a" 2>/dev/null || true)
if [ ! -f "$prefix/lib/libdivsufsort64.a" ] || ! grep -q ' U GOMP_parallel$' <<<"$divsufsort_symbols"; then
  b="$prefix/build/divsufsort"
  rm -rf "$b" && mkdir -p "$b"
  run cmake -S "$divsufsort" -B "$b" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/x86_64-w64-mingw32.cmake" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DIVSUFSORT64=ON -DUSE_OPENMP=ON
  run cmake --build "$b" --parallel "$jobs"
  run cmake --install "$b"
fi

echo "$prefix"
